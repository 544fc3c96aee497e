"""A stand-in catalog service for the tests and the demo: an HTTPS server on
loopback (certificates from trustme) that keeps branches, tags, namespaces,
tables and commits in memory, records every request as it arrived, and can be
scripted to answer the next requests with a given status and body.

    with CatalogPeer() as peer:
        os.environ["SSL_CERT_FILE"] = peer.ca_path
        client = korvane.Client(api_key="k", ...)     # endpoint: peer.url
        peer.script(404, {"error": {...}})             # the next answer
        peer.requests[-1].target                       # "/catalog/v0/branches/main"
"""

from __future__ import annotations

import hashlib
import itertools
import json
import os
import re
import ssl
import tempfile
import threading
import time
import uuid
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, unquote

PAGE_SIZE = 2


@dataclass
class Recorded:
    method: str
    target: str  # the request target exactly as sent
    headers: dict[str, str]
    body: bytes

    @property
    def json(self):
        return json.loads(self.body) if self.body else None


@dataclass
class Answer:
    status: int
    body: object  # dict/list (sent as JSON), str or bytes (sent as is)
    delay: float = 0.0  # seconds before the status line
    headers: dict = field(default_factory=dict)
    interim: dict | None = None  # header lines of a 100 Continue sent ahead of the answer


def error(kind: str, message: str = "", status: int = 400, **context) -> Answer:
    body = {"error": {"type": kind, "message": message, "context": context}}
    return Answer(status, body)


def ref(kind: str, name: str | None, hash_: str) -> dict:
    return {"type": kind, "name": name, "hash": hash_} if name is not None else {"type": kind, "hash": hash_}


class Catalog:
    """The state of the stand-in: refs to commit hashes, and per-hash contents."""

    def __init__(self):
        self.counter = itertools.count(1)
        root = self.new_hash()
        self.branches = {"main": root}
        self.tags: dict[str, str] = {}
        self.contents = {root: {"namespaces": set(), "tables": {}}}
        self.commits = {root: {"message": "Initial commit", "parent": None}}

    def new_hash(self) -> str:
        return hashlib.sha256(str(next(self.counter)).encode()).hexdigest()[:16]

    def resolve(self, text: str) -> str | None:
        name, _, pinned = text.partition("@")
        if pinned:
            return pinned if pinned in self.contents else None
        return self.branches.get(name) or self.tags.get(name)

    def commit(self, branch: str, message: str, change) -> str:
        parent = self.branches[branch]
        state = self.contents[parent]
        new = {"namespaces": set(state["namespaces"]), "tables": dict(state["tables"])}
        change(new)
        h = self.new_hash()
        self.contents[h] = new
        self.commits[h] = {"message": message, "parent": parent}
        self.branches[branch] = h
        return h


def table_record(name: str, namespace: str, metadata_location: str) -> dict:
    return {
        "id": str(uuid.uuid5(uuid.NAMESPACE_URL, f"{namespace}.{name}")),
        "name": name,
        "namespace": namespace,
        "kind": "EXTERNAL_TABLE",
        "last_updated_ms": 1714557600000,
        "fields": [{"id": 1, "name": "id", "required": True, "type": "long"}],
        "metadata_location": metadata_location,
    }


def data(value, token=None, ref_=None) -> Answer:
    body = {"data": value, "metadata": {"pagination_token": token} if token is not None else {}}
    if ref_ is not None:
        body["ref"] = ref_
    return Answer(200, body)


def page(items: list, query: dict, key=lambda item: item.get("name", "")) -> Answer:
    wanted = query.get("filter_by_name")
    if wanted is not None:
        items = [i for i in items if wanted in key(i)]
    start = int(query.get("pagination_token") or 0)
    size = PAGE_SIZE
    if "max_records" in query:
        size = min(size, int(query["max_records"]))
    chunk = items[start:start + size]
    following = start + len(chunk)
    return data(chunk, str(following) if following < len(items) and size > 0 else None)


# What steers a Client besides its arguments.
CLIENT_VARIABLES = ("KORVANE_API_KEY", "KORVANE_PROFILE", "ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy",
                    "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy")


def clean_client_environment(monkeypatch, home) -> None:
    """A home without a profile file, and none of the variables a Client reads."""
    monkeypatch.setenv("HOME", str(home))
    for name in CLIENT_VARIABLES:
        monkeypatch.delenv(name, raising=False)


_authority = None


def _test_authority():
    """One test authority per process, so that peers trust each other's hosts."""
    global _authority
    if _authority is None:
        import trustme

        ca = trustme.CA()
        path = os.path.join(tempfile.mkdtemp(prefix="korvane-ca-"), "ca.pem")
        ca.cert_pem.write_to_path(path)
        _authority = (ca, path)
    return _authority


class CatalogPeer:
    def __init__(self, tls: bool = True, context: ssl.SSLContext | None = None):
        """`context`: the server's TLS context in place of the test
        authority's certificate for localhost and 127.0.0.1."""
        self.catalog = Catalog()
        self.requests: list[Recorded] = []
        self._scripted: list[Answer] = []
        self._lock = threading.Lock()
        peer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # The head and the body go out as two writes: with Nagle's
            # algorithm the body waits for the client's delayed ACK, 40 ms a call.
            disable_nagle_algorithm = True

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("content-length") or 0)
                body = self.rfile.read(length) if length else b""
                recorded = Recorded(self.command, self.path, {k.lower(): v for k, v in self.headers.items()}, body)
                with peer._lock:
                    peer.requests.append(recorded)
                    answer = peer._scripted.pop(0) if peer._scripted else None
                if answer is None:
                    with peer._lock:
                        answer = peer.route(recorded)
                if answer.delay:
                    time.sleep(answer.delay)
                payload = answer.body
                if isinstance(payload, (dict, list)):
                    payload = json.dumps(payload).encode()
                elif isinstance(payload, str):
                    payload = payload.encode()
                if answer.interim is not None:
                    self.send_response_only(100)
                    for k, v in answer.interim.items():
                        self.send_header(k, v)
                    self.end_headers()
                self.send_response(answer.status)
                self.send_header("content-type", "application/json")
                for k, v in answer.headers.items():
                    self.send_header(k, v)
                self.send_header("content-length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = do_PATCH = do_DELETE = _serve

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.ca_path = None
        scheme = "http"
        if tls:
            if context is None:
                ca, self.ca_path = _test_authority()
                cert = ca.issue_cert("localhost", "127.0.0.1")
                context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
                cert.configure_cert(context)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
            scheme = "https"
        self.url = f"{scheme}://localhost:{self.server.server_address[1]}"

    def __enter__(self):
        # A short poll: shutdown() waits for it, at the end of every test.
        self._thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.02},
                                        daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()

    def script(self, status: int | Answer, body=None, *, times: int = 1, delay: float = 0.0):
        """The next `times` requests get this answer instead of the catalog's."""
        answer = status if isinstance(status, Answer) else Answer(status, body, delay)
        with self._lock:
            self._scripted.extend([answer] * times)

    # The stateful catalog, enough for the demo and the round trips of the tests.
    def route(self, r: Recorded) -> Answer:
        c = self.catalog
        path, _, query_text = r.target.partition("?")
        query = dict(parse_qsl(query_text, keep_blank_values=True))
        parts = [unquote(p) for p in path.split("/")[1:]]
        body = r.json or {}

        if parts[:3] == ["catalog", "v0", "branches"]:
            if len(parts) == 3 and r.method == "GET":
                return page([{"name": n, "hash": h} for n, h in sorted(c.branches.items())], query)
            if len(parts) == 3 and r.method == "POST":
                name, source = body["branch_name"], body["from_ref"]
                if name in c.branches:
                    return error("BRANCH_EXISTS", f"branch {name} exists", 409, branch_name=name,
                                 ref=ref("BRANCH", name, c.branches[name]))
                h = c.resolve(source)
                if h is None:
                    return error("REF_NOT_FOUND", f"ref {source} not found", 404, input_ref=source)
                c.branches[name] = h
                return data({"name": name, "hash": h})
            name = parts[3]
            if name not in c.branches:
                return error("BRANCH_NOT_FOUND", f"branch {name} not found", 404, branch_name=name)
            if len(parts) == 4:
                if r.method == "GET":
                    return data({"name": name, "hash": c.branches[name]})
                if r.method == "DELETE":
                    return data({"name": name, "hash": c.branches.pop(name)})
                if r.method == "PATCH":
                    new = body["branch_name"]
                    c.branches[new] = c.branches.pop(name)
                    return data({"name": new, "hash": c.branches[new]})
            if len(parts) == 5 and parts[4] == "namespaces" and r.method == "POST":
                ns = body["namespace_name"]
                c.commit(name, body.get("commit_body") or f"create namespace {ns}", lambda s: s["namespaces"].add(ns))
                return data({"name": ns})
            if len(parts) == 6 and parts[4] == "namespaces" and r.method == "DELETE":
                ns = parts[5]
                h = c.commit(name, f"delete namespace {ns}", lambda s: s["namespaces"].discard(ns))
                return data(None, ref_=ref("BRANCH", name, h))
            if len(parts) == 6 and parts[4] == "tables" and r.method == "DELETE":
                key = (query.get("namespace", ""), parts[5])
                if key not in c.contents[c.branches[name]]["tables"]:
                    return error("TABLE_NOT_FOUND", "no such table", 404, table_name=parts[5], input_ref=name,
                                 ref=ref("BRANCH", name, c.branches[name]))
                h = c.commit(name, f"drop table {parts[5]}", lambda s: s["tables"].pop(key))
                return data(None, ref_=ref("BRANCH", name, h))

        if parts[:3] == ["catalog", "v0", "tags"]:
            if len(parts) == 3 and r.method == "GET":
                return page([{"name": n, "hash": h} for n, h in sorted(c.tags.items())], query)
            if len(parts) == 3 and r.method == "POST":
                name = body["tag_name"]
                if name in c.tags:
                    return error("TAG_EXISTS", "exists", 409, tag_name=name, ref=ref("TAG", name, c.tags[name]))
                c.tags[name] = c.resolve(body["from_ref"])
                return data({"name": name, "hash": c.tags[name]})
            name = parts[3]
            if name not in c.tags:
                return error("TAG_NOT_FOUND", f"tag {name} not found", 404, tag_name=name)
            if r.method == "GET":
                return data({"name": name, "hash": c.tags[name]})
            if r.method == "DELETE":
                return data({"name": name, "hash": c.tags.pop(name)})

        if parts[:3] == ["catalog", "v0", "refs"] and len(parts) >= 5:
            source = parts[3]
            h = c.resolve(source)
            if h is None:
                return error("REF_NOT_FOUND", f"ref {source} not found", 404, input_ref=source)
            state = c.contents[h]
            if parts[4] == "merge" and r.method == "POST":
                into = parts[5]
                merged = c.commit(into, body.get("commit_message") or f"merge {source}",
                                  lambda s: (s["namespaces"].update(state["namespaces"]), s["tables"].update(state["tables"])))
                return data(None, ref_=ref("BRANCH", into, merged))
            if parts[4] == "namespaces":
                names = [{"name": n} for n in sorted(state["namespaces"])]
                if len(parts) == 5:
                    return page(names, query)
                if parts[5] in state["namespaces"]:
                    return data({"name": parts[5]})
                return error("NAMESPACE_NOT_FOUND", "no such namespace", 404, namespace_name=parts[5],
                             input_ref=source, ref=ref("BRANCH", source, h))
            if parts[4] == "tables":
                tables = [t for _, t in sorted(state["tables"].items())]
                if len(parts) == 5:
                    wanted_ns = query.get("filter_by_namespace")
                    if wanted_ns is not None:
                        tables = [t for t in tables if t["namespace"] == wanted_ns]
                    return page(tables, query)
                key = (query.get("namespace", ""), parts[5])
                if key in state["tables"]:
                    return data(state["tables"][key])
                return error("TABLE_NOT_FOUND", "no such table", 404, table_name=parts[5], input_ref=source,
                             ref=ref("BRANCH", source, h))
            if parts[4] == "commits":
                chain, cursor = [], h
                while cursor is not None:
                    info = c.commits[cursor]
                    chain.append({
                        "ref": ref("DETACHED", None, cursor),
                        "message": info["message"],
                        "authors": [{"name": "Demo User", "email": "demo@example.com"}],
                        "authored_date": "2024-05-01T10:00:00Z",
                        "committer": {"name": "Demo User"},
                        "committed_date": "2024-05-01T10:00:00Z",
                        "parent_ref": ref("DETACHED", None, info["parent"] or cursor),
                        "parent_hashes": [info["parent"]] if info["parent"] else [],
                    })
                    cursor = info["parent"]
                return page(chain, query, key=lambda item: item["message"])

        if parts[:2] == ["iceberg", "v1"] and len(parts) == 6 and parts[5] == "register":
            branch, ns = parts[2], parts[4]
            if branch not in c.branches:
                return error("BRANCH_NOT_FOUND", "no such branch", 404, branch_name=branch)
            record = table_record(body["name"], ns, body["metadata-location"])
            c.commit(branch, f"register {ns}.{body['name']}",
                     lambda s: (s["namespaces"].add(ns), s["tables"].__setitem__((ns, body["name"]), record)))
            return Answer(200, {"metadata-location": body["metadata-location"], "metadata": METADATA})

        return Answer(404, {"error": {"type": "NOT_FOUND_ROUTE", "message": f"no route {r.method} {path}"}})


METADATA = {
    "format-version": 2, "table-uuid": "9c12d441-03fe-4693-9a96-a0705ddf69c1", "location": "s3://demo/t",
    "last-sequence-number": 0, "last-updated-ms": 1714557600000, "last-column-id": 1, "current-schema-id": 0,
    "schemas": [{"type": "struct", "schema-id": 0, "fields": [{"id": 1, "name": "id", "required": True, "type": "long"}]}],
    "default-spec-id": 0, "partition-specs": [{"spec-id": 0, "fields": []}], "last-partition-id": 999,
    "default-sort-order-id": 0, "sort-orders": [{"order-id": 0, "fields": []}],
}


class TunnelProxy:
    """A forward proxy on loopback that speaks CONNECT and records each target."""

    def __init__(self):
        import socket

        self.targets: list[str] = []
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self._listener.getsockname()[1]}"
        self._running = True

    def __enter__(self):
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self._running = False
        self._listener.close()

    def _accept(self):
        while self._running:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(conn,), daemon=True).start()

    def _tunnel(self, conn):
        import socket

        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                return
            head += chunk
        request_line = head.split(b"\r\n", 1)[0].decode()
        method, target, _ = request_line.split(" ", 2)
        self.targets.append(f"{method} {target}")
        host, port = target.rsplit(":", 1)
        upstream = socket.create_connection((host, int(port)))
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

        def pump(src, dst):
            try:
                while data := src.recv(65536):
                    dst.sendall(data)
            except OSError:
                pass
            finally:
                for s in (src, dst):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

        threading.Thread(target=pump, args=(upstream, conn), daemon=True).start()
        pump(conn, upstream)
