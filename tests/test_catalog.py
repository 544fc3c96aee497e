"""The catalog end to end: a Client against the stand-in catalog on loopback
(HTTPS with a test authority trusted through SSL_CERT_FILE)."""

import json
import threading
import time

import pytest

import korvane
from korvane import exceptions as E
from korvane import schema as S
from peers.catalog import Answer, CatalogPeer, clean_client_environment, error, ref

pytestmark = pytest.mark.no_build_tree

KIND_REF = {"type": "BRANCH", "name": "main", "hash": "h1"}


@pytest.fixture
def peer(monkeypatch, tmp_path):
    with CatalogPeer() as p:
        clean_client_environment(monkeypatch, tmp_path)
        monkeypatch.setenv("SSL_CERT_FILE", p.ca_path)
        monkeypatch.setenv("KORVANE_API_ENDPOINT", p.url)
        yield p


@pytest.fixture
def client(peer):
    return korvane.Client(api_key="test-key", client_timeout=5)


def data(value, **extra):
    return {"data": value, "metadata": {}, **extra}


BRANCH = data({"name": "b", "hash": "h"})
TAG = data({"name": "t", "hash": "h"})
NAMESPACE = data({"name": "ns"})
REF = data(None, ref=KIND_REF)
TABLE = data({"id": "9c12d441-03fe-4693-9a96-a0705ddf69c1", "name": "orders", "namespace": "sales",
              "last_updated_ms": 0, "fields": [], "metadata_location": "s3://m"})

# (call, scripted answer body, method, target, body)
REQUESTS = [
    (lambda c: c.get_branch("alice/x y"), BRANCH, "GET", "/catalog/v0/branches/alice%2Fx%20y", None),
    (lambda c: c.has_branch("b"), BRANCH, "GET", "/catalog/v0/branches/b", None),
    (lambda c: c.create_branch("alice.dev", "main"), BRANCH, "POST", "/catalog/v0/branches",
     {"branch_name": "alice.dev", "from_ref": "main"}),
    (lambda c: c.delete_branch("b"), BRANCH, "DELETE", "/catalog/v0/branches/b", None),
    (lambda c: c.rename_branch("b", "c"), BRANCH, "PATCH", "/catalog/v0/branches/b", {"branch_name": "c"}),
    (lambda c: c.merge_branch("alice.dev", "main", commit_properties={"b": "2", "a": "1"}), REF, "POST",
     "/catalog/v0/refs/alice.dev/merge/main",
     '{"commit_message":null,"commit_body":null,"commit_properties":{"a":"1","b":"2"}}'),
    (lambda c: c.get_tag("%2e"), TAG, "GET", "/catalog/v0/tags/%252e", None),
    (lambda c: c.create_tag("v1", "main@h"), TAG, "POST", "/catalog/v0/tags", {"tag_name": "v1", "from_ref": "main@h"}),
    (lambda c: c.rename_tag("v1", "v2"), TAG, "PATCH", "/catalog/v0/tags/v1", {"tag_name": "v2"}),
    (lambda c: c.delete_tag("v1"), TAG, "DELETE", "/catalog/v0/tags/v1", None),
    (lambda c: c.get_namespace("ns", "main"), NAMESPACE, "GET", "/catalog/v0/refs/main/namespaces/ns", None),
    (lambda c: c.create_namespace("ns", "main", commit_body="why"), NAMESPACE, "POST",
     "/catalog/v0/branches/main/namespaces", {"namespace_name": "ns", "commit_body": "why", "commit_properties": {}}),
    (lambda c: c.delete_namespace("ns", "main"), REF, "DELETE", "/catalog/v0/branches/main/namespaces/ns",
     {"commit_body": None, "commit_properties": {}}),
    (lambda c: c.get_table("orders", "main@8f2a"), TABLE, "GET", "/catalog/v0/refs/main@8f2a/tables/orders?", None),
    (lambda c: c.get_table("orders", "main", namespace="sales data"), TABLE, "GET",
     "/catalog/v0/refs/main/tables/orders?namespace=sales+data", None),
    (lambda c: c.delete_table("t", "main", namespace="a b&c"), REF, "DELETE",
     "/catalog/v0/branches/main/tables/t?namespace=a+b%26c", {"commit_body": None, "commit_properties": {}}),
    (lambda c: c.revert_table("orders", source_ref="main@8f2a", into_branch="alice.dev"), REF, "POST",
     "/catalog/v0/refs/main@8f2a/tables/orders/revert/alice.dev",
     {"replace": False, "commit_body": None, "commit_properties": {}}),
    (lambda c: c.revert_table("t", namespace="n", source_ref="a", into_branch="b", replace=True), REF, "POST",
     "/catalog/v0/refs/a/tables/t/revert/b?namespace=n", {"replace": True, "commit_body": None, "commit_properties": {}}),
]


@pytest.mark.parametrize("call, answer, method, target, body", REQUESTS, ids=[r[3] for r in REQUESTS])
def test_request_lines_and_bodies(peer, client, call, answer, method, target, body):
    peer.script(200, answer)
    call(client)
    sent = peer.requests[-1]
    assert (sent.method, sent.target) == (method, target)
    assert sent.headers["authorization"] == "Bearer test-key"
    assert sent.headers["user-agent"].startswith("korvane-pysdk/0.2.0-rc.1 (")
    if body is None:
        assert sent.body == b"" and "content-type" not in sent.headers
    elif isinstance(body, str):
        assert sent.body.decode() == body
    else:
        assert sent.json == body and sent.headers["content-type"] == "application/json"
        assert b" " not in sent.body.replace(b"why", b"")


def test_results_are_objects(peer, client):
    peer.script(200, data({"name": "main", "hash": "abc"}))
    branch = client.get_branch("main")
    assert type(branch) is S.Branch and (branch.name, branch.hash) == ("main", "abc")
    peer.script(200, data(None, ref={"type": "TAG", "name": "v1", "hash": "h"}))
    assert type(client.merge_branch("a", "b")) is S.Tag
    peer.script(200, data(None, ref={"type": "DETACHED", "hash": "h"}))
    assert type(client.delete_table("t", "b")) is S.DetachedRef
    peer.script(200, BRANCH)
    assert client.delete_branch("b") is True


# Byte runs that end a plain run of string text, each placed at every offset
# across the reader's eight-byte steps, in a value and in a key it skips.
STRING_STOPS = [b'\\"', b"\\\\", b"\\n", b"\\u00e9", b"\\ud83d\\ude00", b"\\x", "é".encode(), "€".encode(),
                "😀".encode(), b"\xe2\x82", b"\xff", b"\xc0\x80", b"\xed\xa0\x80", b"\x01", b"\x1f", b"\x7f", b"\n"]


def test_strings_read_as_pythons_json_reads_them(peer, client):
    # One peer for the whole table: starting one takes longer than all the calls.
    for stop, at in ((stop, at) for stop in STRING_STOPS for at in range(17)):
        text = b"x" * at + stop + b"yz"
        for body in (b'{"data":{"name":"main","hash":"%s"},"metadata":{}}' % text,
                     b'{"data":{"name":"main","%s":1,"hash":"h"},"metadata":{}}' % text):
            try:
                expected = json.loads(body.decode())["data"]["hash"]
            except ValueError:
                expected = None
            peer.script(200, body)
            if expected is None:
                with pytest.raises(E.KorvaneHTTPError):
                    client.get_branch("main")
            else:
                assert client.get_branch("main").hash == expected, body
    assert len(peer.requests) == len(STRING_STOPS) * 17 * 2


def test_every_cut_short_answer_is_refused(peer, client):
    body = b'{"data":{"name":"main","hash":"6b86b273ff34fce1"},"metadata":{}}'
    for end in range(len(body)):
        peer.script(200, body[:end])
        with pytest.raises(E.KorvaneHTTPError):
            client.get_branch("main")
    peer.script(200, body)
    assert client.get_branch("main").hash == "6b86b273ff34fce1"


def kind_error(kind, status=404, **context):
    return Answer(status, {"error": {"type": kind, "message": "msg", "context": context}})


# (call, answer, result or exception class)
ABSORPTION = [
    (lambda c: c.has_branch("b"), kind_error("BRANCH_NOT_FOUND", branch_name="b"), False),
    (lambda c: c.has_branch("b"), kind_error("NOT_A_BRANCH_REF", 400, input_ref="b"), False),
    (lambda c: c.has_branch("b"), kind_error("FORBIDDEN", 403), E.ForbiddenError),
    (lambda c: c.has_branch("b"), kind_error("UNAUTHORIZED", 401), E.UnauthorizedError),
    (lambda c: c.has_branch("b"), Answer(404, "not json"), E.KorvaneHTTPError),
    (lambda c: c.has_tag("t"), kind_error("TAG_NOT_FOUND", tag_name="t"), False),
    (lambda c: c.has_tag("t"), kind_error("NOT_A_TAG_REF", 400, input_ref="t"), False),
    (lambda c: c.delete_branch("b", if_exists=True), kind_error("BRANCH_NOT_FOUND", branch_name="b"), False),
    (lambda c: c.delete_branch("b", if_exists=True), kind_error("NOT_A_BRANCH_REF", 400, input_ref="b"), E.NotABranchRefError),
    (lambda c: c.delete_branch("b"), kind_error("BRANCH_NOT_FOUND", branch_name="b"), E.BranchNotFoundError),
    (lambda c: c.delete_tag("t", if_exists=True), kind_error("TAG_NOT_FOUND", tag_name="t"), False),
    (lambda c: c.create_branch("b", "main"), kind_error("BRANCH_EXISTS", 409, branch_name="b", ref=KIND_REF), E.BranchExistsError),
    (lambda c: c.create_branch("b", "main", if_not_exists=True),
     kind_error("BRANCH_EXISTS", 409, branch_name="b", ref={"type": "TAG", "name": "b", "hash": "h"}), E.BranchExistsError),
    (lambda c: c.create_tag("t", "main", if_not_exists=True),
     kind_error("TAG_EXISTS", 409, tag_name="t", ref={"type": "BRANCH", "name": "t", "hash": "h"}), E.TagExistsError),
    (lambda c: c.has_namespace("ns", "main"), kind_error("NAMESPACE_NOT_FOUND", namespace_name="ns", input_ref="main", ref=KIND_REF), False),
    (lambda c: c.has_namespace("ns", "main"), kind_error("REF_NOT_FOUND", input_ref="main"), E.RefNotFoundError),
    (lambda c: c.has_table("t", "main"), kind_error("TABLE_NOT_FOUND", table_name="t", input_ref="main", ref=KIND_REF), False),
    (lambda c: c.has_table("t", "main"), kind_error("NAMESPACE_NOT_FOUND", namespace_name="n", input_ref="main", ref=KIND_REF),
     E.NamespaceNotFoundError),
    (lambda c: c.delete_table("t", "main", if_exists=True),
     kind_error("NAMESPACE_NOT_FOUND", namespace_name="n", input_ref="main", ref=KIND_REF), E.NamespaceNotFoundError),
    (lambda c: c.get_branch("b"), Answer(500, "<html>"), E.InternalError),
    (lambda c: c.get_branch("b"), Answer(200, {}), E.KorvaneHTTPError),
]


@pytest.mark.parametrize("call, answer, expected", ABSORPTION)
def test_absorption_and_errors(peer, client, call, answer, expected):
    peer.script(answer)
    if isinstance(expected, bool):
        assert call(client) is expected
    else:
        with pytest.raises(expected):
            call(client)
    assert len(peer.requests) == 1


def test_if_not_exists_returns_what_the_error_names(peer, client):
    peer.script(kind_error("BRANCH_EXISTS", 409, branch_name="b", ref={"type": "BRANCH", "name": "b", "hash": "hb"}))
    branch = client.create_branch("b", "main", if_not_exists=True)
    assert (type(branch), branch.name, branch.hash) == (S.Branch, "b", "hb")
    peer.script(kind_error("NAMESPACE_EXISTS", 409, namespace_name="raw", ref={"type": "TAG", "name": "x", "hash": "h"}))
    assert client.create_namespace("raw", "main", if_not_exists=True).name == "raw"
    peer.script(kind_error("TABLE_NOT_FOUND", table_name="t", input_ref="main", ref={"type": "BRANCH", "name": "main", "hash": "hm"}))
    head = client.delete_table("t", "main", if_exists=True)
    assert (type(head), head.name, head.hash) == (S.Branch, "main", "hm")
    assert len(peer.requests) == 3


# The flags change only the answer to their own error: without the flag that
# error is raised, with it the answer is what the error names.
FLAGGED = [
    (lambda c, flag: c.create_tag("t", "main", if_not_exists=flag),
     kind_error("TAG_EXISTS", 409, tag_name="t", ref={"type": "TAG", "name": "t", "hash": "ht"}), E.TagExistsError,
     lambda tag: (type(tag), tag.name, tag.hash) == (S.Tag, "t", "ht")),
    (lambda c, flag: c.create_namespace("raw", "main", if_not_exists=flag),
     kind_error("NAMESPACE_EXISTS", 409, namespace_name="raw", ref=KIND_REF), E.NamespaceExistsError,
     lambda ns: (type(ns), ns.name) == (S.Namespace, "raw")),
    (lambda c, flag: c.delete_namespace("ns", "main", if_exists=flag),
     kind_error("NAMESPACE_NOT_FOUND", namespace_name="ns", input_ref="main", ref={"type": "BRANCH", "name": "main", "hash": "hm"}),
     E.NamespaceNotFoundError, lambda head: (type(head), head.name, head.hash) == (S.Branch, "main", "hm")),
    (lambda c, flag: c.delete_tag("t", if_exists=flag), kind_error("TAG_NOT_FOUND", tag_name="t"), E.TagNotFoundError,
     lambda answer: answer is False),
]


@pytest.mark.parametrize("call, answer, unflagged, flagged", FLAGGED)
def test_a_flag_answers_its_own_error_only(peer, client, call, answer, unflagged, flagged):
    peer.script(answer)
    with pytest.raises(unflagged):
        call(client, False)
    peer.script(answer)
    assert flagged(call(client, True))
    assert len(peer.requests) == 2


def test_typed_error_carries_code_and_kind(peer, client):
    peer.script(kind_error("BRANCH_NOT_FOUND", branch_name="nope"))
    with pytest.raises(E.BranchNotFoundError) as info:
        client.get_branch("nope")
    assert info.value.code == 404
    assert info.value.kind.branch_name == "nope"


def test_transport_error(monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("KORVANE_API_ENDPOINT", "https://127.0.0.1:9")
    client = korvane.Client(api_key="k", client_timeout=5)
    with pytest.raises(E.KorvaneError, match=r"^transport error: "):
        client.get_branch("main")


def test_untrusted_certificate_is_a_transport_error(peer, monkeypatch):
    monkeypatch.delenv("SSL_CERT_FILE")
    client = korvane.Client(api_key="k", client_timeout=5)
    with pytest.raises(E.KorvaneError, match=r"^transport error: "):
        client.get_branch("main")
    assert peer.requests == []


def test_slow_status_line_hits_the_timeout(peer):
    client = korvane.Client(api_key="k", client_timeout=1)
    peer.script(200, BRANCH, delay=3)
    with pytest.raises(E.KorvaneError, match=r"^transport error: "):
        client.get_branch("b")


def test_two_threads_on_one_client(peer, client):
    results, errors = [], []

    def work():
        try:
            for _ in range(20):
                results.append(client.get_branch("main").name)
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and results == ["main"] * 40


class Connections:
    """Counts the connections the stand-in accepts and those that have ended."""

    def __init__(self, peer):
        self.opened = self.closed = 0
        lock, counts = threading.Lock(), self

        class Counting(peer.server.RequestHandlerClass):
            def setup(self):
                with lock:
                    counts.opened += 1
                super().setup()

            def finish(self):
                super().finish()
                with lock:
                    counts.closed += 1

        peer.server.RequestHandlerClass = Counting

    def open_within(self, seconds: float) -> int:
        """How many are open once the client's closes have come in."""
        end = time.monotonic() + seconds
        while self.opened - self.closed > 10 and time.monotonic() < end:
            time.sleep(0.02)
        return self.opened - self.closed


@pytest.mark.parametrize("threads", [8, 16])
def test_many_threads_on_one_client_get_their_own_answers(peer, client, threads):
    # Each thread asks for names of its own: an answer read off a connection
    # that another thread is using shows up as a wrong name or hash.
    per_thread, names = 60, 12
    for k in range(threads):
        for i in range(names):
            peer.catalog.branches[f"t{k}-{i}"] = f"hash-{k}-{i}"
    connections = Connections(peer)
    barrier = threading.Barrier(threads)
    wrong = []

    def work(k):
        barrier.wait()
        for i in range(per_thread):
            name = f"t{k}-{i % names}"
            try:
                b = client.get_branch(name)
                if (b.name, b.hash) != (name, f"hash-{k}-{i % names}"):
                    wrong.append((name, b.name, b.hash))
            except Exception as e:  # noqa: BLE001
                wrong.append((name, repr(e)))

    pool = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    assert wrong == []
    assert len(peer.requests) == threads * per_thread  # one request per call
    if threads <= 10:
        # Up to ten threads' connections are kept, and each thread comes back
        # to its own: no more are opened than calls ran at once.
        assert connections.opened <= threads, connections.opened


@pytest.mark.parametrize("threads", [8, 16])
def test_many_threads_mixing_methods_get_their_own_answers(peer, client, threads):
    # Requests with bodies of different lengths, other methods and error
    # answers, built and read on many threads at once: a request built from
    # another thread's arguments, or a header list left over from another
    # request, shows up as a wrong name, hash or answer.
    rounds = 8
    for k in range(threads):
        peer.catalog.branches[f"base-{k}"] = f"hash-{k}"
    barrier = threading.Barrier(threads)
    wrong = []

    def work(k):
        barrier.wait()
        for i in range(rounds):
            made, renamed = f"t{k}-{i}", f"renamed-{k}-" + "x" * i
            try:
                steps = [
                    (client.create_branch(made, f"base-{k}"), (made, f"hash-{k}")),
                    (client.rename_branch(made, renamed), (renamed, f"hash-{k}")),
                    (client.get_branch(renamed), (renamed, f"hash-{k}")),
                    (client.has_branch(made), False),
                    (client.delete_branch(renamed), True),
                    (client.has_branch(renamed), False),
                ]
                for got, want in steps:
                    seen = got if isinstance(got, bool) else (got.name, got.hash)
                    if seen != want:
                        wrong.append((k, i, seen, want))
            except Exception as e:  # noqa: BLE001
                wrong.append((k, i, repr(e)))

    pool = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    assert wrong == []
    assert len(peer.requests) == threads * rounds * 6  # one request per call
    assert sorted(n for n in peer.catalog.branches if n != "main") == sorted(f"base-{k}" for k in range(threads))


@pytest.mark.parametrize("first", [12, 32])
@pytest.mark.parametrize("rest", ["ended", "alive"])
def test_connections_are_reused_after_more_threads_than_are_kept(peer, client, first, rest, few=8, calls=100):
    # More threads than handles are kept call at once, then fewer: those go
    # on over the connections the first ones kept. "ended": the first
    # threads end and new ones call; "alive": the first threads stay, and
    # all but a few of them sit idle.
    connections = Connections(peer)
    wrong = []

    def call():
        for _ in range(calls):
            try:
                if client.get_branch("main").name != "main":
                    wrong.append("another answer")
            except Exception as e:  # noqa: BLE001
                wrong.append(repr(e))

    def run(threads):
        for t in threads:
            t.start()
        return threads

    if rest == "ended":
        for t in run([threading.Thread(target=call) for _ in range(first)]):
            t.join()
        before = connections.opened
        for t in run([threading.Thread(target=call) for _ in range(few)]):
            t.join()
    else:
        phases = [threading.Barrier(first + 1) for _ in range(3)]

        def work(k):
            phases[0].wait()
            call()
            phases[1].wait()
            if k < few:
                call()
            phases[2].wait()

        threads = run([threading.Thread(target=work, args=(k,)) for k in range(first)])
        phases[0].wait()
        phases[1].wait()
        before = connections.opened
        phases[2].wait()
        for t in threads:
            t.join()
    assert wrong == []
    new = connections.opened - before
    assert new <= 0.05 * few * calls, (before, new)
    # Still no more than ten connections kept.
    assert connections.open_within(5) <= 10


def page_body(names, token=None):
    return {"data": [{"name": n, "hash": "h"} for n in names],
            "metadata": {"pagination_token": token} if token is not None else {}}


def targets(peer):
    return [r.target for r in peer.requests]


def test_paging_walks_pages_lazily(peer, client):
    peer.script(200, page_body(["a", "b"], "t1"))
    peer.script(200, page_body(["c"], None))
    pages = client.get_branches(name="my branch")
    assert iter(pages) is pages
    assert targets(peer) == ["/catalog/v0/branches?filter_by_name=my+branch"]
    assert next(pages).name == "a" and next(pages).name == "b"
    assert len(peer.requests) == 1
    assert [b.name for b in pages] == ["c"]
    assert targets(peer)[1] == "/catalog/v0/branches?filter_by_name=my+branch&pagination_token=t1"


def test_limit_counts_down_across_pages(peer, client):
    peer.script(200, page_body(["a", "b", "c"], "t1"))
    peer.script(200, page_body(["d", "e", "f"], "t2"))
    assert [b.name for b in client.get_branches(limit=5)] == ["a", "b", "c", "d", "e"]
    assert targets(peer) == ["/catalog/v0/branches?max_records=5",
                             "/catalog/v0/branches?pagination_token=t1&max_records=2"]


def test_limit_zero_sends_one_request_and_yields_nothing(peer, client):
    peer.script(200, page_body(["a"], "t1"))
    assert list(client.get_tags(limit=0)) == []
    assert targets(peer) == ["/catalog/v0/tags?max_records=0"]


FIVE = [{"name": n, "hash": "h"} for n in "abcde"]
FORBIDDEN_AFTER_THE_DATA = Answer(403, {"data": FIVE, "metadata": {},
                                        "error": {"type": "FORBIDDEN", "message": "m", "context": {}}})


# (pages, limit, records or exception, queries asked): a page that holds more
# than its max_records asked for ends the listing at the limit with the records
# and the requests of a page that held no more; what lies past the limit is
# still read, so a page the list reader refuses, or that is an error, fails.
@pytest.mark.parametrize("pages, limit, expected, asked", [
    ([page_body("abcde", "t1")], 3, ["a", "b", "c"], ["max_records=3"]),
    ([page_body("ab", "t1"), page_body("cdefg", "t2")], 3, ["a", "b", "c"],
     ["max_records=3", "pagination_token=t1&max_records=1"]),
    ([page_body("abcde", "t1")], 0, [], ["max_records=0"]),
    ([page_body("abcde", "t1")], 5, list("abcde"), ["max_records=5"]),
    ([page_body("abc", "t1"), page_body("de")], None, list("abcde"), ["", "pagination_token=t1"]),
    ([data(FIVE[:3] + [{"name": 2}])], 2, E.KorvaneHTTPError, ["max_records=2"]),
    ([page_body("ab", "t1"), data(FIVE[:3] + [{"name": "d"}])], 3, E.KorvaneHTTPError,
     ["max_records=3", "pagination_token=t1&max_records=1"]),
    (['{"data":[{"name":"a","hash":"h"},{"name":"b","hash":"h"},{"name":"c",}],"metadata":{}}'], 1,
     E.KorvaneHTTPError, ["max_records=1"]),
    ([FORBIDDEN_AFTER_THE_DATA], 1, E.ForbiddenError, ["max_records=1"]),
])
def test_a_page_past_the_limit(peer, client, pages, limit, expected, asked):
    for body in pages:
        peer.script(body if isinstance(body, Answer) else Answer(200, body))
    if isinstance(expected, list):
        assert [b.name for b in client.get_branches(limit=limit)] == expected
    else:
        with pytest.raises(expected):
            list(client.get_branches(limit=limit))
    assert [t.partition("?")[2] for t in targets(peer)] == asked


def test_a_page_past_the_limit_makes_no_objects_for_the_rest(peer, client):
    import tracemalloc

    count = 100_000
    body = json.dumps(page_body([f"{i:06}" for i in range(count)], "t1")).encode()
    peer.script(200, body)
    tracemalloc.start()
    try:
        branches = list(client.get_branches(limit=3))
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert [b.name for b in branches] == ["000000", "000001", "000002"]
    assert targets(peer) == ["/catalog/v0/branches?max_records=3"]
    # A Branch object for every record would be some 15 MiB.
    assert peak < 1 << 20, peak


def test_empty_page_with_a_token_does_not_end_the_listing(peer, client):
    peer.script(200, page_body([], "t1"))
    peer.script(200, page_body([], "t2"))
    peer.script(200, page_body(["x"], None))
    assert [b.name for b in client.get_branches()] == ["x"]
    assert len(peer.requests) == 3


def test_repeated_token_on_an_empty_page_is_an_error(peer, client):
    peer.script(200, page_body([], "same"))
    peer.script(200, page_body([], "same"))
    pages = client.get_branches()
    with pytest.raises(E.KorvaneError, match="same pagination token"):
        next(pages)
    with pytest.raises(StopIteration):
        next(pages)
    assert len(peer.requests) == 2


EMPTY_IN_A_ROW = "the service answered 100 pages in a row without a record"


# (empty pages with new tokens after the first page, what the second next()
# gives, what the third gives): one next() asks for 100 such pages at most.
@pytest.mark.parametrize("empties, second, third", [
    (99, "x", StopIteration),
    (100, E.KorvaneError, "x"),
    (199, E.KorvaneError, "x"),
    (200, E.KorvaneError, E.KorvaneError),
])
def test_one_next_asks_for_at_most_a_hundred_empty_pages(peer, client, empties, second, third):
    peer.script(200, page_body(["a"], "t0"))
    for i in range(empties):
        peer.script(200, page_body([], f"t{i + 1}"))
    peer.script(200, page_body(["x"], None))
    pages = client.get_branches()
    assert next(pages).name == "a"
    asked = len(peer.requests)
    for expected in (second, third):
        if expected is StopIteration or isinstance(expected, type):
            with pytest.raises(expected) as info:
                next(pages)
            if expected is E.KorvaneError:
                assert str(info.value).startswith(EMPTY_IN_A_ROW)
        else:
            assert next(pages).name == expected
        assert len(peer.requests) - asked <= 100
        asked = len(peer.requests)
    assert len(peer.requests) == min(1 + empties + 1, 1 + 200)
    # Nothing asked twice: the walk went on from the token it kept.
    tokens = [t.rsplit("pagination_token=", 1)[-1] for t in targets(peer)[1:]]
    assert tokens == [f"t{i}" for i in range(len(tokens))]


def test_failing_second_page_raises_then_ends(peer, client):
    peer.script(200, page_body(["a"], "t1"))
    peer.script(kind_error("FORBIDDEN", 403))
    pages = client.get_branches()
    assert next(pages).name == "a"
    with pytest.raises(E.ForbiddenError):
        next(pages)
    with pytest.raises(StopIteration):
        next(pages)


def test_first_page_failure_raises_at_the_call(peer, client):
    peer.script(kind_error("UNAUTHORIZED", 401))
    with pytest.raises(E.UnauthorizedError):
        client.get_tags()


def test_paginator_outlives_its_client(peer):
    client = korvane.Client(api_key="k")
    peer.script(200, page_body(["a"], "t1"))
    peer.script(200, page_body(["b"]))
    pages = client.get_branches()
    del client
    assert [b.name for b in pages] == ["a", "b"]


def test_leap_second_in_a_commit_date(peer, client):
    import datetime
    import warnings

    actor = {"name": "ann", "email": None}
    commit = {"ref": KIND_REF, "message": "m", "authors": [actor], "authored_date": "2016-12-31T23:59:60.5Z",
              "committer": actor, "committed_date": "2017-01-01T00:59:60+01:00", "parent_ref": KIND_REF,
              "parent_hashes": []}
    peer.script(200, {"data": [commit, dict(commit, message="n", authored_date="2017-01-01T00:00:00Z")],
                      "metadata": {}})
    commits = list(client.get_commits("main"))
    assert [c.message for c in commits] == ["m", "n"]
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        authored, committed = commits[0].authored_date, commits[0].committed_date
    utc = datetime.timezone.utc
    assert authored == datetime.datetime(2016, 12, 31, 23, 59, 59, 500000, tzinfo=utc)
    assert committed == datetime.datetime(2016, 12, 31, 23, 59, 59, tzinfo=utc)
    assert [(w.category, str(w.message)) for w in seen] == \
        [(UserWarning, "ignored leap-second, `datetime` does not support leap-seconds")] * 2


def test_commit_filters_in_order(peer, client):
    import datetime

    peer.script(200, {"data": [], "metadata": {}})
    list(client.get_commits("main", filter="x", filter_by_message="fix",
                            filter_by_authored_date=datetime.date(2024, 1, 2),
                            filter_by_properties={"team": "data", "env": "prod"}))
    assert targets(peer) == [
        "/catalog/v0/refs/main/commits?filter_by_message=fix&filter_by_authored_date=2024-01-02"
        "&filter_by_properties=%7B%22env%22%3A%22prod%22%2C%22team%22%3A%22data%22%7D&filter=x"
    ]


def test_register_external_table_then_read_it_back(peer, client):
    table = client.create_external_table_from_metadata("orders_ext", "s3://b/m.json", namespace="raw data",
                                                       branch="main")
    assert table.name == "orders_ext"
    register, read_back = peer.requests
    assert (register.method, register.target) == ("POST", "/iceberg/v1/main/namespaces/raw%20data/register")
    assert register.body == b'{"name":"orders_ext","metadata-location":"s3://b/m.json","overwrite":false}'
    assert read_back.target == "/catalog/v0/refs/main/tables/orders_ext?namespace=raw+data"


def test_register_without_branch_uses_dash(peer, client):
    peer.script(404, "")
    with pytest.raises(E.NotFoundError):
        client.create_external_table_from_metadata("t", "s3://m", namespace="n")
    assert peer.requests[0].target == "/iceberg/v1/-/namespaces/n/register"


def test_the_stand_in_round_trip(peer, client):
    assert client.get_branch("main").name == "main"
    created = client.create_branch("dev", "main")
    assert created.name == "dev" and client.has_branch("dev")
    client.create_namespace("sales", "dev")
    client.create_external_table_from_metadata("orders", "s3://b/m.json", namespace="sales", branch="dev")
    assert [t.name for t in client.get_tables("dev")] == ["orders"]
    head = client.merge_branch("dev", "main")
    assert head.name == "main"
    assert client.has_table("orders", "main", namespace="sales")
    assert client.delete_branch("dev") is True and not client.has_branch("dev")
    assert [b.name for b in client.get_branches()] == ["main"]


def test_a_table_object_addresses_its_own_namespace(peer, client):
    client.create_namespace("staging", "main")
    client.create_namespace("sales", "main")
    for ns in ("staging", "sales"):
        client.create_external_table_from_metadata("orders", f"s3://b/{ns}.json", namespace=ns, branch="main")
    (staged,) = client.get_tables("main", filter_by_namespace="staging")
    assert (staged.name, staged.namespace) == ("orders", "staging")
    assert client.has_table(staged, "main")
    assert client.get_table(staged, "main").namespace == "staging"
    # A namespace given wins over the object's.
    assert client.get_table(staged, "main", namespace="sales").namespace == "sales"
    client.delete_table(staged, "main")
    assert [t.namespace for t in client.get_tables("main")] == ["sales"]
    assert not client.has_table(staged, "main")
    assert client.has_table(staged, "main", namespace="sales")


# (call with the Table object sales.orders, the request target it makes)
TABLE_OBJECT_TARGETS = [
    (lambda c, t: c.get_table(t, "main"), "/catalog/v0/refs/main/tables/orders?namespace=sales"),
    (lambda c, t: c.has_table(t, "main"), "/catalog/v0/refs/main/tables/orders?namespace=sales"),
    (lambda c, t: c.delete_table(t, "main"), "/catalog/v0/branches/main/tables/orders?namespace=sales"),
    (lambda c, t: c.revert_table(t, source_ref="a", into_branch="b"),
     "/catalog/v0/refs/a/tables/orders/revert/b?namespace=sales"),
    (lambda c, t: c.revert_table(t, namespace="n", source_ref="a", into_branch="b"),
     "/catalog/v0/refs/a/tables/orders/revert/b?namespace=n"),
]


@pytest.mark.parametrize("call, target", TABLE_OBJECT_TARGETS, ids=[t[1] for t in TABLE_OBJECT_TARGETS])
def test_table_object_targets(peer, client, call, target):
    peer.script(200, TABLE)
    table = client.get_table("orders", "main", namespace="sales")
    peer.script(200, TABLE if "revert" not in target and "branches" not in target else REF)
    call(client, table)
    assert peer.requests[-1].target == target


@pytest.mark.parametrize("variable", ["HTTPS_PROXY", "https_proxy", "ALL_PROXY", "HTTP_PROXY"])
def test_proxy_from_the_environment(peer, monkeypatch, variable):
    from peers.catalog import TunnelProxy

    with TunnelProxy() as proxy:
        monkeypatch.setenv(variable, proxy.url)
        client = korvane.Client(api_key="k", client_timeout=5)
        assert client.get_branch("main").name == "main"
    port = peer.url.rsplit(":", 1)[1]
    assert proxy.targets == [f"CONNECT localhost:{port}"]


def test_no_proxy_bypasses_the_proxy(peer, monkeypatch):
    from peers.catalog import TunnelProxy

    with TunnelProxy() as proxy:
        monkeypatch.setenv("HTTPS_PROXY", proxy.url)
        monkeypatch.setenv("NO_PROXY", "localhost")
        client = korvane.Client(api_key="k", client_timeout=5)
        assert client.get_branch("main").name == "main"
    assert proxy.targets == []


def test_redirect_to_another_host_drops_the_bearer_key(peer, client):
    with CatalogPeer() as other:
        other_url = other.url.replace("localhost", "127.0.0.1")
        peer.script(Answer(307, "", headers={"location": f"{other_url}/catalog/v0/branches/main"}))
        assert client.get_branch("main").name == "main"
        assert peer.requests[0].headers["authorization"] == "Bearer test-key"
        assert "authorization" not in other.requests[0].headers


# (call, answer of the redirected request, method, body as first sent)
WRITES = [
    (lambda c: c.get_branch("b"), BRANCH, "GET", b""),
    (lambda c: c.create_branch("b", "main"), BRANCH, "POST", b'{"branch_name":"b","from_ref":"main"}'),
    (lambda c: c.rename_branch("b", "c"), BRANCH, "PATCH", b'{"branch_name":"c"}'),
    (lambda c: c.delete_namespace("ns", "main"), REF, "DELETE", b'{"commit_body":null,"commit_properties":{}}'),
]


# Where a redirect sends the request: the same origin, another host, or the
# same host over plain http (another origin too, which the key never reaches).
ORIGINS = ["same", "other host", "plain http"]


@pytest.fixture(scope="module")
def other_peers():
    """Redirect targets for a whole table: one over TLS, one over plain http."""
    with CatalogPeer() as tls, CatalogPeer(tls=False) as plain:
        yield {"other host": tls, "plain http": plain}


@pytest.mark.parametrize("origin", ORIGINS)
@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
@pytest.mark.parametrize("call, answer, method, body", WRITES, ids=[w[2] for w in WRITES])
def test_redirected_request(peer, client, other_peers, status, call, answer, method, body, origin):
    # Every method and its body are sent again, save a write answered 303
    # ("see other"): the GET of another place would report the write done
    # though nothing was written, so that answer is not the write's and
    # nothing follows it.
    for other in other_peers.values():
        other.requests.clear()
    if origin == "same":
        target, location = peer, "/moved/here?x=1"
    else:
        target = other_peers[origin]
        host = "127.0.0.1" if origin == "other host" else "localhost"
        location = f"{target.url.replace('localhost', host)}/moved/here?x=1"
    peer.script(Answer(status, "", headers={"location": location}))

    if status == 303 and method != "GET":
        with pytest.raises(E.KorvaneHTTPError) as raised:
            call(client)
        assert raised.value.code == 303
        assert raised.value.message == "Invalid response (303 See Other)"
        assert len(peer.requests) + sum(len(o.requests) for o in other_peers.values()) == 1
        assert (peer.requests[0].method, peer.requests[0].body) == (method, body)
        return
    target.script(200, answer)
    call(client)

    first, second = peer.requests[0], target.requests[-1]
    assert (first.method, first.body) == (method, body)
    assert len(peer.requests) + sum(len(o.requests) for o in other_peers.values()) == 2
    assert second.target == "/moved/here?x=1"
    if origin == "same":
        assert second.headers["authorization"] == "Bearer test-key"
    else:
        assert "authorization" not in second.headers
    assert (second.method, second.body) == (first.method, first.body)
    assert second.headers.get("content-type") == first.headers.get("content-type")


# Writes that a proxy's "return 303" answers, each with a body that would
# read as the write's own record.
SEE_OTHER_WRITES = [
    (lambda c: c.create_branch("b", "main"), BRANCH, "POST"),
    (lambda c: c.rename_branch("b", "c"), BRANCH, "PATCH"),
    (lambda c: c.delete_branch("b"), BRANCH, "DELETE"),
    (lambda c: c.delete_table("t", "main"), REF, "DELETE"),
    (lambda c: c.merge_branch("b", "main"), REF, "POST"),
]


@pytest.mark.parametrize("call, answer, method", SEE_OTHER_WRITES,
                         ids=[f"{w[2]} {i}" for i, w in enumerate(SEE_OTHER_WRITES)])
def test_a_write_answered_see_other_reports_nothing_done(peer, client, call, answer, method):
    peer.script(Answer(303, answer, headers={"location": "/catalog/v0/branches/b"}))
    with pytest.raises(E.KorvaneHTTPError) as raised:
        call(client)
    assert (raised.value.code, raised.value.message) == (303, "Invalid response (303 See Other)")
    assert [r.method for r in peer.requests] == [method]
    # The next call is served as before.
    peer.script(200, BRANCH)
    assert client.get_branch("b").name == "b"


@pytest.mark.parametrize("status, call", [(302, WRITES[1][0]), (308, WRITES[2][0]), (303, WRITES[0][0])],
                         ids=["302 POST", "308 PATCH", "303 GET"])
def test_redirected_write_to_another_host_drops_the_bearer_key(peer, client, status, call):
    with CatalogPeer() as other:
        other_url = other.url.replace("localhost", "127.0.0.1")
        peer.script(Answer(status, "", headers={"location": f"{other_url}/catalog/v0/branches/b"}))
        other.script(200, BRANCH)
        call(client)
        assert peer.requests[0].headers["authorization"] == "Bearer test-key"
        assert len(other.requests) == 1 and "authorization" not in other.requests[0].headers


def test_a_redirected_delete_reports_what_its_own_answer_says(peer, client):
    peer.script(Answer(301, "", headers={"location": "/catalog/v0/branches/elsewhere"}))
    peer.script(kind_error("BRANCH_NOT_FOUND", branch_name="elsewhere"))
    with pytest.raises(E.BranchNotFoundError):
        client.delete_branch("b")
    assert [r.method for r in peer.requests] == ["DELETE", "DELETE"]


@pytest.mark.parametrize("location", ["file:///etc/hostname", "ftp://127.0.0.1:1/x"])
def test_redirect_only_to_the_web(peer, client, location):
    peer.script(Answer(302, "", headers={"location": location}))
    with pytest.raises(E.KorvaneError, match="^transport error: "):
        client.get_branch("b")


@pytest.mark.parametrize("redirects, fails", [(10, False), (11, True)])
def test_redirects_are_followed_ten_times(peer, client, redirects, fails):
    peer.script(Answer(302, "", headers={"location": "/again"}), times=redirects)
    peer.script(200, BRANCH)
    if fails:
        with pytest.raises(E.KorvaneError, match=r"^transport error: Maximum \(10\) redirects followed$"):
            client.get_branch("b")
    else:
        assert client.get_branch("b").name == "b"
    assert len(peer.requests) == 11


def test_redirects_share_one_time_out(peer):
    client = korvane.Client(api_key="k", client_timeout=2)
    peer.script(Answer(307, "", delay=1.2, headers={"location": "/again"}), times=2)
    peer.script(200, BRANCH)
    with pytest.raises(E.KorvaneError, match="^transport error: "):
        client.get_branch("b")


# Around the conversions of a time-out in seconds: milliseconds for the HTTP
# client (9223372036854775 s), nanoseconds of the clock (9223372036 s), the
# signed and the unsigned 64-bit counts.
@pytest.mark.parametrize("timeout", [10**9, 9223372036, 9223372037, 10**10, 10**12, 9223372036854775,
                                     9223372036854776, 2**62, 2**63 - 1, 2**63, 2**64 - 1])
def test_large_time_outs_mean_no_practical_limit(peer, timeout):
    client = korvane.Client(api_key="k", client_timeout=timeout)
    peer.script(200, BRANCH, delay=0.2)
    assert client.get_branch("b").name == "b"
    peer.script(Answer(307, "", delay=0.2, headers={"location": "/again"}))
    peer.script(200, BRANCH, delay=0.2)
    assert client.get_branch("b").name == "b"


def test_path_is_sent_as_built(peer, client):
    # Dots go as they are wherever they are not a whole segment; whole dot
    # segments never reach the agent (test_catalog_path_names.py).
    peer.script(200, BRANCH)
    client.get_branch("...")
    peer.script(200, BRANCH)
    client.get_tag(".a.")
    assert targets(peer) == ["/catalog/v0/branches/...", "/catalog/v0/tags/.a."]


def test_api_key_is_in_no_log_event(peer, monkeypatch):
    import logging

    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record.getMessage())

    logger = logging.getLogger("korvane")
    handler = Keep(level=1)
    logger.addHandler(handler)
    logger.setLevel(1)
    try:
        client = korvane.Client(api_key="sekrit-key-123", client_timeout=5)
        peer.script(200, "{")
        with pytest.raises(E.KorvaneHTTPError):
            client.get_branch("main")
        peer.script(kind_error("NOPE_UNKNOWN"))
        with pytest.raises(E.KorvaneHTTPError) as info:
            client.get_branch("main")
        assert "sekrit" not in str(info.value) and "sekrit" not in repr(info.value)
        client.get_branch("main")
    finally:
        logger.removeHandler(handler)
        logger.setLevel(logging.NOTSET)
    assert records and not any("sekrit" in r for r in records)
    assert "sekrit" not in repr(client)


def padding(kib):
    return {f"x-pad-{i}": "p" * 1000 for i in range(kib)}


# (KiB of padding on the redirect, on the final answer, whether the call fails)
@pytest.mark.parametrize("redirect_kib, final_kib, fails", [
    (None, 60, False),
    (None, 66, True),
    (40, 40, False),  # each response's head is counted on its own
    (66, 1, True),
])
def test_response_head_is_capped_at_64_kib(peer, client, redirect_kib, final_kib, fails):
    if redirect_kib is not None:
        peer.script(Answer(302, "", headers={"location": "/catalog/v0/branches/b", **padding(redirect_kib)}))
    peer.script(Answer(200, BRANCH, headers=padding(final_kib)))
    if fails:
        with pytest.raises(E.KorvaneError, match=r"^transport error: response headers exceed 64 KiB$"):
            client.get_branch("b")
    else:
        assert client.get_branch("b").name == "b"


# (KiB of padding on a 100 Continue ahead of the answer, on the answer, whether the call fails)
@pytest.mark.parametrize("interim_kib, final_kib, fails", [
    (40, 40, False),  # the answer's status line starts its own count
    (66, 1, True),
    (1, 66, True),
])
def test_interim_response_head_is_capped_on_its_own(peer, client, interim_kib, final_kib, fails):
    peer.script(Answer(200, BRANCH, headers=padding(final_kib), interim=padding(interim_kib)))
    if fails:
        with pytest.raises(E.KorvaneError, match=r"^transport error: response headers exceed 64 KiB$"):
            client.get_branch("b")
    else:
        assert client.get_branch("b").name == "b"


def test_clients_sharing_the_handles_each_send_their_own_key(peer):
    # The handles are the process's; a handle that served one Client's lines
    # must not send them for another, nor for a Client made after it died.
    import gc

    first = korvane.Client(api_key="key-a", client_timeout=5)
    second = korvane.Client(api_key="key-b", client_timeout=5)
    for c in (first, second, first, second):
        peer.script(200, BRANCH)
        c.get_branch("b")
    del first
    gc.collect()
    third = korvane.Client(api_key="key-c", client_timeout=5)
    peer.script(200, BRANCH)
    third.get_branch("b")
    assert [r.headers["authorization"] for r in peer.requests] == [
        "Bearer key-a", "Bearer key-b", "Bearer key-a", "Bearer key-b", "Bearer key-c"]
