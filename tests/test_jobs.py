"""The job inspection methods and Client.info against a grpcio job service
on loopback, generated from the client's own schema."""

import datetime

import pytest

import korvane
from korvane import exceptions as E

pytestmark = pytest.mark.no_build_tree


def test_get_job(service, client):
    pb = service.pb
    service.reply(pb.GetJobsResponse(jobs=[pb.JobInfo(id="j1", user="ann", runner="r1")]))
    job = client.get_job("j1")
    assert (job.id, job.user, job.runner) == ("j1", "ann", "r1")
    call = service.calls[-1]
    assert call.method == "GetJobs"
    assert call.metadata["authorization"] == "Bearer test-key"
    sent = pb.GetJobsRequest.FromString(call.request)
    assert list(sent.job_ids) == ["j1"]
    assert 6 <= call.seconds_left <= 7


@pytest.mark.parametrize(
    "jobs, message",
    [([], "job not found: j1"), (["other"], "job not found: j1")],
)
def test_get_job_not_found(service, client, jobs, message):
    pb = service.pb
    service.reply(pb.GetJobsResponse(jobs=[pb.JobInfo(id=i) for i in jobs]))
    with pytest.raises(E.KorvaneError) as info:
        client.get_job("j1")
    assert type(info.value) is E.KorvaneError and str(info.value) == message


def test_status_becomes_korvane_error_with_the_status_text(service, client):
    import grpc

    service.reply(code=grpc.StatusCode.NOT_FOUND, details='no "such" job\n')
    with pytest.raises(E.KorvaneError) as info:
        client.get_job("j1")
    assert str(info.value) == "code: 'Some requested entity was not found', message: \"no \\\"such\\\" job\\n\""


def test_get_jobs_pages_until_an_empty_token(service, client):
    pb = service.pb
    service.reply(pb.GetJobsResponse(jobs=[pb.JobInfo(id="a"), pb.JobInfo(id="b")], pagination_token="t1"))
    pages = client.get_jobs(filter_by_kinds=["run", "Table_Import"], filter_by_statuses="running",
                            filter_by_created_after=datetime.datetime(1970, 1, 1, 0, 0, 1, tzinfo=datetime.timezone.utc))
    first = pb.GetJobsRequest.FromString(service.calls[0].request)
    assert (first.all_users, list(first.kinds), list(first.statuses)) == (False, [1, 7], [2])
    assert (first.created_after.seconds, first.created_after.nanos, first.max_records) == (1, 0, 0)
    service.reply(pb.GetJobsResponse(jobs=[pb.JobInfo(id="c")], pagination_token=""))
    assert [j.id for j in pages] == ["a", "b", "c"]
    second = pb.GetJobsRequest.FromString(service.calls[1].request)
    assert second.pagination_token == "t1"
    assert len(service.calls) == 2


@pytest.mark.parametrize(
    "kwargs, all_users, users",
    [({}, False, []), ({"filter_by_current_user": False}, True, []), ({"filter_by_users": []}, False, []),
     ({"filter_by_users": "bob", "filter_by_current_user": True}, True, ["bob"])],
)
def test_get_jobs_all_users_flag(service, client, kwargs, all_users, users):
    service.reply(service.pb.GetJobsResponse())
    list(client.get_jobs(**kwargs))
    sent = service.pb.GetJobsRequest.FromString(service.calls[0].request)
    assert (sent.all_users, list(sent.users)) == (all_users, users)


def test_get_jobs_limit_is_the_record_count(service, client):
    pb = service.pb
    service.reply(pb.GetJobsResponse(jobs=[pb.JobInfo(id=str(i)) for i in range(3)], pagination_token="t"))
    assert [j.id for j in client.get_jobs(limit=2)] == ["0", "1"]
    assert pb.GetJobsRequest.FromString(service.calls[0].request).max_records == 2
    assert len(service.calls) == 1


def test_info_deadline(service, client):
    pb = service.pb
    service.reply(pb.GetKorvaneInfoResponse(client_version="9.9", runners=[pb.RunnerNodeInfo(hostname="h1")]))
    state = client.info(client_timeout=3)
    assert state.client_version == "9.9"
    assert [r.hostname for r in state.runners] == ["h1"]
    assert 2 <= service.calls[-1].seconds_left <= 3
    assert service.calls[-1].request == b""
    client.info()
    assert 6 <= service.calls[-1].seconds_left <= 7


def test_cancel_job(service, client):
    pb = service.pb
    service.reply(pb.CancelJobResponse(status=1))
    assert client.cancel_job("j1") is None
    service.reply(pb.CancelJobResponse(status=2, message="already done"))
    with pytest.raises(E.KorvaneError, match=r"^failed to cancel job: already done$"):
        client.cancel_job("j1")
    assert service.calls[-1].seconds_left is not None


def test_get_job_contexts_warns_on_stderr(service, client, capfd):
    pb = service.pb
    service.reply(pb.GetJobContextResponse(errors=[pb.JobError(job_id="j2", error_msg="gone")],
                                           job_contexts=[pb.JobContext(job_id="j1")]))
    contexts = client.get_job_contexts(["j1", "j2"])
    assert [c.id for c in contexts] == ["j1"]
    assert capfd.readouterr().err == "Warning: job context error for j2: gone\n"
    with pytest.raises(E.KorvaneError, match=r"^job context error for j2: gone$"):
        client.get_job_context("j1")


def test_two_threads_on_one_client(service, client):
    import threading

    pb = service.pb
    service.reply(pb.GetJobsResponse(jobs=[pb.JobInfo(id="j1")]))
    errors = []

    def work():
        try:
            for _ in range(20):
                assert client.get_job("j1").id == "j1"
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(service.calls) == 80


def test_forked_child_gets_the_fork_panic(service, client):
    import os

    import forked

    pid = os.fork()
    if pid == 0:
        forked.dump_later(20)
        code = 1
        try:
            client.get_job("j1")
        except BaseException as e:  # noqa: BLE001
            code = 0 if type(e).__name__ == "PanicException" and "Forked process detected" in str(e) else 2
        os._exit(code)
    assert forked.wait_for(pid, 30) == 0


# Around each place a time-out in seconds turns into a finer unit or a clock
# reading: nanoseconds (9223372036 s), milliseconds (9223372036854775 s), the
# signed 64-bit count of seconds and the unsigned one of the argument.
LARGE_TIMEOUTS = [10**9, 9223372036, 9223372037, 10**10, 10**12, 9223372036854775, 9223372036854776, 2**62,
                  2**63 - 1, 2**63, 2**64 - 1]


@pytest.mark.parametrize("timeout", LARGE_TIMEOUTS)
def test_large_time_outs_mean_no_practical_limit(service, timeout):
    from peers.job_service import Reply

    pb = service.pb
    client = korvane.Client(api_key="k", client_timeout=timeout)
    service.reply(Reply(pb.GetJobsResponse(jobs=[pb.JobInfo(id="j1")]), head_delay=0.2), method="GetJobs")
    assert client.get_job("j1").id == "j1"
    # The peer's grpc keeps a deadline of at most 27,000 hours.
    far = min(timeout, 97_200_000) * 0.99
    assert service.calls[-1].seconds_left > far

    service.reply(Reply(pb.GetKorvaneInfoResponse(client_version="9.9"), head_delay=0.2), method="GetKorvaneInfo")
    assert client.info(client_timeout=timeout).client_version == "9.9"
    assert service.calls[-1].seconds_left > far


def test_client_timeout_above_u64_is_refused(service):
    with pytest.raises(OverflowError):
        korvane.Client(api_key="k", client_timeout=2**64)
