"""Benchmark of the CSV writer pinned to one CPU against the same writer under
a one-CPU cgroup quota (not a test): the runtime sizes its workers and the
export's pieces in flight by the CPUs the process may use, so the two should
take about as long. Interleaved rounds, fresh processes; medians and the ratio
quota/taskset. Needs root (or a delegated cgroup) for the quota and
build/cp313/tests/cpp/exports/korvane_query_writers_tool (KORVANE_TESTING=ON).

    .venv/bin/python bench/export_cpu_limits.py [--rows N] [--rounds 9]
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import tempfile
import time
import uuid

import pyarrow as pa

ROOT = pathlib.Path(__file__).resolve().parents[1]
TOOL = os.environ.get("KORVANE_QUERY_WRITERS_TOOL",
                      str(ROOT / "build/cp313/tests/cpp/exports/korvane_query_writers_tool"))


def quota_cgroup():
    for root, v2 in (("/sys/fs/cgroup/cpu", False), ("/sys/fs/cgroup/cpu,cpuacct", False), ("/sys/fs/cgroup", True)):
        if os.path.exists(os.path.join(root, "cgroup.procs")):
            path = os.path.join(root, f"korvane-bench-{uuid.uuid4().hex[:8]}")
            os.mkdir(path)
            if v2:
                pathlib.Path(path, "cpu.max").write_text("100000 100000")
            else:
                pathlib.Path(path, "cpu.cfs_period_us").write_text("100000")
                pathlib.Path(path, "cpu.cfs_quota_us").write_text("100000")
            return path
    raise SystemExit("no cgroup cpu controller to write here")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    work = pathlib.Path(tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None))
    source, out = work / "source.arrows", work / "out.csv"
    n = args.rows
    table = pa.table({"i": pa.array(range(n), pa.int64()), "f": pa.array([x * 0.5 for x in range(n)]),
                      "s": pa.array([f"row {x}" for x in range(n)])})
    with pa.ipc.new_stream(str(source), table.schema) as writer:
        writer.write_table(table, max_chunksize=65536)
    cgroup = quota_cgroup()

    def run(kind):
        command = [TOOL, "csv", str(source), str(out), "in-memory"]
        join = None
        if kind == "taskset -c 0":
            command = ["taskset", "-c", "0", *command]
        else:
            def join():
                pathlib.Path(cgroup, "cgroup.procs").write_text(str(os.getpid()))
        started = time.monotonic()
        subprocess.run(command, check=True, preexec_fn=join, capture_output=True)
        return time.monotonic() - started

    kinds = ["taskset -c 0", "one-CPU quota"]
    times = {k: [] for k in kinds}
    try:
        for r in range(args.rounds):
            for kind in kinds if r % 2 == 0 else kinds[::-1]:
                times[kind].append(run(kind))
    finally:
        os.rmdir(cgroup)
        for f in (source, out):
            f.unlink(missing_ok=True)
        work.rmdir()
    for kind in kinds:
        print(f"{kind:>14}: {statistics.median(times[kind]):.3f} s ({min(times[kind]):.3f}-{max(times[kind]):.3f})")
    print(f"quota/taskset: {statistics.median(times[kinds[1]]) / statistics.median(times[kinds[0]]):.3f}")


if __name__ == "__main__":
    main()
