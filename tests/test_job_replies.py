"""Job-service replies that a gRPC server library would not send, from a bare
HTTP/2 peer: oversized and endless response messages."""

import time

import pytest

import korvane
from korvane import exceptions as E
from peers.raw_h2 import RawJobService

pytestmark = pytest.mark.no_build_tree

TOO_LONG = ("code: 'Operation was attempted past the valid range', message: \"Error, decoded message length too "
            "large: found {} bytes, the limit is: 4194304 bytes\"")
TIMEOUT = "code: 'The operation was cancelled', message: \"Timeout expired\""


@pytest.fixture
def peer(monkeypatch, tmp_path):
    with RawJobService() as p:
        monkeypatch.setenv("HOME", str(tmp_path))
        monkeypatch.setenv("KORVANE_API_ENDPOINT", p.endpoint)
        yield p


def info_of_length(total: int) -> bytes:
    """A GetKorvaneInfoResponse whose encoding is `total` bytes long."""
    from peers.job_service import messages

    pb = messages()
    text = "x" * (total - 5)
    while len(pb.GetKorvaneInfoResponse(client_version=text).SerializeToString()) > total:
        text = text[:-1]
    encoded = pb.GetKorvaneInfoResponse(client_version=text).SerializeToString()
    assert len(encoded) == total
    return encoded


# (declared length, bytes sent after the prefix, trickle interval, client time-out, error text)
REPLIES = [
    (4_194_305, b"x" * 4_194_305, None, 30, TOO_LONG.format(4_194_305)),
    # Never complete: the time-out ends the call, however the bytes come.
    (100_000_000, b"", 0.05, 1, TIMEOUT),
    (1000, b"", 0.05, 1, TIMEOUT),
    (4_194_304, b"\x0a", 0.05, 1, TIMEOUT),
]


@pytest.mark.parametrize("declared, body, trickle, timeout, text", REPLIES)
def test_reply_that_cannot_complete(peer, declared, body, trickle, timeout, text):
    peer.answer(declared, body, trickle)
    client = korvane.Client(api_key="k", client_timeout=timeout)
    with pytest.raises(E.KorvaneError) as info:
        client.info()
    assert str(info.value) == text
    if trickle:
        # The client gives the stream up rather than leaving it open.
        until = time.monotonic() + 5
        while peer.resets == 0 and time.monotonic() < until:
            time.sleep(0.01)
        assert peer.resets == 1


def test_message_at_the_limit_is_read(peer):
    body = info_of_length(4_194_304)
    peer.answer(len(body), body)
    client = korvane.Client(api_key="k", client_timeout=30)
    assert len(client.info().client_version) == 4_194_304 - 5
    assert peer.paths == ["/krvn_proto.helmsward.service.v2.V2HelmswardService/GetKorvaneInfo"]


# ---- a stream that says nothing, from a service that ignores "grpc-timeout" ----

SERVICE = "/krvn_proto.helmsward.service.v2.V2HelmswardService/"


def _query(c, path, **kw):
    return c.query("q", **kw)


def _scan(c, path, **kw):
    return c.scan("t", **kw)


def _csv(c, path, **kw):
    return c.query_to_csv_file(path / "out.csv", "q", **kw)


def _run(c, path, **kw):
    project = path / "p"
    project.mkdir()
    (project / "korvane_project.yml").write_text("project:\n  id: 0b9c5f1e-3a4d-4e2f-9a8b-7c6d5e4f3a2b\n")
    return c.run(str(project), **kw)


def _import(c, path, **kw):
    return c.import_data("t", "s3://b/*.parquet", **kw)


def _plan(c, path, **kw):
    return c.plan_table_creation("t", "s3://b/*.parquet", **kw)


# (call, submit method and its response, error class and text of a time-out)
SILENT_CALLS = {
    "query": (_query, "QueryRun", "QueryRunResponse", E.KorvaneQueryError, "query execution timed out"),
    "scan": (_scan, "QueryRun", "QueryRunResponse", E.KorvaneQueryError, "query execution timed out"),
    "query_to_csv_file": (_csv, "QueryRun", "QueryRunResponse", E.KorvaneQueryError, "query execution timed out"),
    "run": (_run, "CodeSnapshotRun", "CodeSnapshotRunResponse", E.KorvaneJobError, "client timed out"),
    "import_data": (_import, "TableDataImport", "TableDataImportResponse", E.KorvaneJobError, "client timed out"),
    "plan_table_creation": (_plan, "TableCreatePlan", "TableCreatePlanResponse", E.KorvaneJobError,
                            "client timed out"),
}

# Before the stream's head the shorter of the call's and the Client's
# time-out bounds the wait; once it is in, the call's own time-out and the
# 2 s a service that ignores it is given. (call, what the stream sends,
# Client's time-out, call's, the seconds the call must end within)
SILENT_STREAMS = [
    ("query", "head", 20, 1, (2.5, 4.5)),
    ("query", "nothing", 20, 1, (0.8, 2.5)),
    ("query", "head", 1, 2, (3.5, 5.5)),
    ("scan", "nothing", 20, 1, (0.8, 2.5)),
    ("query_to_csv_file", "nothing", 20, 1, (0.8, 2.5)),
    ("run", "head", 20, 1, (2.5, 4.5)),
    ("import_data", "nothing", 20, 1, (0.8, 2.5)),
    ("plan_table_creation", "head", 1, 2, (3.5, 5.5)),
]


@pytest.mark.parametrize("name, silent, client_timeout, call_timeout, within", SILENT_STREAMS)
def test_a_silent_stream_ends_within_the_call_s_time_out(peer, tmp_path, name, silent, client_timeout, call_timeout,
                                                        within):
    from peers.job_service import messages

    pb = messages()
    call, method, response, error, text = SILENT_CALLS[name]
    submitted = getattr(pb, response)(job_response_common=pb.JobResponseCommon(job_id="j1")).SerializeToString()
    peer.answer(len(submitted), submitted, path=SERVICE + method)
    peer.answer(0, silent=silent, path=SERVICE + "SubscribeLogs")
    cancelled = pb.CancelJobResponse(status=pb.CANCEL_JOB_STATUS_CANCELLED).SerializeToString()
    peer.answer(len(cancelled), cancelled, path=SERVICE + "CancelJob")
    client = korvane.Client(api_key="k", client_timeout=client_timeout)
    started = time.monotonic()
    with pytest.raises(error) as raised:
        call(client, tmp_path, client_timeout=call_timeout)
    took = time.monotonic() - started
    assert str(raised.value) == text
    assert within[0] <= took <= within[1], took
    assert peer.paths[-1] == SERVICE + "CancelJob"
