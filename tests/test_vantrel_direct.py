"""Direct paths on loopback: the client (korvane_vantrel_tool) and the
aioquic node exchange candidates through the test relay, probe each other
and move the connection off the relay. The relay and its discovery service
listen on an address of 127.0.0.0/8 of this module's own, so that the
discovery port, 7842, is free whatever else runs on the machine."""

import math
import os
import random
import subprocess
import time

import pyarrow as pa
import pytest

from built_tools import needs_tool, tool_path
from tests.peers.vantrel_native import native_peers
from tests.peers.vantrel_node import Behaviour, Close, loopback_peers, wait_for

TOOL = tool_path("korvane_vantrel_tool")

pytestmark = needs_tool("korvane_vantrel_tool")


@pytest.fixture(scope="module")
def peers(tmp_path_factory):
    host = f"127.{random.randrange(1, 255)}.{random.randrange(1, 255)}.{random.randrange(2, 255)}"
    with loopback_peers(tmp_path_factory.mktemp("ca"), host=host, discovery_port=7842) as p:
        yield p


def fetch(peers, node, out, **env) -> subprocess.CompletedProcess:
    environ = dict(os.environ, KORVANE_VANTREL_RELAYS=f"https://{peers.host}:{peers.port}", SSL_CERT_FILE=str(peers.ca_file))
    environ.update(env)
    return subprocess.run([str(TOOL), "fetch", node.public.hex(), str(out)], capture_output=True, text=True, env=environ, timeout=60)


TABLE = pa.table({"n": list(range(200_000)), "s": [f"row {i}" for i in range(200_000)]})


def ipc(table: pa.Table) -> bytes:
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as writer:
        writer.write_table(table, max_chunksize=10_000)
    return sink.getvalue().to_pybytes()


RESULT = ipc(TABLE)


def the_session(node):
    assert wait_for(lambda: len(node.packets) == 1)
    return next(iter(node.packets))


# The node takes a moment before it answers, as a query's node does while
# it reads the result: long enough for the move, so what the relay carries
# afterwards is what did not move.
@pytest.mark.parametrize(
    "setting, direct, relayed_share",
    [
        (None, True, (0, 0.01)),
        (None, False, (1.0, 1.1)),
        ("off", True, (1.0, 1.1)),
        ("0", True, (1.0, 1.1)),
        ("on", True, (0, 0.01)),
    ],
    ids=["moves-off-the-relay", "node-ignores-the-exchange", "turned-off", "turned-off-by-0", "other-values-leave-it-on"],
)
def test_the_result_goes_the_direct_path_when_both_sides_take_part(peers, tmp_path, setting, direct, relayed_share):
    node = peers.node(Behaviour(answers={3: RESULT}, pieces=[64 * 1024] * 200, gap=0.0, delay=1.0, direct=direct))
    env = {} if setting is None else {"KORVANE_VANTREL_DIRECT": setting}
    result = fetch(peers, node, tmp_path / "out.arrows", **env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert pa.ipc.open_stream((tmp_path / "out.arrows").read_bytes()).read_all().equals(TABLE)
    session = the_session(node)
    low, high = relayed_share
    assert low * len(RESULT) <= peers.relay.forwarded[session] <= high * len(RESULT) + 64 * 1024
    assert wait_for(lambda: node.closes == [Close(0, "done")])
    if setting in ("off", "0"):
        assert node.direct == {}, "the node heard of the client's addresses"


def test_a_direct_path_that_dies_mid_transfer_hands_the_rest_back_to_the_relay(peers, tmp_path):
    node = peers.node(
        Behaviour(answers={3: RESULT}, pieces=[64 * 1024] * 200, gap=0.005, delay=1.0, cut_direct_after=len(RESULT) // 3)
    )
    started = time.monotonic()
    result = fetch(peers, node, tmp_path / "out.arrows")
    took = time.monotonic() - started
    assert result.returncode == 0, result.stdout + result.stderr
    assert pa.ipc.open_stream((tmp_path / "out.arrows").read_bytes()).read_all().equals(TABLE)
    session = the_session(node)
    assert node.direct[session].sent >= len(RESULT) // 3
    assert peers.relay.forwarded[session] >= len(RESULT) // 2
    # Within the connection's idle time-out (5 s) and 5 s more, the answer's
    # own delay and pace aside.
    assert took < 1.0 + 200 * 0.005 + 10


# The client reads and writes its datagrams in batches unless turned off;
# either way the result arrives whole, and over the direct path.
@pytest.mark.parametrize("batch", [None, "off"], ids=["batched", "one-by-one"])
def test_a_direct_transfer_is_whole_with_datagrams_batched_or_one_by_one(peers, tmp_path, batch):
    node = peers.node(Behaviour(answers={3: RESULT}, pieces=[64 * 1024] * 200, gap=0.0, delay=1.0))
    env = {} if batch is None else {"KORVANE_VANTREL_BATCH": batch}
    result = fetch(peers, node, tmp_path / "out.arrows", **env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert pa.ipc.open_stream((tmp_path / "out.arrows").read_bytes()).read_all().equals(TABLE)
    assert peers.relay.forwarded[the_session(node)] <= 0.01 * len(RESULT) + 64 * 1024


# The native node sends its packets as segments of large datagrams; a client
# that reads them coalesced, and one that gets them cut apart by the kernel,
# both see every byte.
@needs_tool("korvane_vantrel_peer")
@pytest.mark.parametrize(
    "client_batch, node_batch",
    [(None, None), ("off", None), (None, "off")],
    ids=["both-batched", "client-one-by-one", "node-one-by-one"],
)
def test_the_native_node_s_segmented_sends_arrive_whole(peers, tmp_path, monkeypatch, client_batch, node_batch):
    schema = TABLE.schema.serialize().to_pybytes()
    body = RESULT[len(schema) : -8]
    host = f"127.{random.randrange(1, 255)}.{random.randrange(1, 255)}.{random.randrange(2, 255)}"
    if node_batch is not None:
        monkeypatch.setenv("KORVANE_VANTREL_BATCH", node_batch)
    with native_peers(tmp_path, peers.ca, [(schema, 1), (body, 3), (RESULT[-8:], 1)], peers.ca_file, 1452, host, 7842) as native:
        monkeypatch.delenv("KORVANE_VANTREL_BATCH", raising=False)
        environ = dict(os.environ, KORVANE_VANTREL_RELAYS=f"https://{host}:{native.port}", SSL_CERT_FILE=str(peers.ca_file))
        if client_batch is not None:
            environ["KORVANE_VANTREL_BATCH"] = client_batch
        result = subprocess.run(
            [str(TOOL), "fetch", native.public.hex(), str(tmp_path / "out.arrows")],
            capture_output=True, text=True, env=environ, timeout=60,
        )
    assert result.returncode == 0, result.stdout + result.stderr
    got = pa.ipc.open_stream((tmp_path / "out.arrows").read_bytes()).read_all()
    assert got.equals(pa.concat_tables([TABLE] * 3))


# The discovery goes out beside the relay link's first packet: a relay slow
# to answer the CONNECT holds up the QUIC handshake, not the discovery too.
def test_discovery_is_asked_while_the_relay_is_still_to_answer_the_connect(peers, tmp_path):
    node = peers.node(Behaviour(answers={3: RESULT}, pieces=[64 * 1024] * 200, gap=0.0, delay=1.0))
    peers.relay.answer_delay = 0.5
    started = time.monotonic()
    try:
        result = fetch(peers, node, tmp_path / "out.arrows")
    finally:
        peers.relay.answer_delay = 0.0
    assert result.returncode == 0, result.stdout + result.stderr
    assert pa.ipc.open_stream((tmp_path / "out.arrows").read_bytes()).read_all().equals(TABLE)
    asked = sorted(t for times in peers.relay.discovery_asked.values() for t in times if t > started)
    accepted = [t for t in peers.relay.accepted_at if t > started]
    assert asked and len(accepted) == 1
    assert asked[0] < accepted[0] - 0.3, (asked[0] - started, accepted[0] - started)
    assert peers.relay.forwarded[the_session(node)] <= 0.01 * len(RESULT) + 64 * 1024


# A relay that does not know the node ends the connection tried through it,
# and the discovery begun beside that link ends with it, although its
# service never answers; the next relay's connection moves off as usual.
def test_a_relay_that_does_not_know_the_node_stops_the_discovery_begun_beside_it(peers, tmp_path):
    # 127.0.x.y: its URL sorts before the peers' relay's, so it is tried first.
    host = f"127.0.{random.randrange(1, 255)}.{random.randrange(2, 255)}"
    node = peers.node(Behaviour(answers={3: RESULT}, pieces=[64 * 1024] * 200, gap=0.0, delay=1.0))
    (tmp_path / "stray").mkdir()
    with loopback_peers(tmp_path / "stray", host=host, discovery_port=7842) as stray:
        stray.relay.discovery_ignores = math.inf
        relays = f"https://{host}:{stray.port},https://{peers.host}:{peers.port}"
        result = fetch(peers, node, tmp_path / "out.arrows", KORVANE_VANTREL_RELAYS=relays)
        assert result.returncode == 0, result.stdout + result.stderr
        assert pa.ipc.open_stream((tmp_path / "out.arrows").read_bytes()).read_all().equals(TABLE)
        # Asked every 250 ms while the connection lived, over a fetch of more
        # than a second, it would have asked at least four times.
        assert 1 <= stray.relay.discovery_requests <= 2, stray.relay.discovery_asked
    assert peers.relay.forwarded[the_session(node)] <= 0.01 * len(RESULT) + 64 * 1024
