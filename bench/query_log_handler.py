"""Benchmark (not a test): small queries one after another with and without
a Python logging handler taking korvane's and grpc's records. The records of
the runtime's workers and grpc's threads go through the log queue and are
handled by the querying thread after each wait, so what a handler costs is
the handler's own time for the records of each query, never a worker kept
from the result.

Readers, each sample a fresh process that makes QUERIES queries of one small
Flight result in a row against a job service and a Flight server in a
process of their own:

- none:     no handler (the root logger at WARNING, as Python starts);
- handler:  a handler on the root logger at DEBUG that keeps each record;
- slow:     the same handler taking 10 ms per record;
- slow grpc: that 10 ms handler on the "grpc" logger only, at DEBUG, so that
            only grpc core's records are handled and none that the querying
            thread logs itself (those stay on that thread).

Each with GRPC_TRACE unset and, with --trace, with GRPC_TRACE=api,http and
GRPC_VERBOSITY=DEBUG as well. The table shows the median queries per second
over ROUNDS interleaved rounds, the ratio to "none", and how many records
reached the handler per query.

    .venv/bin/python bench/query_log_handler.py [--queries 200] [--rounds 5] [--trace]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
MODES = ["none", "handler", "slow", "slow grpc"]

SERVER = """
import sys
sys.path.insert(0, {tests!r})
import pyarrow as pa
from peers.flight import Endpoint, FlightPeer
from peers.job_service import JobService
from test_query import script, success_after_start

table = pa.table({{"x": list(range(1000))}})
with JobService() as jobs, FlightPeer(flights=[[Endpoint(table.to_batches())]], schema=table.schema) as results:
    script(jobs, success_after_start(jobs, results))
    print(jobs.endpoint, flush=True)
    sys.stdin.read()
"""

READER = """
import json, logging, os, sys, time
mode, jobs, home, queries = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
os.environ["KORVANE_API_ENDPOINT"] = jobs
os.environ["HOME"] = home
import korvane

kept = []
class Keep(logging.Handler):
    def __init__(self, pause):
        super().__init__()
        self.pause = pause
    def emit(self, record, sleep=time.sleep):
        kept.append(record.getMessage())
        if self.pause:
            sleep(self.pause)
if mode == "slow grpc":
    logging.getLogger("grpc").addHandler(Keep(0.01))
    logging.getLogger("grpc").setLevel(logging.DEBUG)
elif mode != "none":
    logging.getLogger().addHandler(Keep(0.01 if mode == "slow" else 0))
    logging.getLogger().setLevel(logging.DEBUG)

client = korvane.Client(api_key="bench", client_timeout=60)
client.query("q")  # the runtime, the channels and the query library, once
kept.clear()
start = time.perf_counter()
for _ in range(queries):
    assert client.query("q").num_rows == 1000
took = time.perf_counter() - start
print(json.dumps({"per_second": queries / took, "records": len(kept) / queries}))
"""


def sample(mode, jobs, home, queries, trace):
    env = dict(os.environ)
    if trace:
        env.update(GRPC_TRACE="api,http", GRPC_VERBOSITY="DEBUG")
    out = subprocess.run([sys.executable, "-c", READER, mode, jobs, home, str(queries)], check=True,
                         capture_output=True, text=True, env=env)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--trace", action="store_true", help="also with GRPC_TRACE=api,http")
    args = parser.parse_args()
    server = subprocess.Popen([sys.executable, "-c", SERVER.format(tests=str(ROOT / "tests"))],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    home = tempfile.mkdtemp(prefix="korvane-bench-")
    try:
        jobs = server.stdout.readline().strip()
        print(f"medians of {args.rounds} interleaved rounds of {args.queries} queries; each sample a fresh process; "
              f"load {os.getloadavg()[0]:.1f}")
        print(f"{'GRPC_TRACE':>12} | " + " ".join(f"{m + ' q/s':>14}" for m in MODES) + " | "
              + " ".join(f"{'/none ' + m:>15}" for m in MODES[1:]) + " | records per query")
        for trace in ([False, True] if args.trace else [False]):
            got = {m: [] for m in MODES}
            for _ in range(args.rounds):
                for m in MODES:
                    got[m].append(sample(m, jobs, home, args.queries, trace))
            rate = {m: statistics.median(s["per_second"] for s in got[m]) for m in MODES}
            records = {m: statistics.median(s["records"] for s in got[m]) for m in MODES}
            print(f"{'api,http' if trace else 'unset':>12} | " + " ".join(f"{rate[m]:14.1f}" for m in MODES) + " | "
                  + " ".join(f"{rate[m] / rate['none']:15.3f}" for m in MODES[1:]) + " | "
                  + " ".join(f"{m} {records[m]:.1f}" for m in MODES[1:]), flush=True)
    finally:
        server.stdin.close()
        server.wait(timeout=60)


if __name__ == "__main__":
    main()
