"""Direct paths through NAT, on a network the tests build of network
namespaces (tests/peers/netns.py): the relay in a "public" namespace, the
client (korvane_vantrel_tool) and the aioquic node each behind a router
doing NAT with nftables. Without the right to make namespaces the tests are
skipped with the reason, and fail under CI."""

import asyncio
import contextlib
import math
import os
import ssl
import subprocess
import time

import pyarrow as pa
import pytest

from built_tools import UNDER_CI, needs_tool, tool_path
from tests.peers import netns
from tests.peers.vantrel_native import PEER, native_peers
from tests.peers.vantrel_node import Behaviour, Close, Node, _process_ca, wait_for
from tests.peers.vantrel_relay import Relay

TOOL = tool_path("korvane_vantrel_tool")

pytestmark = needs_tool("korvane_vantrel_tool")

RELAY_PORT = 4433


@pytest.fixture(scope="module", autouse=True)
def namespaces_allowed():
    if reason := netns.can_make_namespaces():
        pytest.fail(reason) if UNDER_CI else pytest.skip(reason)


ROWS = 200_000
TABLE = pa.table({"n": list(range(ROWS)), "s": [f"row {i}" for i in range(ROWS)]})


def ipc(table: pa.Table) -> bytes:
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as writer:
        writer.write_table(table, max_chunksize=10_000)
    return sink.getvalue().to_pybytes()


RESULT = ipc(TABLE)
PIECE = 64 * 1024
PIECES = [PIECE] * (len(RESULT) // PIECE + 1)


class World:
    """The network with the relay and one node on it."""

    def __init__(self, tmp_path, client_nat, node_nat, behaviour):
        self.tmp = tmp_path
        self.net = netns.Network(client_nat, node_nat)
        self.loops = []
        self.behaviour = behaviour

    def __enter__(self):
        self.net.__enter__()
        try:
            ca = _process_ca()
            ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            ca.issue_cert("localhost", netns.RELAY).configure_cert(ctx)
            self.ca_file = self.tmp / "ca.pem"
            ca.cert_pem.write_to_path(str(self.ca_file))
            self.public_loop = netns.NamespaceLoop(self.net.ns["pub"])
            self.loops.append(self.public_loop)
            self.relay = Relay(ctx, "0.0.0.0", discovery_port=7842)
            self.public_loop.run(self.relay.start(RELAY_PORT))
            self.node_loop = netns.NamespaceLoop(self.net.ns["nod"])
            self.loops.append(self.node_loop)
            self.node = Node(ca.cert_pem.bytes(), self.behaviour)
            self.node_loop.run(self.node.start(RELAY_PORT, netns.RELAY, 7842))
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        for loop in reversed(self.loops):
            try:
                if loop is self.public_loop:
                    loop.run(self.relay.stop())
                loop.close()
            except Exception:
                pass
        self.net.__exit__()

    def fetch(self, **extra_env) -> subprocess.Popen:
        env = dict(os.environ, KORVANE_VANTREL_RELAYS=f"https://{netns.RELAY}:{RELAY_PORT}", SSL_CERT_FILE=str(self.ca_file))
        env.pop("KORVANE_VANTREL_DIRECT", None)
        env.pop("KORVANE_VANTREL_BATCH", None)
        env.update(extra_env)
        return self.net.run(
            "cli",
            str(TOOL),
            "fetch",
            self.node.public.hex(),
            str(self.tmp / "out.arrows"),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=env,
        )

    def rows(self) -> pa.Table:
        return pa.ipc.open_stream((self.tmp / "out.arrows").read_bytes()).read_all()

    def session(self) -> int:
        assert wait_for(lambda: len(self.node.packets) == 1)
        return next(iter(self.node.packets))


def finished(proc: subprocess.Popen, timeout: float = 60) -> str:
    out, err = proc.communicate(timeout=timeout)
    assert proc.returncode == 0, out + err
    return out


# The node starts answering a second after the request, as a node reading
# a query's result does: time enough for the move, so what the relay
# carries is what did not move.
@pytest.mark.parametrize(
    "client_nat, node_nat, block_udp, direct",
    [
        ("masquerade", "masquerade", False, True),
        ("masquerade", "masquerade", True, False),
        ("masquerade fully-random", "masquerade", False, False),
        ("masquerade", "masquerade fully-random", False, False),
    ],
    ids=["both-masquerade", "udp-blocked", "client-fully-random", "node-fully-random"],
)
def test_the_transfer_goes_direct_where_the_nat_allows_and_over_the_relay_elsewhere(
    tmp_path, client_nat, node_nat, block_udp, direct
):
    behaviour = Behaviour(answers={3: RESULT}, pieces=PIECES, gap=0.0, delay=1.0)
    with World(tmp_path, client_nat, node_nat, behaviour) as world:
        if block_udp:
            world.net.block_udp_between_client_and_node()
        finished(world.fetch())
        assert world.rows().equals(TABLE)
        relayed = world.relay.forwarded[world.session()]
        if direct:
            assert relayed < 0.01 * len(RESULT)
        else:
            assert relayed >= len(RESULT)
        assert wait_for(lambda: world.node.closes == [Close(0, "done")])


def test_a_direct_path_dropped_mid_transfer_finishes_over_the_relay(tmp_path):
    behaviour = Behaviour(answers={3: RESULT}, pieces=PIECES, gap=0.01, delay=1.0)
    with World(tmp_path, "masquerade", "masquerade", behaviour) as world:
        proc = world.fetch()
        session = world.session()
        assert wait_for(lambda: session in world.node.direct and world.node.direct[session].sent > len(RESULT) // 4, 30)
        world.net.block_udp_between_client_and_node()
        dropped = time.monotonic()
        finished(proc)
        # The connection's idle time-out (5 s) and 5 s more, the node's own
        # pace for what was left aside.
        assert time.monotonic() - dropped < 5 + 5 + len(PIECES) * 0.01
        assert world.rows().equals(TABLE)
        assert world.relay.forwarded[session] > len(RESULT) // 4


# The client's router loses datagrams both ways; what QUIC sends again
# arrives, with the client's datagrams batched
# or one by one.
@pytest.mark.parametrize("batch", [None, "off"], ids=["batched", "one-by-one"])
def test_a_direct_path_that_loses_datagrams_still_delivers_every_row(tmp_path, batch):
    behaviour = Behaviour(answers={3: RESULT}, pieces=PIECES, gap=0.0, delay=1.0)
    with World(tmp_path, "masquerade", "masquerade", behaviour) as world:
        world.net.lose_udp(3)
        env = {} if batch is None else {"KORVANE_VANTREL_BATCH": batch}
        finished(world.fetch(**env))
        assert world.rows().equals(TABLE)
        # A lost discovery request or probe may delay the move past the
        # node's first answer; most of it still goes direct.
        session = world.session()
        assert world.relay.forwarded[session] < 0.5 * len(RESULT)
        assert world.node.direct[session].sent > 0.5 * len(RESULT)
        assert wait_for(lambda: world.node.closes == [Close(0, "done")])


# The discovery service loses the client's first requests, or all of them.
@pytest.mark.parametrize("lost, direct", [(3, True), (math.inf, False)], ids=["first-three-lost", "never-answered"])
def test_discovery_is_asked_again_every_quarter_second_until_the_direct_path_is_given_up(tmp_path, lost, direct):
    behaviour = Behaviour(answers={3: RESULT}, pieces=PIECES, gap=0.0, delay=3.0)
    with World(tmp_path, "masquerade", "masquerade", behaviour) as world:
        world.relay.discovery_ignores = lost
        finished(world.fetch())
        assert world.rows().equals(TABLE)
        asked = world.relay.discovery_asked[netns.CLIENT_PUBLIC]
        assert all(0.2 < b - a < 0.6 for a, b in zip(asked, asked[1:])), asked
        session = world.session()
        if direct:
            assert len(asked) == lost + 1
            assert world.relay.forwarded[session] < 0.01 * len(RESULT)
        else:
            # 3 s from the first request, then nothing: no offer either.
            assert 10 <= len(asked) <= 12, asked
            assert world.relay.forwarded[session] >= len(RESULT)
            assert session not in world.node.direct


class Heard(asyncio.DatagramProtocol):
    def __init__(self):
        self.datagrams = []

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        self.datagrams.append(addr)


# Each on a port of its own, which a listener beside the client watches: a
# probe to any of them would reach the client's own host or its network.
NEVER_PROBED = {
    47001: "127.0.0.1",
    47002: "0.0.0.0",
    47003: "224.0.0.1",
    47004: "255.255.255.255",
    47005: "10.1.0.255",
}


def test_the_client_offers_and_probes_only_addresses_that_can_be_the_other_side(tmp_path):
    offer_also = [(host, port) for port, host in NEVER_PROBED.items()]
    behaviour = Behaviour(answers={3: RESULT}, pieces=PIECES, gap=0.0, delay=1.0, offer_also=offer_also)
    with World(tmp_path, "masquerade", "masquerade", behaviour) as world:
        beside_client = netns.NamespaceLoop(world.net.ns["cli"])
        world.loops.append(beside_client)

        async def listen():
            loop = asyncio.get_running_loop()
            heard = []
            for port in NEVER_PROBED:
                _, protocol = await loop.create_datagram_endpoint(Heard, local_addr=("0.0.0.0", port))
                heard.append(protocol)
            return heard

        heard = beside_client.run(listen())
        try:
            finished(world.fetch())
        finally:
            for protocol in heard:
                beside_client.loop.call_soon_threadsafe(protocol.transport.close)
        assert world.rows().equals(TABLE)
        session = world.session()
        # The good candidates still work.
        assert world.relay.forwarded[session] < 0.01 * len(RESULT)
        assert {host: p.datagrams for p, host in zip(heard, NEVER_PROBED.values()) if p.datagrams} == {}
        # Seen from the router's public side: no loopback address offered.
        _, offered = world.node.direct[session].theirs
        assert [host for host, _ in offered] == [netns.CLIENT_PUBLIC, "10.1.0.2"]


# The client's line is slow and loses packets both ways; the native node
# sends, as a node that leads on throughput does. A controller that takes
# each loss for congestion moved this at under 1 MB/s; the bound is many
# times what a working one takes, so it catches that collapse, not a slow
# machine. A TCP reader over the same line is the yardstick, printed beside.
LINE_BYTES = 64 << 20
LINE_BOUND = 30.0  # seconds
LINE_BATCH = pa.record_batch({f"c{i}": pa.array(range(16384), pa.int64()) for i in range(8)})  # 1 MiB
TCP_PORT, RTT_PORT = 5001, 5002


def ipc_parts(batch: pa.RecordBatch, count: int) -> list[tuple[bytes, int]]:
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema) as writer:
        writer.write_batch(batch)
    whole = sink.getvalue().to_pybytes()
    schema = len(batch.schema.serialize())
    return [(whole[:schema], 1), (whole[schema:-8], count), (whole[-8:], 1)]


async def serve_tcp(amount: int):
    """A sender of `amount` bytes to each reader, and a port that only
    accepts, for timing connections (one round trip each)."""

    async def send(reader, writer):
        piece = bytes(1 << 20)
        for _ in range(amount // len(piece)):
            writer.write(piece)
            await writer.drain()
        writer.close()

    async def hang_up(reader, writer):
        writer.close()

    return [await asyncio.start_server(send, "0.0.0.0", TCP_PORT), await asyncio.start_server(hang_up, "0.0.0.0", RTT_PORT)]


async def read_tcp(host: str, amount: int, within: float) -> float:
    """MB/s of a read of `amount` bytes, or of what came within the time."""
    start = time.monotonic()
    reader, writer = await asyncio.open_connection(host, TCP_PORT)
    got = 0
    try:
        async with asyncio.timeout(within):
            while got < amount and (data := await reader.read(1 << 20)):
                got += len(data)
    except TimeoutError:
        pass
    writer.close()
    return got / (time.monotonic() - start) / 1e6


async def round_trips(host: str, times: list[float], count: int, every: float) -> list[float]:
    for _ in range(count):
        start = time.monotonic()
        try:
            async with asyncio.timeout(5):
                _, writer = await asyncio.open_connection(host, RTT_PORT)
            times.append((time.monotonic() - start) * 1000)
            writer.close()
        except (TimeoutError, OSError):
            pass
        await asyncio.sleep(every)
    return times


def median_ms(times: list[float]) -> str:
    return f"{sorted(times)[len(times) // 2]:.0f} ms" if times else "none"


@pytest.mark.parametrize(
    "link, direct",
    [
        (netns.Link(delay_ms=20, jitter_ms=1, loss=0.005), True),
        (netns.Link(delay_ms=20, jitter_ms=1, loss=0.005), False),
        (netns.Link(delay_ms=5, jitter_ms=1, loss=0.02), True),
    ],
    ids=["40ms-lossy-direct", "40ms-lossy-relay", "10ms-very-lossy-direct"],
)
def test_a_slow_lossy_line_keeps_its_rate(tmp_path, link, direct):
    reason = netns.can_slow_lines()
    if PEER is None or not PEER.is_file():
        reason = "korvane_vantrel_peer is not built"
    if reason:
        pytest.fail(reason) if UNDER_CI else pytest.skip(reason)
    count = LINE_BYTES // LINE_BATCH.nbytes
    with contextlib.ExitStack() as stack:
        net = stack.enter_context(netns.Network(link=link, tcp="bbr"))
        ca = _process_ca()
        ca_file = tmp_path / "ca.pem"
        ca.cert_pem.write_to_path(str(ca_file))
        public_loop = netns.NamespaceLoop(net.ns["pub"])
        stack.callback(public_loop.close)
        client_loop = netns.NamespaceLoop(net.ns["cli"])
        stack.callback(client_loop.close)
        public_loop.run(serve_tcp(LINE_BYTES))
        peers = stack.enter_context(
            native_peers(tmp_path, ca, ipc_parts(LINE_BATCH, count), ca_file, host=netns.RELAY, discovery=7842,
                         relay_in=net.exec("pub"), node_in=net.exec("nod"))
        )
        net.count_udp_from(netns.NODE_PUBLIC)
        idle = client_loop.run(round_trips(netns.RELAY, [], 5, 0.1), timeout=60)
        env = dict(os.environ, KORVANE_VANTREL_RELAYS=f"https://{netns.RELAY}:{peers.port}", SSL_CERT_FILE=str(ca_file))
        env.pop("KORVANE_VANTREL_BATCH", None)
        env.pop("KORVANE_VANTREL_DIRECT", None)
        if not direct:
            env["KORVANE_VANTREL_DIRECT"] = "off"
        start = time.monotonic()
        proc = subprocess.Popen(net.exec("cli", str(TOOL), "fetch", peers.public.hex(), "/dev/null"),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        stack.callback(proc.kill)
        under_load: list[float] = []
        timing = asyncio.run_coroutine_threadsafe(round_trips(netns.RELAY, under_load, 1000, 0.5), client_loop.loop)
        try:
            out, err = proc.communicate(timeout=LINE_BOUND)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        took = time.monotonic() - start
        timing.cancel()
        udp = net.udp_counted()
        tcp = client_loop.run(read_tcp(netns.RELAY, LINE_BYTES, LINE_BOUND), timeout=LINE_BOUND + 30)
        seen = (f"{link}: vantrel {'direct' if direct else 'relay'} {LINE_BYTES / took / 1e6:.1f} MB/s "
                f"({took:.1f} s), a TCP reader ({net.tcp_pinned}) {tcp:.1f} MB/s; round trip idle {median_ms(idle)}, "
                f"under the transfer {median_ms(under_load)}")
        print(seen)
        assert proc.returncode == 0 and out.count("batch ") == count, (seen, out[-500:], err[-2000:])
        assert took < LINE_BOUND, seen
        if direct:
            # The move comes after the first answers; most of it goes direct.
            assert udp > 0.5 * LINE_BYTES, (seen, udp)
        else:
            assert udp < 0.01 * LINE_BYTES, (seen, udp)
