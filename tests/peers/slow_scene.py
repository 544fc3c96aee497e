"""The peers of one slow call, in a process of their own, so that nothing of
theirs runs in the process that makes the call: a catalog, a job service and a
Flight server, each answering the scene's call only after DELAY seconds, with
its success, an error answer, or not before the caller's time-out.

    python tests/peers/slow_scene.py <call> <outcome>

prints one JSON line with the endpoints, then serves until stdin closes.
"""
import json
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

import grpc  # noqa: E402
import pyarrow as pa  # noqa: E402

from peers.catalog import CatalogPeer, error  # noqa: E402
from peers.flight import Endpoint, FlightPeer  # noqa: E402
from peers.job_service import JobService, Reply  # noqa: E402

DELAY = 1.5  # the call's answer comes this long after it was asked for
PAST_TIMEOUT = 6.0  # an answer the caller's time-out of 1 s never sees

SCHEMA = pa.schema([("x", pa.int64())])
BATCH = pa.record_batch({"x": [1, 2]}, schema=SCHEMA)


class SlowCatalog(CatalogPeer):
    """Answers after a delay: every request, or (a listing's next page)
    every one after the first."""

    def __init__(self, delay: float, status: int | None, skip_first: bool):
        super().__init__()
        self.delay, self.status, self.skip_first = delay, status, skip_first

    def route(self, r):
        if self.skip_first and len(self.requests) == 1:
            return super().route(r)
        answer = super().route(r) if self.status is None else error("INTERNAL", "slow and broken", self.status)
        answer.delay = self.delay
        return answer


def query_events(svc, flight, outcome):
    pb = svc.pb
    start = pb.SubscribeLogsResponse(runner_event=pb.RunnerEvent(
        flight_server_start=pb.FlightServerStartEvent(endpoint=flight.http, magic_token="tok", job_id="j1")))
    done = pb.SubscribeLogsResponse(runner_event=pb.RunnerEvent(
        job_completion=pb.JobCompleteEvent(success=pb.JobSuccess(msg="ok"))))
    failed = pb.SubscribeLogsResponse(runner_event=pb.RunnerEvent(job_completion=pb.JobCompleteEvent(
        failure=pb.JobFailure(error_message="boom", error_code=pb.JOB_ERROR_CODE_RUNTIME_TASK_USER_ERROR))))
    if outcome == "success":
        return [DELAY, start, done]
    if outcome == "error":
        return [DELAY, failed]
    return [PAST_TIMEOUT, start, done]


def main():
    call, outcome = sys.argv[1], sys.argv[2]
    delay = PAST_TIMEOUT if outcome == "timeout" else DELAY
    status = 500 if outcome == "error" else None
    catalog = SlowCatalog(delay if call in ("catalog", "page") else 0.0, status if call in ("catalog", "page") else None,
                          skip_first=call == "page")
    for name in ("main", "dev", "ops"):
        catalog.catalog.branches[name] = "h1"
    rows_delay = DELAY if call == "rows" else 0.0
    flight = FlightPeer(flights=[[Endpoint([BATCH], delay=rows_delay,
                                           error="slow and broken" if call == "rows" and outcome == "error" else None)]],
                        schema=SCHEMA)
    with catalog, JobService() as svc, flight:
        pb = svc.pb
        common = pb.JobResponseCommon(job_id="j1")
        code = grpc.StatusCode.INTERNAL if outcome == "error" else grpc.StatusCode.OK
        head = {"success": DELAY, "error": DELAY, "timeout": PAST_TIMEOUT}[outcome]
        if call == "job":
            svc.reply(Reply(message=pb.GetJobsResponse(jobs=[pb.JobInfo(id="j1")]), head_delay=head, code=code,
                            details="slow and broken"), method="GetJobs")
        elif call == "run":
            svc.reply(Reply(message=pb.CodeSnapshotRunResponse(job_response_common=common), head_delay=head, code=code,
                            details="slow and broken"), method="CodeSnapshotRun")
        elif call == "wait":
            svc.reply(pb.CodeSnapshotRunResponse(job_response_common=common), method="CodeSnapshotRun")
            svc.reply(Reply(stream=query_events(svc, flight, outcome)), method="SubscribeLogs")
        elif call in ("query", "csv", "json", "parquet"):
            svc.reply(pb.QueryRunResponse(job_response_common=common), method="QueryRun")
            svc.reply(Reply(stream=query_events(svc, flight, outcome)), method="SubscribeLogs")
        elif call == "rows":
            svc.reply(pb.QueryRunResponse(job_response_common=common), method="QueryRun")
            svc.reply(Reply(stream=query_events(svc, flight, "success")[1:]), method="SubscribeLogs")
        svc.reply(pb.CancelJobResponse(status=pb.CANCEL_JOB_STATUS_CANCELLED), method="CancelJob")
        print(json.dumps({"catalog": catalog.url, "ca": catalog.ca_path, "jobs": svc.endpoint}), flush=True)
        sys.stdin.read()
        time.sleep(0.1)


if __name__ == "__main__":
    main()
