"""Client.query / scan / query_to_generator reading their result from a node
over the peer channel: a grpcio job service names the node's key, an aioquic
node serves the Arrow stream, reached through the test relay on loopback."""

import itertools
import os
import socket
import threading
import time

import pyarrow as pa
import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import korvane
from korvane import exceptions as E
from built_tools import needs_tool
from peers.vantrel_native import native_peers
from peers.vantrel_node import Behaviour, Close, loopback_peers, wait_for
from test_query import completion, flight_start, planned, script

DONE = Close(0, "done")
TABLE = pa.table({"n": list(range(500)), "s": [f"row {i}" for i in range(500)]})


def ipc_bytes(table: pa.Table, chunk: int = 64) -> bytes:
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as writer:
        writer.write_table(table, max_chunksize=chunk)
    return sink.getvalue().to_pybytes()


FULL = ipc_bytes(TABLE)
SCHEMA = TABLE.schema.serialize().to_pybytes()
FIRST_BATCH_END = len(ipc_bytes(TABLE.slice(0, 64))) - 8  # the schema and the first batch, no end marker


@pytest.fixture(scope="module")
def peers(tmp_path_factory):
    saved = {name: os.environ.get(name) for name in ("SSL_CERT_FILE", "KORVANE_VANTREL_RELAYS")}
    with loopback_peers(tmp_path_factory.mktemp("ca")) as p:
        # The relay's certificate is trusted like any HTTPS host's.
        os.environ["SSL_CERT_FILE"] = str(p.ca_file)
        os.environ["KORVANE_VANTREL_RELAYS"] = f"https://localhost:{p.port}"
        try:
            yield p
        finally:
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value


def served_by(service, node, events=None):
    script(service, events if events is not None else [completion(service)],
           answer=planned(service, vantrel_public_key=node.public))


@pytest.mark.no_build_tree
@pytest.mark.parametrize("pieces", [[], [1, 1, 1, 5, 300, 7], [33] * 100], ids=["whole", "cut-early", "small"])
def test_query_reads_the_nodes_rows_in_order(peers, service, client, pieces):
    node = peers.node(Behaviour(answers={3: FULL}, pieces=pieces))
    # The node's key wins over a flight start that came with the job.
    served_by(service, node, [flight_start(service, "http://127.0.0.1:9"), completion(service)])
    table = client.query("q")
    assert table.equals(TABLE)
    assert [r.kind for r in node.requests] == [b"\x03"]
    assert wait_for(lambda: node.closes == [DONE])


@pytest.mark.no_build_tree
@pytest.mark.parametrize(
    "read, rows",
    [
        (lambda c: c.query("q", max_rows=130), 130),
        (lambda c: c.scan("t"), 500),
        (lambda c: list(c.query_to_generator("q")), 500),
        (lambda c: list(c.query_to_generator("q", max_rows=3)), 3),
    ],
    ids=["query-max-rows", "scan", "generator", "generator-max-rows"],
)
def test_other_readers_take_the_same_stream(peers, service, client, read, rows):
    node = peers.node(Behaviour(answers={3: FULL}))
    served_by(service, node)
    got = read(client)
    if isinstance(got, list):
        assert got == TABLE.slice(0, rows).to_pylist()
    else:
        assert got.equals(TABLE.slice(0, rows))
    # A reader that stops early still says "done" to the node.
    assert wait_for(lambda: node.closes == [DONE])


@pytest.mark.no_build_tree
def test_an_empty_result_keeps_its_schema(peers, service, client):
    node = peers.node(Behaviour(answers={3: ipc_bytes(TABLE.slice(0, 0))}))
    served_by(service, node)
    table = client.query("q")
    assert table.num_rows == 0 and table.schema.equals(TABLE.schema)


@pytest.mark.no_build_tree
@pytest.mark.parametrize(
    "key, text",
    [
        (b"\x01" * 31, "invalid vantrel public key"),
        (b"\x01" * 33, "invalid vantrel public key"),
        (bytes.fromhex("02" + "00" * 31), "invalid vantrel public key"),  # y = 2 is on no point
        (bytes.fromhex("58" + "66" * 31), "Connection failed"),  # a point nobody registered
    ],
    ids=["short", "long", "off-curve", "unknown-node"],
)
def test_keys_that_reach_no_node(peers, service, client, key, text):
    script(service, [completion(service)], answer=planned(service, vantrel_public_key=key))
    with pytest.raises(E.KorvaneQueryError) as info:
        client.query("q")
    assert (type(info.value), str(info.value)) == (E.KorvaneQueryError, text)


@pytest.mark.no_build_tree
def test_a_node_presenting_another_key_is_refused(peers, service, client):
    node = peers.node(Behaviour(answers={3: FULL}), present=Ed25519PrivateKey.generate())
    served_by(service, node)
    with pytest.raises(E.KorvaneQueryError, match="^Connection failed$"):
        client.query("q")
    assert node.requests == []


@pytest.mark.no_build_tree
@pytest.mark.parametrize(
    "answer, text",
    [
        (b"", "Stream closed"),
        (FULL[:10], "Arrow decode error"),
        (FULL[: len(FULL) // 2], "Arrow decode error"),  # cut inside a batch: never a short table
        # A batch that decodes but fails validation says what was wrong.
        (ipc_bytes(pa.table({"s": pa.Array.from_buffers(
            pa.utf8(), 2, [None, pa.py_buffer(bytes([0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0])), pa.py_buffer(b"a\xff")])})),
         "Arrow decode error: invalid record batch: In column 0: Invalid: Invalid UTF8 sequence at string index 1"),
    ],
    ids=["nothing", "cut-schema", "cut-batch", "invalid-batch"],
)
def test_broken_streams_fail_the_query(peers, service, client, answer, text):
    node = peers.node(Behaviour(answers={3: answer}))
    served_by(service, node)
    with pytest.raises(E.KorvaneQueryError) as info:
        client.query("q")
    assert str(info.value) == text


@pytest.mark.no_build_tree
def test_a_node_that_stays_silent_times_the_fetch_out(peers, service, client):
    def stalled():
        time.sleep(2.5)  # holds the peers' loop: nothing reaches the client meanwhile
        yield FULL

    node = peers.node(Behaviour(sources={3: stalled}))
    served_by(service, node)
    start = time.monotonic()
    with pytest.raises(E.KorvaneQueryError, match="^timed out fetching query results$"):
        client.query("q", client_timeout=1)
    assert time.monotonic() - start < 2.4
    assert "CancelJob" not in [c.method for c in service.calls]


@pytest.mark.no_build_tree
def test_one_endpoint_per_client(peers, service, client):
    # The node's resumption ticket lives in the endpoint: a second query that
    # sends its request as early data used the endpoint of the first.
    node = peers.node(Behaviour(answers={3: FULL}, early="accept"))
    for _ in range(2):
        served_by(service, node)
        assert client.query("q").num_rows == 500
    other = korvane.Client(api_key="test-key", client_timeout=7)
    served_by(service, node)
    assert other.query("q").num_rows == 500
    assert [r.early for r in node.requests] == [False, True, False]
    assert wait_for(lambda: node.closes == [DONE] * 3)


@needs_tool("korvane_vantrel_peer")
def test_the_native_relay_and_node_serve_a_query(peers, service, client, tmp_path, monkeypatch):
    # The throughput peers, kept honest: a whole result through them, the
    # schema, the body and the end cut into separately repeated parts.
    schema = TABLE.schema.serialize().to_pybytes()
    body = FULL[len(schema) : -8]
    with native_peers(tmp_path, peers.ca, [(schema, 1), (body, 3), (FULL[-8:], 1)], peers.ca_file) as native:
        monkeypatch.setenv("KORVANE_VANTREL_RELAYS", f"https://localhost:{native.port}")
        served_by(service, native)
        table = client.query("q")
    assert table.equals(pa.concat_tables([TABLE] * 3))


def within(seconds, call):
    """The call's value or exception; a call still running after `seconds`
    fails the test instead of hanging the suite."""
    outcome = {}

    def run():
        try:
            outcome["value"] = call()
        except BaseException as e:
            outcome["value"] = e

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), f"still running after {seconds} s"
    return outcome["value"]


def the_session(node):
    """The session of the node's one client connection."""
    assert wait_for(lambda: len(node.packets) == 1)
    return next(iter(node.packets))


def lets_go(peers, node, session, seconds):
    """Within `seconds` the relay has seen the client's link end and the node
    has heard of it; from then on the node gets no packet of that session."""
    assert wait_for(lambda: session in peers.relay.links_ended and session in node.links_closed, timeout=seconds)
    seen = time.monotonic()
    time.sleep(1.2)  # a connection still kept alive would send a keep-alive meanwhile
    assert [t for t in node.packets[session] if t > seen] == []


# A node that has sent the first batch and then nothing more, its stream
# and connection kept open: keep-alives are still answered.
STALLED = dict(answers={3: FULL[:FIRST_BATCH_END]}, hold={3})


@pytest.mark.no_build_tree
@pytest.mark.parametrize(
    "read",
    [
        lambda c, tmp: c.query("q", client_timeout=1),
        lambda c, tmp: list(c.query_to_generator("q", client_timeout=1)),
        lambda c, tmp: c.query_to_csv_file(str(tmp / "out.csv"), "q", client_timeout=1),
    ],
    ids=["query", "generator", "csv"],
)
def test_a_node_stalling_mid_stream_ends_the_read_within_the_time_out(peers, service, client, tmp_path, read):
    node = peers.node(Behaviour(**STALLED))
    served_by(service, node)
    # Below the 5 s idle time-out, which the keep-alives would hold off for ever.
    failure = within(4, lambda: read(client, tmp_path))
    assert (type(failure), str(failure)) == (E.KorvaneQueryError, "Read failed")
    # The stream ended with an error item: released like any other.
    assert wait_for(lambda: node.closes == [DONE])


@pytest.mark.no_build_tree
def test_a_reader_slower_than_the_time_out_reads_everything(peers, service, client):
    # The rest of the result comes 1.9 s after the first batch; the reader
    # pauses 1.4 s after its first row, then waits 0.5 s for the rest. Only
    # that wait counts, and it stays within the 1 s time-out.
    node = peers.node(Behaviour(answers={3: FULL}, pieces=[FIRST_BATCH_END], gap=1.9))
    served_by(service, node)
    rows = client.query_to_generator("q", client_timeout=1)
    got = [next(rows)]
    time.sleep(1.4)
    got.extend(within(5, lambda: list(rows)))
    assert got == TABLE.to_pylist()
    assert wait_for(lambda: node.closes == [DONE])


def endless():
    # The first batch again and again: a result that is still coming.
    batch = FULL[len(SCHEMA) : FIRST_BATCH_END]
    return itertools.chain([FULL[:FIRST_BATCH_END]], itertools.repeat(batch * 64))


@pytest.mark.no_build_tree
@pytest.mark.parametrize(
    "behaviour, pause",
    [(Behaviour(**STALLED), 0), (Behaviour(sources={3: endless}), 0), (Behaviour(sources={3: endless}), 1)],
    # after a pause, what is read ahead of the reader has reached its bound
    ids=["stalled", "still-sending", "still-sending, held"],
)
def test_a_dropped_iterator_closes_its_stream_within_a_second(peers, service, client, behaviour, pause):
    node = peers.node(behaviour)
    served_by(service, node)
    rows = client.query_to_generator("q")
    assert next(rows) == TABLE.slice(0, 1).to_pylist()[0]
    session = the_session(node)
    time.sleep(pause)
    del rows
    # The link ends right after the close goes out; the node reports that
    # close only once its draining period is over.
    assert wait_for(lambda: session in peers.relay.links_ended, timeout=1)
    assert wait_for(lambda: node.closes == [DONE])


@pytest.mark.no_build_tree
@pytest.mark.parametrize(
    "behaviour",
    [Behaviour(mute=True), Behaviour(answers={3: b""}, hold={3})],
    ids=["in-the-handshake", "before-the-schema"],
)
def test_an_abandoned_fetch_lets_go_of_node_and_relay(peers, service, client, behaviour):
    # A node that never ends the handshake, or one that takes the request and
    # answers nothing while it keeps the connection alive.
    node = peers.node(behaviour)
    served_by(service, node)
    with pytest.raises(E.KorvaneQueryError, match="^timed out fetching query results$"):
        client.query("q", client_timeout=1)
    lets_go(peers, node, the_session(node), 2)
    # Walked away from, not released: no "done".
    assert DONE not in node.closes


@pytest.mark.no_build_tree
def test_an_abandoned_fetch_hangs_up_on_a_relay_that_never_answers(peers, service, client, monkeypatch):
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(5)
    monkeypatch.setenv("KORVANE_VANTREL_RELAYS", f"https://127.0.0.1:{listener.getsockname()[1]}")
    script(service, [completion(service)], answer=planned(service, vantrel_public_key=bytes.fromhex("58" + "66" * 31)))
    with listener:
        with pytest.raises(E.KorvaneQueryError, match="^timed out fetching query results$"):
            client.query("q", client_timeout=1)
        link, _ = listener.accept()
        with link:
            # The client's TLS hello, then the end of the link within 2 s.
            link.settimeout(2)
            while link.recv(4096):
                pass


@pytest.mark.no_build_tree
@pytest.mark.parametrize("child", ["read", "drop"])
def test_fork_with_an_open_result_from_a_node(peers, tmp_path, child):
    # The row iterator reads from the node over the peer channel: the child's
    # read, drop and exit leave the parent's connection to the node alone.
    from test_process import assert_forked_children_clean, fork_with_open_result

    node = peers.node(Behaviour(answers={3: FULL}))
    script = f"script(svc, [completion(svc)], answer=planned(svc, vantrel_public_key={node.public!r}))"
    results = fork_with_open_result(tmp_path, child, script, repr(TABLE.to_pylist()))
    assert_forked_children_clean(results, child)


# A child that reads a node's result with few descriptors, or with few
# threads to spare for the lane its connection runs on: the query fails
# within its time-out with its error, or reads; the next one reads.
VANTREL_CHILD = """
import os, time, korvane
import pyarrow  # the application's own: its import is not the query's
client = korvane.Client(api_key="k", client_timeout=3)
def attempt():
    started = time.monotonic()
    try:
        outcome = str(client.query("q").num_rows)
    except BaseException as e:
        outcome = f"{type(e).__name__}: {e}"
    return outcome, time.monotonic() - started
SHORTEN
outcome, spent = attempt()
RESTORE
print(outcome)
print(spent < 4)
print(attempt()[0])
"""

WITHOUT_DESCRIPTORS = ("""
held = []
try:
    while True:
        held.append(os.open("/dev/null", os.O_RDONLY | os.O_CLOEXEC))
except OSError:
    pass
for fd in held[len(held) - FREE:]:
    os.close(fd)
del held[len(held) - FREE:]
""", """
for fd in held:
    os.close(fd)
""")


@pytest.mark.no_build_tree
@pytest.mark.parametrize("free", [0, 2, 5, 9])
def test_a_node_query_short_of_descriptors_fails_within_its_time_out_and_the_next_reads(peers, service, tmp_path, free):
    from conftest import run_python
    from test_user_process import short_of_descriptors_env

    node = peers.node(Behaviour(answers={3: FULL}))
    served_by(service, node)
    served_by(service, node)
    shorten, restore = WITHOUT_DESCRIPTORS
    code = VANTREL_CHILD.replace("SHORTEN", shorten.replace("FREE", str(free))).replace("RESTORE", restore)
    result = run_python(code, env=short_of_descriptors_env(tmp_path))
    assert result.returncode == 0, result.stderr
    outcome, in_time, again = result.stdout.splitlines()
    assert outcome == "500" or outcome.startswith(("KorvaneQueryError: ", "KorvaneError: ", "ImportError: ")), outcome
    assert in_time == "True" and again == "500"


@pytest.mark.no_build_tree
@pytest.mark.parametrize("spare", [0, 4, 6])
def test_a_first_lane_that_cannot_start_fails_the_query_within_its_time_out_and_the_next_reads(peers, service, spare):
    from conftest import run_python
    from test_user_process import drop_cgroup, make_cgroup, no_cgroup

    cgroup, reason = make_cgroup("pids", lambda v2: {})
    if cgroup is None:
        no_cgroup(reason)
    try:
        node = peers.node(Behaviour(answers={3: FULL}))
        served_by(service, node)
        served_by(service, node)
        # Warm: the query library, grpc's threads and the runtime's workers
        # are there; what a first node query starts is the lane's thread.
        shorten = f"""
open({cgroup + '/cgroup.procs'!r}, 'w').write(str(os.getpid()))
open({cgroup + '/pids.max'!r}, 'w').write(str(len(os.listdir('/proc/self/task')) + {spare}))
"""
        restore = f"open({cgroup + '/pids.max'!r}, 'w').write('max')"
        code = VANTREL_CHILD.replace("SHORTEN", shorten).replace("RESTORE", restore)
        result = run_python(code)
        assert result.returncode == 0, result.stderr
        outcome, in_time, again = result.stdout.splitlines()
        assert outcome == "500" or outcome.startswith("KorvaneQueryError: "), outcome
        assert in_time == "True" and again == "500"
    finally:
        drop_cgroup(cgroup)


# 2 MiB of integers a batch, 512 of them: 1 GiB, which a native node on
# loopback sends faster than a reader holding its first row takes it.
X = pa.table({"x": pa.array(range(1 << 18), pa.int64())})
X_STREAM = ipc_bytes(X, chunk=1 << 18)
X_SCHEMA = X.schema.serialize().to_pybytes()

HOLD_CHILD = """
import time, korvane
def peak():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith("VmHWM:"))
rows = korvane.Client(api_key="k").query_to_generator("q")
first = next(rows)
time.sleep(3)
print(first["x"], peak() >> 20)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="under AddressSanitizer the RSS counts its shadow memory and the freed blocks it quarantines")
def test_a_held_row_of_a_fast_nodes_1_gib_result_holds_little_memory(peers, service, tmp_path, monkeypatch):
    from conftest import run_python

    parts = [(X_SCHEMA, 1), (X_STREAM[len(X_SCHEMA) : -8], 512), (X_STREAM[-8:], 1)]
    with native_peers(tmp_path, peers.ca, parts, peers.ca_file) as native:
        monkeypatch.setenv("KORVANE_VANTREL_RELAYS", f"https://localhost:{native.port}")
        served_by(service, native)
        result = run_python(HOLD_CHILD)
    assert result.returncode == 0, result.stderr
    first, peak = map(int, result.stdout.split())
    # The receive window and what is decoded ahead of the reader, beside
    # the interpreter, pyarrow and the library.
    assert first == 0 and peak < 400, f"peak RSS {peak} MiB while holding one row"


# Daemon threads read a node's rows over and over when the main thread ends
# the interpreter: each exit finds its reads at another point, waiting for
# the next batch or taking one, their read-ahead on the runtime's workers.
READING_AT_EXIT = """
import threading, time, korvane
client = korvane.Client(api_key="k", client_timeout=60)
def loop():
    while True:
        for _ in client.query_to_generator("q"):
            pass
for _ in range(3):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(DELAY)
"""


@pytest.mark.no_build_tree
def test_exit_with_node_reads_in_flight_is_clean(peers, service):
    from test_process import run_at_once

    node = peers.node(Behaviour(answers={3: FULL}, pieces=[FIRST_BATCH_END, 4000], gap=0.01))
    served_by(service, node)
    codes = [READING_AT_EXIT.replace("DELAY", str(0.8 + 0.05 * i)) for i in range(8)]
    assert [(err, status) for _, err, status in run_at_once(codes, dict(os.environ), 60)] == [("", 0)] * 8
