"""The output of a job's tasks, read from the aioquic node that runs them
while the grpcio job service announces their starts: Client.run keeps the
lines as user log lines, the table flows drop them."""

import logging

import pytest

from korvane._internal.schema import JobLogLevel, JobLogStream
from peers.vantrel_node import Behaviour, Close, wait_for
from test_job_flows import done, event, project, script_flow  # noqa: F401 (project is a fixture)
from test_query_vantrel import peers  # noqa: F401 (a fixture)

pytestmark = pytest.mark.no_build_tree

DONE = Close(0, "done")
MAX = 1_048_576
ENDED = "job failed: stream ended without completion (Unspecified)"
OUT, ERR = JobLogStream.STDOUT, JobLogStream.STDERR


def start(task_id="t1", key="node", metadata=True, model="m"):
    """A task start whose key is the node's ("node"), none (""), or the bytes given."""
    return {"task_id": task_id, "key": key, "metadata": metadata, "model": model}


def task_events(pb, node, starts):
    events = []
    for s in starts:
        key = node.public if s["key"] == "node" else s["key"]
        fields = {"task_id": s["task_id"], "vantrel_public_key": key}
        if s["metadata"]:
            fields["task_metadata"] = pb.TaskMetadata(model_name=s["model"], task_type="python")
        events.append(event(pb, task_start=pb.TaskStartEvent(**fields)))
    return events


def task_log(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "korvane.grpc.job"]


def lines(state):
    return [(log.stream, log.level, log.message) for log in state.user_logs]


def debug(stream, *messages):
    return [(stream, JobLogLevel.DEBUG, m) for m in messages]


OFF_CURVE = bytes.fromhex("02" + "00" * 31)

# (task starts, node behaviour, user log lines, log events of the task output)
# The service ends the stream right after the starts: the wait goes on while
# a transfer runs, so every line of the node arrives.
CASES = {
    "no key, no transfer": ([start(key=b"")], Behaviour(answers={1: b"out\n"}), [], []),
    "short key": ([start(key=b"\x01" * 31)], Behaviour(), [], [("ERROR", "invalid vantrel public key task_id=t1")]),
    "key off the curve": ([start(key=OFF_CURVE)], Behaviour(), [], [("ERROR", "invalid vantrel public key task_id=t1")]),
    "key without metadata": ([start(metadata=False)], Behaviour(answers={1: b"out\n"}), [],
                             [("ERROR", "task_metadata missing task_id=t1")]),
    "stdout and stderr": ([start()], Behaviour(answers={1: b"out 1\r\nout 2\n", 2: b"err 1\nlast"}, pieces=[4, 3]),
                          debug(OUT, "out 1", "out 2") + debug(ERR, "err 1", "last"), []),
    "the node answers after the service ended": ([start()], Behaviour(answers={1: b"late\n"}, delay=0.5),
                                                 debug(OUT, "late"), []),
    "two starts of one task": ([start(model="first"), start(model="second")], Behaviour(answers={2: b"twice\n"}),
                               debug(ERR, "twice", "twice"), []),
    "two tasks, one without metadata": ([start("t1", metadata=False), start("t2")], Behaviour(answers={1: b"t2\n"}),
                                        debug(OUT, "t2"), [("ERROR", "task_metadata missing task_id=t1")]),
    "an over-long line": ([start()], Behaviour(answers={1: b"ok\n" + b"x" * (MAX + 1) + b"\n", 2: b"e\n"}),
                          debug(OUT, "ok") + debug(ERR, "e"),
                          [("ERROR", "error from task stream stream=Stdout err=max line length exceeded")]),
    "invalid utf-8": ([start()], Behaviour(answers={2: b"fine\n\xff\xfe\nnever\n"}), debug(ERR, "fine"),
                      [("ERROR", "error from task stream stream=Stderr err=Unable to decode input as UTF8")]),
}


@pytest.mark.parametrize("starts, behaviour, expected_lines, expected_log", CASES.values(), ids=list(CASES))
def test_run_keeps_the_lines_of_its_tasks(peers, service, client, project, caplog, starts, behaviour,
                                          expected_lines, expected_log):
    node = peers.node(behaviour)
    script_flow(service, "run", stream=task_events(service.pb, node, starts))
    state = client.run(project)
    assert (state.job_status, state.error) == ("FAILED", ENDED)
    got = lines(state)
    # Each stream of a task keeps its order; the two streams interleave.
    assert sorted(got, key=repr) == sorted(expected_lines, key=repr)
    for stream in (OUT, ERR):
        assert [l for l in got if l[0] == stream] == [l for l in expected_lines if l[0] == stream]
    assert task_log(caplog) == expected_log
    transfers = sum(1 for s in starts if s["key"] == "node" and s["metadata"])
    assert sorted(r.kind for r in node.requests) == sorted([b"\x01", b"\x02"] * transfers)
    assert wait_for(lambda: node.closes == [DONE] * transfers)


def test_service_events_keep_coming_between_the_lines(peers, service, client, project):
    # The node's lines and the service's events arrive at the same time: a
    # read of the service that completes while lines wait is kept for later.
    pb = service.pb
    node_lines = [f"line {i}" for i in range(2000)]
    node = peers.node(Behaviour(answers={1: "".join(f"{l}\n" for l in node_lines).encode()}, pieces=[100] * 300))
    service_events = []
    for i in range(20):
        service_events += [0.02, event(pb, runtime_user_log=pb.RuntimeLogEvent(level=4, output_stream=2, type=2,
                                                                               msg=f"service {i}"))]
    script_flow(service, "run", stream=task_events(pb, node, [start()]) + service_events + [
        event(pb, task_completion=pb.TaskCompleteEvent(task_id="t1", timestamp={"seconds": 30})),
        done(pb, success=pb.JobSuccess()),
    ])
    state = client.run(project)
    assert (state.job_status, state.error) == ("SUCCESS", None)
    assert list(state.tasks_stopped) == ["t1"]
    got = lines(state)
    assert [l for l in got if l[1] != JobLogLevel.DEBUG] == [(ERR, JobLogLevel.INFO, f"service {i}") for i in range(20)]
    # The completion may come before the node is through.
    node_got = [l for l in got if l[1] == JobLogLevel.DEBUG]
    assert node_got == debug(OUT, *node_lines[: len(node_got)])


def test_the_completion_ends_the_wait_without_the_lines_still_on_their_way(peers, service, client, project, caplog):
    pb = service.pb
    node = peers.node(Behaviour(answers={1: b"too late\n"}, delay=1.0))
    script_flow(service, "run", stream=task_events(pb, node, [start()]) + [done(pb, success=pb.JobSuccess())])
    state = client.run(project)
    assert (state.job_status, state.user_logs) == ("SUCCESS", [])
    # Dropped with the stream, the transfer is aborted without a report.
    assert task_log(caplog) == []


def test_a_task_that_never_ends_is_cut_off_at_the_time_out(peers, service, client, project, caplog):
    pb = service.pb
    node = peers.node(Behaviour(answers={1: b"first\n", 2: b"second\n"}, hold={1, 2}))
    script_flow(service, "run", stream=task_events(pb, node, [start()]))
    state = client.run(project, client_timeout=2)
    assert (state.job_status, state.error) == ("FAILED", ENDED)
    assert sorted(lines(state), key=repr) == sorted(debug(OUT, "first") + debug(ERR, "second"), key=repr)
    assert task_log(caplog) == [("ERROR", "failed to read task output err=aborted when the call's time-out ran out")]
    # The abort reaches the connection itself: the node is told "done".
    assert wait_for(lambda: node.closes == [DONE])
