"""A long hunt, outside the default suite: thousands of interpreter exits
with job calls and exports in flight, grpc's tracing on and a logging handler that takes
10 ms a record, run side by side, and a count of those that did not end with
the main thread's status (std::terminate, an abort, a hang). Its short form
is in tests/test_grpc_core_log.py.

    .venv/bin/python tests/hunt_exits_with_tracing.py [exits] [parallel]
"""
import collections
import pathlib
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from peers.flight import Endpoint, FlightPeer  # noqa: E402
from peers.job_service import JobService  # noqa: E402
from test_grpc_core_log import exit_with_work_in_flight  # noqa: E402
from test_query import SCHEMA, batch, script, success_after_start  # noqa: E402


def main() -> int:
    exits = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    parallel = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    began = time.monotonic()
    with tempfile.TemporaryDirectory() as home, JobService(workers=64) as service, \
            FlightPeer(flights=[[Endpoint([batch(1, 2)])]], schema=SCHEMA) as flight:
        script(service, success_after_start(service, flight))
        service.reply(service.pb.GetJobsResponse(jobs=[service.pb.JobInfo(id="j1")]), method="GetJobs")

        def one(i):
            try:
                return exit_with_work_in_flight(home, service.endpoint, 0.2 + 0.05 * (i % 8))
            except Exception as e:  # a hang past run_python's time-out
                return e

        with ThreadPoolExecutor(max_workers=parallel) as pool:
            results = list(pool.map(one, range(exits)))
    outcomes = collections.Counter()
    for r in results:
        if isinstance(r, Exception):
            outcomes[type(r).__name__] += 1
        elif (r.returncode, r.stdout) == (0, "exit\n"):
            outcomes["ok"] += 1
        else:
            outcomes[f"status {r.returncode}: {(r.stderr.strip().splitlines() or [''])[-1][:120]}"] += 1
    print(f"{exits} exits in {time.monotonic() - began:.0f} s: {dict(outcomes)}")
    return 0 if outcomes["ok"] == exits else 1


if __name__ == "__main__":
    sys.exit(main())
