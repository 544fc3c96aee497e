"""The vantrel client (through korvane_vantrel_tool) against an aioquic node
reached through the test relay, both on loopback."""

import os
import subprocess
import time

import pyarrow as pa
import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from built_tools import needs_tool, tool_path
from tests.peers.vantrel_node import Behaviour, Close, loopback_peers, wait_for

TOOL = tool_path("korvane_vantrel_tool")

pytestmark = needs_tool("korvane_vantrel_tool")

DONE = Close(0, "done")


@pytest.fixture(scope="module")
def peers(tmp_path_factory):
    with loopback_peers(tmp_path_factory.mktemp("ca")) as p:
        yield p


def run_tool(peers, *args, relays=None) -> subprocess.CompletedProcess:
    env = dict(os.environ)
    env["KORVANE_VANTREL_RELAYS"] = relays or f"https://localhost:{peers.port}"
    env["SSL_CERT_FILE"] = str(peers.ca_file)
    return subprocess.run([str(TOOL), *args], capture_output=True, text=True, env=env, timeout=60)


def ipc_bytes(table: pa.Table, chunk: int = 100, eos: bool = True) -> bytes:
    sink = pa.BufferOutputStream()
    writer = pa.ipc.new_stream(sink, table.schema)
    writer.write_table(table, max_chunksize=chunk)
    if eos:
        writer.close()
    return sink.getvalue().to_pybytes()


TABLE = pa.table({"n": list(range(1000)), "s": [f"row {i}" for i in range(1000)]})
SCHEMA_ONLY = ipc_bytes(TABLE.slice(0, 0))
FULL = ipc_bytes(TABLE)


def schema_len() -> int:
    # where the first batch starts: the schema message alone
    return len(TABLE.schema.serialize())


@pytest.mark.parametrize(
    "pieces",
    [
        [],  # everything in one go
        [1, 1, 1, 1, 1, 1, 1],  # the schema's framing cut byte by byte
        [7, 100, 3000, 1],
        [schema_len() - 1, 2],  # the schema ends one byte into the second piece
        [33] * 200,
    ],
    ids=["whole", "bytes", "mixed", "schema-edge", "small"],
)
def test_fetch_gives_every_batch_whatever_the_cuts(peers, tmp_path, pieces):
    node = peers.node(Behaviour(answers={3: FULL}, pieces=pieces))
    out = tmp_path / "out.arrows"
    result = run_tool(peers, "fetch", node.public.hex(), str(out))
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines() == ["schema 2"] + ["batch 100"] * 10 + ["end"]
    assert pa.ipc.open_stream(out.read_bytes()).read_all().equals(TABLE)
    assert [r.kind for r in node.requests] == [b"\x03"]
    assert wait_for(lambda: node.closes == [DONE])


def test_fetch_of_an_empty_result_gives_the_schema_and_no_batch(peers, tmp_path):
    node = peers.node(Behaviour(answers={3: SCHEMA_ONLY}))
    out = tmp_path / "out.arrows"
    result = run_tool(peers, "fetch", node.public.hex(), str(out))
    assert result.stdout.splitlines() == ["schema 2", "end"]
    assert pa.ipc.open_stream(out.read_bytes()).schema.equals(TABLE.schema)
    assert wait_for(lambda: node.closes == [DONE])


FIRST_BATCH_END = len(ipc_bytes(TABLE.slice(0, 100), eos=False))


@pytest.mark.parametrize(
    "answer, expected",
    [
        # Failures before the schema end the fetch itself; nothing says "done".
        (b"", ["error Stream closed"]),
        (FULL[:10], ["error Arrow decode error"]),
        (b"\xff\xff\xff", ["error Arrow decode error"]),
        # Later ones come after the batches that were whole.
        (FULL[: FIRST_BATCH_END + 50], ["schema 2", "batch 100", "error Arrow decode error"]),
        (FULL[: 2 * FIRST_BATCH_END - schema_len() - 1], ["schema 2", "batch 100", "error Arrow decode error"]),
        (FULL[:FIRST_BATCH_END] + b"\xff\xff\xff\xff\x10", ["schema 2", "batch 100", "error Arrow decode error"]),
        (ipc_bytes(TABLE, eos=False) + b"\xff\xff", ["schema 2"] + ["batch 100"] * 10 + ["error Arrow decode error"]),
        (
            FULL[:FIRST_BATCH_END] + b"\xff\xff\xff\xff\x08\x00\x00\x00" + b"\x01" * 64,
            ["schema 2", "batch 100", "error Arrow decode error"],
        ),
    ],
    ids=["nothing", "cut-schema", "cut-prefix", "cut-batch", "cut-body", "cut-length", "leftover", "corrupt"],
)
def test_fetch_never_passes_a_broken_stream_as_complete(peers, answer, expected):
    node = peers.node(Behaviour(answers={3: answer}, pieces=[5, 7]))
    result = run_tool(peers, "fetch", node.public.hex())
    assert result.stdout.splitlines() == expected, result.stderr
    assert result.returncode == 1
    if expected[0] == "schema 2":
        assert wait_for(lambda: node.closes == [DONE])
    else:
        assert node.closes == []


def test_fetch_read_failure_when_the_node_resets(peers):
    node = peers.node(Behaviour(answers={3: FULL}, reset=True))
    result = run_tool(peers, "fetch", node.public.hex())
    assert result.stdout.splitlines() == ["error Read failed"]


def test_a_node_with_another_key_is_refused(peers):
    # Registered under one key, presenting a certificate over another.
    node = peers.node(Behaviour(answers={3: FULL}), present=Ed25519PrivateKey.generate())
    result = run_tool(peers, "fetch", node.public.hex())
    assert result.stdout.splitlines() == ["error Connection failed"]
    assert node.requests == []


@pytest.mark.parametrize(
    "relays",
    [None, "https://localhost:1,{ours}"],
    ids=["unknown-key", "dead-relay-first"],
)
def test_relays_are_tried_in_order(peers, relays):
    node = peers.node(Behaviour(answers={3: SCHEMA_ONLY}))
    if relays is None:
        result = run_tool(peers, "fetch", "58" + "66" * 31)  # a valid key nobody registered
        assert result.stdout.splitlines() == ["error Connection failed"]
    else:
        result = run_tool(peers, "fetch", node.public.hex(), relays=relays.format(ours=f"https://localhost:{peers.port}"))
        assert result.stdout.splitlines() == ["schema 2", "end"]


def lines_of(result):
    return [tuple(line.split(" ", 3)[::3]) for line in result.stdout.splitlines()]


def events_of(result):
    return [line for line in result.stderr.splitlines() if "korvane::grpc::job" in line]


MAX = 1_048_576


@pytest.mark.parametrize(
    "stdout, stderr, lines, error",
    [
        (b"a\r\nb\n", b"", [("Stdout", "a"), ("Stdout", "b")], None),
        (b"", b"", [], None),
        (b"no newline", b"warn\r\nlast\r", [("Stdout", "no newline"), ("Stderr", "warn"), ("Stderr", "last")], None),
        (b"x" * MAX + b"\n", b"", [("Stdout", "x" * MAX)], None),
        (b"x" * (MAX + 1) + b"\n", b"", [], "stream=Stdout err=max line length exceeded"),
        (b"", b"fine\n\xff\xfe\n", [("Stderr", "fine")], "stream=Stderr err=Unable to decode input as UTF8"),
    ],
    ids=["crlf", "empty", "partial-last", "max-line", "too-long", "bad-utf8"],
)
def test_task_output_lines(peers, stdout, stderr, lines, error):
    node = peers.node(Behaviour(answers={1: stdout, 2: stderr}, pieces=[3, 5000]))
    result = run_tool(peers, "attach", node.public.hex())
    assert result.returncode == 0, result.stderr
    got = lines_of(result)
    assert sorted(got) == sorted(lines)
    # Each stream keeps its own order.
    for name in ("Stdout", "Stderr"):
        assert [l for l in got if l[0] == name] == [l for l in lines if l[0] == name]
    events = events_of(result)
    assert events[0] == "DEBUG korvane::grpc::job attached to task task_id=task-0"
    assert events[-1] == "DEBUG korvane::grpc::job detached from task task_id=task-0"
    if error:
        assert events[1:-1] == [f"ERROR korvane::grpc::job error from task stream {error}"]
    else:
        assert events[1:-1] == []
    assert sorted(r.kind for r in node.requests) == [b"\x01", b"\x02"]
    assert wait_for(lambda: node.closes == [DONE])


def test_attach_to_an_unknown_node_logs_the_failure(peers):
    result = run_tool(peers, "attach", "58" + "66" * 31)
    assert events_of(result) == ["ERROR korvane::grpc::job failed to attach to task task_id=task-0 err=Connection failed"]
    assert lines_of(result) == []


# Over the relay every answer the client sends is a segment of one TCP
# stream, and each lost one holds up all behind it. A node that sends a
# packet at a time (as this one, one piece per turn of its loop) lets the
# client's link run dry after nearly every packet; answers still go at most
# once a millisecond, plus one per 128 KiB read, plus the handshake's.
LONG = pa.table({"n": pa.array(range(400_000), pa.int64())})
LONG_STREAM = ipc_bytes(LONG, chunk=50_000)


def test_answers_over_the_relay_go_together_when_the_node_trickles(peers, tmp_path):
    node = peers.node(Behaviour(answers={3: LONG_STREAM}, pieces=[1000] * (len(LONG_STREAM) // 1000), gap=0.0))
    before = set(peers.relay.from_client)
    start = time.monotonic()
    result = run_tool(peers, "fetch", node.public.hex(), str(tmp_path / "out.arrows"))
    elapsed = time.monotonic() - start
    assert result.returncode == 0, result.stdout + result.stderr
    assert pa.ipc.open_stream((tmp_path / "out.arrows").read_bytes()).read_all().equals(LONG)
    (session,) = set(peers.relay.from_client) - before
    answers = peers.relay.from_client[session]
    bound = 20 + elapsed * 1000 + len(LONG_STREAM) / (128 * 1024)
    assert answers <= bound, f"{answers} answers in {elapsed:.2f} s for {len(LONG_STREAM)} bytes"


def test_dropping_the_result_stream_early_closes_with_done(peers):
    node = peers.node(Behaviour(answers={3: FULL}, pieces=[FIRST_BATCH_END]))
    result = run_tool(peers, "fetch", node.public.hex(), "/dev/null", "1", "1")
    assert result.stdout.splitlines() == ["schema 2", "batch 100", "dropped"]
    assert wait_for(lambda: node.closes == [DONE]), (node.closes, result.stderr)


@pytest.mark.parametrize(
    "early, second_early, log",
    [
        ("accept", True, []),
        ("refuse", False, ["DEBUG korvane_vantrel::client 0rtt rejected"]),
        ("none", False, ["DEBUG korvane_vantrel::client 0rtt not possible"]),
    ],
)
@pytest.mark.parametrize("mode", ["fetch", "attach"])
def test_second_connection_tries_early_data_and_asks_once(peers, tmp_path, early, second_early, log, mode):
    node = peers.node(Behaviour(answers={1: b"out\n", 2: b"err\n", 3: FULL}, early=early))
    if mode == "fetch":
        result = run_tool(peers, "fetch", node.public.hex(), str(tmp_path / "out.arrows"), "2")
        assert result.stdout.splitlines() == (["schema 2"] + ["batch 100"] * 10 + ["end"]) * 2
        kinds = [[b"\x03"], [b"\x03"]]
    else:
        result = run_tool(peers, "attach", node.public.hex(), "2")
        assert sorted(lines_of(result)) == sorted([("Stdout", "out"), ("Stderr", "err")] * 2)
        kinds = [[b"\x01", b"\x02"], [b"\x01", b"\x02"]]
    assert result.returncode == 0, result.stderr
    vantrel_log = [line for line in result.stderr.splitlines() if "korvane_vantrel::client" in line]
    # The first connection has no ticket yet.
    assert vantrel_log == ["DEBUG korvane_vantrel::client 0rtt not possible"] + log
    # Every request reaches the node exactly once, early or resent.
    per_connection = len(kinds[0])
    first, second = node.requests[:per_connection], node.requests[per_connection:]
    assert sorted(r.kind for r in first) == kinds[0] and not any(r.early for r in first)
    assert sorted(r.kind for r in second) == kinds[1]
    assert all(r.early == second_early for r in second)
    assert wait_for(lambda: node.closes == [DONE, DONE])
