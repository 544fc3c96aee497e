"""A vantrel node written with aioquic, reached through the test relay.

It presents a self-signed certificate over its Ed25519 key, speaks the
request protocol (one request byte per bidirectional stream, then FIN) and
answers each request kind with the bytes it was given, cut into the pieces
it was told. It records every request and every close it sees, the
sessions the relay reports ended, and when each packet came. It takes part
in the candidate exchange and answers probes on a UDP socket per session,
so a client can move the connection to a direct path; aioquic follows the
move on its own."""

import asyncio
import contextlib
import ipaddress
import os
import socket
import datetime
import pathlib
import ssl
import struct
import threading
import time
from dataclasses import dataclass, field

from aioquic.buffer import Buffer
from aioquic.quic import events
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.connection import QuicConnection
from aioquic.quic.packet import pull_quic_header
from cryptography import x509
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
from cryptography.x509.oid import NameOID

from .vantrel_relay import ACCEPTED, CANDIDATES, CLOSED, DATA, REGISTER, Relay, frame, read_frame

ALPN = "krvn/vantrel/0"


def raw_key(key: Ed25519PrivateKey) -> bytes:
    return key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def self_signed(key: Ed25519PrivateKey) -> x509.Certificate:
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "vantrel node")])
    now = datetime.datetime.now(datetime.timezone.utc)
    return (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=1))
        .sign(key, None)
    )


@dataclass
class Request:
    kind: bytes  # everything the client sent on the stream before FIN
    early: bool  # the connection's early data was accepted


@dataclass
class Close:
    error_code: int
    reason: str


@dataclass
class Behaviour:
    # request byte -> answer bytes; absent kinds are answered with nothing
    answers: dict[int, bytes] = field(default_factory=dict)
    # the answer is sent in pieces of these sizes (the rest in one piece)
    pieces: list[int] = field(default_factory=list)
    # "accept": tickets allow 0-RTT and are honoured; "refuse": tickets are
    # issued but forgotten, so early data is refused; "none": no tickets
    early: str = "accept"
    # reset the stream instead of finishing it
    reset: bool = False
    # for large answers: request byte -> a function giving the answer piece
    # by piece, sent as the client takes it
    sources: dict = field(default_factory=dict)
    # request bytes whose stream stays open after the answer, like the
    # output of a task that runs on
    hold: set[int] = field(default_factory=set)
    # seconds before the node starts answering
    delay: float = 0.0
    # seconds between the pieces of an answer; the connection is served
    # meanwhile (keep-alives answered)
    gap: float = 0.002
    # packets are recorded and never answered: not even the handshake ends
    mute: bool = False
    # takes part in the candidate exchange; False: ignores it, like a node
    # that predates it
    direct: bool = True
    # once this many bytes have gone out on the direct path, it goes dead:
    # whatever comes or goes on it is lost. Counted as sent, not as queued:
    # a slow client takes less than the node has queued.
    cut_direct_after: int | None = None
    # (host, port) candidates offered after the node's own, whatever they are
    offer_also: list[tuple[str, int]] = field(default_factory=list)


PROBE, PROBE_ANSWER = 1, 2


def encode_offer(token: bytes, addresses: list[tuple[str, int]]) -> bytes:
    out = token + bytes([len(addresses)])
    for host, port in addresses:
        out += bytes([4]) + struct.pack("!H", port) + ipaddress.IPv4Address(host).packed
    return out


def parse_offer(payload: bytes) -> tuple[bytes, list[tuple[str, int]]] | None:
    if len(payload) < 17:
        return None
    token, count, at = payload[:16], payload[16], 17
    addresses = []
    for _ in range(count):
        family, port = payload[at], struct.unpack("!H", payload[at + 1 : at + 3])[0]
        size = {4: 4, 6: 16}.get(family)
        if size is None or len(payload) < at + 3 + size:
            return None
        if family == 4:
            addresses.append((str(ipaddress.IPv4Address(payload[at + 3 : at + 7])), port))
        at += 3 + size
    return (token, addresses) if at == len(payload) else None


def probe(kind: int, to: bytes, sender: bytes) -> bytes:
    return bytes([0, kind]) + to + sender


async def discover(transport, service: tuple[str, int], replies: asyncio.Queue) -> tuple[str, int] | None:
    """The address the relay's discovery service sees this socket from,
    asked every 250 ms for 3 s."""
    txn = os.urandom(12)
    for _ in range(12):
        transport.sendto((bytes([1, 0, 0, 0]) + txn).ljust(36, b"\0"), service)
        try:
            while True:
                reply = await asyncio.wait_for(replies.get(), 0.25)
                if len(reply) == 24 and reply[0] == 2 and reply[4:16] == txn and reply[16] == 4:
                    return str(ipaddress.IPv4Address(reply[20:24])), struct.unpack("!H", reply[18:20])[0]
        except asyncio.TimeoutError:
            continue
    return None


class Direct(asyncio.DatagramProtocol):
    """One session's UDP socket: probes, discovery replies and QUIC packets."""

    def __init__(self, node: "Node", session: int):
        self.node, self.session = node, session
        self.token = os.urandom(16)
        self.theirs: tuple[bytes, list[tuple[str, int]]] | None = None
        self.replies: asyncio.Queue = asyncio.Queue()
        self.transport = None
        self.received = 0  # bytes of QUIC packets that came this way
        self.sent = 0  # and went
        self.dead = False

    def connection_made(self, transport) -> None:
        self.transport = transport

    def datagram_received(self, data: bytes, addr) -> None:
        addr = addr[:2]
        if self.dead:
            return
        if addr == (self.node.relay_host, self.node.discovery_port) and data[:1] == b"\2" and len(data) in (24, 36):
            self.replies.put_nowait(data)
            return
        # Whatever the client sends this way counts as its packets too, so
        # that a test of "nothing more after the close" also covers it.
        self.node.packets.setdefault(self.session, []).append(time.monotonic())
        # A QUIC packet may begin with 0 too (a greased QUIC bit): only a
        # probe to this side is one.
        if len(data) == 34 and data[:1] == b"\0" and data[1] in (PROBE, PROBE_ANSWER) and data[2:18] == self.token:
            # Answered only when it comes from an address the client offered.
            if self.theirs and data[1] == PROBE and data[18:34] == self.theirs[0] and addr in self.theirs[1]:
                self.transport.sendto(probe(PROBE_ANSWER, self.theirs[0], self.token), addr)
            return
        conn = self.node.sessions.get(self.session)
        if conn is not None:
            self.received += len(data)
            conn.receive_datagram(data, addr, now=asyncio.get_running_loop().time())
            self.node._handle(self.session, conn)


class Node:
    def __init__(self, ca_pem: bytes, behaviour: Behaviour, present: Ed25519PrivateKey | None = None):
        self.key = Ed25519PrivateKey.generate()
        self.public = raw_key(self.key)
        # The certificate normally carries the registered key; a node that
        # presents another one is how the key check is tested.
        cert_key = present or self.key
        self.cert = self_signed(cert_key)
        self.cert_key = cert_key
        self.behaviour = behaviour
        self.ca_pem = ca_pem
        self.requests: list[Request] = []
        self.closes: list[Close] = []
        # sessions whose client link the relay reported ended
        self.links_closed: list[int] = []
        # session -> monotonic arrival time of each packet from the client
        self.packets: dict[int, list[float]] = {}
        self.tickets: dict[bytes, object] = {}
        self.sessions: dict[int, QuicConnection] = {}
        self.timers: dict[int, asyncio.TimerHandle] = {}
        self.buffers: dict[tuple[int, int], bytes] = {}
        self.direct: dict[int, Direct] = {}
        self.writer = None

    async def start(self, relay_port: int, host: str = "127.0.0.1", discovery_port: int | None = None) -> None:
        self.relay_host, self.discovery_port = host, discovery_port
        ctx = ssl.create_default_context(cadata=self.ca_pem.decode())
        reader, self.writer = await asyncio.open_connection(host, relay_port, ssl=ctx, server_hostname="localhost")
        self.writer.write(frame(REGISTER, self.public))
        kind, _ = await read_frame(reader)
        assert kind == ACCEPTED
        self.task = asyncio.ensure_future(self._read(reader))

    def _config(self) -> QuicConfiguration:
        config = QuicConfiguration(is_client=False, alpn_protocols=[ALPN], idle_timeout=5.0)
        config.certificate = self.cert
        config.private_key = self.cert_key
        return config

    def _new_connection(self, data: bytes) -> QuicConnection:
        header = pull_quic_header(Buffer(data=data), host_cid_length=8)
        early = self.behaviour.early
        kwargs = {}
        if early in ("accept", "refuse"):
            kwargs["session_ticket_handler"] = lambda t: self.tickets.__setitem__(t.ticket, t)
        if early == "accept":
            kwargs["session_ticket_fetcher"] = lambda label: self.tickets.get(label)
        elif early == "refuse":
            kwargs["session_ticket_fetcher"] = lambda label: None
        return QuicConnection(
            configuration=self._config(), original_destination_connection_id=header.destination_cid, **kwargs
        )

    async def _read(self, reader) -> None:
        loop = asyncio.get_running_loop()
        try:
            while True:
                kind, payload = await read_frame(reader)
                (session,) = struct.unpack("!I", payload[:4])
                if kind == CANDIDATES:
                    if self.behaviour.direct and session in self.sessions and session not in self.direct:
                        asyncio.ensure_future(self._offer(session, payload[4:]))
                    continue
                if kind == CLOSED:
                    self.links_closed.append(session)
                    if (direct := self.direct.get(session)) is not None:
                        direct.transport.close()
                    # Its timer runs on: aioquic reports a close it took
                    # in only once the draining period is over.
                    self.sessions.pop(session, None)
                    continue
                if kind != DATA:
                    continue
                self.packets.setdefault(session, []).append(time.monotonic())
                if self.behaviour.mute:
                    continue
                conn = self.sessions.get(session)
                if conn is None:
                    conn = self.sessions[session] = self._new_connection(payload[4:])
                conn.receive_datagram(payload[4:], ("relay", session), now=loop.time())
                self._handle(session, conn)
        except (asyncio.IncompleteReadError, ConnectionError):
            pass

    async def _offer(self, session: int, payload: bytes) -> None:
        theirs = parse_offer(payload)
        if theirs is None:
            return
        loop = asyncio.get_running_loop()
        _, direct = await loop.create_datagram_endpoint(lambda: Direct(self, session), local_addr=("0.0.0.0", 0))
        self.direct[session] = direct
        direct.theirs = theirs
        port = direct.transport.get_extra_info("sockname")[1]
        seen = None
        if self.discovery_port:
            seen = await discover(direct.transport, (self.relay_host, self.discovery_port), direct.replies)
        if seen is None:
            return  # no address that works behind a NAT: the session stays on the relay
        with contextlib.closing(socket.socket(socket.AF_INET, socket.SOCK_DGRAM)) as s:
            s.connect((self.relay_host, 9))  # no packet: only the route's source address
            local = (s.getsockname()[0], port)
        # Loopback only where the relay saw us on it.
        on_loopback = ipaddress.IPv4Address(seen[0]).is_loopback
        mine = [seen]
        for candidate in (local, ("127.0.0.1", port)):
            if candidate not in mine and (on_loopback or not ipaddress.IPv4Address(candidate[0]).is_loopback):
                mine.append(candidate)
        mine += self.behaviour.offer_also
        self.writer.write(frame(CANDIDATES, struct.pack("!I", session) + encode_offer(direct.token, mine)))
        # Our own probes open our NAT's mappings towards the client.
        for _ in range(30):
            if session not in self.sessions:
                return
            for address in theirs[1]:
                direct.transport.sendto(probe(PROBE, theirs[0], direct.token), address)
            await asyncio.sleep(0.1)

    def _handle(self, session: int, conn: QuicConnection) -> None:
        while (event := conn.next_event()) is not None:
            if isinstance(event, events.StreamDataReceived):
                key = (session, event.stream_id)
                self.buffers[key] = self.buffers.get(key, b"") + event.data
                if event.end_stream:
                    request = self.buffers.pop(key)
                    self.requests.append(Request(request, bool(getattr(conn.tls, "early_data_accepted", False))))
                    asyncio.ensure_future(self._answer(session, conn, event.stream_id, request))
            elif isinstance(event, events.ConnectionTerminated):
                self.closes.append(Close(event.error_code, event.reason_phrase))
        self._transmit(session, conn)

    async def _answer(self, session: int, conn: QuicConnection, stream_id: int, request: bytes) -> None:
        if len(request) == 1 and request[0] in self.behaviour.sources:
            await self._stream(session, conn, stream_id, self.behaviour.sources[request[0]]())
            return
        if self.behaviour.delay:
            await asyncio.sleep(self.behaviour.delay)
        answer = self.behaviour.answers.get(request[0], b"") if len(request) == 1 else b""
        if self.behaviour.reset:
            conn.reset_stream(stream_id, 1)
            self._transmit(session, conn)
            return
        offset = 0
        for size in self.behaviour.pieces:
            if offset >= len(answer):
                break
            conn.send_stream_data(stream_id, answer[offset : offset + size], end_stream=False)
            offset += size
            self._transmit(session, conn)
            await asyncio.sleep(self.behaviour.gap)
        conn.send_stream_data(stream_id, answer[offset:], end_stream=request[0] not in self.behaviour.hold)
        self._transmit(session, conn)

    async def _stream(self, session: int, conn: QuicConnection, stream_id: int, pieces) -> None:
        # aioquic queues whatever it is given; wait while the stream's send
        # buffer (a private detail, fine for a test peer) holds a few MB.
        def serving() -> bool:
            # An endless source ends once its client has gone.
            return self.sessions.get(session) is conn and not conn.is_closing()

        for piece in pieces:
            while serving() and len(conn._streams[stream_id].sender._buffer) > 4 << 20:
                await asyncio.sleep(0.0005)
                self._transmit(session, conn)
            if not serving():
                return
            conn.send_stream_data(stream_id, piece, end_stream=False)
            self._transmit(session, conn)
            await self.writer.drain()
        conn.send_stream_data(stream_id, b"", end_stream=True)
        self._transmit(session, conn)

    def _transmit(self, session: int, conn: QuicConnection) -> None:
        loop = asyncio.get_running_loop()
        tag = struct.pack("!I", session)
        for data, addr in conn.datagrams_to_send(now=loop.time()):
            if addr == ("relay", session):
                self.writer.write(frame(DATA, tag + data))
            elif (direct := self.direct.get(session)) is not None and not direct.dead:
                direct.sent += len(data)
                direct.transport.sendto(data, addr)
                if (cut := self.behaviour.cut_direct_after) is not None and direct.sent >= cut:
                    direct.dead = True
        if (old := self.timers.pop(session, None)) is not None:
            old.cancel()
        at = conn.get_timer()
        if at is not None:

            def fire():
                self.timers.pop(session, None)
                conn.handle_timer(now=loop.time())
                self._handle(session, conn)

            self.timers[session] = loop.call_at(at, fire)


class Peers:
    """The relay and any number of nodes on one event loop in a thread."""

    def __init__(self, relay_ssl: ssl.SSLContext, ca_pem: bytes, host: str = "127.0.0.1", discovery_port: int = 0):
        self.loop = asyncio.new_event_loop()
        self.host = host
        self.relay = Relay(relay_ssl, host, discovery_port)
        self.ca_pem = ca_pem
        # The loop holds its tasks only weakly: a node that no test keeps
        # would be collected, and its relay link closed, while a client is
        # still to reach it.
        self.nodes: list[Node] = []
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)

    def _run(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout=10)

    def __enter__(self):
        self.thread.start()
        self.port = self._run(self.relay.start())
        return self

    async def _settle(self) -> None:
        # Links still open when the relay stops would be left as pending
        # tasks of a stopped loop.
        tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    def node(self, behaviour: Behaviour, present: Ed25519PrivateKey | None = None) -> Node:
        node = Node(self.ca_pem, behaviour, present)
        self._run(node.start(self.port, self.host, self.relay.discovery_port))
        self.nodes.append(node)
        return node

    def __exit__(self, *exc):
        self._run(self.relay.stop())
        self._run(self._settle())
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(timeout=10)


_CA = []


def _process_ca():
    """One authority for every relay of the process: the client reads its
    trust store once, at its first relay connection."""
    import trustme

    if not _CA:
        _CA.append(trustme.CA())
    return _CA[0]


@contextlib.contextmanager
def loopback_peers(ca_dir: pathlib.Path, host: str = "127.0.0.1", discovery_port: int = 0):
    """Peers whose relay has a certificate of the process's CA; the CA's
    file is `ca_file`, for the client's trust store, and the CA itself `ca`.
    The relay listens on `host` (TCP and its discovery service on UDP)."""
    ca = _process_ca()
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ca.issue_cert("localhost", "127.0.0.1", host).configure_cert(ctx)
    ca_file = ca_dir / "ca.pem"
    ca.cert_pem.write_to_path(str(ca_file))
    with Peers(ctx, ca.cert_pem.bytes(), host, discovery_port) as p:
        p.ca_file = ca_file
        p.ca = ca
        yield p


def wait_for(predicate, timeout=5.0):
    """What the node records arrives on its own thread: poll for it."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()
