"""Benchmark (not a test): the peak memory of a reader that keeps nothing,
over batches whose sizes vary, beside the same bytes in batches of one size.

A pyarrow.flight server on loopback (a process of its own) serves 39
batches of 2 to 40 MiB in a shuffled order, or 39 batches of 21 MiB (the
same 819 MiB); each batch is one binary column of 1 MiB values, so its
rows are few and cheap to make. Each sample is a fresh process that reads
the result with Client.query_to_generator, dropping every row, and reports
its peak RSS. The table shows the medians and varied/uniform: what the
body pool holds for a stream whose body sizes vary, against one whose
blocks are all reused.

    .venv/bin/python bench/body_pool_peak.py [--rounds 5]
"""

import argparse
import json
import random
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
MIB = 1 << 20
VARIED = list(range(2, 41))
random.Random(7).shuffle(VARIED)
UNIFORM = [sum(VARIED) // len(VARIED)] * len(VARIED)

SERVER = """
import sys
sys.path.insert(0, {tests!r})
import pyarrow as pa
from peers.flight import Endpoint, FlightPeer
from peers.job_service import JobService

value = b"x" * (1 << 20)
schema = pa.schema([("v", pa.binary())])
batches = [pa.record_batch([pa.array([value] * n, pa.binary())], schema=schema) for n in {sizes!r}]
with JobService() as jobs, FlightPeer(flights=[[Endpoint(batches)]], schema=schema) as results:
    jobs.serve_flight_result(results.http)
    print(jobs.endpoint, flush=True)
    sys.stdin.read()
"""

READER = """
import json, os, resource, sys, time
os.environ["KORVANE_API_ENDPOINT"] = sys.argv[1]
os.environ["HOME"] = sys.argv[2]
import korvane
client = korvane.Client(api_key="bench")
start = time.perf_counter()
rows = 0
for row in client.query_to_generator("SELECT * FROM bench"):
    rows += 1
print(json.dumps({"rows": rows, "wall": time.perf_counter() - start,
                  "peak_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""


def run(sizes, rounds):
    server = subprocess.Popen([sys.executable, "-c", SERVER.format(tests=str(ROOT / "tests"), sizes=sizes)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    home = tempfile.mkdtemp(prefix="korvane-bench-")
    try:
        jobs = server.stdout.readline().strip()
        samples = []
        for _ in range(rounds):
            out = subprocess.run([sys.executable, "-c", READER, jobs, home], check=True, capture_output=True,
                                 text=True)
            s = json.loads(out.stdout.strip().splitlines()[-1])
            assert s["rows"] == sum(sizes), s
            samples.append(s)
    finally:
        server.stdin.close()
        server.wait(timeout=120)
    return {key: statistics.median(s[key] for s in samples) for key in ("peak_mib", "wall")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    varied, uniform = run(VARIED, args.rounds), run(UNIFORM, args.rounds)
    print(f"medians of {args.rounds} samples; {len(VARIED)} batches, {sum(VARIED)} MiB in all")
    print(f"{'batches':>22} | {'peak MiB':>9} | {'wall s':>7}")
    print(f"{'2-40 MiB, shuffled':>22} | {varied['peak_mib']:9.0f} | {varied['wall']:7.2f}")
    print(f"{f'{UNIFORM[0]} MiB each':>22} | {uniform['peak_mib']:9.0f} | {uniform['wall']:7.2f}")
    print(f"varied/uniform peak: {varied['peak_mib'] / uniform['peak_mib']:.2f}")


if __name__ == "__main__":
    main()
