"""Benchmark of the CSV, JSON and Parquet exports beside DuckDB and pyarrow
(not a test).

Two parts, each in fresh processes, in interleaved rounds (the order of the
contenders turns each round); medians with the spread (lowest-highest), the
median peak RSS of the contender's process and the median one-minute load
average of the machine as the contender's runs began:

1. The writer alone, on the same in-memory data (10M rows: int64, float64,
   string, timestamp, in batches of 65536 rows as a result stream hands them
   over): our writer (korvane_query_writers_tool in-memory, its rows
   formatted or its column chunks encoded on the runtime's workers, and on
   one thread) beside DuckDB's COPY ... TO from the same Arrow table with its
   default threads and with one thread, and for Parquet pyarrow's
   write_table with the export's file settings (format 1.0, uncompressed,
   dictionary, statistics and page index, 1 Mi-row groups, 1 MiB pages).
   Only the write is timed on either side.
2. --end-to-end: the export of a query result of each --rows in each
   --endpoints from a pyarrow.flight server in its own process:
   Client.query_to_csv_file, query_to_json_file(file_format="jsonl") and
   query_to_parquet_file beside a pyarrow.flight fetch of the same endpoints
   (a thread per endpoint, read_all) into one table followed by DuckDB's COPY
   with default threads and with one thread, and for Parquet by pyarrow's
   write_table with the settings above. For Parquet the goal is printed: the
   export's time against the best of pyarrow and DuckDB with either thread
   count (at most 0.8) and its peak RSS against the leanest of them (at most 1.15).
   --baseline DIR adds the export of an earlier build as one more contender
   in the same rounds: DIR holds a copy of its installed korvane package
   (and a link named pyarrow to the venv's pyarrow, where the package's
   libraries look for Arrow's).

DuckDB's connection is made and set up before its clock starts, in both
parts: a user's session opens it once. Every contender also reports the CPU
time of its process over the timed part (all its threads, user and system).

--idle-gap S starts each run S seconds after the one before it ended, the
bench and its server asleep meanwhile (say 2: a user's machine between two
commands); without it the runs follow each other at once.

    .venv/bin/python bench/query_export_bench.py [--rows N[,N...]] [--endpoints 1,8] [--rounds 7]
        [--formats csv,jsonl,json,parquet] [--end-to-end] [--no-writer-alone] [--dir D] [--baseline DIR]
        [--idle-gap S]

The output files go to --dir (default: a new directory in /dev/shm when it
exists, so that the disk's write-back does not swamp the comparison). Needs
build/cp313/tests/cpp/exports/korvane_query_writers_tool (KORVANE_TESTING=ON) or
$KORVANE_QUERY_WRITERS_TOOL. The ratio ours/DuckDB(default threads) is
printed last.
"""
import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
from query_writers_bench import TOOL, make_table, write_stream  # noqa: E402

# format: (our tool's name, DuckDB's COPY options)
FORMATS = {
    "csv": ("csv", "FORMAT csv, HEADER"),
    "jsonl": ("jsonl", "FORMAT json"),
    "json": ("json", "FORMAT json, ARRAY true"),
    "parquet": ("parquet", "FORMAT parquet, COMPRESSION uncompressed"),
}

# The export's file settings, as pyarrow's write_table takes them.
PYARROW_PARQUET = ("dict(version='1.0', compression='none', use_dictionary=True, write_statistics=True, "
                   "write_page_index=True, row_group_size=1048576, data_page_size=1048576, "
                   "dictionary_pagesize_limit=1048576, data_page_version='1.0', store_schema=True)")

PEAK_RSS = """
def peak_rss_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
"""

DUCK_COPY = PEAK_RSS + """
import sys, time
import duckdb, pyarrow as pa
source, out, options, threads = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
with pa.OSFile(source) as f:
    result = pa.ipc.open_stream(f).read_all()
con = duckdb.connect()
con.execute("SET enable_progress_bar = false")
if threads != "default":
    con.execute(f"SET threads = {threads}")
con.register("result", result)
start, cpu = time.perf_counter(), time.process_time()
con.execute(f"COPY (SELECT * FROM result) TO '{out}' ({options})")
print(time.perf_counter() - start, time.process_time() - cpu, peak_rss_kib())
"""

PYARROW_WRITE = PEAK_RSS + f"""
import sys, time
import pyarrow as pa, pyarrow.parquet as pq
source, out = sys.argv[1], sys.argv[2]
with pa.OSFile(source) as f:
    result = pa.ipc.open_stream(f).read_all()
start, cpu = time.perf_counter(), time.process_time()
pq.write_table(result, out, **{PYARROW_PARQUET})
print(time.perf_counter() - start, time.process_time() - cpu, peak_rss_kib())
"""


def ours_alone(file_format, source, out, serial):
    command = [str(TOOL), FORMATS[file_format][0], str(source), str(out), "in-memory"] + (["serial"] if serial else [])
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{TOOL} failed: {done.stderr}")
    seconds, peak_kib = done.stdout.split()[:2]
    return float(seconds), None, int(peak_kib)


def script_run(*command, path=None):
    """A contender's (seconds, CPU seconds, peak RSS in KiB) from the last
    line it prints; `path` goes first on its import path."""
    env = None if path is None else {**os.environ, "PYTHONPATH": str(path)}
    done = subprocess.run([sys.executable, "-c", *command], capture_output=True, text=True, env=env)
    if done.returncode != 0:
        sys.exit(f"a contender failed: {done.stderr}")
    seconds, cpu, peak_kib = done.stdout.split()[-3:]
    return float(seconds), float(cpu), int(peak_kib)


def duck_alone(file_format, source, out, threads):
    return script_run(DUCK_COPY, str(source), str(out), FORMATS[file_format][1], threads)


def pyarrow_alone(source, out):
    return script_run(PYARROW_WRITE, str(source), str(out))


def gap_note(args):
    return f", each after {args.idle_gap:g} s of idle" if args.idle_gap else ", back to back"


def summary(times):
    return f"{statistics.median(times):8.3f} ({min(times):.3f}-{max(times):.3f})"


def run_rounds(contenders, rounds, idle_gap=0.0):
    """contenders: name -> zero-argument callable returning (seconds, CPU
    seconds or None, peak RSS KiB); each run starts `idle_gap` seconds after
    the one before ended. Returns name -> {"seconds": [...], "cpu": [...],
    "rss": [...], "load": [...]}."""
    runs = {name: {"seconds": [], "cpu": [], "rss": [], "load": []} for name in contenders}
    names = list(contenders)
    for r in range(rounds):
        turn = names[r % len(names):] + names[:r % len(names)]
        for name in turn:
            if idle_gap:
                time.sleep(idle_gap)
            runs[name]["load"].append(os.getloadavg()[0])
            seconds, cpu, rss = contenders[name]()
            runs[name]["seconds"].append(seconds)
            if cpu is not None:
                runs[name]["cpu"].append(cpu)
            runs[name]["rss"].append(rss)
    return runs


def report(title, runs, ours, reference):
    print(title)
    for name, run in runs.items():
        cpu = f"  CPU {statistics.median(run['cpu']):6.3f} s" if run["cpu"] else ""
        print(f"  {name:<40}{summary(run['seconds'])}{cpu}  peak RSS {statistics.median(run['rss']) / 1024:7.0f} MiB"
              f"  load {statistics.median(run['load']):5.1f}")
    ratios = {}
    for name in ours:
        for ref in reference:
            ratios[(name, ref)] = statistics.median(runs[name]["seconds"]) / statistics.median(runs[ref]["seconds"])
    return ratios


def parquet_goal(label, runs, ours, peers):
    """The export against the best of the peers in time and the leanest in memory."""
    def median(name, what):
        return statistics.median(runs[name][what])
    best = min(peers, key=lambda name: median(name, "seconds"))
    leanest = min(peers, key=lambda name: median(name, "rss"))
    time_ratio = median(ours, "seconds") / median(best, "seconds")
    rss_ratio = median(ours, "rss") / median(leanest, "rss")
    loads = [load for name in [ours, *peers] for load in runs[name]["load"]]
    print(f"  goal {label}: time {time_ratio:.2f}x the best ({best}; at most 0.8), "
          f"peak RSS {rss_ratio:.2f}x the leanest ({leanest}; at most 1.15), load {statistics.median(loads):.1f}"
          f" ({min(loads):.1f}-{max(loads):.1f})")
    return {"cell": label, "time_vs_best": round(time_ratio, 3), "rss_vs_leanest": round(rss_ratio, 3),
            "load": round(statistics.median(loads), 1)}


def writer_alone(args, out_dir):
    rows = args.rows[-1]
    table = make_table(rows)
    source = out_dir / "source.arrows"
    write_stream(table, source)
    del table
    ratios = {}
    for file_format in args.formats:
        out = out_dir / f"out.{file_format}"

        def clean(run):
            def go():
                try:
                    return run()
                finally:
                    out.unlink(missing_ok=True)
            return go

        contenders = {
            "ours, workers": clean(lambda: ours_alone(file_format, source, out, False)),
            "ours, one thread": clean(lambda: ours_alone(file_format, source, out, True)),
            "DuckDB COPY, default threads": clean(lambda: duck_alone(file_format, source, out, "default")),
            "DuckDB COPY, 1 thread": clean(lambda: duck_alone(file_format, source, out, "1")),
        }
        references = ["DuckDB COPY, default threads", "DuckDB COPY, 1 thread"]
        if file_format == "parquet":
            contenders["pyarrow write_table"] = clean(lambda: pyarrow_alone(source, out))
            references.append("pyarrow write_table")
        runs = run_rounds(contenders, args.rounds, args.idle_gap)
        ratios[file_format] = report(f"{file_format}: writer alone, {rows} rows, {args.rounds} rounds"
                                     f"{gap_note(args)}, seconds: median (lowest-highest)", runs,
                                     ["ours, workers", "ours, one thread"], references)
    source.unlink()
    return ratios


SERVER = """
import sys
sys.path.insert(0, {tests!r})
import pyarrow as pa
import pyarrow.compute as pc
sys.path.insert(0, {bench!r})
from query_writers_bench import make_table
from peers.flight import Endpoint, FlightPeer
from peers.job_service import JobService

rows, parts = {rows}, {parts}
table = make_table(rows)
step = -(-rows // parts)
endpoints = [Endpoint(table.slice(i * step, step).to_batches(max_chunksize=65536)) for i in range(parts)]
with JobService() as jobs, FlightPeer(flights=[endpoints], schema=table.schema) as results:
    jobs.serve_flight_result(results.http)
    print(jobs.endpoint, results.location_uri, flush=True)
    sys.stdin.read()
"""

EXPORT = PEAK_RSS + """
import os, sys, time
from concurrent.futures import ThreadPoolExecutor
mode, file_format, out, jobs, flight_uri, home = sys.argv[1:7]
if mode == "korvane":
    os.environ["KORVANE_API_ENDPOINT"] = jobs
    os.environ["HOME"] = home
    import korvane
    client = korvane.Client(api_key="bench")
    start, cpu = time.perf_counter(), time.process_time()
    if file_format == "csv":
        client.query_to_csv_file(out, "SELECT * FROM bench")
    elif file_format == "parquet":
        client.query_to_parquet_file(out, "SELECT * FROM bench")
    else:
        client.query_to_json_file(out, "SELECT * FROM bench", file_format=file_format)
    print(time.perf_counter() - start, time.process_time() - cpu, peak_rss_kib())
else:
    import duckdb, pyarrow as pa, pyarrow.flight as fl, pyarrow.parquet as pq
    options = {{"csv": "FORMAT csv, HEADER", "jsonl": "FORMAT json", "json": "FORMAT json, ARRAY true",
                "parquet": "FORMAT parquet, COMPRESSION uncompressed"}}[file_format]
    if mode != "pyarrow":
        # A session opens its connection once, before its first query.
        con = duckdb.connect()
        con.execute("SET enable_progress_bar = false")
        if mode != "default":
            con.execute(f"SET threads = {{mode}}")
    start, cpu = time.perf_counter(), time.process_time()
    conn = fl.connect(flight_uri)
    info = next(iter(conn.list_flights(b'{{"max_rows":null}}')))
    with ThreadPoolExecutor(len(info.endpoints)) as pool:
        parts = list(pool.map(lambda ep: conn.do_get(ep.ticket).read_all(), info.endpoints))
    result = pa.concat_tables(parts)
    conn.close()
    if mode == "pyarrow":
        pq.write_table(result, out, **{pyarrow_parquet})
    else:
        con.register("result", result)
        con.execute(f"COPY (SELECT * FROM result) TO '{{out}}' ({{options}})")
    print(time.perf_counter() - start, time.process_time() - cpu, peak_rss_kib())
"""


def end_to_end(args, out_dir):
    ratios, goals = {}, []
    home = tempfile.mkdtemp(prefix="korvane-bench-home-")
    try:
        for rows in args.rows:
            for parts in args.endpoints:
                cell = f"{rows} rows in {parts} endpoint{'s' if parts > 1 else ''}"
                server = subprocess.Popen(
                    [sys.executable, "-c", SERVER.format(tests=str(ROOT / "tests"), bench=str(ROOT / "bench"),
                                                         rows=rows, parts=parts)],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                try:
                    jobs, flight_uri = server.stdout.readline().split()
                    for file_format in [f for f in args.formats if f != "json"]:
                        out = out_dir / f"e2e.{file_format}"

                        def run(mode, path=None):
                            def go():
                                try:
                                    return script_run(EXPORT.format(pyarrow_parquet=PYARROW_PARQUET), mode,
                                                      file_format, str(out), jobs, flight_uri, home, path=path)
                                finally:
                                    out.unlink(missing_ok=True)
                            return go

                        contenders = {
                            "Client export": run("korvane"),
                            "pyarrow.flight + DuckDB, default": run("default"),
                            "pyarrow.flight + DuckDB, 1 thread": run("1"),
                        }
                        if args.baseline:
                            contenders["Client export, baseline"] = run("korvane", args.baseline)
                        references = ["pyarrow.flight + DuckDB, default", "pyarrow.flight + DuckDB, 1 thread"]
                        if file_format == "parquet":
                            contenders["pyarrow.flight + pyarrow write_table"] = run("pyarrow")
                            references.append("pyarrow.flight + pyarrow write_table")
                        runs = run_rounds(contenders, args.rounds, args.idle_gap)
                        ratios[(cell, file_format)] = report(
                            f"{file_format}: end to end, {cell}, {args.rounds} rounds{gap_note(args)}, seconds: "
                            "median (lowest-highest)", runs, [name for name in contenders if name.startswith("Client")],
                            references)
                        if file_format == "parquet":
                            for ours in [name for name in contenders if name.startswith("Client")]:
                                goals.append(parquet_goal(cell if ours == "Client export" else f"{cell}, baseline",
                                                          runs, ours, references))
                finally:
                    server.stdin.close()
                    server.wait(timeout=120)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    return ratios, goals


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", default="10000000", help="comma-separated; the writer alone takes the last")
    parser.add_argument("--endpoints", default="8", help="comma-separated endpoint counts of the end-to-end part")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--formats", default="csv,jsonl,json,parquet")
    parser.add_argument("--end-to-end", action="store_true", help="also the export of a Flight result")
    parser.add_argument("--no-writer-alone", action="store_true")
    parser.add_argument("--dir", type=pathlib.Path)
    parser.add_argument("--baseline", type=pathlib.Path, help="an earlier build's korvane package is in this directory")
    parser.add_argument("--idle-gap", type=float, default=0.0,
                        help="seconds of idle before each run (each run is a fresh process either way)")
    args = parser.parse_args()
    args.formats = args.formats.split(",")
    args.rows = [int(n) for n in args.rows.split(",")]
    args.endpoints = [int(n) for n in args.endpoints.split(",")]
    if not TOOL.exists():
        sys.exit(f"{TOOL} not built (KORVANE_TESTING=ON)")
    base = args.dir or (pathlib.Path("/dev/shm") if pathlib.Path("/dev/shm").is_dir() else None)
    out_dir = pathlib.Path(tempfile.mkdtemp(prefix="korvane-export-bench-", dir=base))
    print(f"output files in {out_dir}")
    ratios, goals = {}, []
    try:
        if not args.no_writer_alone:
            ratios.update({("writer alone", k): v for k, v in writer_alone(args, out_dir).items()})
        if args.end_to_end:
            e2e, goals = end_to_end(args, out_dir)
            ratios.update({(f"end to end, {cell}", k): v for (cell, k), v in e2e.items()})
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)
    print("\nratios of medians, ours / reference:")
    for (part, file_format), pairs in ratios.items():
        for (name, ref), ratio in pairs.items():
            print(f"  {part:<40}{file_format:<8}{name:<18} / {ref:<40}{ratio:6.2f}")
    headline = [pairs[next(k for k in pairs if k[0] != "ours, one thread" and "default" in k[1])]
                for pairs in ratios.values()]
    print(json.dumps({"ratio_vs_duckdb_default_threads": [round(r, 3) for r in headline],
                      "parquet_goals": goals}))


if __name__ == "__main__":
    main()
