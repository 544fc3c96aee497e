"""The catalog agent against raw loopback servers that do, on demand, what
real servers do now and then: close a kept connection just as it is reused,
stall amid a response head, send a head line larger than any limit, reset a
connection and then stay silent, end a TLS handshake with an alert."""

import re
import ssl
import threading
import time

import pytest

import korvane
from korvane import exceptions as E
from peers.catalog import _test_authority, clean_client_environment
from peers.raw_http import RawServer

pytestmark = pytest.mark.no_build_tree

BRANCH = {"data": {"name": "b", "hash": "h"}, "metadata": {}}


@pytest.fixture
def env(monkeypatch, tmp_path):
    clean_client_environment(monkeypatch, tmp_path)

    def client_for(server, timeout=5):
        monkeypatch.setenv("KORVANE_API_ENDPOINT", server.url)
        return korvane.Client(api_key="k", client_timeout=timeout)

    return client_for


# Writes as well as reads: libcurl resends each on a fresh connection when
# the kept one turns out dead before any byte of the answer.
CALLS = [
    (lambda c: c.get_branch("b"), "GET", b""),
    (lambda c: c.create_branch("b", "main"), "POST", b'{"branch_name":"b","from_ref":"main"}'),
    (lambda c: c.rename_branch("b", "c"), "PATCH", b'{"branch_name":"c"}'),
    (lambda c: c.delete_branch("b"), "DELETE", b""),
]


def answers_once_then(end):
    """Answers a connection's first request; reads the second and ends the
    connection without answering it, as a server's idle close that races the
    request does."""
    def serve(conn, number):
        if conn.read_request() is None:
            return
        conn.answer(200, BRANCH)
        if conn.read_request() is not None:
            end(conn)
    return serve


@pytest.mark.parametrize("end", ["close", "reset"])
def test_a_kept_connection_that_dies_at_every_reuse_never_fails_a_call(env, end):
    ending = {"close": lambda conn: conn.sock.close(), "reset": lambda conn: conn.reset()}[end]
    with RawServer(answers_once_then(ending)) as server:
        client = env(server)
        for i in range(1000):
            call, method, body = CALLS[i % len(CALLS)]
            call(client)
        # Every call after the first was sent twice: once on the dead
        # connection, once again unchanged on a fresh one.
        assert server.connections == 1000
        sent = [(r.method, r.body) for r in server.requests]
        assert len(sent) == 1999
        for i in range(1, 1000):
            _, method, body = CALLS[i % len(CALLS)]
            assert sent[2 * i - 1] == sent[2 * i] == (method, body)


def test_a_kept_connection_that_dies_at_every_reuse_on_many_threads(env):
    with RawServer(answers_once_then(lambda conn: conn.sock.close())) as server:
        client = env(server)
        errors = []

        def work():
            try:
                for _ in range(150):
                    client.get_branch("b")
            except BaseException as e:  # noqa: BLE001
                errors.append(e)

        threads = [threading.Thread(target=work) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []


def never_answers(conn, number):
    conn.read_request()
    conn.sock.recv(1)  # until the client gives up


def answers_head_then_dies(conn, number):
    conn.read_request()
    conn.send(b"HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n{\"data\"")
    conn.reset()


# Only a dead kept connection is resent: a fresh one that fails, or an answer
# cut off, is the call's failure, sent once.
@pytest.mark.parametrize("serve, error, text", [
    (lambda conn, n: (conn.read_request(), conn.sock.close()), E.KorvaneError, "^transport error: "),
    (answers_head_then_dies, E.KorvaneHTTPError, "Invalid response"),
], ids=["fresh connection closed", "answer cut off"])
def test_nothing_else_is_resent(env, serve, error, text):
    with RawServer(serve) as server:
        client = env(server)
        with pytest.raises(error, match=text):
            client.get_branch("b")
        assert len(server.requests) == 1


def test_a_reused_connection_that_dies_after_answering_part_is_not_resent(env):
    def serve(conn, number):
        if conn.read_request() is None:
            return
        conn.answer(200, BRANCH)
        if conn.read_request() is not None:
            conn.send(b"HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n{")
            conn.reset()

    with RawServer(serve) as server:
        client = env(server)
        client.get_branch("b")
        with pytest.raises(E.KorvaneHTTPError):
            client.get_branch("b")
        assert len(server.requests) == 2


def stalls(before):
    """Sends `before` and then nothing more, holding the connection open."""
    def serve(conn, number):
        if conn.read_request() is None:
            return
        conn.send(before)
        conn.sock.recv(1)  # until the client gives up
    return serve


TIMED_OUT = r"^transport error: Operation timed out: the call's time-out of 1 s ran out after (\d+) milliseconds$"


# A time-out before the final head has ended is the call's transport error;
# one amid the body is an unreadable answer of that status.
@pytest.mark.parametrize("before, outcome", [
    (b"", "transport"),
    (b"HTTP/1.1 100 Continue\r\n\r\n", "transport"),
    (b"HTTP/1.1 200 OK\r\n", "transport"),
    (b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nx-a: 1\r\n", "transport"),
    (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nx-a: 1\r\n", "transport"),
    (b"HTTP/1.1 200 OK\r\ncontent-length: 50\r\n\r\n", 200),
    (b"HTTP/1.1 500 OK\r\ncontent-length: 50\r\n\r\n{\"da", 500),
], ids=["nothing", "100 continue", "status line", "some headers", "continue then headers", "200 body",
        "500 body"])
def test_a_time_out_before_the_final_head_is_a_transport_error(env, before, outcome):
    with RawServer(stalls(before)) as server:
        client = env(server, timeout=1)
        began = time.monotonic()
        if outcome == "transport":
            with pytest.raises(E.KorvaneError, match=TIMED_OUT) as info:
                client.get_branch("b")
            assert not isinstance(info.value, E.KorvaneHTTPError)
            assert int(re.match(TIMED_OUT, str(info.value)).group(1)) >= 950
        else:
            with pytest.raises(E.KorvaneHTTPError) as info:
                client.get_branch("b")
            assert info.value.code == outcome
        assert time.monotonic() - began < 4


def test_headers_trickling_in_slower_than_the_time_out_are_a_transport_error(env):
    def serve(conn, number):
        conn.read_request()
        conn.send(b"HTTP/1.1 200 OK\r\n")
        try:
            for i in range(40):
                time.sleep(0.1)
                conn.send(f"x-slow-{i}: y\r\n".encode())
        except OSError:
            pass

    with RawServer(serve) as server:
        client = env(server, timeout=1)
        with pytest.raises(E.KorvaneError, match=TIMED_OUT):
            client.get_branch("b")


def head_with(lines: bytes):
    def serve(conn, number):
        if conn.read_request() is None:
            return
        body = b'{"data":{"name":"b","hash":"h"},"metadata":{}}'
        try:
            conn.send(lines + f"content-length: {len(body)}\r\n\r\n".encode() + body)
        except OSError:
            pass
    return serve


KIB = 1024


# A head, or one line of it, over 64 KiB, however large: libcurl refuses a
# line over 100 KiB on its own, before the header callback counts it.
@pytest.mark.parametrize("lines, fails", [
    (b"HTTP/1.1 200 OK\r\nx-big: " + b"a" * (63 * KIB) + b"\r\n", False),
    (b"HTTP/1.1 200 OK\r\nx-big: " + b"a" * (70 * KIB) + b"\r\n", True),
    (b"HTTP/1.1 200 OK\r\nx-big: " + b"a" * (99 * KIB) + b"\r\n", True),
    (b"HTTP/1.1 200 OK\r\nx-big: " + b"a" * (101 * KIB) + b"\r\n", True),
    (b"HTTP/1.1 200 OK\r\nx-big: " + b"a" * (1024 * KIB) + b"\r\n", True),
    (b"HTTP/1.1 200 " + b"O" * (200 * KIB) + b"\r\n", True),
    (b"HTTP/1.1 100 Continue\r\nx-big: " + b"a" * (300 * KIB) + b"\r\n\r\nHTTP/1.1 200 OK\r\n", True),
    (b"HTTP/1.1 200 OK\r\n" + b"".join(b"x-%d: %s\r\n" % (i, b"b" * 900) for i in range(400)), True),
], ids=["63 KiB line", "70 KiB line", "99 KiB line", "101 KiB line", "1 MiB line", "200 KiB status line",
        "300 KiB line in a 100 Continue", "360 KiB of lines"])
def test_a_head_over_the_limit_however_large(env, lines, fails):
    with RawServer(head_with(lines)) as server:
        client = env(server)
        if fails:
            with pytest.raises(E.KorvaneError, match=r"^transport error: response headers exceed 64 KiB$"):
                client.get_branch("b")
        else:
            assert client.get_branch("b").name == "b"


def test_a_time_out_after_a_recovered_reset_names_the_time_out(env):
    # The kept connection is reset at its reuse (libcurl writes the reset
    # down and resends), and the fresh one never answers.
    def serve(conn, number):
        if number == 0:
            conn.read_request()
            conn.answer(200, BRANCH)
            conn.read_request()
            conn.reset()
        else:
            never_answers(conn, number)

    with RawServer(serve) as server:
        client = env(server, timeout=1)
        client.get_branch("b")
        with pytest.raises(E.KorvaneError, match=TIMED_OUT) as info:
            client.get_branch("b")
        assert "reset" not in str(info.value)
        assert server.connections == 2


def test_a_refused_resend_after_a_recovered_reset_is_not_named_by_the_reset(env):
    # The resend finds the port closed: the text is the call's own failure.
    state = {}

    def serve(conn, number):
        conn.read_request()
        conn.answer(200, BRANCH)
        conn.read_request()
        state["server"]._listener.close()
        conn.reset()

    server = RawServer(serve)
    state["server"] = server
    with server:
        client = env(server)
        client.get_branch("b")
        with pytest.raises(E.KorvaneError, match=r"^transport error: ") as info:
            client.get_branch("b")
        assert "reset" not in str(info.value).lower()


def test_slow_redirects_report_the_whole_time_out(env):
    def serve(conn, number):
        while conn.read_request() is not None:
            time.sleep(0.8)
            conn.answer(307, b"", {"location": "/again"})

    with RawServer(serve) as server:
        client = env(server, timeout=2)
        with pytest.raises(E.KorvaneError, match=r"time-out of 2 s ran out after \d+ milliseconds$") as info:
            client.get_branch("b")
        elapsed = int(re.search(r"after (\d+) milliseconds", str(info.value)).group(1))
        assert 1950 <= elapsed < 3500


def requires_a_client_certificate():
    ca, ca_path = _test_authority()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    ca.issue_cert("localhost", "127.0.0.1").configure_cert(context)
    context.verify_mode = ssl.CERT_REQUIRED
    context.load_verify_locations(ca_path)
    return context, ca_path


ALERT = "transport error: the server ended the TLS connection with the alert \"certificate required\""
CLOSED = "transport error: the server closed the connection during the TLS handshake"


def test_a_server_that_demands_a_client_certificate(env, monkeypatch):
    # TLS 1.3 lets the client finish its side first: the server's alert comes
    # after, and sometimes after a reset that hides it.
    context, ca_path = requires_a_client_certificate()
    monkeypatch.setenv("SSL_CERT_FILE", ca_path)
    with RawServer(lambda conn, n: conn.read_request(), tls=context) as server:
        texts = []
        for _ in range(30):
            client = env(server)
            with pytest.raises(E.KorvaneError) as info:
                client.get_branch("b")
            texts.append(str(info.value))
    assert set(texts) <= {ALERT, CLOSED}, texts


def ends_after_the_client_hello(end):
    def serve(conn, number):
        conn.sock.recv(65536)
        end(conn)
    return serve


@pytest.mark.parametrize("end", [lambda conn: conn.sock.close(), lambda conn: conn.reset()], ids=["close", "reset"])
def test_a_server_that_ends_the_handshake_without_an_alert(env, monkeypatch, end):
    _, ca_path = _test_authority()
    monkeypatch.setenv("SSL_CERT_FILE", ca_path)
    with RawServer(ends_after_the_client_hello(end)) as server:
        server.url = server.url.replace("http://127.0.0.1", "https://localhost")
        client = env(server)
        for _ in range(3):
            with pytest.raises(E.KorvaneError) as info:
                client.get_branch("b")
            assert str(info.value) == CLOSED


# A page whose strings hold what a reader must not cut: escapes, surrogate
# pairs, UTF-8 sequences of every length, and a record per kind of repeat.
PAGE_TEXT = (
    '{"data":[{"name":"a\\u00e9\\ud83d\\ude00\\n\\"","hash":"1"},'
    ' {"name":"\u00e9\u20ac\U0001F600 plain","hash":"2","extra":[1.5e3,-0,{"x":null}]},'
    ' {"hash":"3","name":"first","name":"later"},'
    ' ["n4","4"]],\n "metadata":{"pagination_token":null}}'
)


def in_pieces(body: bytes, size: int, gzip_it: bool):
    """Answers with `body` in chunked pieces of `size` bytes (of the gzip
    stream when it is gzipped), so that every piece libcurl hands over ends
    somewhere inside a token."""
    import zlib

    def serve(conn, number):
        if conn.read_request() is None:
            return
        data = body
        head = b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n"
        if gzip_it:
            packer = zlib.compressobj(9, zlib.DEFLATED, 31)
            data = packer.compress(body) + packer.flush()
            head += b"content-encoding: gzip\r\n"
        conn.send(head + b"\r\n")
        for at in range(0, len(data), size):
            piece = data[at:at + size]
            conn.send(b"%x\r\n%s\r\n" % (len(piece), piece))
        conn.send(b"0\r\n\r\n")
    return serve


def reference_records(text):
    """The records Python's own JSON reader finds in a page (a later repeat
    of a key wins, as it does for the record readers)."""
    import json
    out = []
    for item in json.loads(text)["data"]:
        out.append((item[0], item[1]) if isinstance(item, list) else (item["name"], item["hash"]))
    return out


@pytest.mark.parametrize("size", [1, 3, 7, 4096])
@pytest.mark.parametrize("gzip_it", [False, True], ids=["plain", "gzip"])
def test_a_page_read_in_pieces_reads_as_the_reference_reader_reads_it(env, size, gzip_it):
    with RawServer(in_pieces(PAGE_TEXT.encode(), size, gzip_it)) as server:
        client = env(server)
        got = [(b.name, b.hash) for b in client.get_branches()]
    assert got == reference_records(PAGE_TEXT)


def failure_text(env, caplog, body: bytes, size: int):
    with RawServer(in_pieces(body, size, False)) as server:
        client = env(server)
        caplog.clear()
        with caplog.at_level("ERROR", logger="korvane.api"), pytest.raises(E.KorvaneHTTPError, match="Invalid"):
            client.get_branch("b")
    return [r.getMessage() for r in caplog.records if r.name == "korvane.api"]


# A failure names the same place however the body was cut: a broken escape,
# a control character after a line break, a UTF-8 sequence cut short, a
# value that ends early.
@pytest.mark.parametrize("body", [
    b'{"data":{"name":"a",\n"hash":"h\x01"},\n"metadata":{}}',
    b'{"data":{"name":"a\xe2\x82","hash":"h"},"metadata":{}}',
    b'{"data":{"name":"a","hash":"h"},\n  "metadata":{"pagination_token":12e',
    b'{"data":{"name":"a\\q","hash":"h"},"metadata":{}}',
])
def test_a_broken_body_fails_alike_in_any_pieces(env, caplog, body):
    import json
    with pytest.raises(ValueError):
        json.loads(body)
    whole = failure_text(env, caplog, body, len(body))
    assert len(whole) == 1 and whole[0].startswith("Failed to parse API response: ")
    for size in (1, 2, 5):
        assert failure_text(env, caplog, body, size) == whole


def test_the_body_of_a_followed_redirect_is_read_by_nobody(env):
    def serve(conn, number):
        while (request := conn.read_request()) is not None:
            if request.target.endswith("/old"):
                conn.answer(307, b'{"data": not json at all', {"location": "/catalog/v0/branches/new"})
            else:
                conn.answer(200, BRANCH)
    with RawServer(serve) as server:
        client = env(server)
        assert client.get_branch("old").name == "b"


# ---- HTTP/2 fronts: the catalog offers only HTTP/1.1 ----

def alpn_context(protocols):
    ca, _ = _test_authority()
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ca.issue_cert("localhost", "127.0.0.1").configure_cert(context)
    context.set_alpn_protocols(protocols)
    return context


def speak_h2(conn, on_request):
    """Serves the connection over HTTP/2 whatever the client offered:
    `on_request(h2conn, stream_id)` answers each request head."""
    import h2.config
    import h2.connection
    import h2.events

    h2conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    h2conn.initiate_connection()
    conn.send(h2conn.data_to_send())
    while True:
        data = conn._recv()
        if not data:
            return
        try:
            events = h2conn.receive_data(data)
        except Exception:  # noqa: BLE001  - not HTTP/2 at all: the client spoke HTTP/1.1
            conn.send(h2conn.data_to_send())
            return
        for event in events:
            if isinstance(event, h2.events.RequestReceived):
                on_request(h2conn, event.stream_id)
        conn.send(h2conn.data_to_send())


def answers_early_then_resets(h2conn, stream_id):
    # An answer before the request's body was read, then the stream reset,
    # as proxies send a 429 or a 403.
    body = b'{"error": {"message": "slow down"}}'
    h2conn.send_headers(stream_id, [(":status", "429"), ("content-length", str(len(body)))])
    h2conn.send_data(stream_id, body, end_stream=True)
    h2conn.reset_stream(stream_id, error_code=0)


def refuses_with_goaway(h2conn, stream_id):
    # The request refused unprocessed: a GOAWAY whose last stream is below it.
    h2conn.close_connection(error_code=0, last_stream_id=stream_id - 2 if stream_id > 1 else 0)


# (what an HTTP/2 connection gets, the HTTP/1.1 answer, the call, what it gives)
H2_FRONTS = [
    (answers_early_then_resets, (429, {"error": {"message": "slow down"}}),
     lambda c: c.create_branch("b", "main"), (E.KorvaneHTTPError, 429)),
    (refuses_with_goaway, (200, BRANCH), lambda c: c.rename_branch("b", "c"), "b"),
    (refuses_with_goaway, (200, BRANCH), lambda c: c.get_branch("b"), "b"),
]


@pytest.mark.parametrize("on_h2, answer, call, expect", H2_FRONTS, ids=["early answer, reset", "GOAWAY write",
                                                                         "GOAWAY read"])
def test_a_front_that_offers_http2_is_met_over_http1(env, monkeypatch, on_h2, answer, call, expect):
    monkeypatch.setenv("SSL_CERT_FILE", _test_authority()[1])
    chosen = []

    def serve(conn, number):
        chosen.append(conn.sock.selected_alpn_protocol())
        if chosen[-1] == "h2":
            return speak_h2(conn, on_h2)
        if conn.read_request() is not None:
            conn.answer(*answer)

    with RawServer(serve, tls=alpn_context(["h2", "http/1.1"])) as server:
        client = env(server)
        if isinstance(expect, tuple):
            with pytest.raises(expect[0]) as raised:
                call(client)
            assert raised.value.code == expect[1]
        else:
            assert call(client).name == expect
    assert chosen == ["http/1.1"]
    assert len(server.requests) == 1


def test_a_front_that_speaks_only_http2_fails_with_a_transport_error(env, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", _test_authority()[1])
    chosen = []

    def serve(conn, number):
        chosen.append(conn.sock.selected_alpn_protocol())
        speak_h2(conn, answers_early_then_resets)

    with RawServer(serve, tls=alpn_context(["h2"])) as server:
        client = env(server)
        with pytest.raises(E.KorvaneError) as raised:
            client.get_branch("b")
    assert not isinstance(raised.value, E.KorvaneHTTPError)
    assert str(raised.value) == ("transport error: the server did not answer in HTTP/1.1, the only protocol "
                                 "of this client (a server of HTTP/2 alone?)")
    assert chosen == [None]
