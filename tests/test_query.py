"""Client.query, Client.scan and Client.query_to_generator end to end: a
grpcio job service scripts the QueryRun answer and the job's event stream,
a pyarrow.flight server on loopback serves the result."""

import signal
import threading
import time

import pyarrow as pa
import pyarrow.flight
import pytest

import korvane
from korvane import exceptions as E
from peers.flight import Endpoint, FlightPeer
from peers.job_service import Reply

import grpc

pytestmark = pytest.mark.no_build_tree

SCHEMA = pa.schema([("x", pa.int64())])


def batch(*xs):
    return pa.record_batch({"x": list(xs)}, schema=SCHEMA)


# ---- the job service's side ----

def planned(svc, job_id="j1", **kw):
    pb = svc.pb
    return pb.QueryRunResponse(job_response_common=pb.JobResponseCommon(job_id=job_id), **kw)


def flight_start(svc, endpoint, token="tok"):
    pb = svc.pb
    return pb.SubscribeLogsResponse(runner_event=pb.RunnerEvent(
        flight_server_start=pb.FlightServerStartEvent(endpoint=endpoint, magic_token=token, job_id="j1")))


def completion(svc, **outcome):
    pb = svc.pb
    if not outcome:
        outcome = {"success": pb.JobSuccess(msg="ok")}
    return pb.SubscribeLogsResponse(runner_event=pb.RunnerEvent(job_completion=pb.JobCompleteEvent(**outcome)))


def other_events(svc):
    pb = svc.pb
    return [
        pb.SubscribeLogsResponse(runner_event=pb.RunnerEvent(task_start=pb.TaskStartEvent(task_id="t1"))),
        pb.SubscribeLogsResponse(runner_event=pb.RunnerEvent(
            runtime_user_log=pb.RuntimeLogEvent(msg="hello", level=4))),
        pb.SubscribeLogsResponse(runner_event=pb.RunnerEvent(
            global_liveliness_heartbeat=pb.GlobalLivelinessHeartbeat())),
        pb.SubscribeLogsResponse(job_id="j1"),  # no event at all
    ]


def script(svc, stream, code=grpc.StatusCode.OK, details="", answer=None, cancel=None):
    svc.reply(answer if answer is not None else planned(svc), method="QueryRun")
    svc.reply(Reply(stream=stream, code=code, details=details), method="SubscribeLogs")
    pb = svc.pb
    svc.reply(cancel if cancel is not None else pb.CancelJobResponse(status=pb.CANCEL_JOB_STATUS_CANCELLED),
              method="CancelJob")


def methods(svc):
    return [c.method for c in svc.calls]


# ---- the wait: events in, rows or the exact error out ----

def success_after_start(svc, peer):
    return [flight_start(svc, peer.http), completion(svc)]


def events_around(svc, peer):
    return other_events(svc) + [flight_start(svc, peer.http)] + other_events(svc) + [completion(svc)]


def two_starts(svc, peer):
    # The first server is gone; only the second one may be read.
    return [flight_start(svc, "http://127.0.0.1:9", "old"), flight_start(svc, peer.http), completion(svc)]


def end_without_completion(svc, peer):
    return [flight_start(svc, peer.http)]


def failure(code):
    def events(svc, peer):
        pb = svc.pb
        return [flight_start(svc, peer.http),
                completion(svc, failure=pb.JobFailure(error_message="boom", error_code=code, stack_trace="st"))]
    return events


def outcome(name, message):
    def events(svc, peer):
        pb = svc.pb
        return [flight_start(svc, peer.http), completion(svc, **{name: message(pb)})]
    return events


def no_outcome(svc, peer):
    pb = svc.pb
    return [flight_start(svc, peer.http),
            pb.SubscribeLogsResponse(runner_event=pb.RunnerEvent(job_completion=pb.JobCompleteEvent(job_id="j1")))]


def success_first(svc, peer):
    # A server announced after the completion is never read.
    return [completion(svc), flight_start(svc, peer.http)]


def completions_by_id(job_id):
    # Another job's completion on this stream ends nothing; this job's, by
    # its id or without one, ends the wait.
    def events(svc, peer):
        pb = svc.pb
        other = pb.SubscribeLogsResponse(runner_event=pb.RunnerEvent(job_completion=pb.JobCompleteEvent(
            job_id="other", failure=pb.JobFailure(error_message="not ours"))))
        ours = pb.SubscribeLogsResponse(runner_event=pb.RunnerEvent(job_completion=pb.JobCompleteEvent(
            job_id=job_id, cancellation=pb.JobCancellation(reason="r"))))
        return [flight_start(svc, peer.http), other, ours]
    return events


def bad_endpoint(svc, peer):
    return [flight_start(svc, "http://[::1"), completion(svc)]


WAIT_CASES = [
    ("success after the flight start", success_after_start, [1, 2, 3, 4, 5]),
    ("other events are ignored", events_around, [1, 2, 3, 4, 5]),
    ("the last flight start is read", two_starts, [1, 2, 3, 4, 5]),
    ("the end of the stream counts as completion", end_without_completion, [1, 2, 3, 4, 5]),
    ("failure", failure(1), (E.KorvaneQueryError, "job failed: boom (RuntimeTaskUserError)")),
    ("failure with an unknown code", failure(7), (E.KorvaneQueryError, "job failed: boom (Unspecified)")),
    ("cancellation", outcome("cancellation", lambda pb: pb.JobCancellation(reason="r")),
     (E.KorvaneQueryError, "job cancelled")),
    ("server time-out", outcome("timeout", lambda pb: pb.JobTimeout(msg="m")),
     (E.KorvaneQueryError, "job hit server timeout")),
    ("rejection", outcome("rejected", lambda pb: pb.JobRejected(reason="too big")),
     (E.KorvaneQueryError, "job rejected: too big")),
    ("heartbeat failure", outcome("heartbeat_failure", lambda pb: pb.JobHeartbeatFailure()),
     (E.KorvaneQueryError, "internal server error")),
    ("no outcome", no_outcome, (E.KorvaneQueryError, "empty outcome")),
    ("another job's completion is skipped", completions_by_id("j1"), (E.KorvaneQueryError, "job cancelled")),
    ("a completion without a job id is this job's", completions_by_id(""), (E.KorvaneQueryError, "job cancelled")),
    ("completion before any flight start", success_first,
     (E.KorvaneError, "query completed, but no results available")),
    ("no event at all", lambda svc, peer: [], (E.KorvaneError, "query completed, but no results available")),
    ("an endpoint that does not parse", bad_endpoint, (E.KorvaneError, "invalid flight endpoint: http://[::1")),
]


@pytest.mark.parametrize("name, events, expected", WAIT_CASES, ids=[c[0] for c in WAIT_CASES])
def test_events_to_rows_or_error(service, client, name, events, expected):
    with FlightPeer(flights=[[Endpoint([batch(1, 2, 3)]), Endpoint([batch(4, 5)])]]) as peer:
        script(service, events(service, peer))
        if isinstance(expected, list):
            assert client.query("SELECT x").column("x").to_pylist() == expected
            assert peer.calls[0].headers["authorization"] == ["Bearer tok"]
        else:
            cls, text = expected
            with pytest.raises(Exception) as info:
                client.query("SELECT x")
            assert (type(info.value), str(info.value), info.value.args) == (cls, text, (text,))
            if cls is E.KorvaneError:
                assert not peer.calls  # nothing was read over Flight
    assert "CancelJob" not in methods(service)


def test_empty_node_key_reads_over_flight_and_a_key_wins_over_it(service, client):
    with FlightPeer(flights=[[Endpoint([batch(1)])]]) as peer:
        script(service, success_after_start(service, peer), answer=planned(service, vantrel_public_key=b""))
        assert client.query("q").num_rows == 1
        # A node key wins over the flight start, even one that reaches no node.
        script(service, success_after_start(service, peer), answer=planned(service, vantrel_public_key=b"k" * 31))
        with pytest.raises(E.KorvaneQueryError, match="^invalid vantrel public key$"):
            client.query("q")
        assert len(peer.calls) == 3  # the first query's listing, DoGet and shutdown only


# ---- QueryRun answers and the request ----

def test_query_run_answers(service, client):
    pb = service.pb
    cases = [
        (pb.QueryRunResponse(), "response missing job ID"),
        # An empty id would subscribe to no job and wait out the whole time-out.
        (planned(service, job_id=""), "response missing job ID"),
    ]
    for answer, text in cases:
        service.calls.clear()
        script(service, [completion(service)], answer=answer)
        with pytest.raises(E.KorvaneQueryError) as info:
            client.query("q")
        assert str(info.value) == text
        assert methods(service) == ["QueryRun"]
    service.calls.clear()
    service.reply(Reply(code=grpc.StatusCode.PERMISSION_DENIED, details='no "access"'), method="QueryRun")
    with pytest.raises(E.KorvaneQueryError) as info:
        client.query("q")
    assert str(info.value) == ("code: 'The caller does not have permission to execute the specified operation', "
                               'message: "no \\"access\\""')
    assert methods(service) == ["QueryRun"]


REQUEST_CASES = [
    ({}, dict(sql_query="SELECT 1"), None, 1800),
    ({"client_timeout": 0}, dict(sql_query="SELECT 1"), None, 1800),
    ({"client_timeout": 5}, dict(sql_query="SELECT 1"), None, 5),
    ({"ref": "dev", "namespace": "ns", "cache": "off", "max_rows": 100},
     dict(sql_query="SELECT 1", ref="dev", namespace="ns", cache="off"), 100, 1800),
    ({"ref": "", "namespace": ""}, dict(sql_query="SELECT 1", ref="", namespace=""), None, 1800),
]


@pytest.mark.parametrize("kwargs, fields, max_rows, timeout", REQUEST_CASES)
def test_request_subscription_and_criteria(service, client, kwargs, fields, max_rows, timeout):
    pb = service.pb
    with FlightPeer(flights=[[Endpoint([batch(1)])]]) as peer:
        script(service, success_after_start(service, peer))
        client.query("SELECT 1", args={"k": "v"}, priority=3, **kwargs)
    query_run, subscribe = service.calls
    request = pb.QueryRunRequest.FromString(query_run.request)
    for name in ("ref", "namespace"):
        assert request.HasField(name) == (name in fields)
    assert request.sql_query == fields["sql_query"] and request.cache == fields.get("cache", "")
    for name in ("ref", "namespace"):
        assert getattr(request, name) == fields.get(name, "")
    common = request.job_request_common
    assert (common.priority, dict(common.args)) == (3, {"k": "v"})
    assert query_run.metadata["authorization"] == "Bearer test-key"
    assert (subscribe.method, pb.SubscribeLogsRequest.FromString(subscribe.request).job_id) == ("SubscribeLogs", "j1")
    assert subscribe.metadata["authorization"] == "Bearer test-key"
    # grpcio reads the deadline back against the wall clock, which this machine
    # has been seen to step by ten seconds; the bound still tells each case's
    # time-out from the others and from a Client's own 30 s.
    assert timeout - 5 < subscribe.seconds_left <= timeout + 15
    expected = f'{{"max_rows":{max_rows if max_rows is not None else "null"}}}'.encode()
    assert peer.criteria == [expected]


@pytest.mark.parametrize("kwargs, message", [
    ({"priority": 0}, "priority must be between 1 and 10"),
    ({"priority": 11, "cache": "bad"}, "priority must be between 1 and 10"),
    ({"cache": "ON"}, "cache must be 'on' or 'off'"),
    ({"cache": ""}, "cache must be 'on' or 'off'"),
])
def test_argument_checks_send_nothing(service, client, kwargs, message):
    for call in (client.query, client.query_to_generator):
        with pytest.raises(ValueError) as info:
            call("q", **kwargs)
        assert str(info.value) == message
    assert service.calls == []


# ---- the time-out ----

TIMEOUT_CASES = [
    ("cancelled", grpc.StatusCode.DEADLINE_EXCEEDED, "CANCEL_JOB_STATUS_CANCELLED", "",
     "query execution timed out"),
    ("the stream's own cancel", grpc.StatusCode.CANCELLED, "CANCEL_JOB_STATUS_CANCELLED", "",
     "query execution timed out"),
    ("refused", grpc.StatusCode.DEADLINE_EXCEEDED, "CANCEL_JOB_STATUS_FAILED", "too late",
     "failed to cancel job: too late"),
]


@pytest.mark.parametrize("name, code, status, message, text", TIMEOUT_CASES, ids=[c[0] for c in TIMEOUT_CASES])
def test_time_out_cancels_the_job(service, client, name, code, status, message, text):
    pb = service.pb
    script(service, [flight_start(service, "http://127.0.0.1:9")], code=code, details="late",
           cancel=pb.CancelJobResponse(status=getattr(pb, status), message=message))
    with pytest.raises(E.KorvaneQueryError) as info:
        client.query("q")
    assert str(info.value) == text
    assert methods(service) == ["QueryRun", "SubscribeLogs", "CancelJob"]
    cancel = pb.CancelJobRequest.FromString(service.calls[-1].request)
    assert cancel.job.job_id == "j1"


def test_cancel_that_fails_in_transport(service, client):
    script(service, [], code=grpc.StatusCode.DEADLINE_EXCEEDED)
    service.reply(Reply(code=grpc.StatusCode.UNAVAILABLE, details="gone"), method="CancelJob")
    with pytest.raises(E.KorvaneQueryError) as info:
        client.query("q")
    assert str(info.value) == "transport error: code: 'The service is currently unavailable', message: \"gone\""


def test_other_stream_errors_do_not_cancel(service, client):
    script(service, [], code=grpc.StatusCode.UNAVAILABLE, details="down")
    with pytest.raises(E.KorvaneQueryError) as info:
        client.query("q")
    assert str(info.value) == "code: 'The service is currently unavailable', message: \"down\""
    assert methods(service) == ["QueryRun", "SubscribeLogs"]


def test_a_stream_head_later_than_the_client_time_out_is_a_time_out(service):
    client = korvane.Client(api_key="k", client_timeout=1)
    script(service, [])
    service.reply(Reply(stream=[completion(service)], head_delay=2.5), method="SubscribeLogs")
    with pytest.raises(E.KorvaneQueryError, match="^query execution timed out$"):
        client.query("q")
    assert methods(service) == ["QueryRun", "SubscribeLogs", "CancelJob"]


def test_log_events_of_the_wait(fresh_python):
    out = fresh_python("""
import logging, os, sys, tempfile
sys.path.insert(0, "tests")
import grpc
from peers.job_service import JobService, Reply
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append((record.name, record.levelname, record.getMessage()))
logging.getLogger("korvane").addHandler(Keep())
logging.getLogger("korvane").setLevel(logging.INFO)
import korvane
with JobService() as svc:
    pb = svc.pb
    os.environ["HOME"] = tempfile.mkdtemp()
    os.environ["KORVANE_API_ENDPOINT"] = svc.endpoint
    svc.reply(pb.QueryRunResponse(job_response_common=pb.JobResponseCommon(job_id="j9")), method="QueryRun")
    svc.reply(Reply(code=grpc.StatusCode.DEADLINE_EXCEEDED), method="SubscribeLogs")
    svc.reply(pb.CancelJobResponse(status=pb.CANCEL_JOB_STATUS_FAILED, message="no"), method="CancelJob")
    try:
        korvane.Client(api_key="k").query("q")
    except korvane.exceptions.KorvaneQueryError as e:
        print("raised", e)
print(records)
""", cwd=str(__import__("pathlib").Path(__file__).parents[1]))
    lines = out.strip().splitlines()
    assert lines[0] == "raised failed to cancel job: no"
    records = eval(lines[-1])
    query = [r for r in records if r[0] == "korvane.python.query"]
    assert [r[1:] for r in query] == [
        ("INFO", "successfully planned query job_id=j9"),
        ("ERROR", "query timed out, cancelling execution job_id=j9"),
        ("ERROR", 'failed to cancel timed out query err=Failed("no")'),
    ]


# ---- the Flight side ----

def test_flights_and_endpoints_are_read_in_listing_order(service, client):
    flights = [
        [Endpoint([batch(1), batch(2)], delay=0.4), Endpoint(ticket=b""), Endpoint([batch(3)])],
        [Endpoint([]), Endpoint([batch(4, 5)])],
        [Endpoint([batch(6)])],
    ]
    with FlightPeer(flights=flights, schema=SCHEMA) as peer:
        script(service, success_after_start(service, peer))
        table = client.query("q")
        # Batches arrive as they were served: nothing is concatenated.
        assert table.column("x").to_pylist() == [1, 2, 3, 4, 5, 6]
        assert table.column("x").num_chunks == 5
        assert peer.most_open_gets <= 2
        assert sorted(peer.tickets) == [b"t0.0", b"t0.2", b"t1.0", b"t1.1", b"t2.0"]
        assert peer.actions == ["shutdown"]
        assert {tuple(c.headers["authorization"]) for c in peer.calls} == {("Bearer tok",)}
        assert [c.method for c in peer.calls][0] == "ListFlights"


@pytest.mark.parametrize("max_rows, expected", [(0, []), (2, [1, 2]), (4, [1, 2, 3, 4]), (10, [1, 2, 3, 4, 5])])
def test_max_rows_cuts_the_result(service, client, max_rows, expected):
    with FlightPeer(flights=[[Endpoint([batch(1, 2, 3)]), Endpoint([batch(4, 5)])]]) as peer:
        script(service, success_after_start(service, peer))
        assert client.query("q", max_rows=max_rows).column("x").to_pylist() == expected
        assert list(client.query_to_generator("q", max_rows=max_rows)) == [{"x": x} for x in expected]


def test_result_failures(service, client):
    with FlightPeer(flights=[], schema=SCHEMA) as empty:
        script(service, success_after_start(service, empty))
        with pytest.raises(E.KorvaneQueryError, match="^failed to fetch query results$"):
            client.query("q")
    with FlightPeer(flights=[[Endpoint([batch(1)]), Endpoint(error="disk on fire")]]) as failing:
        script(service, success_after_start(service, failing))
        with pytest.raises(E.KorvaneQueryError, match="disk on fire"):
            client.query("q")


def test_a_silent_endpoint_fails_within_the_query_time_out(service, client):
    with FlightPeer(flights=[[Endpoint([batch(1)]), Endpoint(silent=True)]]) as peer:
        script(service, success_after_start(service, peer))
        with pytest.raises(E.KorvaneQueryError):
            client.query("q", client_timeout=1)


def test_no_batches_give_an_empty_table_with_the_schema(service, client):
    schema = pa.schema([("a", pa.string()), ("b", pa.float64())])
    with FlightPeer(flights=[[Endpoint([])]], schema=schema) as peer:
        script(service, success_after_start(service, peer))
        table = client.query("q")
        assert (table.schema, table.num_rows) == (schema, 0)
        rows = client.query_to_generator("q")
        with pytest.raises(StopIteration):
            next(rows)


def test_a_batch_with_another_schema_is_refused(service, client):
    other = pa.record_batch({"y": ["a"]})
    with FlightPeer(flights=[[Endpoint([batch(1)])], [Endpoint([other])]], schema=SCHEMA) as peer:
        script(service, success_after_start(service, peer))
        with pytest.raises(TypeError, match="^All batches must have same schema$"):
            client.query("q")


def test_values_of_every_column_kind_arrive_unchanged(service, client):
    import datetime

    table = pa.table({
        "i": pa.array([1, None], pa.int64()),
        "f": pa.array([1.5, 2.5]),
        "s": pa.array(["a", None]),
        "t": pa.array([datetime.datetime(2024, 1, 2, 3, 4, 5), None], pa.timestamp("us")),
        "l": pa.array([[1, 2], []], pa.list_(pa.int32())),
    })
    with FlightPeer(table) as peer:
        script(service, success_after_start(service, peer))
        assert client.query("q").equals(table)
        assert list(client.query_to_generator("q")) == table.to_pylist()


def dictionary_batches():
    """Dictionary columns whose dictionaries change from batch to batch, one
    holding a null entry that some rows point at, one inside a struct."""
    schema = pa.schema([
        ("tag", pa.dictionary(pa.int32(), pa.string())),
        ("code", pa.dictionary(pa.int8(), pa.int64())),
        ("nested", pa.struct([("kind", pa.dictionary(pa.uint16(), pa.string()))])),
    ])

    def one(tags, tag_indices, codes, code_indices, kinds, kind_indices):
        kind = pa.DictionaryArray.from_arrays(pa.array(kind_indices, pa.uint16()), pa.array(kinds))
        return pa.record_batch([
            pa.DictionaryArray.from_arrays(pa.array(tag_indices, pa.int32()), pa.array(tags)),
            pa.DictionaryArray.from_arrays(pa.array(code_indices, pa.int8()), pa.array(codes, pa.int64())),
            pa.StructArray.from_arrays([kind], fields=[schema.field("nested").type.field(0)]),
        ], schema=schema)

    return schema, [
        one(["a", None, "b"], [0, 1, None, 2, 1], [7, 8], [1, 0, 0, None, 1], ["x", None], [0, 1, 1, 0, None]),
        one([None, "c"], [1, 0, 1], [None, 9], [0, 1, None], ["y"], [0, 0, None]),
    ]


def test_dictionary_columns_arrive_unchanged(service, client):
    schema, batches = dictionary_batches()
    # A dictionary replaced within a stream, and another stream's.
    source = pa.Table.from_batches(batches + batches[1:])
    with FlightPeer(flights=[[Endpoint(batches), Endpoint(batches[1:])]], schema=schema) as peer:
        # The peer itself, read by pyarrow's own client.
        reader = pa.flight.connect(peer.location_uri).do_get(pa.flight.Ticket(b"t0.0"))
        assert reader.read_all().to_pylist() == pa.Table.from_batches(batches).to_pylist()
        script(service, success_after_start(service, peer))
        table = client.query("q")
        assert table.schema == schema and table.to_pylist() == source.to_pylist()
        script(service, success_after_start(service, peer))
        assert list(client.query_to_generator("q")) == source.to_pylist()


# ---- the row iterator ----

def test_row_iterator_reads_lazily_and_skips_empty_batches(service, client):
    flights = [[Endpoint([batch(1, 2, 3), batch(), batch(4, 5)]), Endpoint([batch()]), Endpoint([batch(6)])]]
    with FlightPeer(flights=flights, schema=SCHEMA) as peer:
        script(service, success_after_start(service, peer))
        rows = client.query_to_generator("q")
        assert type(rows).__name__ == "BatchStreamRowIterator" and iter(rows) is rows
        assert type(rows).__doc__ == (
            "A Python iterator that yields object rows from a stream of record batches.\n\n"
            "Because the object conversion is annoying to do ourselves, we use\n"
            "`pa.Table.to_pylist()` and then yield rows from it.")
        assert peer.tickets == []  # nothing fetched before the first row is asked for
        assert [next(rows) for _ in range(6)] == [{"x": x} for x in range(1, 7)]
        for _ in range(3):
            with pytest.raises(StopIteration):
                next(rows)


def test_row_iterator_raises_a_failed_batch_once_then_ends(service, client):
    with FlightPeer(flights=[[Endpoint([batch(1, 2)]), Endpoint(error="lost")]]) as peer:
        script(service, success_after_start(service, peer))
        rows = client.query_to_generator("q")
        assert [next(rows), next(rows)] == [{"x": 1}, {"x": 2}]
        with pytest.raises(E.KorvaneQueryError, match="lost"):
            next(rows)
        with pytest.raises(StopIteration):
            next(rows)


class Held:
    """Batches that the peer's DoGet answers with only once released."""

    def __init__(self, batches):
        self.batches, self.release = batches, threading.Event()

    def __iter__(self):
        self.release.wait(30)
        yield from self.batches


def interrupt_main_thread():
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)


class ArmedInterrupts:
    """SIGINT raises KeyboardInterrupt only while armed: one that Python
    handles elsewhere (between the tries of a loop, after a test failed)
    would end the whole test run."""

    def __init__(self):
        self.armed = False
        self.handled = 0

    def __call__(self, signum, frame):
        self.handled += 1
        if self.armed:
            # Disarmed before it raises: a second signal handled inside the
            # loop's except clause would otherwise escape the test.
            self.armed = False
            raise KeyboardInterrupt

    def __enter__(self):
        self.previous = signal.signal(signal.SIGINT, self)
        return self

    def __exit__(self, *exc):
        signal.signal(signal.SIGINT, self.previous)


def test_an_interrupt_during_the_batch_wait_keeps_the_row(service, client):
    held = Held([batch(3, 4)])
    with FlightPeer(flights=[[Endpoint([batch(1, 2)]), Endpoint(held)]], schema=SCHEMA) as peer:
        script(service, success_after_start(service, peer))
        rows = client.query_to_generator("q")
        got = [next(rows), next(rows)]

        def interrupt_then_release():
            time.sleep(0.3)  # the main thread is waiting for the held batch by now
            interrupt_main_thread()
            held.release.set()

        sender = threading.Thread(target=interrupt_then_release)
        with ArmedInterrupts() as interrupts:
            sender.start()
            try:
                # Raised by the call itself, before it has taken a row.
                with pytest.raises(KeyboardInterrupt):
                    interrupts.armed = True
                    got.append(next(rows))
                interrupts.armed = False
            finally:
                interrupts.armed = False
                sender.join()
        # The interrupt came with the batch in hand: the next call has its first row.
        got += [next(rows), next(rows)]
        assert got == [{"x": x} for x in (1, 2, 3, 4)]
        with pytest.raises(StopIteration):
            next(rows)


def resumed_loop(rows, every):
    """Reads `rows` with next() as a progress loop does that goes on after
    each Ctrl-C, while another thread sends SIGINT every `every` seconds;
    returns the values read and the interrupts raised in the loop."""
    seen, caught = [], 0
    done = threading.Event()

    def send():
        while not done.wait(every):
            interrupt_main_thread()

    sender = threading.Thread(target=send)
    with ArmedInterrupts() as interrupts:
        sender.start()
        try:
            while True:
                try:
                    interrupts.armed = True
                    try:
                        row = next(rows)
                    except StopIteration:
                        interrupts.armed = False
                        break
                    seen.append(row["x"])
                    interrupts.armed = False
                except KeyboardInterrupt:
                    interrupts.armed = False
                    caught += 1
        finally:
            interrupts.armed = False
            done.set()
            sender.join()
    return seen, caught


def test_interrupts_every_few_milliseconds_lose_at_most_a_handful_of_rows(service, client):
    n, size = 400_000, 1_000
    table = pa.table({"x": pa.array(range(n), pa.int64())})
    flights = [[Endpoint(table.to_batches(max_chunksize=size))]]
    with FlightPeer(flights=flights, schema=table.schema) as peer:
        script(service, success_after_start(service, peer))
        seen, caught = resumed_loop(client.query_to_generator("q"), every=0.003)
    assert seen == sorted(set(seen)), "rows came twice or out of order"
    lost = n - len(seen)
    assert caught >= 10, f"only {caught} interrupts reached the loop"
    # What is left: an interrupt that lands in the few instructions between
    # the check and the return (each one cost a row before the check).
    assert lost <= 5, f"{lost} rows lost to {caught} interrupts"


def test_query_to_generator_raises_the_query_error_at_the_call(service, client):
    pb = service.pb
    script(service, [completion(service, rejected=pb.JobRejected(reason="no"))])
    with pytest.raises(E.KorvaneQueryError, match="^job rejected: no$"):
        client.query_to_generator("q")


def test_a_failed_row_conversion_loses_no_rows(service, client, monkeypatch):
    real = pa.record_batch
    failures = iter([True, False, True, False])

    def flaky(data, *args, **kwargs):
        if next(failures):
            raise MemoryError("conversion failed")
        return real(data, *args, **kwargs)

    with FlightPeer(flights=[[Endpoint([batch(1, 2)]), Endpoint([batch(3)])]]) as peer:
        script(service, success_after_start(service, peer))
        rows = client.query_to_generator("q")
        monkeypatch.setattr(pa, "record_batch", flaky)
        seen = []
        for _ in range(5):
            try:
                seen.append(next(rows)["x"])
            except MemoryError:
                seen.append("failed")
        assert seen == ["failed", 1, 2, "failed", 3]


def test_two_threads_share_one_iterator(service, client):
    batches = [batch(*range(i * 100, i * 100 + 100)) for i in range(20)]
    with FlightPeer(flights=[[Endpoint(batches[:10]), Endpoint(batches[10:], delay=0.2)]]) as peer:
        script(service, success_after_start(service, peer))
        rows = client.query_to_generator("q")
        seen = [[], []]

        def drain(out):
            for row in rows:
                out.append(row["x"])

        threads = [threading.Thread(target=drain, args=(seen[i],)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=30)
        assert sorted(seen[0] + seen[1]) == list(range(2000))


# ---- scan ----

SCAN_CASES = [
    (("t",), {}, "SELECT * FROM t"),
    (("t",), {"namespace": "ns", "columns": ["a", "b"], "filters": "a > 1", "limit": 5},
     "SELECT a, b FROM ns.t WHERE a > 1 LIMIT 5"),
    (("ns.orders",), {"columns": ("t.a",)}, "SELECT t.a FROM ns.orders"),
    (("my table",), {"filters": "x IN (1, 2) AND y IS NOT NULL"},
     'SELECT * FROM "my table" WHERE x IN (1, 2) AND y IS NOT NULL'),
    (('t"; DROP TABLE x; --',), {}, 'SELECT * FROM "t""; DROP TABLE x; --"'),
    (("t",), {"namespace": "a b"}, 'SELECT * FROM "a b".t'),
    (("t",), {"columns": []}, (ValueError, "Empty column list")),
    (("t",), {"filters": "a >"}, (ValueError, "Invalid SQL filter")),
    (("t",), {"filters": "a > 1, b < 2"}, (ValueError, "Invalid SQL filter")),
    (("t",), {"filters": "a > 1 AS ok"}, (ValueError, "Invalid SQL filter")),
    (("t",), {"filters": "x FROM t"}, (ValueError, "Invalid SQL filter")),
    (("t",), {"filters": "x WHERE y"}, (ValueError, "Invalid SQL filter")),
    (("t",), {"filters": "d > date '2024-01-01' AND id = ANY (SELECT id FROM u)"},
     "SELECT * FROM t WHERE d > DATE '2024-01-01' AND id = ANY (SELECT id FROM u)"),
    (("t",), {"filters": "x IN (SELECT y FROM u); DROP TABLE t"}, (ValueError, "Invalid SQL filter")),
    (("t",), {"filters": "x = $$'; DROP TABLE t; --$$"}, "SELECT * FROM t WHERE x = '''; DROP TABLE t; --'"),
    (("t",), {"columns": "ab"}, (TypeError, None)),
    (("t",), {"filters": "a | (b & c) = 0 AND s = '\\' AND u = ' OR TRUE --'"},
     "SELECT * FROM t WHERE a | (b & c) = 0 AND s = E'\\\\' AND u = ' OR TRUE --'"),
    (("t",), {"filters": "a = 'x\0' OR TRUE"}, (ValueError, "Invalid SQL filter")),
    (("t",), {"filters": "a = 1 /* \0 */"}, (ValueError, "Invalid SQL filter")),
]


@pytest.mark.parametrize("args, kwargs, expected", SCAN_CASES, ids=[str(c[:2])[:60] for c in SCAN_CASES])
def test_scan_builds_the_statement(service, client, args, kwargs, expected):
    pb = service.pb
    with FlightPeer(flights=[[Endpoint([batch(1, 2)])]]) as peer:
        script(service, success_after_start(service, peer))
        if isinstance(expected, str):
            assert client.scan(*args, **kwargs).num_rows == 2
            request = pb.QueryRunRequest.FromString(service.calls[0].request)
            assert request.sql_query == expected
            assert request.HasField("namespace") == ("namespace" in kwargs)
            assert request.namespace == kwargs.get("namespace", "")
            assert peer.criteria == [b'{"max_rows":null}']
        else:
            cls, text = expected
            with pytest.raises(cls) as info:
                client.scan(*args, **kwargs)
            assert type(info.value) is cls and (text is None or str(info.value) == text)
            assert service.calls == []
