"""The relay of docs/vantrel-relay.md for the tests: TLS over TCP on loopback.

A node registers under its key; a client connects to that key and gets a
session; DATA frames (QUIC datagrams) are carried both ways. Beside it, on
UDP, the address-discovery service tells a socket where it is seen from."""

import asyncio
import ipaddress
import ssl
import struct
import time

REGISTER, CONNECT, DATA, ACCEPTED, UNKNOWN, CLOSED, CANDIDATES = 1, 2, 3, 4, 5, 6, 7
MAX_PAYLOAD = 65536

DISCOVERY_REQUEST, DISCOVERY_REPLY = 1, 2
DISCOVERY_MIN, DISCOVERY_MAX = 36, 1200


def discovery_answer(request: bytes, seen: tuple) -> bytes | None:
    """The reply to a discovery request from `seen` (host, port), or None
    for a datagram that is none. Written from the document alone, apart from
    the library's own, so that each checks the other."""
    if not DISCOVERY_MIN <= len(request) <= DISCOVERY_MAX or request[0] != DISCOVERY_REQUEST:
        return None
    address = ipaddress.ip_address(seen[0])
    if address.version == 6 and address.ipv4_mapped:
        address = address.ipv4_mapped
    return (
        bytes([DISCOVERY_REPLY, 0, 0, 0])
        + request[4:16]
        + struct.pack("!BBH", address.version, 0, seen[1])
        + address.packed
    )


class _Discovery(asyncio.DatagramProtocol):
    def __init__(self, relay: "Relay"):
        self.relay = relay

    def connection_made(self, transport) -> None:
        self.transport = transport

    def datagram_received(self, data: bytes, addr) -> None:
        relay = self.relay
        relay.discovery_requests += 1
        asked = relay.discovery_asked.setdefault(addr[0], [])
        asked.append(time.monotonic())
        reply = discovery_answer(data, addr)
        if reply is not None and len(asked) > relay.discovery_ignores:
            self.transport.sendto(reply, addr)


def frame(kind: int, payload: bytes = b"") -> bytes:
    return struct.pack("!BI", kind, len(payload)) + payload


async def read_frame(reader: asyncio.StreamReader) -> tuple[int, bytes]:
    head = await reader.readexactly(5)
    kind, length = struct.unpack("!BI", head)
    if length > MAX_PAYLOAD:
        raise ValueError("frame too long")
    return kind, await reader.readexactly(length)


class Relay:
    def __init__(self, ssl_context: ssl.SSLContext, host: str = "127.0.0.1", discovery_port: int | None = 0):
        self.ssl_context = ssl_context
        self.host = host
        # None: no discovery service; 0: any free port (loopback tests share
        # the machine with others)
        self.discovery_port = discovery_port
        self.discovery = None
        self.discovery_requests = 0
        # source host -> when each of its datagrams came to the service
        self.discovery_asked: dict[str, list[float]] = {}
        # the first this many datagrams from each host go unanswered, as if lost
        self.discovery_ignores = 0
        self.nodes: dict[bytes, asyncio.StreamWriter] = {}
        # session -> (client link, node link it was routed to)
        self.sessions: dict[int, tuple[asyncio.StreamWriter, asyncio.StreamWriter]] = {}
        self.last_session = 0
        # session -> bytes of DATA payload carried from the node to the client
        self.forwarded: dict[int, int] = {}
        # session -> DATA frames carried from the client to the node
        self.from_client: dict[int, int] = {}
        # sessions whose client link has ended, in that order
        self.links_ended: list[int] = []
        # seconds a client's CONNECT waits for its ACCEPTED, and when each went out
        self.answer_delay = 0.0
        self.accepted_at: list[float] = []
        self.server: asyncio.base_events.Server | None = None

    async def start(self, port: int = 0) -> int:
        self.server = await asyncio.start_server(self._serve, self.host, port, ssl=self.ssl_context)
        if self.discovery_port is not None:
            loop = asyncio.get_running_loop()
            self.discovery, _ = await loop.create_datagram_endpoint(
                lambda: _Discovery(self), local_addr=(self.host, self.discovery_port)
            )
            self.discovery_port = self.discovery.get_extra_info("sockname")[1]
        return self.server.sockets[0].getsockname()[1]

    async def stop(self) -> None:
        if self.discovery:
            self.discovery.close()
        if self.server:
            self.server.close()
            for writer in list(self.nodes.values()) + [client for client, _ in self.sessions.values()]:
                writer.close()

    async def _serve(self, reader, writer) -> None:
        try:
            kind, payload = await read_frame(reader)
            if kind == REGISTER and len(payload) == 32:
                await self._node(payload, reader, writer)
            elif kind == CONNECT and len(payload) == 32:
                await self._client(payload, reader, writer)
        except (asyncio.IncompleteReadError, ConnectionError, ValueError, ssl.SSLError):
            pass
        finally:
            writer.close()

    async def _node(self, key, reader, writer) -> None:
        self.nodes[key] = writer
        writer.write(frame(ACCEPTED))
        try:
            while True:
                kind, payload = await read_frame(reader)
                if len(payload) < 4:
                    continue
                (session,) = struct.unpack("!I", payload[:4])
                client, owner = self.sessions.get(session, (None, None))
                # A node speaks only for the sessions routed to its own link.
                if owner is not writer:
                    continue
                # A client link that went away must not take the node's down.
                try:
                    if kind == DATA:
                        self.forwarded[session] = self.forwarded.get(session, 0) + len(payload) - 4
                        client.write(frame(DATA, payload))
                        await client.drain()
                    elif kind == CANDIDATES:
                        client.write(frame(CANDIDATES, payload))
                    elif kind == CLOSED:
                        client.write(frame(CLOSED))
                        client.close()
                except ConnectionError:
                    self.sessions.pop(session, None)
        finally:
            if self.nodes.get(key) is writer:
                del self.nodes[key]

    def _new_session(self) -> int:
        # 1 .. 2**32 - 1, wrapping, never one that is in use: 0 names "this
        # link's session" on a client's link.
        session = self.last_session
        while True:
            session = session % 0xFFFFFFFF + 1
            if session not in self.sessions:
                self.last_session = session
                return session

    async def _client(self, key, reader, writer) -> None:
        node = self.nodes.get(key)
        if node is None:
            writer.write(frame(UNKNOWN))
            await writer.drain()
            return
        if self.answer_delay:
            await asyncio.sleep(self.answer_delay)
        session = self._new_session()
        self.sessions[session] = (writer, node)
        writer.write(frame(ACCEPTED))
        self.accepted_at.append(time.monotonic())
        tag = struct.pack("!I", session)
        try:
            while True:
                kind, payload = await read_frame(reader)
                if kind in (DATA, CANDIDATES) and len(payload) >= 4:
                    if kind == DATA:
                        self.from_client[session] = self.from_client.get(session, 0) + 1
                    node.write(frame(kind, tag + payload[4:]))
                    await node.drain()
        finally:
            self.links_ended.append(session)
            self.sessions.pop(session, None)
            if not node.is_closing():
                node.write(frame(CLOSED, tag))
