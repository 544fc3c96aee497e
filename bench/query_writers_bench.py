"""Benchmark of the result-file writers (not a test).

The same table (int64, float64, string, timestamp) goes through each of our
writers, batch by batch from an Arrow IPC stream as a result stream hands them
over, and through the reference writers with the same settings: DuckDB's
COPY ... TO with one thread for CSV and JSON Lines, pyarrow.parquet.write_table
with our Parquet properties (in this process, and in a new process each run as
our tool runs). Best of five; then our peak RSS at 1M and 10M rows.
DuckDB's connection is made and set up before its clock starts.

--idle-gap S runs every contender in a new process each run, S seconds
after the run before it ended (say 2: a user's machine between two
commands), and prints the median beside the best.

    .venv/bin/python bench/query_writers_bench.py [--rows 10000000] [--repeat 5] [--idle-gap S]

Needs build/cp313/tests/cpp/exports/korvane_query_writers_tool (KORVANE_TESTING=ON)
or $KORVANE_QUERY_WRITERS_TOOL.
"""
import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import duckdb
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

ROOT = pathlib.Path(__file__).resolve().parent.parent
TOOL = pathlib.Path(os.environ.get("KORVANE_QUERY_WRITERS_TOOL",
                                   ROOT / "build/cp313/tests/cpp/exports/korvane_query_writers_tool"))
BATCH_ROWS = 65536


def make_table(rows: int) -> pa.Table:
    ids = pa.array(range(rows), pa.int64())
    words = pa.array(["alpha", "beta, gamma", "delta", 'say "x"', "epsilon zeta", "eta"])
    names = pc.binary_join_element_wise(pc.take(words, pc.remainder(ids, len(words))),
                                        pc.cast(pc.remainder(ids, 1000), pa.string()), "-")
    return pa.table({
        "id": pc.subtract(pc.multiply(ids, 7919), rows),
        "value": pc.subtract(pc.multiply(pc.random(rows, initializer=7), 2e6), 1e6),
        "name": names,
        "at": pc.cast(pc.add(pc.multiply(ids, 1_234_567), 1_700_000_000_000_000), pa.timestamp("us")),
    })


def write_stream(table: pa.Table, path: pathlib.Path) -> None:
    with pa.OSFile(str(path), "wb") as sink, pa.ipc.new_stream(sink, table.schema) as writer:
        for batch in table.to_batches(max_chunksize=BATCH_ROWS):
            writer.write_batch(batch)


def run_ours(file_format: str, source: pathlib.Path, out: pathlib.Path):
    """Seconds in the writer, and the tool's peak RSS in MiB."""
    done = subprocess.run([str(TOOL), file_format, str(source), str(out)], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{TOOL} {file_format} failed: {done.stderr}")
    seconds, peak_kib = done.stdout.split()
    return float(seconds), int(peak_kib) / 1024


def best(repeat: int, run) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def parquet_reference(table: pa.Table, out: pathlib.Path) -> None:
    pq.write_table(table, out, version="1.0", compression="none", row_group_size=1048576,
                   data_page_size=1048576, dictionary_pagesize_limit=1048576, max_rows_per_page=20000,
                   write_batch_size=1024, use_dictionary=True, write_statistics=True, write_page_index=True,
                   data_page_version="1.0", store_schema=True)


def parquet_reference_fresh(source: pathlib.Path, out: pathlib.Path) -> float:
    """write_table in a new process, as our writer runs: no allocator warmed by earlier runs."""
    done = subprocess.run([sys.executable, __file__, "--parquet-reference", str(source), str(out)],
                          capture_output=True, text=True, check=True)
    return float(done.stdout)


DUCK_OPTIONS = {"csv": "FORMAT csv, HEADER", "jsonl": "FORMAT json"}


def duck_reference_fresh(file_format: str, source: pathlib.Path, out: pathlib.Path) -> float:
    """DuckDB's COPY with one thread in a new process; the connection is made before the clock starts."""
    done = subprocess.run([sys.executable, __file__, "--duck-reference", file_format, str(source), str(out)],
                          capture_output=True, text=True, check=True)
    return float(done.stdout)


def after_idle(gap: float, run):
    def go():
        time.sleep(gap)
        return run()
    return go


def main() -> None:
    if len(sys.argv) == 4 and sys.argv[1] == "--parquet-reference":
        with pa.OSFile(sys.argv[2]) as f:
            table = pa.ipc.open_stream(f).read_all()
        start = time.perf_counter()
        parquet_reference(table, pathlib.Path(sys.argv[3]))
        print(time.perf_counter() - start)
        return
    if len(sys.argv) == 5 and sys.argv[1] == "--duck-reference":
        with pa.OSFile(sys.argv[3]) as f:
            table = pa.ipc.open_stream(f).read_all()
        con = duckdb.connect()
        con.execute("SET threads = 1")
        con.execute("SET enable_progress_bar = false")
        con.register("result", table)
        start = time.perf_counter()
        con.execute(f"COPY (SELECT * FROM result) TO '{sys.argv[4]}' ({DUCK_OPTIONS[sys.argv[2]]})")
        print(time.perf_counter() - start)
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--small-rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--idle-gap", type=float, default=0.0,
                        help="every run in a new process after this many seconds of idle")
    args = parser.parse_args()
    if args.idle_gap:
        return idle_gap_runs(args)
    if not TOOL.exists():
        sys.exit(f"{TOOL} not built (KORVANE_TESTING=ON)")

    with tempfile.TemporaryDirectory(prefix="korvane-writers-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        # The batches of a result stream, for every writer alike.
        table = pa.Table.from_batches(make_table(args.rows).to_batches(max_chunksize=BATCH_ROWS))
        source = tmp / "source.arrows"
        write_stream(table, source)
        con = duckdb.connect()
        con.execute("SET threads = 1")
        con.register("result", table)

        print(f"{args.rows} rows, best of {args.repeat}; seconds (ours = time inside the writer)")
        print(f"{'format':<10}{'ours':>10}{'reference':>12}{'ours/ref':>10}  reference")
        rss = {}
        references = {
            "csv": ("DuckDB COPY, 1 thread",
                    lambda out: con.execute(f"COPY (SELECT * FROM result) TO '{out}' (FORMAT csv, HEADER)")),
            "jsonl": ("DuckDB COPY, 1 thread",
                      lambda out: con.execute(f"COPY (SELECT * FROM result) TO '{out}' (FORMAT json)")),
            "parquet": ("pyarrow write_table", lambda out: parquet_reference(table, out)),
        }
        for file_format, (label, reference) in references.items():
            ours = []
            for _ in range(args.repeat):
                seconds, peak = run_ours(file_format, source, tmp / f"ours.{file_format}")
                ours.append(seconds)
                rss[file_format] = max(rss.get(file_format, 0), peak)
            theirs = best(args.repeat, lambda: reference(tmp / f"theirs.{file_format}"))
            print(f"{file_format:<10}{min(ours):>10.3f}{theirs:>12.3f}{min(ours) / theirs:>10.2f}  {label}")
            if file_format == "parquet":
                fresh = min(parquet_reference_fresh(source, tmp / "theirs.parquet") for _ in range(args.repeat))
                print(f"{'':<10}{min(ours):>10.3f}{fresh:>12.3f}{min(ours) / fresh:>10.2f}  "
                      "pyarrow write_table, a new process each run like ours")
            for name in ("ours", "theirs"):
                (tmp / f"{name}.{file_format}").unlink()
        # The JSON array writer has no reference; its time beside JSON Lines.
        json_seconds = min(run_ours("json", source, tmp / "ours.json")[0] for _ in range(args.repeat))
        print(f"{'json':<10}{json_seconds:>10.3f}")

        small = tmp / "small.arrows"
        write_stream(table.slice(0, args.small_rows), small)
        del table
        con.close()
        print(f"\npeak RSS of the writer tool, MiB: {args.small_rows} rows against {args.rows} rows")
        for file_format in ("csv", "json", "jsonl", "parquet"):
            _, small_peak = run_ours(file_format, small, tmp / "small.out")
            big_peak = rss.get(file_format) or run_ours(file_format, source, tmp / "big.out")[1]
            print(f"{file_format:<10}{small_peak:>10.1f}{big_peak:>10.1f}{big_peak / small_peak:>8.2f}x")


def idle_gap_runs(args) -> None:
    """Every writer in a new process each run, each run after the idle gap,
    in interleaved rounds; the best and the median of each."""
    import statistics
    with tempfile.TemporaryDirectory(prefix="korvane-writers-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        source = tmp / "source.arrows"
        write_stream(make_table(args.rows), source)
        print(f"{args.rows} rows, {args.repeat} rounds, each run a new process after {args.idle_gap:g} s of idle; "
              "seconds: best / median (ours = time inside the writer); load as the rounds began")
        print(f"{'format':<10}{'ours':>16}{'reference':>16}{'ours/ref':>10}{'load':>7}  reference")
        references = {
            "csv": ("DuckDB COPY, 1 thread", lambda out: duck_reference_fresh("csv", source, out)),
            "jsonl": ("DuckDB COPY, 1 thread", lambda out: duck_reference_fresh("jsonl", source, out)),
            "parquet": ("pyarrow write_table", lambda out: parquet_reference_fresh(source, out)),
        }
        for file_format, (label, reference) in references.items():
            ours_out, theirs_out = tmp / f"ours.{file_format}", tmp / f"theirs.{file_format}"
            ours, theirs, loads = [], [], []
            runs = [after_idle(args.idle_gap, lambda: run_ours(file_format, source, ours_out)[0]),
                    after_idle(args.idle_gap, lambda: reference(theirs_out))]
            for r in range(args.repeat):
                loads.append(os.getloadavg()[0])
                for i in ([0, 1] if r % 2 == 0 else [1, 0]):
                    (ours if i == 0 else theirs).append(runs[i]())
            print(f"{file_format:<10}{min(ours):>7.3f} /{statistics.median(ours):>6.3f}"
                  f"{min(theirs):>8.3f} /{statistics.median(theirs):>6.3f}"
                  f"{statistics.median(ours) / statistics.median(theirs):>10.2f}{statistics.median(loads):>7.1f}  {label}")
            ours_out.unlink()
            theirs_out.unlink()


if __name__ == "__main__":
    main()
