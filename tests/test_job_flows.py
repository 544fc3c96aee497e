"""Pipeline runs, table-creation plans, imports and external tables against
the grpcio job service on loopback: every request is read back field by
field, every answer and event stream is scripted."""

import base64
import fractions
import io
import zipfile

import grpc
import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

import korvane
from korvane import exceptions as E
from peers.job_service import Reply

pytestmark = pytest.mark.no_build_tree

PROJECT_ID = "0b9c5f1e-3a4d-4e2f-9a8b-7c6d5e4f3a2b"


def common(pb, job_id="j1"):
    return pb.JobResponseCommon(job_id=job_id)


def event(pb, **kw):
    return pb.SubscribeLogsResponse(runner_event=pb.RunnerEvent(**kw))


def done(pb, job_id="j1", **outcome):
    return event(pb, job_completion=pb.JobCompleteEvent(job_id=job_id, **outcome))


def sent(service, method):
    calls = [c for c in service.calls if c.method == method]
    assert len(calls) == 1, [c.method for c in service.calls]
    return calls[0]


def methods(service):
    return [c.method for c in service.calls]


def write_project(root, yaml_extra="", files=None):
    root.mkdir(parents=True, exist_ok=True)
    (root / "korvane_project.yml").write_text(f"project:\n  id: {PROJECT_ID}\n  name: demo\n" + yaml_extra)
    for name, content in (files or {"main.py": b"print('hi')\n"}).items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
    return str(root)


# ---- the flows that share the wait: (submit method, response class, call) ----

def _import(c, **kw):
    return c.import_data("t", "s3://b/*.parquet", **kw)


def _external(c, **kw):
    return c.create_external_table_from_parquet("t", ["s3://b/*.parquet"], **kw)


FLOWS = {
    "import": ("TableDataImport", "TableDataImportResponse", _import),
    "external": ("ExternalTableCreate", "ExternalTableCreateResponse", _external),
}


@pytest.fixture
def project(tmp_path):
    return write_project(tmp_path / "proj")


def script_flow(service, flow, job_id="j1", stream=(), code=grpc.StatusCode.OK, details=""):
    pb = service.pb
    if flow == "run":
        service.reply(pb.CodeSnapshotRunResponse(job_response_common=common(pb, job_id)), method="CodeSnapshotRun")
    else:
        method, response, _ = FLOWS[flow]
        service.reply(getattr(pb, response)(job_response_common=common(pb, job_id)), method=method)
    service.reply(Reply(stream=list(stream), code=code, details=details), method="SubscribeLogs")


def call_flow(client, flow, project, **kw):
    if flow == "run":
        return client.run(project, **kw)
    return FLOWS[flow][2](client, **kw)


def failure(pb, message, code):
    return {"failure": pb.JobFailure(error_message=message, error_code=code)}


# (completion events, job_status, error)
OUTCOMES = [
    (lambda pb: [done(pb, success=pb.JobSuccess(msg="m"))], "SUCCESS", None),
    (lambda pb: [done(pb, **failure(pb, "boom", 1))], "FAILED", "job failed: boom (RuntimeTaskUserError)"),
    (lambda pb: [done(pb, **failure(pb, "x", 2))], "FAILED", "job failed: x (RuntimeInternalError)"),
    (lambda pb: [done(pb, **failure(pb, "odd", 7))], "FAILED", "job failed: odd (Unspecified)"),
    (lambda pb: [done(pb, cancellation=pb.JobCancellation())], "CANCELLED", "job cancelled"),
    (lambda pb: [done(pb, rejected=pb.JobRejected(reason="quota"))], "REJECTED", "job rejected: quota"),
    (lambda pb: [done(pb, timeout=pb.JobTimeout())], "TIMEOUT", "job hit server timeout"),
    (lambda pb: [done(pb, heartbeat_failure=pb.JobHeartbeatFailure())], "HEARTBEAT_FAILURE", "internal server error"),
    (lambda pb: [done(pb)], "UNKNOWN", "empty outcome"),
    (lambda pb: [event(pb, task_start=pb.TaskStartEvent(task_id="t"))], "FAILED",
     "job failed: stream ended without completion (Unspecified)"),
    # Another job's completion does not end this wait; one without an id does.
    (lambda pb: [done(pb, job_id="other", success=pb.JobSuccess()), done(pb, job_id="", cancellation=pb.JobCancellation())],
     "CANCELLED", "job cancelled"),
    # Nothing after the first completion is read.
    (lambda pb: [done(pb, success=pb.JobSuccess()), done(pb, cancellation=pb.JobCancellation())], "SUCCESS", None),
    (lambda pb: [event(pb, import_plan_created=pb.ImportPlanCreatedEvent()),
                 event(pb, table_create_plan_apply_done_event=pb.TableCreatePlanApplyDoneEvent(error_message="e")),
                 done(pb, success=pb.JobSuccess())], "SUCCESS", None),
]


@pytest.mark.parametrize("flow", ["import", "external", "run"])
@pytest.mark.parametrize("events, status, error", OUTCOMES)
def test_outcomes_become_state_fields(service, client, project, flow, events, status, error):
    script_flow(service, flow, stream=events(service.pb))
    state = call_flow(client, flow, project)
    assert (state.job_id, state.job_status, state.error) == ("j1", status, error)
    name = type(state).__name__
    shown = "None" if error is None else f'Some("{error}")'
    if name == "RunState":
        assert repr(state) == f'RunState(job_id=Some("j1"), status=Some("{status}"), error={shown})'
    else:
        assert repr(state) == f'{name}(job_id=Some("j1"), status=Some("{status}"))'
    wait = sent(service, "SubscribeLogs")
    assert service.pb.SubscribeLogsRequest.FromString(wait.request).job_id == "j1"
    assert wait.metadata["authorization"] == "Bearer test-key"
    assert "CancelJob" not in methods(service)


@pytest.mark.parametrize("flow", ["import", "external", "run"])
@pytest.mark.parametrize(
    "code, cancel, exception_text, cancelled",
    [
        (grpc.StatusCode.DEADLINE_EXCEEDED, (1, ""), "client timed out", True),
        (grpc.StatusCode.CANCELLED, (1, ""), "client timed out", True),
        (grpc.StatusCode.DEADLINE_EXCEEDED, (2, "too late"), "failed to cancel job: failed to cancel job: too late", True),
        (grpc.StatusCode.UNAVAILABLE, None,
         "code: 'The service is currently unavailable', message: \"runner gone\"", False),
    ],
)
def test_stream_errors(service, client, project, flow, code, cancel, exception_text, cancelled):
    pb = service.pb
    script_flow(service, flow, stream=[event(pb, task_start=pb.TaskStartEvent(task_id="t"))], code=code,
                details="runner gone")
    if cancel:
        service.reply(pb.CancelJobResponse(status=cancel[0], message=cancel[1]), method="CancelJob")
    with pytest.raises(E.KorvaneJobError) as info:
        call_flow(client, flow, project)
    assert type(info.value) is E.KorvaneJobError and str(info.value) == exception_text
    if cancelled:
        assert pb.CancelJobRequest.FromString(sent(service, "CancelJob").request).job.job_id == "j1"
    else:
        assert "CancelJob" not in methods(service)


@pytest.mark.parametrize("flow", ["import", "external", "run"])
@pytest.mark.parametrize("detach", [False, True])
@pytest.mark.parametrize("job_common", [None, ""])
def test_submission_without_job_id_is_refused(service, client, project, flow, detach, job_common):
    pb = service.pb
    method, response = ("CodeSnapshotRun", "CodeSnapshotRunResponse") if flow == "run" else FLOWS[flow][:2]
    fields = {} if job_common is None else {"job_response_common": common(pb, job_common)}
    service.reply(getattr(pb, response)(**fields), method=method)
    with pytest.raises(E.KorvaneJobError) as info:
        call_flow(client, flow, project, detach=detach)
    assert str(info.value) == "response missing job ID"
    assert "SubscribeLogs" not in methods(service)


@pytest.mark.parametrize("flow", ["import", "external", "run"])
def test_failed_submission_raises_its_status(service, client, project, flow):
    service.reply(code=grpc.StatusCode.UNAVAILABLE, details="down")
    with pytest.raises(E.KorvaneJobError) as info:
        call_flow(client, flow, project)
    assert str(info.value) == "code: 'The service is currently unavailable', message: \"down\""
    assert "SubscribeLogs" not in methods(service)


@pytest.mark.parametrize("client_timeout, expected", [(None, 1800), (0, 1800), (42, 42)])
def test_wait_deadline_travels_with_the_stream(service, client, client_timeout, expected):
    pb = service.pb
    script_flow(service, "import", stream=[done(pb, success=pb.JobSuccess())])
    _import(client, client_timeout=client_timeout)
    # grpcio reads the deadline back against the wall clock, which this machine
    # has been seen to step by ten seconds; the bound still tells each case's
    # time-out from the others and from the Client's own seven seconds.
    left = sent(service, "SubscribeLogs").seconds_left
    assert expected - 2 <= left <= expected + 15
    # The submission carries the job's deadline too, not the Client's own seven seconds.
    left = sent(service, "TableDataImport").seconds_left
    assert expected - 2 <= left <= expected + 15


def _submissions(service, flow, project):
    """Scripts every job of `flow` to succeed at once; returns its call and the
    submission methods it makes."""
    pb = service.pb
    ok = [done(pb, success=pb.JobSuccess())]
    plan = pb.TableCreatePlanResponse(job_response_common=common(pb), table_name="t")
    if flow == "plan":
        service.reply(plan, method="TableCreatePlan")
        service.reply(Reply(stream=[plan_event(pb, "p"), *ok]), method="SubscribeLogs")
        return (lambda c, **kw: c.plan_table_creation("t", "s3://x", **kw)), ["TableCreatePlan"]
    if flow == "apply":
        service.reply(pb.TableCreatePlanApplyResponse(job_response_common=common(pb)), method="TableCreatePlanApply")
        service.reply(Reply(stream=ok), method="SubscribeLogs")
        return (lambda c, **kw: c.apply_table_creation_plan("p", **kw)), ["TableCreatePlanApply"]
    if flow == "create":
        service.reply(plan, method="TableCreatePlan")
        service.reply(pb.TableCreatePlanApplyResponse(job_response_common=common(pb)), method="TableCreatePlanApply")
        service.reply(Reply(stream=[plan_event(pb, "p"), *ok]), method="SubscribeLogs")
        # The table it made is read from the catalog afterwards; only the submissions matter here.
        return (lambda c, **kw: c.create_table("t", "s3://x", **kw)), ["TableCreatePlan", "TableCreatePlanApply"]
    script_flow(service, flow, stream=ok)
    method = "CodeSnapshotRun" if flow == "run" else FLOWS[flow][0]
    return (lambda c, **kw: call_flow(c, flow, project, **kw)), [method]


@pytest.mark.parametrize("flow", ["import", "external", "run", "plan", "apply", "create"])
@pytest.mark.parametrize("client_timeout, expected", [(None, 1800), (0, 1800), (2, 2), (42, 42)])
def test_every_submission_carries_the_job_deadline(service, project, flow, client_timeout, expected):
    client = korvane.Client(api_key="test-key", client_timeout=7)
    call, submissions = _submissions(service, flow, project)
    try:
        call(client, client_timeout=client_timeout)
    except E.KorvaneError:
        assert flow == "create"  # no catalog answers the read of the new table
    for method in submissions:
        left = [c.seconds_left for c in service.calls if c.method == method]
        # The "grpc-timeout" text rounds up, so the service may see a little more than asked.
        assert len(left) == 1 and expected - 2 <= left[0] <= expected + 0.5, (method, left)


# ---- requests field by field ----

def test_import_request_and_context(service, client):
    pb = service.pb
    service.reply(pb.TableDataImportResponse(
        job_response_common=common(pb), branch_name="b2", table_name="t2", namespace="inferred", search_string="s2",
        import_duplicate_files=True, best_effort=False, continue_on_error=True, transformation_query="select 1",
        preview="head"), method="TableDataImport")
    state = client.import_data("t", "s3://b/*.parquet", branch="", continue_on_error=True, preview="weird",
                               args={"k": "v"}, priority=3, detach=True)
    request = pb.TableDataImportRequest.FromString(sent(service, "TableDataImport").request)
    assert (request.HasField("branch_name"), request.branch_name, request.table_name) == (True, "", "t")
    assert (request.HasField("namespace"), request.search_string, request.preview) == (False, "s3://b/*.parquet", "weird")
    assert (request.continue_on_error, request.import_duplicate_files, request.best_effort) == (True, False, False)
    assert not request.HasField("transformation_query")
    assert (request.job_request_common.priority, dict(request.job_request_common.args)) == (3, {"k": "v"})
    assert (state.job_id, state.job_status, state.error) == ("j1", None, None)
    ctx = state.ctx
    assert (ctx.branch_name, ctx.table_name, ctx.namespace, ctx.search_string, ctx.preview) == (
        "b2", "t2", "inferred", "s2", "head")
    assert (ctx.import_duplicate_files, ctx.best_effort, ctx.continue_on_error, ctx.transformation_query) == (
        True, False, True, "select 1")
    assert methods(service) == ["TableDataImport"]


@pytest.mark.parametrize("patterns", [[], ["s3://a/*.parquet", "", "s3://b/x.parquet"]])
def test_external_table_request(service, client, patterns):
    pb = service.pb
    service.reply(pb.ExternalTableCreateResponse(job_response_common=common(pb), branch_name="main", table_name="t",
                                                 namespace="ns"), method="ExternalTableCreate")
    state = client.create_external_table_from_parquet("t", patterns, namespace="", overwrite=True, detach=True)
    request = pb.ExternalTableCreateRequest.FromString(sent(service, "ExternalTableCreate").request)
    assert request.HasField("search_patterns") and list(request.search_patterns.patterns) == patterns
    assert (request.HasField("branch_name"), request.HasField("namespace"), request.overwrite) == (False, True, True)
    assert (state.ctx.branch_name, state.ctx.table_name, state.ctx.namespace) == ("main", "t", "ns")


@pytest.mark.parametrize(
    "kwargs, text",
    [({"priority": 0}, "priority must be between 1 and 10"), ({"priority": 11}, "priority must be between 1 and 10"),
     ({"priority": -1}, "priority must be between 1 and 10"),
     ({"client_timeout": -5}, "client_timeout must not be negative")],
)
def test_bad_options_are_refused_before_anything_is_sent(service, client, kwargs, text):
    with pytest.raises(ValueError) as info:
        _import(client, **kwargs)
    assert str(info.value) == text
    assert service.calls == []


# ---- table-creation plans ----

def plan_event(pb, yaml, error="", auto=True, files=()):
    return event(pb, table_create_plan_done_event=pb.TableCreatePlanDoneEvent(
        plan_as_yaml=yaml, error_message=error, can_auto_apply=auto, files_to_be_imported=list(files)))


def script_plan(service, stream):
    pb = service.pb
    service.reply(pb.TableCreatePlanResponse(job_response_common=common(pb), branch_name="main", table_name="t",
                                             namespace="inferred", search_string="s3://x", table_replace=True,
                                             table_partitioned_by="year(d)"), method="TableCreatePlan")
    service.reply(Reply(stream=stream), method="SubscribeLogs")


PLANS = [
    # (events, job_status, error, plan, can_auto_apply, files)
    (lambda pb: [plan_event(pb, "schema_info: {}\n", files=["f1"]), done(pb, success=pb.JobSuccess())],
     "SUCCESS", None, "schema_info: {}\n", True, ["f1"]),
    (lambda pb: [plan_event(pb, "p", auto=False, files=["f"]), done(pb, success=pb.JobSuccess())],
     "SUCCESS", "table plan created but has conflicts", "p", False, ["f"]),
    (lambda pb: [plan_event(pb, "", auto=False), done(pb, success=pb.JobSuccess())],
     "SUCCESS", "table plan created but has conflicts", "", False, []),
    (lambda pb: [done(pb, success=pb.JobSuccess())], "SUCCESS", None, None, False, []),
    (lambda pb: [plan_event(pb, "p", error="bad schema", auto=False), done(pb, **failure(pb, "m", 1))],
     "FAILED", "bad schema", "p", False, []),
    (lambda pb: [done(pb, **failure(pb, "m", 1))], "FAILED", "job failed: m (RuntimeTaskUserError)", None, False, []),
    (lambda pb: [plan_event(pb, "p1", error="e1", files=["a"]), plan_event(pb, "p2", auto=True, files=["b", "c"]),
                 done(pb, success=pb.JobSuccess())], "SUCCESS", "e1", "p2", True, ["b", "c"]),
    (lambda pb: [plan_event(pb, "p")], "FAILED", "job failed: stream ended without completion (Unspecified)", "p",
     True, []),
]


@pytest.mark.parametrize("events, status, error, plan, auto, files", PLANS)
def test_plan_table_creation(service, client, events, status, error, plan, auto, files):
    pb = service.pb
    script_plan(service, events(pb))
    state = client.plan_table_creation("t", "s3://x", partitioned_by="", replace=True)
    assert (state.job_id, state.job_status, state.error, state.plan) == ("j1", status, error, plan)
    assert (state.can_auto_apply, list(state.files_to_be_imported)) == (auto, files)
    ctx = state.ctx
    assert (ctx.branch_name, ctx.table_name, ctx.namespace, ctx.search_string) == ("main", "t", "inferred", "s3://x")
    assert (ctx.table_partitioned_by, ctx.table_replace) == ("year(d)", True)
    request = pb.TableCreatePlanRequest.FromString(sent(service, "TableCreatePlan").request)
    assert (request.table_name, request.search_string, request.table_replace) == ("t", "s3://x", True)
    assert (request.HasField("branch_name"), request.HasField("namespace")) == (False, False)
    assert (request.HasField("table_partitioned_by"), request.table_partitioned_by) == (True, "")


APPLY_OUTCOMES = [(events, status, error) for events, status, error in OUTCOMES if status != "SUCCESS"]


@pytest.mark.parametrize("events, status, error", APPLY_OUTCOMES)
def test_apply_plan_failures_raise_the_status_error(service, client, events, status, error):
    pb = service.pb
    service.reply(pb.TableCreatePlanApplyResponse(job_response_common=common(pb)), method="TableCreatePlanApply")
    service.reply(Reply(stream=events(pb)), method="SubscribeLogs")
    with pytest.raises(E.TableCreatePlanApplyStatusError) as info:
        client.apply_table_creation_plan("plan: x\n")
    assert info.value.message == error
    assert (info.value.state.job_id, info.value.state.job_status, info.value.state.error) == ("j1", status, error)


def test_apply_plan_from_a_state_or_text(service, client):
    pb = service.pb
    script_plan(service, [plan_event(pb, "schema_info: {}\n"), done(pb, success=pb.JobSuccess())])
    planned = client.plan_table_creation("t", "s3://x")
    service.reply(pb.TableCreatePlanApplyResponse(job_response_common=common(pb, "j2")), method="TableCreatePlanApply")
    service.reply(Reply(stream=[done(pb, job_id="j2", success=pb.JobSuccess())]), method="SubscribeLogs")
    for plan, expected in [(planned, "schema_info: {}\n"), ("", "")]:
        service.calls.clear()
        state = client.apply_table_creation_plan(plan, priority=2)
        assert (state.job_id, state.job_status, state.error) == ("j2", "SUCCESS", None)
        request = pb.TableCreatePlanApplyRequest.FromString(sent(service, "TableCreatePlanApply").request)
        assert (request.plan, request.job_request_common.priority) == (expected, 2)


def test_apply_plan_refuses_a_state_without_plan_and_other_types(service, client):
    pb = service.pb
    script_plan(service, [done(pb, success=pb.JobSuccess())])
    empty = client.plan_table_creation("t", "s3://x")
    service.calls.clear()
    with pytest.raises(E.KorvaneJobError) as info:
        client.apply_table_creation_plan(empty)
    assert str(info.value) == "plan state has no plan YAML"
    for other in [3, b"plan: 1", None, korvane.schema.Branch]:
        with pytest.raises(TypeError) as info:
            client.apply_table_creation_plan(other)
        assert str(info.value) == "argument 'plan': expected str or TableCreatePlanState"
    assert service.calls == []


@pytest.mark.parametrize(
    "events, message, state_error",
    [
        (lambda pb: [plan_event(pb, "p", auto=False), done(pb, success=pb.JobSuccess())],
         "table plan created but has conflicts", "table plan created but has conflicts"),
        (lambda pb: [done(pb, success=pb.JobSuccess())], "plan completed without producing a plan", None),
        (lambda pb: [done(pb, rejected=pb.JobRejected(reason="r"))], "job rejected: r", "job rejected: r"),
    ],
)
def test_create_table_stops_at_a_plan_that_cannot_be_applied(service, client, events, message, state_error):
    script_plan(service, events(service.pb))
    with pytest.raises(E.TableCreatePlanStatusError) as info:
        client.create_table("t", "s3://x")
    assert info.value.message == message
    assert info.value.state.error == state_error and info.value.state.job_id == "j1"
    assert "TableCreatePlanApply" not in methods(service)


def test_create_table_raises_when_the_apply_fails(service, client):
    pb = service.pb
    script_plan(service, [plan_event(pb, "schema_info: {}\n"), done(pb, success=pb.JobSuccess())])
    # The apply job's wait sees only the plan job's completion, which is not its own.
    service.reply(pb.TableCreatePlanApplyResponse(job_response_common=common(pb, "j2")), method="TableCreatePlanApply")
    with pytest.raises(E.TableCreatePlanApplyStatusError) as info:
        client.create_table("t", "s3://x", priority=4, args={"a": "b"})
    assert info.value.message == "job failed: stream ended without completion (Unspecified)"
    request = pb.TableCreatePlanApplyRequest.FromString(sent(service, "TableCreatePlanApply").request)
    assert (request.plan, request.job_request_common.priority) == ("schema_info: {}\n", 4)
    assert dict(request.job_request_common.args) == {"a": "b"}


# ---- pipeline runs ----

def run_response(pb, **kw):
    return pb.CodeSnapshotRunResponse(job_response_common=common(pb), snapshot_id="s1", snapshot_uri="s3://snap",
                                      ref="main@abc", namespace="chosen", dry_run=True, transaction="on",
                                      strict="off", cache="on", preview="head", **kw)


def test_run_request_archive_and_detach(service, client, tmp_path):
    pb = service.pb
    files = {"main.py": b"print('hi')\n", "models/m.sql": b"select 1\n", "skip.py": b"x\n", ".ignore": b"skip.py\n",
             "notes.txt": b"not packed\n"}
    project = write_project(tmp_path / "p", "include_paths:\n  - models/*.sql\n", files)
    service.reply(run_response(pb), method="CodeSnapshotRun")
    state = client.run(project, ref=None, namespace="", dry_run=False, cache="off", preview="whatever",
                       detach=True, client_timeout=1)
    request = pb.CodeSnapshotRunRequest.FromString(sent(service, "CodeSnapshotRun").request)
    assert (request.HasField("ref"), request.HasField("namespace"), request.namespace) == (False, True, "")
    assert (request.dry_run, request.cache, request.transaction, request.strict, request.preview) == (
        2, "off", "", "", "whatever")
    assert (request.project_id, request.project_name, list(request.parameters)) == (PROJECT_ID, "demo", [])
    with zipfile.ZipFile(io.BytesIO(request.code_snapshot)) as zf:
        packed = {info.filename: zf.read(info) for info in zf.infolist()}
    assert set(packed) == {"main.py", "models/m.sql", "korvane_project.yml"}
    assert packed["main.py"] == files["main.py"] and packed["models/m.sql"] == files["models/m.sql"]

    assert (state.job_id, state.job_status, state.error, state.ended_at_ns, state.duration) == ("j1", None, None, None, None)
    assert (state.user_logs, state.tasks_started, state.tasks_stopped) == ([], {}, {})
    ctx = state.ctx
    assert (ctx.snapshot_id, ctx.snapshot_uri, ctx.project_dir, ctx.ref, ctx.namespace) == (
        "s1", "s3://snap", project, "main@abc", "chosen")
    assert (ctx.transaction, ctx.strict, ctx.cache, ctx.preview, ctx.dry_run, ctx.debug, ctx.detach) == (
        "on", "off", "on", "head", True, False, True)
    assert methods(service) == ["CodeSnapshotRun"]


def ts(seconds):
    import datetime

    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)


def test_run_collects_task_times_and_user_logs(service, client, project):
    pb = service.pb
    stamp = lambda s, n=0: {"seconds": s, "nanos": n}
    script_flow(service, "run", stream=[
        event(pb, task_start=pb.TaskStartEvent(task_id="a", timestamp=stamp(10))),
        event(pb, task_start=pb.TaskStartEvent(task_id="a", timestamp=stamp(20))),
        event(pb, task_start=pb.TaskStartEvent(task_id="b")),
        event(pb, task_start=pb.TaskStartEvent(task_id="c", timestamp=stamp(30, 1_500_000_000))),
        event(pb, task_completion=pb.TaskCompleteEvent(task_id="a", timestamp=stamp(25))),
        event(pb, runtime_user_log=pb.RuntimeLogEvent(level=4, output_stream=0, type=2, msg="no stream")),
        event(pb, runtime_user_log=pb.RuntimeLogEvent(level=4, output_stream=1, type=1, msg="system")),
        event(pb, runtime_user_log=pb.RuntimeLogEvent(level=2, output_stream=2, type=2, msg="kept")),
        done(pb, **failure(pb, "user code", 1)),
    ])
    state = client.run(project)
    assert state.tasks_started == {"a": ts(20)} and state.tasks_stopped == {"a": ts(25)}
    assert [(log.message, str(log.level)) for log in state.user_logs] == [("kept", str(state.user_logs[0].level))]
    assert len(state.user_logs) == 1
    assert (state.job_status, state.error) == ("FAILED", "job failed: user code (RuntimeTaskUserError)")
    assert state.ended_at_ns >= state.started_at_ns and state.duration_ns == state.ended_at_ns - state.started_at_ns


@pytest.mark.parametrize(
    "kwargs, exception, text",
    [
        ({"cache": "yes"}, ValueError, "cache must be 'on' or 'off'"),
        ({"transaction": "On", "strict": "x"}, ValueError, "transaction must be 'on' or 'off'"),
        ({"strict": ""}, ValueError, "strict must be 'on' or 'off'"),
        ({"priority": 11, "cache": "yes"}, ValueError, "priority must be between 1 and 10"),
        ({"parameters": {"nope": None}}, ValueError, "unknown parameter: nope"),
        ({"parameters": {"need": None}}, ValueError, "missing required parameter: need"),
        ({"parameters": {"need": "v", "pw": 3}}, ValueError, "Expected string value for parameter 'pw', got int"),
    ],
)
def test_run_refusals_send_nothing(service, client, tmp_path, kwargs, exception, text):
    yaml = "parameters:\n  need: {type: str, required: true}\n  pw: {type: secret}\n"
    project = write_project(tmp_path / "p", yaml)
    with pytest.raises(exception) as info:
        client.run(project, **kwargs)
    assert type(info.value) is exception and str(info.value) == text
    assert service.calls == []


def test_run_without_a_project_file(service, client, tmp_path):
    (tmp_path / "empty").mkdir()
    with pytest.raises(E.KorvaneJobError):
        client.run(str(tmp_path / "empty"))
    assert service.calls == []


@pytest.fixture(scope="module")
def org_key():
    private = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pem = private.public_key().public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
    return private, pem.decode()


OAEP = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)


class _Index:
    def __index__(self):
        return 5


class _Real:
    def __float__(self):
        return 2.5


@pytest.mark.parametrize(
    "value, field, sent_value",
    [
        (True, "bool_value", True),
        (1, "int_value", 1),
        (2**63 - 1, "int_value", 2**63 - 1),
        (-(2**63), "int_value", -(2**63)),
        (_Index(), "int_value", 5),
        # Beyond signed 64 bits an int is a Float, one that holds it exactly.
        (2**63, "float_value", float(2**63)),
        (-(2**64), "float_value", float(-(2**64))),
        (2**70, "float_value", float(2**70)),
        (2**1023, "float_value", float(2**1023)),
        (1.5, "float_value", 1.5),
        (_Real(), "float_value", 2.5),
        (fractions.Fraction(1, 4), "float_value", 0.25),
        ("x", "str_value", "x"),
    ],
)
def test_run_parameter_values_take_the_first_alternative_that_fits(service, client, tmp_path, value, field, sent_value):
    pb = service.pb
    project = write_project(tmp_path / "p", "parameters:\n  p: {type: str}\n")
    service.reply(run_response(pb), method="CodeSnapshotRun")
    client.run(project, detach=True, parameters={"p": value})
    (parameter,) = pb.CodeSnapshotRunRequest.FromString(sent(service, "CodeSnapshotRun").request).parameters
    assert parameter.WhichOneof("value") == field
    assert getattr(parameter, field).value == sent_value


class _BigIndex:
    def __index__(self):
        return 2**64 + 1

    def __float__(self):
        return float(2**64)


# Ints that a Float would change: refused, naming the parameter, before
# anything is sent.
@pytest.mark.parametrize("value, digits", [
    (2**63 + 1, "9223372036854775809"),
    (-(2**63) - 1, "-9223372036854775809"),
    (10**30, "1000000000000000000000000000000"),
    (2**70 + 1, str(2**70 + 1)),
    (_BigIndex(), str(2**64 + 1)),
])
def test_an_int_a_float_cannot_hold_is_refused(service, client, tmp_path, value, digits):
    project = write_project(tmp_path / "p", "parameters:\n  p: {type: str}\n  limit: {type: str}\n")
    service.reply(run_response(service.pb), method="CodeSnapshotRun")
    with pytest.raises(ValueError) as raised:
        client.run(project, detach=True, parameters={"p": "x", "limit": value})
    assert str(raised.value) == (f"parameter 'limit': {digits} is beyond the 64-bit int range and a Float cannot "
                                 "hold it exactly; pass a float or a str")
    assert service.calls == []


_NOT_STR = "Str: TypeError: '{}' object is not an instance of 'str'"


@pytest.mark.parametrize(
    "value, reasons",
    [
        ([1], ["Bool: TypeError: 'list' object is not an instance of 'bool'",
               "Int: TypeError: 'list' object cannot be interpreted as an integer",
               "Float: TypeError: must be real number, not list", _NOT_STR.format("list")]),
        (2**1024, ["Bool: TypeError: 'int' object is not an instance of 'bool'",
                   "Int: OverflowError: int too big to convert",
                   "Float: OverflowError: int too large to convert to float", _NOT_STR.format("int")]),
        (b"x", ["Bool: TypeError: 'bytes' object is not an instance of 'bool'",
                "Int: TypeError: 'bytes' object cannot be interpreted as an integer",
                "Float: TypeError: must be real number, not bytes", _NOT_STR.format("bytes")]),
    ],
)
def test_run_parameter_value_of_no_alternative_names_each_failure(service, client, tmp_path, value, reasons):
    project = write_project(tmp_path / "p", "parameters:\n  p: {type: str}\n")
    with pytest.raises(TypeError) as info:
        client.run(project, parameters={"p": value})
    assert str(info.value) == (
        "argument 'parameters': failed to convert to RawParameterValue (Bool, Int, Float or Str): " + "; ".join(reasons)
    )
    assert service.calls == []


def test_run_parameters_of_every_type(service, client, tmp_path, org_key):
    pb = service.pb
    private, pem = org_key
    yaml = (
        "parameters:\n"
        "  B: {type: str, default: hello}\n"
        "  a: {type: int, default: 3}\n"
        "  f: {type: float}\n"
        "  flag: {type: bool, default: true}\n"
        "  pw: {type: secret}\n"
        "  pw2: {type: secret}\n"
        "  sealed: {type: secret, default: Q0lQSEVS, key: k-old}\n"
        "  v: {type: vault, default: kv/db}\n"
        "  unset: {type: str}\n"
    )
    project = write_project(tmp_path / "p", yaml)
    service.reply(pb.GetKorvaneInfoResponse(organization_info=pb.OrganizationInfo(
        default_parameter_secret_key="org-key", default_parameter_secret_public_key=pem)), method="GetKorvaneInfo")
    service.reply(run_response(pb), method="CodeSnapshotRun")
    client.run(project, detach=True, parameters={"a": True, "f": 2, "pw": "s3cret", "pw2": "", "unset": None})
    assert methods(service) == ["GetKorvaneInfo", "CodeSnapshotRun"]
    request = pb.CodeSnapshotRunRequest.FromString(sent(service, "CodeSnapshotRun").request)
    got = [(p.name, p.WhichOneof("value")) for p in request.parameters]
    assert got == [("B", "str_value"), ("a", "bool_value"), ("f", "int_value"), ("flag", "bool_value"),
                   ("pw", "secret_value"), ("pw2", "secret_value"), ("sealed", "secret_value"), ("v", "vault_value")]
    by_name = {p.name: p for p in request.parameters}
    assert (by_name["B"].str_value.value, by_name["a"].bool_value.value, by_name["f"].int_value.value) == ("hello", True, 2)
    assert (by_name["v"].vault_value.value, by_name["sealed"].secret_value.value) == ("kv/db", "Q0lQSEVS")
    assert by_name["sealed"].secret_value.key == "k-old"
    for name, value in [("pw", "s3cret"), ("pw2", "")]:
        secret = by_name[name].secret_value
        assert secret.key == "org-key"
        plain = private.decrypt(base64.b64decode(secret.value, validate=True), OAEP)
        assert plain == f"{PROJECT_ID}={value}".encode()


@pytest.mark.parametrize(
    "organization, text",
    [
        (None, "code: 'Some requested entity was not found', message: "
               "\"encryption requested, but no organization-wide public key found\""),
        ({"default_parameter_secret_key": "k"}, "code: 'Some requested entity was not found', message: "
                                                "\"encryption requested, but no organization-wide public key found\""),
        ({"default_parameter_secret_key": "k", "default_parameter_secret_public_key": ""},
         "code: 'Internal error', message: \"invalid organization-wide public key: "),
    ],
)
def test_run_secret_without_a_usable_key(service, client, tmp_path, organization, text):
    pb = service.pb
    project = write_project(tmp_path / "p", "parameters:\n  pw: {type: secret}\n")
    info = pb.GetKorvaneInfoResponse()
    if organization is not None:
        info.organization_info.CopyFrom(pb.OrganizationInfo(**organization))
    service.reply(info, method="GetKorvaneInfo")
    with pytest.raises(E.KorvaneJobError) as raised:
        client.run(project, parameters={"pw": "v"})
    assert str(raised.value).startswith(text)
    assert methods(service) == ["GetKorvaneInfo"]


# ---- log events of the wait, in a fresh interpreter (levels are cached per target) ----

LOGGED = """
import logging, os, sys, tempfile
sys.path.insert(0, {tests!r})
import grpc, korvane
from peers.job_service import JobService, Reply
records = []
class Keep(logging.Handler):
    def emit(self, record):
        if record.name == "korvane.python.run":
            records.append((record.levelno, record.getMessage()))
logging.getLogger().addHandler(Keep())
logging.getLogger().setLevel(1)
with JobService() as svc:
    pb = svc.pb
    os.environ["HOME"] = tempfile.mkdtemp()
    os.environ["KORVANE_API_ENDPOINT"] = svc.endpoint
    ev = lambda job_id, **kw: pb.SubscribeLogsResponse(runner_event=pb.RunnerEvent(
        job_completion=pb.JobCompleteEvent(job_id=job_id, **kw)))
    svc.reply(pb.TableDataImportResponse(job_response_common=pb.JobResponseCommon(job_id="j1")), method="TableDataImport")
    svc.reply(Reply(stream=[ev("other", success=pb.JobSuccess()), ev("j1", success=pb.JobSuccess())]), method="SubscribeLogs")
    client = korvane.Client(api_key="k")
    client.import_data("t", "s3://x")
    svc.reply(Reply(code=grpc.StatusCode.DEADLINE_EXCEEDED), method="SubscribeLogs")
    svc.reply(pb.CancelJobResponse(status=1), method="CancelJob")
    try:
        client.import_data("t", "s3://x")
    except korvane.exceptions.KorvaneJobError as e:
        records.append((0, str(e)))
print(repr(records))
"""


def test_wait_log_events(fresh_python):
    import pathlib

    out = fresh_python(LOGGED.format(tests=str(pathlib.Path(__file__).parent)))
    records = eval(out.strip().splitlines()[-1])
    completion = 'RunnerEvent {{ event: Some(JobCompletion(JobCompleteEvent {{ job_id: "{}", outcome: ' \
                 'Some(Success(JobSuccess {{ msg: "" }})) }})) }}'
    assert records == [
        (20, "running job job_id=j1"),
        (5, "received runner event job_id=j1 event=" + completion.format("other")),
        (30, "skipping completion of another job job_id=j1 completed_job_id=other"),
        (5, "received runner event job_id=j1 event=" + completion.format("j1")),
        (20, "running job job_id=j1"),
        (40, "timeout reached, cancelling job job_id=j1"),
        (0, "client timed out"),
    ]

