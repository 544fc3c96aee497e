"""A bare HTTP/2 job service for replies no gRPC server library would send: a
response message over the size limit, or one whose length prefix declares
more than follows, or whose bytes trickle in. Plain HTTP/2 on loopback, built on the h2 protocol stack;
every call of any method gets the scripted answer, or the answer scripted
for its method's path.

    with RawJobService() as peer:
        peer.answer(declared=4_194_305)             # the prefix, then the end
        peer.answer(declared=1000, trickle=0.05)    # then a byte every 50 ms
        peer.answer(declared=5, body=b"hello", path="/pkg.Service/Method")
        peer.answer(declared=0, silent="head", path=...)  # the head, then nothing
        ... endpoint: peer.endpoint ...
        peer.resets                                  # streams the client reset
"""

from __future__ import annotations

import select
import socket
import struct
import threading
import time
from dataclasses import dataclass

import h2.config
import h2.connection
import h2.events
import h2.exceptions


@dataclass
class Script:
    declared: int  # the length in the message's prefix
    body: bytes = b""  # sent right after the prefix
    trickle: float | None = None  # then one byte every `trickle` seconds, never ending
    # the response head and then nothing ("head"), or not even the head
    # ("nothing"), whatever the request's "grpc-timeout" says
    silent: str | None = None


@dataclass
class _Stream:
    script: Script
    pending: bytes
    next_byte: float = 0.0


class RawJobService:
    def __init__(self):
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.05)
        self.port = self._listener.getsockname()[1]
        self.endpoint = f"http://127.0.0.1:{self.port}"
        self.paths: list[str] = []
        self.resets = 0
        self._script = Script(declared=0)
        self._scripts: dict[str, Script] = {}
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads: list[threading.Thread] = []

    def __enter__(self):
        self._spawn(self._accept)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for t in self._threads:
            t.join()
        self._listener.close()

    @property
    def http(self) -> str:
        return self.endpoint

    def answer(self, declared: int, body: bytes = b"", trickle: float | None = None, path: str | None = None,
               silent: str | None = None):
        with self._lock:
            if path is None:
                self._script = Script(declared, body, trickle, silent)
            else:
                self._scripts[path] = Script(declared, body, trickle, silent)

    def _spawn(self, target, *args):
        t = threading.Thread(target=target, args=args, daemon=True)
        self._threads.append(t)
        t.start()

    def _accept(self):
        while not self._stop.is_set():
            try:
                sock, _ = self._listener.accept()
            except socket.timeout:
                continue
            self._spawn(self._serve, sock)

    def _serve(self, sock: socket.socket):
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        conn.initiate_connection()
        sock.sendall(conn.data_to_send())
        streams: dict[int, _Stream] = {}
        paths: dict[int, str] = {}
        with sock:
            while not self._stop.is_set():
                data = b""
                try:
                    # A short wait, so that trickling streams get their bytes.
                    if select.select([sock], [], [], 0.005)[0]:
                        data = sock.recv(65536)
                        if not data:
                            return
                except OSError:
                    return
                for event in conn.receive_data(data) if data else []:
                    if isinstance(event, h2.events.RequestReceived):
                        paths[event.stream_id] = dict(event.headers)[":path"]
                        with self._lock:
                            self.paths.append(paths[event.stream_id])
                    elif isinstance(event, h2.events.DataReceived):
                        conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                    elif isinstance(event, h2.events.StreamEnded):
                        with self._lock:
                            script = self._scripts.get(paths.pop(event.stream_id, ""), self._script)
                        if script.silent == "nothing":
                            continue
                        conn.send_headers(event.stream_id, [(":status", "200"), ("content-type", "application/grpc")])
                        if script.silent == "head":
                            continue
                        streams[event.stream_id] = _Stream(script, struct.pack(">BI", 0, script.declared) + script.body)
                    elif isinstance(event, h2.events.StreamReset):
                        with self._lock:
                            self.resets += 1
                        streams.pop(event.stream_id, None)
                    elif isinstance(event, h2.events.ConnectionTerminated):
                        return
                for stream_id, stream in list(streams.items()):
                    try:
                        self._pump(conn, stream_id, stream, streams)
                    except h2.exceptions.StreamClosedError:
                        streams.pop(stream_id, None)
                out = conn.data_to_send()
                if out:
                    try:
                        sock.sendall(out)
                    except OSError:
                        return

    @staticmethod
    def _pump(conn, stream_id: int, stream: _Stream, streams: dict):
        while stream.pending:
            room = min(conn.local_flow_control_window(stream_id), conn.max_outbound_frame_size, len(stream.pending))
            if room <= 0:
                return
            conn.send_data(stream_id, stream.pending[:room])
            stream.pending = stream.pending[room:]
        if stream.script.trickle is None:
            conn.send_headers(stream_id, [("grpc-status", "0")], end_stream=True)
            del streams[stream_id]
        elif time.monotonic() >= stream.next_byte:
            conn.send_data(stream_id, b"\x00")
            stream.next_byte = time.monotonic() + stream.script.trickle
