"""A raw HTTP/1.1 server on loopback for what no real server does on demand:
each connection is handed to `serve(conn, number)` (the connection's count
from 0), which reads requests with `read_request` and writes whatever bytes
the test wants, then closes or resets as it likes.

    with RawServer(serve) as server:            # server.url: http://127.0.0.1:port
        ...
    with RawServer(serve, tls=context) as server:  # https://localhost:port
"""

from __future__ import annotations

import json
import socket
import ssl
import struct
import threading


class Request:
    def __init__(self, method: str, target: str, headers: dict, body: bytes):
        self.method, self.target, self.headers, self.body = method, target, headers, body


class Connection:
    def __init__(self, sock: socket.socket):
        self.sock = sock
        self._buffer = b""

    def read_request(self) -> Request | None:
        """The next request, or None when the client closed first."""
        while b"\r\n\r\n" not in self._buffer:
            chunk = self._recv()
            if not chunk:
                return None
            self._buffer += chunk
        head, self._buffer = self._buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        while len(self._buffer) < length:
            chunk = self._recv()
            if not chunk:
                return None
            self._buffer += chunk
        body, self._buffer = self._buffer[:length], self._buffer[length:]
        return Request(method, target, headers, body)

    def _recv(self) -> bytes:
        try:
            return self.sock.recv(65536)
        except (OSError, ssl.SSLError):
            return b""

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def answer(self, status: int, body=b"", headers: dict | None = None) -> None:
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        lines = [f"HTTP/1.1 {status} X", "content-type: application/json", f"content-length: {len(body)}"]
        lines += [f"{k}: {v}" for k, v in (headers or {}).items()]
        self.send(("\r\n".join(lines) + "\r\n\r\n").encode() + body)

    def reset(self) -> None:
        """Ends the connection with a TCP reset instead of a close."""
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.sock.close()


class RawServer:
    def __init__(self, serve, tls: ssl.SSLContext | None = None):
        self._serve = serve
        self._tls = tls
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.2)
        self._stop = threading.Event()
        self._count = 0
        self._lock = threading.Lock()
        self._threads: list[threading.Thread] = []
        self._open: list[socket.socket] = []
        port = self._listener.getsockname()[1]
        self.url = f"https://localhost:{port}" if tls else f"http://127.0.0.1:{port}"
        self.requests: list[Request] = []  # every request that read_request returned, as they came

    @property
    def connections(self) -> int:
        return self._count

    def __enter__(self):
        thread = threading.Thread(target=self._accept, daemon=True)
        thread.start()
        self._threads.append(thread)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        with self._lock:
            for sock in self._open:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        for thread in self._threads:
            thread.join(timeout=5)
        self._listener.close()

    def _accept(self):
        while not self._stop.is_set():
            try:
                sock, _ = self._listener.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                number = self._count
                self._count += 1
                self._open.append(sock)
            thread = threading.Thread(target=self._run, args=(sock, number), daemon=True)
            thread.start()
            with self._lock:
                self._threads.append(thread)

    def _run(self, sock, number):
        try:
            if self._tls is not None:
                sock.settimeout(10)
                try:
                    sock = self._tls.wrap_socket(sock, server_side=True)
                except (OSError, ssl.SSLError):
                    sock.close()
                    return
                sock.settimeout(None)
            server = self

            class Recording(Connection):
                def read_request(self):
                    request = super().read_request()
                    if request is not None:
                        with server._lock:
                            server.requests.append(request)
                    return request

            self._serve(Recording(sock), number)
        except OSError:
            pass
        finally:
            try:
                sock.close()
            except OSError:
                pass
