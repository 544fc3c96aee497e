"""Benchmark of the CSV and JSON exports beside DuckDB (not a test).

Two parts, each in fresh processes, in interleaved rounds (the order of the
contenders turns each round); medians with the spread (lowest-highest):

1. The writer alone, on the same in-memory data (10M rows: int64, float64,
   string, timestamp, in batches of 65536 rows as a result stream hands them
   over): our writer (korvane_query_writers_tool in-memory, its rows
   formatted on the runtime's workers, and on one thread) beside DuckDB's
   COPY ... TO from the same Arrow table with its default threads and with one
   thread. Only the write is timed on either side.
2. --end-to-end: the export of a query result of 10M rows in 8 endpoints from
   a pyarrow.flight server in its own process: Client.query_to_csv_file and
   query_to_json_file(file_format="jsonl") beside a pyarrow.flight fetch of
   the same endpoints (one after another, read_all) followed by DuckDB's COPY
   with default threads and with one thread.

    .venv/bin/python bench/query_export_bench.py [--rows N] [--rounds 7] [--end-to-end] [--dir D]

The output files go to --dir (default: a new directory in /dev/shm when it
exists, so that the disk's write-back does not swamp the comparison). Needs
build/cp313/tests/cpp/query/korvane_query_writers_tool (KORVANE_TESTING=ON) or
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

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
from query_writers_bench import TOOL, make_table, write_stream  # noqa: E402

# format: (our tool's name, DuckDB's COPY options)
FORMATS = {
    "csv": ("csv", "FORMAT csv, HEADER"),
    "jsonl": ("jsonl", "FORMAT json"),
    "json": ("json", "FORMAT json, ARRAY true"),
}

DUCK_COPY = """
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
start = time.perf_counter()
con.execute(f"COPY (SELECT * FROM result) TO '{out}' ({options})")
print(time.perf_counter() - start)
"""


def ours_alone(file_format, source, out, serial):
    command = [str(TOOL), FORMATS[file_format][0], str(source), str(out), "in-memory"] + (["serial"] if serial else [])
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{TOOL} failed: {done.stderr}")
    return float(done.stdout.split()[0])


def duck_alone(file_format, source, out, threads):
    done = subprocess.run([sys.executable, "-c", DUCK_COPY, str(source), str(out), FORMATS[file_format][1], threads],
                          capture_output=True, text=True, check=True)
    return float(done.stdout.split()[-1])


def summary(times):
    return f"{statistics.median(times):8.3f} ({min(times):.3f}-{max(times):.3f})"


def run_rounds(contenders, rounds):
    """contenders: name -> zero-argument callable returning seconds."""
    times = {name: [] for name in contenders}
    names = list(contenders)
    for r in range(rounds):
        turn = names[r % len(names):] + names[:r % len(names)]
        for name in turn:
            times[name].append(contenders[name]())
    return times


def report(title, times, ours, reference):
    print(title)
    for name, values in times.items():
        print(f"  {name:<34}{summary(values)}")
    ratios = {}
    for name in ours:
        for ref in reference:
            ratios[(name, ref)] = statistics.median(times[name]) / statistics.median(times[ref])
    return ratios


def writer_alone(args, out_dir):
    table = make_table(args.rows)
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
        times = run_rounds(contenders, args.rounds)
        ratios[file_format] = report(f"{file_format}: writer alone, {args.rows} rows, {args.rounds} rounds, "
                                     "seconds: median (lowest-highest)", times,
                                     ["ours, workers", "ours, one thread"],
                                     ["DuckDB COPY, default threads", "DuckDB COPY, 1 thread"])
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

EXPORT = """
import os, sys, time
mode, file_format, out, jobs, flight_uri, home = sys.argv[1:7]
if mode == "korvane":
    os.environ["KORVANE_API_ENDPOINT"] = jobs
    os.environ["HOME"] = home
    import korvane
    client = korvane.Client(api_key="bench")
    start = time.perf_counter()
    if file_format == "csv":
        client.query_to_csv_file(out, "SELECT * FROM bench")
    else:
        client.query_to_json_file(out, "SELECT * FROM bench", file_format=file_format)
    print(time.perf_counter() - start)
else:
    import duckdb, pyarrow as pa, pyarrow.flight as fl
    options = {{"csv": "FORMAT csv, HEADER", "jsonl": "FORMAT json", "json": "FORMAT json, ARRAY true"}}[file_format]
    start = time.perf_counter()
    conn = fl.connect(flight_uri)
    info = next(iter(conn.list_flights(b'{{"max_rows":null}}')))
    result = pa.concat_tables([conn.do_get(ep.ticket).read_all() for ep in info.endpoints])
    conn.close()
    con = duckdb.connect()
    con.execute("SET enable_progress_bar = false")
    if mode != "default":
        con.execute(f"SET threads = {{mode}}")
    con.register("result", result)
    con.execute(f"COPY (SELECT * FROM result) TO '{{out}}' ({{options}})")
    print(time.perf_counter() - start)
"""


def end_to_end(args, out_dir):
    server = subprocess.Popen([sys.executable, "-c", SERVER.format(tests=str(ROOT / "tests"), bench=str(ROOT / "bench"),
                                                                   rows=args.rows, parts=8)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    home = tempfile.mkdtemp(prefix="korvane-bench-home-")
    ratios = {}
    try:
        jobs, flight_uri = server.stdout.readline().split()
        for file_format in [f for f in args.formats if f != "json"]:
            out = out_dir / f"e2e.{file_format}"

            def run(mode):
                def go():
                    try:
                        done = subprocess.run([sys.executable, "-c", EXPORT.format(), mode, file_format, str(out),
                                               jobs, flight_uri, home], capture_output=True, text=True, check=True)
                        return float(done.stdout.split()[-1])
                    finally:
                        out.unlink(missing_ok=True)
                return go

            contenders = {
                "Client export": run("korvane"),
                "pyarrow.flight + DuckDB, default": run("default"),
                "pyarrow.flight + DuckDB, 1 thread": run("1"),
            }
            times = run_rounds(contenders, args.rounds)
            ratios[file_format] = report(f"{file_format}: end to end, {args.rows} rows in 8 endpoints, {args.rounds} "
                                         "rounds, seconds: median (lowest-highest)", times, ["Client export"],
                                         ["pyarrow.flight + DuckDB, default", "pyarrow.flight + DuckDB, 1 thread"])
    finally:
        server.stdin.close()
        server.wait(timeout=120)
        shutil.rmtree(home, ignore_errors=True)
    return ratios


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--formats", default="csv,jsonl,json")
    parser.add_argument("--end-to-end", action="store_true", help="also the export of a Flight result")
    parser.add_argument("--no-writer-alone", action="store_true")
    parser.add_argument("--dir", type=pathlib.Path)
    args = parser.parse_args()
    args.formats = args.formats.split(",")
    if not TOOL.exists():
        sys.exit(f"{TOOL} not built (KORVANE_TESTING=ON)")
    base = args.dir or (pathlib.Path("/dev/shm") if pathlib.Path("/dev/shm").is_dir() else None)
    out_dir = pathlib.Path(tempfile.mkdtemp(prefix="korvane-export-bench-", dir=base))
    print(f"output files in {out_dir}")
    ratios = {}
    try:
        if not args.no_writer_alone:
            ratios.update({("writer alone", k): v for k, v in writer_alone(args, out_dir).items()})
        if args.end_to_end:
            ratios.update({("end to end", k): v for k, v in end_to_end(args, out_dir).items()})
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)
    print("\nratios of medians, ours / reference:")
    for (part, file_format), pairs in ratios.items():
        for (name, ref), ratio in pairs.items():
            print(f"  {part:<13}{file_format:<6}{name:<18} / {ref:<34}{ratio:6.2f}")
    headline = [pairs[next(k for k in pairs if k[0] != "ours, one thread" and "default" in k[1])]
                for pairs in ratios.values()]
    print(json.dumps({"ratio_vs_duckdb_default_threads": [round(r, 3) for r in headline]}))


if __name__ == "__main__":
    main()
