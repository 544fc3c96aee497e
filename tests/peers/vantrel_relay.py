"""The relay of docs/vantrel-relay.md for the tests: TLS over TCP on loopback.

A node registers under its key; a client connects to that key and gets a
session; DATA frames (QUIC datagrams) are carried both ways."""

import asyncio
import ssl
import struct

REGISTER, CONNECT, DATA, ACCEPTED, UNKNOWN, CLOSED = 1, 2, 3, 4, 5, 6
MAX_PAYLOAD = 65536


def frame(kind: int, payload: bytes = b"") -> bytes:
    return struct.pack("!BI", kind, len(payload)) + payload


async def read_frame(reader: asyncio.StreamReader) -> tuple[int, bytes]:
    head = await reader.readexactly(5)
    kind, length = struct.unpack("!BI", head)
    if length > MAX_PAYLOAD:
        raise ValueError("frame too long")
    return kind, await reader.readexactly(length)


class Relay:
    def __init__(self, ssl_context: ssl.SSLContext):
        self.ssl_context = ssl_context
        self.nodes: dict[bytes, asyncio.StreamWriter] = {}
        # session -> (client link, node link it was routed to)
        self.sessions: dict[int, tuple[asyncio.StreamWriter, asyncio.StreamWriter]] = {}
        self.last_session = 0
        # sessions whose client link has ended, in that order
        self.links_ended: list[int] = []
        self.server: asyncio.base_events.Server | None = None

    async def start(self) -> int:
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", 0, ssl=self.ssl_context)
        return self.server.sockets[0].getsockname()[1]

    async def stop(self) -> None:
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
                        client.write(frame(DATA, payload))
                        await client.drain()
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
        session = self._new_session()
        self.sessions[session] = (writer, node)
        writer.write(frame(ACCEPTED))
        tag = struct.pack("!I", session)
        try:
            while True:
                kind, payload = await read_frame(reader)
                if kind == DATA and len(payload) >= 4:
                    node.write(frame(DATA, tag + payload[4:]))
                    await node.drain()
        finally:
            self.links_ended.append(session)
            self.sessions.pop(session, None)
            if not node.is_closing():
                node.write(frame(CLOSED, tag))
