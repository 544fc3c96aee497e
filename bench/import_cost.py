"""Benchmark (not a test): what `import korvane` adds to a fresh interpreter,
in time and in resident memory, beside `import pyarrow` and the bare
interpreter, and `import logging`, which the module's log bridge imports at
the first record it hands to Python, not at the import.

Each round starts every case once, in a rotated order, each in a whole new
process; a case's time is the process's wall time from spawn to exit and its
memory the process's peak resident set, both read by the parent. The added
cost of a case is its median less the bare interpreter's median, with the
spread (min-max) of its rounds beside it. Modules are read compiled, from a
cache of the bench's own, as an installed interpreter would read them.

With --breakdown the rounds also load, through dlopen with RTLD_LOCAL, the
libraries libkorvane.so needs, split into the system's gRPC (grpc++, grpc,
gpr and the abseil pieces it names) and the rest, and the Arrow libraries of
the pyarrow wheel that the query library, libkorvane_arrow.so, needs: what
each group costs before any of our own code runs, and libkorvane.so itself
with all it needs, without the module's initialisation. Two more cases time
what the first query adds: the query library opened after `import korvane`
as the module opens it, and that with `import pyarrow`, which every result
handed to Python needs.

    .venv/bin/python bench/import_cost.py [--rounds 25] [--breakdown]
"""

import argparse
import os
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time

CASES = {
    "bare interpreter": "pass",
    "import pyarrow": "import pyarrow",
    "import logging": "import logging",
    "import korvane": "import korvane",
}

# The libraries are loaded in the order libkorvane.so names them, so that
# each group costs what it would cost inside our import.
LOAD_GROUP = r"""
import ctypes, os, sys
for path in sys.argv[1:]:
    ctypes.CDLL(path, mode=os.RTLD_LOCAL | os.RTLD_NOW)
"""


def needed_libraries():
    """libkorvane.so's direct needs, resolved to paths, grouped."""
    site = sysconfig.get_paths()["platlib"]
    core = os.path.join(site, "korvane", "libkorvane.so")
    query = os.path.join(site, "korvane", "libkorvane_arrow.so")
    paths = {}
    direct = []
    for library in (core, query):
        listing = subprocess.run(["ldd", library], capture_output=True, text=True, check=True).stdout
        for line in listing.splitlines():
            name, sep, rest = line.strip().partition(" => ")
            if sep and rest.startswith("/"):
                paths[name] = os.path.realpath(rest.split(" (")[0])
        dynamic = subprocess.run(["readelf", "-d", library], capture_output=True, text=True, check=True).stdout
        needed = [line.split("[")[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line]
        # The core's own needs, and only the Arrow ones of the query library.
        direct += needed if library == core else [n for n in needed if n.startswith(("libarrow", "libparquet"))]
    groups = {"arrow": [], "grpc": [], "rest": []}
    for name in direct:
        if name not in paths:
            continue
        if name.startswith(("libarrow", "libparquet")):
            groups["arrow"].append(paths[name])
        elif name.startswith(("libgrpc", "libgpr", "libabsl", "libupb")):
            groups["grpc"].append(paths[name])
        else:
            groups["rest"].append(paths[name])
    groups["core"] = [core]
    groups["query"] = [query]
    return groups


def run_once(argv, env):
    began = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - began
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise SystemExit(f"{argv!r} exited with {child.returncode}")
    return elapsed * 1000.0, usage.ru_maxrss / 1024.0  # ms, MiB


def spread(values):
    return f"{statistics.median(values):8.1f}  ({min(values):.1f}-{max(values):.1f})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=25)
    parser.add_argument("--breakdown", action="store_true")
    args = parser.parse_args()

    python = sys.executable
    cases = {name: [python, "-c", code] for name, code in CASES.items()}
    if args.breakdown:
        groups = needed_libraries()
        cases["load: Arrow libraries"] = [python, "-c", LOAD_GROUP, *groups["arrow"]]
        cases["load: system gRPC"] = [python, "-c", LOAD_GROUP, *groups["grpc"]]
        cases["load: the other libraries"] = [python, "-c", LOAD_GROUP, *groups["rest"]]
        cases["load: all but Arrow"] = [python, "-c", LOAD_GROUP, *groups["rest"], *groups["grpc"]]
        cases["load: Arrow after the others"] = [
            python,
            "-c",
            LOAD_GROUP,
            *groups["rest"],
            *groups["grpc"],
            *groups["arrow"],
        ]
        cases["load: libkorvane.so, all it needs"] = [python, "-c", LOAD_GROUP, *groups["core"]]
        first_query = "import korvane\n" + LOAD_GROUP
        cases["first query: korvane + query library"] = [python, "-c", first_query, *groups["query"]]
        cases["first query: the same + pyarrow"] = [python, "-c", first_query + "import pyarrow\n", *groups["query"]]

    # An installed interpreter normally finds its modules compiled; this
    # machine's keeps only the optimised levels and forbids writing others,
    # which would time the compiler instead. Each case compiles once, into
    # a cache of the bench's own, in its untimed first run.
    cache = tempfile.TemporaryDirectory(prefix="import-cost-")
    env = {key: value for key, value in os.environ.items() if key != "PYTHONDONTWRITEBYTECODE"}
    env["PYTHONPYCACHEPREFIX"] = cache.name

    names = list(cases)
    for name in names:  # one untimed run each: caches and pages warm
        run_once(cases[name], env)
    times = {name: [] for name in names}
    rss = {name: [] for name in names}
    for round_index in range(args.rounds):
        shift = round_index % len(names)
        for name in names[shift:] + names[:shift]:
            ms, mib = run_once(cases[name], env)
            times[name].append(ms)
            rss[name].append(mib)

    bare_ms = statistics.median(times["bare interpreter"])
    bare_mib = statistics.median(rss["bare interpreter"])
    print(f"{args.rounds} interleaved rounds, whole processes; median (min-max)")
    print(f"{'case':32} {'wall ms':>24} {'peak RSS MiB':>24} {'added ms':>9} {'added MiB':>10}")
    for name in names:
        added_ms = statistics.median(times[name]) - bare_ms
        added_mib = statistics.median(rss[name]) - bare_mib
        print(f"{name:32} {spread(times[name]):>24} {spread(rss[name]):>24} {added_ms:9.1f} {added_mib:10.1f}")

    ours_ms = statistics.median(times["import korvane"]) - bare_ms
    theirs_ms = statistics.median(times["import pyarrow"]) - bare_ms
    ours_mib = statistics.median(rss["import korvane"]) - bare_mib
    theirs_mib = statistics.median(rss["import pyarrow"]) - bare_mib
    print(f"added by import korvane / added by import pyarrow: time {ours_ms / theirs_ms:.2f}x, RSS {ours_mib / theirs_mib:.2f}x")


if __name__ == "__main__":
    main()
