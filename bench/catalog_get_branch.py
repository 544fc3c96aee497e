"""Benchmark (not a test): Client.get_branch on 1 and 8 threads of one
Client, beside a raw libcurl loop in C with one easy handle per thread
(bench/catalog_raw_curl.c) that sends the very same request bytes, both over
keep-alive loopback connections to a canned server of several processes
(bench/catalog_canned_server.c). The bench builds both C programs itself.

Each round runs every case once, in a rotated order, each in a fresh process
that warms its connections and then waits; the server's CPU is read just
before and after the timed calls. A round in which a server worker was busy
more than 90% of the time is void for that case: the server, not the client,
would have set the pace. Medians and spread over the valid rounds, with the
client's own CPU per call beside them; the ratios come last.

    .venv/bin/python bench/catalog_get_branch.py [--rounds 9] [--calls 20000] [--workers 4] [--reference DIR]
        [--callgrind] [--syscalls]

--reference DIR adds the cases of another build of korvane (a directory that
holds its installed package, put first on PYTHONPATH) to the same rounds, so
that a change is measured beside the build before it on equal terms.

--callgrind counts instead the user-space instructions of one call on one
thread under valgrind's callgrind, for each case (the reference's too): the
difference between a run of many calls and one of few, divided by the
calls between them, so that start, warm-up and exit cancel out; split by
the object that ran them (libcurl, the C library, korvane, Python). Beside
them, from callgrind's cache and branch simulation, the first-level data and
instruction cache misses and the mispredicted branches of a call: a call
whose data spans more cache lines than the raw loop's loses them to the
kernel and the server between calls, which costs wall time that the
instruction count does not show.

--syscalls counts instead the system calls of one call on one thread under
strace, the same difference of a long and a short run, for each case.
"""

import argparse
import collections
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SATURATED = 0.9
CASES = [("korvane", 1), ("libcurl", 1), ("korvane", 8), ("libcurl", 8)]

# The korvane side of a round: the same shape as catalog_raw_curl.c.
OURS = r"""
import sys, threading, time, korvane
threads, calls, warm = (int(a) for a in sys.argv[1:4])
client = korvane.Client(api_key="bench-key")
warmed, go = threading.Barrier(threads + 1), threading.Barrier(threads + 1)

def work():
    for _ in range(warm):
        client.get_branch("main")
    warmed.wait()
    go.wait()
    for _ in range(calls):
        client.get_branch("main")

pool = [threading.Thread(target=work) for _ in range(threads)]
for t in pool:
    t.start()
warmed.wait()
print("ready", flush=True)
sys.stdin.readline()
began, began_cpu = time.perf_counter(), time.process_time()
go.wait()
for t in pool:
    t.join()
print(f"{time.perf_counter() - began:.6f} {time.process_time() - began_cpu:.6f}", flush=True)
"""


def build(workdir):
    cc = os.environ.get("CC") or shutil.which("cc") or "gcc"
    curl = subprocess.run(["curl-config", "--cflags", "--libs"], capture_output=True, text=True, check=True)
    server = os.path.join(workdir, "server")
    raw = os.path.join(workdir, "raw_curl")
    subprocess.run([cc, "-O2", "-o", server, os.path.join(HERE, "catalog_canned_server.c")], check=True)
    subprocess.run([cc, "-O2", "-o", raw, os.path.join(HERE, "catalog_raw_curl.c"), *curl.stdout.split(),
                    "-lpthread"], check=True)
    return server, raw


def request_head(run):
    """The header lines of the one request that run(url) sends, Host left out
    (its port differs between runs)."""
    listener = socket.create_server(("127.0.0.1", 0))
    url = f"http://127.0.0.1:{listener.getsockname()[1]}"
    seen = []

    def answer():
        conn, _ = listener.accept()
        data = b""
        while b"\r\n\r\n" not in data:
            data += conn.recv(65536)
        seen.append(data.split(b"\r\n\r\n")[0].decode())
        body = b'{"data":{"name":"main","hash":"h"},"metadata":{}}'
        conn.sendall(b"HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: %d\r\n\r\n%s" % (len(body), body))
        conn.close()

    thread = threading.Thread(target=answer)
    thread.start()
    run(url)
    thread.join(timeout=30)
    listener.close()
    lines = seen[0].split("\r\n")
    return [lines[0]] + [line for line in lines[1:] if not line.lower().startswith("host:")]


class Server:
    def __init__(self, path, workers):
        self.proc = subprocess.Popen([path, str(workers)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def cpu(self):
        self.proc.stdin.write("cpu\n")
        self.proc.stdin.flush()
        return [float(x) for x in self.proc.stdout.readline().split()]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def run_case(server, command, env):
    """One timed run: (seconds, the client's CPU seconds, each server worker's
    busy share over those seconds)."""
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    ready = proc.stdout.readline().strip()
    if ready != "ready":
        proc.kill()
        raise SystemExit(f"{command[0]}: did not get ready ({ready!r})")
    before, start = server.cpu(), time.perf_counter()
    proc.stdin.write("go\n")
    proc.stdin.flush()
    seconds, cpu = (float(x) for x in proc.stdout.readline().split())
    wall = time.perf_counter() - start
    after = server.cpu()
    if proc.wait(timeout=60) != 0:
        raise SystemExit(f"{command[0]} failed")
    return seconds, cpu, [(a - b) / wall for a, b in zip(after, before)]


def callgrind_objects(path):
    """Instructions per object file of one callgrind profile."""
    done = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", path], capture_output=True,
                          text=True, check=True)
    objects = collections.Counter()
    for line in done.stdout.splitlines():
        m = re.match(r"\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+\S.*?(?:\[(.+)\])?$", line)
        if m and "PROGRAM TOTALS" not in line:
            objects[os.path.basename(m.group(2) or "?")] += int(m.group(1).replace(",", ""))
    return objects


def object_kind(name):
    for kind, marks in (("libcurl", ("libcurl",)), ("korvane", ("korvane", "_internal")),
                        ("python", ("python", "libpython")), ("libc", ("libc.so", "libc-", "ld-linux"))):
        if any(mark in name for mark in marks):
            return kind
    return "other"


SIMULATED = {"D1mr": "D1 read", "D1mw": "D1 write", "I1mr": "I1", "Bcm": "cond br", "Bim": "ind br"}


def callgrind_events(path):
    """The profile's totals of each simulated event."""
    names = totals = None
    with open(path) as f:
        for line in f:
            if line.startswith("events:"):
                names = line.split()[1:]
            elif line.startswith(("summary:", "totals:")):
                totals = [int(x) for x in line.split()[1:]]
    return dict(zip(names or [], totals or []))


def callgrind_case(server, command, env, workdir, few, many):
    """Instructions of one call by the object kind that ran them, and the
    simulated misses of one call."""
    per_kind, events = [], []
    for calls in (few, many):
        out = os.path.join(workdir, f"callgrind.{calls}")
        cmd = ["valgrind", "-q", "--tool=callgrind", "--cache-sim=yes", "--branch-sim=yes",
               f"--callgrind-out-file={out}", *command(calls)]
        run_case(server, cmd, env)
        kinds = collections.Counter()
        for name, count in callgrind_objects(out).items():
            kinds[object_kind(name)] += count
        per_kind.append(kinds)
        events.append(callgrind_events(out))
    kinds = set(per_kind[0]) | set(per_kind[1])
    per_call = {kind: (per_kind[1][kind] - per_kind[0][kind]) / (many - few) for kind in kinds}
    misses = {event: (events[1].get(event, 0) - events[0].get(event, 0)) / (many - few) for event in SIMULATED}
    return per_call, misses


def syscalls_case(server, command, env, workdir, few, many):
    """System calls of one call, by name, over every thread of the process."""
    counts = []
    for calls in (few, many):
        out = os.path.join(workdir, f"strace.{calls}")
        run_case(server, ["strace", "-f", "-c", "-o", out, *command(calls)], env)
        seen = collections.Counter()
        with open(out) as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                    seen[fields[-1]] += int(fields[3])
        counts.append(seen)
    return {name: (counts[1][name] - counts[0][name]) / (many - few) for name in set(counts[0]) | set(counts[1])}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--calls", type=int, default=20000, help="timed calls on 1 thread (8 threads: twice as many in all)")
    parser.add_argument("--workers", type=int, default=4, help="server processes (at least 4)")
    parser.add_argument("--reference", help="a directory holding another build's korvane package")
    parser.add_argument("--callgrind", action="store_true", help="count instructions per call instead of timing")
    parser.add_argument("--syscalls", action="store_true", help="count system calls per call instead of timing")
    args = parser.parse_args()
    cases = CASES + ([("reference", 1), ("reference", 8)] if args.reference else [])
    workdir = tempfile.mkdtemp(prefix="korvane-bench-")
    server_path, raw_path = build(workdir)
    server = Server(server_path, max(args.workers, 4))
    url = f"http://127.0.0.1:{server.port}"
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.update(HOME=workdir, KORVANE_API_ENDPOINT=url)
    target = f"{url}/catalog/v0/branches/main"

    # The raw loop sends exactly the client's request.
    def ours_once(at):
        run = [sys.executable, "-c", OURS, "1", "0", "1"]
        proc = subprocess.Popen(run, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                env=dict(env, KORVANE_API_ENDPOINT=at))
        proc.communicate("go\n", timeout=60)

    def raw_once(at, lines):
        proc = subprocess.Popen([raw_path, f"{at}/catalog/v0/branches/main", "1", "1", "0", *lines],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        proc.communicate("go\n", timeout=60)

    head = request_head(ours_once)
    header_lines = head[1:]
    raw_head = request_head(lambda at: raw_once(at, header_lines))
    if raw_head != head:
        raise SystemExit(f"the raw loop's request differs from the client's:\n{raw_head}\n{head}")

    def command(kind, threads, calls=None):
        if calls is None:
            calls = max(args.calls // threads * 2, 200)  # 8 threads: a quarter of the calls each, twice the total
        warm = 200
        if kind in ("korvane", "reference"):
            return [sys.executable, "-c", OURS, str(threads), str(calls), str(warm)], threads * calls
        return [raw_path, target, str(threads), str(calls), str(warm), *header_lines], threads * calls

    if args.syscalls:
        print(f"system calls per call (strace -f -c), 1 thread; both send: {' | '.join(head)}")
        per_case = {}
        for kind in [k for k, t in cases if t == 1]:
            case_env = dict(env, PYTHONPATH=args.reference) if kind == "reference" else env
            per_case[kind] = syscalls_case(server, lambda calls: command(kind, 1, calls)[0], case_env, workdir, 200,
                                           2200)
        names = sorted({n for counts in per_case.values() for n, c in counts.items() if abs(c) >= 0.01})
        print(f"{'case':<12}" + "".join(f"{n[:11]:>12}" for n in names))
        for kind, counts in per_case.items():
            print(f"{kind:<12}" + "".join(f"{counts.get(n, 0):>12.2f}" for n in names))
        server.close()
        shutil.rmtree(workdir, ignore_errors=True)
        return

    if args.callgrind:
        print(f"user-space instructions per call (callgrind), 1 thread; both send: {' | '.join(head)}")
        kinds = ["libcurl", "libc", "korvane", "python", "other"]
        print(f"{'case':<12}{'total':>10}" + "".join(f"{k:>10}" for k in kinds) +
              "  | misses: " + "".join(f"{v:>10}" for v in SIMULATED.values()))
        totals = {}
        for kind in [k for k, t in cases if t == 1]:
            case_env = dict(env, PYTHONPATH=args.reference) if kind == "reference" else env
            counts, misses = callgrind_case(server, lambda calls: command(kind, 1, calls)[0], case_env, workdir, 100,
                                            1100)
            totals[kind] = sum(counts.values())
            print(f"{kind:<12}{totals[kind]:>10.0f}" + "".join(f"{counts.get(k, 0):>10.0f}" for k in kinds) +
                  "  |         " + "".join(f"{misses[e]:>10.0f}" for e in SIMULATED), flush=True)
        for kind in totals:
            if kind != "libcurl":
                print(f"ratio {kind}/libcurl: {totals[kind] / totals['libcurl']:.3f} (goal <= 1.1)")
        server.close()
        shutil.rmtree(workdir, ignore_errors=True)
        return

    per_call = {case: [] for case in cases}
    cpu_per_call = {case: [] for case in cases}
    void = {case: 0 for case in cases}
    print(f"server: {len(server.cpu())} processes at {url}; python {sysconfig.get_python_version()}; "
          f"both send: {' | '.join(head)}")
    print(f"{'round':>5} " + " ".join(f"{k + ' ' + str(t) + 't':>22}" for k, t in cases))
    for r in range(args.rounds):
        order = cases[r % len(cases):] + cases[:r % len(cases)]
        cells = {}
        for case in order:
            cmd, total = command(*case)
            case_env = dict(env, PYTHONPATH=args.reference) if case[0] == "reference" else env
            seconds, cpu, busy = run_case(server, cmd, case_env)
            us = seconds / total * 1e6
            hot = max(busy)
            if hot > SATURATED:
                void[case] += 1
                cells[case] = f"void (server {hot:.0%})"
            else:
                per_call[case].append(us)
                cpu_per_call[case].append(cpu / total * 1e6)
                cells[case] = f"{us:7.1f} µs (srv {hot:3.0%})"
        print(f"{r + 1:>5} " + " ".join(f"{cells[c]:>22}" for c in cases), flush=True)
    server.close()
    shutil.rmtree(workdir, ignore_errors=True)

    print("\nµs per call (wall time / calls of all threads; client CPU / calls), over valid rounds:")
    print(f"{'case':<14}{'median':>9}{'min':>9}{'max':>9}{'cpu':>9}{'valid':>7}{'void':>6}")
    medians = {}
    for case in cases:
        values = per_call[case]
        name = f"{case[0]} {case[1]}t"
        if not values:
            print(f"{name:<14}{'-':>9}{'-':>9}{'-':>9}{'-':>9}{0:>7}{void[case]:>6}")
            continue
        medians[case] = statistics.median(values)
        cpu = statistics.median(cpu_per_call[case])
        print(f"{name:<14}{medians[case]:>9.1f}{min(values):>9.1f}{max(values):>9.1f}{cpu:>9.1f}{len(values):>7}"
              f"{void[case]:>6}")
    def ratios(kind):
        parts = []
        for threads, goal in ((1, 1.1), (8, 1.3)):
            ours, theirs = medians.get((kind, threads)), medians.get(("libcurl", threads))
            ratio = f"{ours / theirs:.2f}" if ours and theirs else "n/a"
            parts.append(f"{threads} thread{'s' if threads > 1 else ''} {ratio} (goal <= {goal})")
        return ", ".join(parts)

    if args.reference:
        print(f"ratio reference/libcurl: {ratios('reference')}")
    print(f"ratio korvane/libcurl: {ratios('korvane')}")


if __name__ == "__main__":
    main()
