"""Benchmark (not a test): the CSV export of zoned time stamps of a year the
zone's file lists changes for (2023) beside one past its last listed change
(2042), where the offsets come from the file's closing rule. The same
number of stamps, spread over each year, through the writers tool, serial
(one thread formats) by default; interleaved rounds, medians and spread, the
ratio 2042/2023 per build, and the load average beside each figure.

    .venv/bin/python bench/zoned_stamps_bench.py [--rows 4000000] [--rounds 7] [--zone Europe/Paris]
        [--parallel] [--baseline TOOL]

--baseline TOOL adds another build's korvane_query_writers_tool (a copy of
build/cp313/tests/cpp/exports/korvane_query_writers_tool made before a
change) to the same rounds. Needs the tool (KORVANE_TESTING=ON) or
$KORVANE_QUERY_WRITERS_TOOL.
"""
import argparse
import datetime
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

import pyarrow as pa

ROOT = pathlib.Path(__file__).resolve().parent.parent
TOOL = pathlib.Path(os.environ.get("KORVANE_QUERY_WRITERS_TOOL",
                                   ROOT / "build/cp313/tests/cpp/exports/korvane_query_writers_tool"))
BATCH_ROWS = 65536
YEARS = (2023, 2042)


def stamps(year: int, rows: int, zone: str) -> pa.Table:
    """`rows` microsecond stamps evenly over the year, in `zone`."""
    start = int(datetime.datetime(year, 1, 1, tzinfo=datetime.timezone.utc).timestamp()) * 10**6
    end = int(datetime.datetime(year + 1, 1, 1, tzinfo=datetime.timezone.utc).timestamp()) * 10**6
    step = (end - start) // rows
    values = pa.array(range(start, start + step * rows, step), pa.int64()).cast(pa.timestamp("us", tz=zone))
    return pa.table({"at": values})


def write_stream(table: pa.Table, path: pathlib.Path) -> None:
    with pa.OSFile(str(path), "wb") as sink, pa.ipc.new_stream(sink, table.schema) as writer:
        for batch in table.to_batches(max_chunksize=BATCH_ROWS):
            writer.write_batch(batch)


def run(tool: pathlib.Path, source: pathlib.Path, out: pathlib.Path, serial: bool) -> float:
    """Seconds inside the writer."""
    done = subprocess.run([str(tool), "csv", str(source), str(out)] + (["serial"] if serial else []),
                          capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{tool} failed: {done.stderr}")
    return float(done.stdout.split()[0])


def load() -> str:
    return " ".join(pathlib.Path("/proc/loadavg").read_text().split()[:3])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=4_000_000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--zone", default="Europe/Paris")
    parser.add_argument("--parallel", action="store_true", help="format on the runtime's workers")
    parser.add_argument("--baseline", type=pathlib.Path, help="another build's writers tool")
    args = parser.parse_args()
    if not TOOL.exists():
        sys.exit(f"{TOOL} not built (KORVANE_TESTING=ON)")
    builds = {"this build": TOOL}
    if args.baseline:
        builds["baseline"] = args.baseline
    cases = [(build, year) for build in builds for year in YEARS]
    out_base = pathlib.Path("/dev/shm") if pathlib.Path("/dev/shm").is_dir() else None
    with tempfile.TemporaryDirectory(prefix="korvane-zoned-bench-", dir=out_base) as tmp:
        tmp = pathlib.Path(tmp)
        sources = {}
        for year in YEARS:
            sources[year] = tmp / f"{year}.arrows"
            write_stream(stamps(year, args.rows, args.zone), sources[year])
        times = {case: [] for case in cases}
        loads = []
        print(f"{args.rows} stamps in {args.zone}, CSV, {'parallel' if args.parallel else 'serial'}; "
              f"seconds inside the writer")
        print(f"{'round':>5} " + " ".join(f"{b + ' ' + str(y):>18}" for b, y in cases) + "  load")
        for r in range(args.rounds):
            order = cases[r % len(cases):] + cases[:r % len(cases)]
            for build, year in order:
                times[(build, year)].append(run(builds[build], sources[year], tmp / "out.csv", not args.parallel))
            loads.append(load())
            print(f"{r + 1:>5} " + " ".join(f"{times[c][-1]:>18.3f}" for c in cases) + f"  {loads[-1]}", flush=True)

    print("\nmedian (lowest-highest) seconds:")
    for case in cases:
        values = times[case]
        print(f"  {case[0] + ' ' + str(case[1]):<18}{statistics.median(values):8.3f} "
              f"({min(values):.3f}-{max(values):.3f})")
    print("2042/2023, per round's pair: median (lowest-highest); goal <= 1.1")
    for build in builds:
        ratios = [b / a for a, b in zip(times[(build, 2023)], times[(build, 2042)])]
        print(f"  {build:<18}{statistics.median(ratios):8.2f} ({min(ratios):.2f}-{max(ratios):.2f})")
    if args.baseline:
        for year in YEARS:
            ratios = [t / b for t, b in zip(times[("this build", year)], times[("baseline", year)])]
            print(f"this build/baseline, {year}: {statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})")
    print(f"load averages over the rounds: {loads[0]} .. {loads[-1]}")


if __name__ == "__main__":
    main()
