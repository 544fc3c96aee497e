"""The client in the processes users really run: a locale set from the
environment, odd files where its settings should be, a program it starts,
a process pool. Each case that changes the process runs in a fresh
interpreter against peers on loopback."""

import concurrent.futures
import json
import multiprocessing
import os
import pickle
import time

import pytest

import korvane
import korvane.schema
from korvane import exceptions as E
from conftest import run_python
from peers.catalog import Answer, CatalogPeer, clean_client_environment

pytestmark = pytest.mark.no_build_tree

BRANCH = {"data": {"name": "b", "hash": "h"}, "metadata": {}}
LOCALES = ["C", "de_DE.UTF-8", "fr_FR.UTF-8", "tr_TR.UTF-8"]


@pytest.fixture
def peer(monkeypatch, tmp_path):
    with CatalogPeer() as p:
        clean_client_environment(monkeypatch, tmp_path)
        p.env = {"HOME": str(tmp_path), "SSL_CERT_FILE": p.ca_path, "KORVANE_API_ENDPOINT": p.url}
        yield p


@pytest.fixture
def answering(peer, monkeypatch):
    """The peer, answering this process's own clients too."""
    monkeypatch.setenv("SSL_CERT_FILE", peer.ca_path)
    monkeypatch.setenv("KORVANE_API_ENDPOINT", peer.url)
    return peer


def run_child(code, env):
    result = run_python(code, env=env)
    assert result.returncode == 0, f"stdout:\n{result.stdout}\nstderr:\n{result.stderr}"
    return result.stdout


IN_LOCALE = """
import locale, korvane
locale.setlocale(locale.LC_ALL, "")
assert locale.localeconv()["decimal_point"] == DECIMAL_POINT, locale.localeconv()
client = korvane.Client(api_key="k", client_timeout=5)
b = client.get_branch("b")
print(b.name, b.hash)
"""


# Under tr_TR, tolower('I') is not 'i': a header name folded by the locale
# was not seen, and the redirect's own body was returned as the answer.
@pytest.mark.parametrize("locale_name", LOCALES)
@pytest.mark.parametrize("spelling", ["location", "Location", "LOCATION", "lOcAtIoN"])
def test_a_redirect_is_followed_in_every_locale(peer, locale_name, spelling):
    peer.script(Answer(307, "the redirect's own body", headers={spelling: "/moved/here"}))
    peer.script(200, BRANCH)
    decimal = "," if locale_name.startswith(("de", "fr", "tr")) else "."
    out = run_child(IN_LOCALE.replace("DECIMAL_POINT", repr(decimal)), {**peer.env, "LC_ALL": locale_name})
    assert out == "b h\n"
    assert [r.target for r in peer.requests][-1] == "/moved/here"


# A profile file that is not one: each is refused at once, the FIFO without
# waiting for a writer, /dev/zero without reading for ever.
@pytest.mark.parametrize("kind", ["fifo", "/dev/zero", "directory", "larger than the bound"])
def test_a_config_file_that_is_not_a_small_regular_file_is_refused_at_once(tmp_path, monkeypatch, kind):
    clean_client_environment(monkeypatch, tmp_path)
    path = tmp_path / "config.yaml"
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "/dev/zero":
        path.symlink_to("/dev/zero")
    elif kind == "directory":
        path.mkdir()
    else:
        with open(path, "wb") as f:
            f.write(b"profiles:\n  default:\n    api_key: k\n")
            f.truncate(5 * 1024 * 1024)
    started = time.monotonic()
    with pytest.raises(ValueError) as info:
        korvane.Client(api_key="k", config_file_path=str(path))
    assert str(info.value) == "Failed to load config file"
    assert time.monotonic() - started < 2


def test_a_config_file_within_the_bound_is_read(tmp_path, monkeypatch):
    clean_client_environment(monkeypatch, tmp_path)
    path = tmp_path / "config.yaml"
    padding = "#" * 1000 + "\n"
    path.write_text("profiles:\n  default:\n    api_key: k\n" + padding * 4000)  # about 4 MB, below 4 MiB
    korvane.Client(config_file_path=str(path))


LISTS_DESCRIPTORS = """
import os, subprocess, sys, korvane

def inherited():
    # What a program started without closing descriptors sees open.
    out = subprocess.run([sys.executable, "-c", "import os; print(sorted(int(f) for f in os.listdir('/proc/self/fd')))"],
                         close_fds=False, capture_output=True, text=True, check=True).stdout
    return out.strip()

before = inherited()
client = korvane.Client(api_key="k", client_timeout=5)
for _ in range(3):
    client.get_branch("b")
print(before)
print(inherited())
"""


def test_a_program_the_application_starts_inherits_no_descriptor_of_ours(peer):
    for _ in range(3):
        peer.script(200, BRANCH)
    before, after = run_child(LISTS_DESCRIPTORS, peer.env).splitlines()
    assert after == before


# Every thread's first call makes its handle, with libcurl's wake-up socket
# pair, at once with the others; meanwhile the application makes socket
# pairs of its own that look just like libcurl's (unnamed, non-blocking,
# inheritable), and sends a byte on each. A program started afterwards inherits
# the application's pairs, as it made them, and none of ours.
FIRST_CALLS_AT_ONCE = """
import json, os, socket, subprocess, sys, threading, korvane

def inherited():
    out = subprocess.run([sys.executable, "-c", "import os; print(sorted(int(f) for f in os.listdir('/proc/self/fd')))"],
                         close_fds=False, capture_output=True, text=True, check=True).stdout
    return set(json.loads(out))

before = inherited()
client = korvane.Client(api_key="k", client_timeout=30)
start = threading.Barrier(THREADS + 1)
failures = []

def first_call():
    start.wait()
    try:
        client.get_branch("b")
    except Exception as e:
        failures.append(repr(e))

threads = [threading.Thread(target=first_call) for _ in range(THREADS)]
for t in threads:
    t.start()
own = []
start.wait()
while len(own) < 64 and (any(t.is_alive() for t in threads) or len(own) < 4):
    a, b = socket.socketpair()
    for s in (a, b):
        s.setblocking(False)
        os.set_inheritable(s.fileno(), True)
    a.send(b"x")
    own.append((a, b))
for t in threads:
    t.join()
own_fds = {s.fileno() for pair in own for s in pair}
kept = all(os.get_inheritable(fd) and not os.get_blocking(fd) for fd in own_fds)
print(json.dumps({"failures": failures, "unknown": sorted(inherited() - before - own_fds),
                  "own_missing": sorted(own_fds - inherited()), "own_kept": kept}))
"""


@pytest.mark.parametrize("threads", [8, 32])
def test_first_calls_at_once_leave_a_program_only_the_application_s_own_descriptors(peer, threads):
    for _ in range(2):  # fresh interpreters: the handles are made once per process
        peer.script(200, BRANCH, times=threads)
        out = run_child(FIRST_CALLS_AT_ONCE.replace("THREADS", str(threads)), peer.env)
        assert json.loads(out) == {"failures": [], "unknown": [], "own_missing": [], "own_kept": True}


def test_a_program_started_after_a_query_inherits_no_descriptor_of_ours(service):
    # The job service's channel, the Flight channel, the runtime's and the
    # caller's schedulers, and what grpc and Arrow open for them.
    from peers.flight import Endpoint, FlightPeer
    from test_query import batch

    code = LISTS_DESCRIPTORS.replace("""for _ in range(3):
    client.get_branch("b")""", """import pyarrow
assert client.query("SELECT x").column("x").to_pylist() == [1, 2, 3]""")
    with FlightPeer(flights=[[Endpoint([batch(1, 2, 3)])]]) as flight:
        served(service, flight, 1)
        before, after = run_child(code.replace("import os, subprocess, sys, korvane",
                                               "import os, subprocess, sys, korvane, pyarrow"), {}).splitlines()
    assert after == before


def kind_without_refs():
    return E.ApiErrorKind.BranchNotFound("b")


def exception_of(name):
    cls = getattr(E, name)
    if issubclass(cls, E.KorvaneHTTPError):
        return cls(404, "BRANCH_NOT_FOUND", f"no {name}", kind_without_refs())
    if cls is E.TableCreatePlanError:
        return cls()
    return cls(f"text of {name}")


def raise_in_worker(name):
    if name == "PanicException":
        import korvane._internal

        raise korvane._internal.PanicException("a broken invariant")
    raise exception_of(name)


# The classes a worker raises. The two plan status errors carry a job state
# that only a job's outcome makes; test_exceptions.py pickles them.
POOL_CLASSES = [
    n for n in E.__all__
    if isinstance(getattr(E, n), type) and issubclass(getattr(E, n), BaseException)
    and n not in ("TableCreatePlanStatusError", "TableCreatePlanApplyStatusError")
] + ["PanicException"]


def same_exception(got, name):
    expected = exception_of(name) if name != "PanicException" else None
    assert type(got).__qualname__ == name and type(got).__module__.startswith("korvane")
    if expected is None:
        assert got.args == ("a broken invariant",)
        return
    assert type(got) is type(expected)
    if isinstance(expected, E.KorvaneHTTPError):
        assert (got.code, got.type, got.message) == (expected.code, expected.type, expected.message)
        assert type(got.kind) is type(expected.kind) and got.kind.branch_name == expected.kind.branch_name
        assert got.args[:3] == expected.args[:3] and type(got.args[3]) is type(expected.args[3])
    else:
        assert got.args == expected.args


@pytest.mark.parametrize("method", ["spawn", "fork"])
def test_every_exception_crosses_a_process_pool_as_itself(method):
    context = multiprocessing.get_context(method)
    with concurrent.futures.ProcessPoolExecutor(max_workers=2, mp_context=context) as pool:
        futures = {name: pool.submit(raise_in_worker, name) for name in POOL_CLASSES}
        for name, future in futures.items():
            error = future.exception(timeout=60)
            same_exception(error, name)


KIND_FIELDS = [
    (name, getattr(E.ApiErrorKind, name).__match_args__)
    for name in dir(E.ApiErrorKind)
    if not name.startswith("_")
]
# The fields that hold a ref rather than a text.
def is_ref_field(kind, field):
    return field.endswith("_ref") and (field != "input_ref" or kind in ("SameRef", "BranchHeadChanged"))


REF_KINDS = [(name, fields) for name, fields in KIND_FIELDS if any(is_ref_field(name, f) for f in fields)]
ANSWERED_REFS = [{"type": "BRANCH", "name": "main", "hash": "h1"}, {"type": "TAG", "name": "v1", "hash": "h2"},
                 {"type": "DETACHED", "hash": "h3"}]


def wire_name(kind):
    return "".join("_" + ch if ch.isupper() else ch for ch in kind).lstrip("_").upper()


def answered_error(peer, kind, fields, first_ref):
    """The error a service's answer of this kind raises; its ref fields take
    the answered refs in turn, from `first_ref` on."""
    context = {}
    for i, field in enumerate(fields):
        key = "ref" if field == "catalog_ref" else field
        context[key] = ANSWERED_REFS[(first_ref + i) % 3] if is_ref_field(kind, field) else f"value of {field}"
    peer.script(Answer(409, {"error": {"type": wire_name(kind), "message": f"no {kind}", "context": context}}))
    with pytest.raises(E.KorvaneHTTPError) as caught:
        korvane.Client(api_key="k").get_branch("b")
    assert type(caught.value.kind) is getattr(E.ApiErrorKind, kind)
    return caught.value


def plain(value):
    """A field as plain values: a ref by its class, name and hash."""
    if isinstance(value, korvane.schema.Ref):
        return type(value), getattr(value, "name", None), value.hash
    return value


def same_error(got, expected):
    assert type(got) is type(expected)
    assert (got.code, got.type, got.message) == (expected.code, expected.type, expected.message)
    assert got.args[:3] == expected.args[:3] and type(got.kind) is type(expected.kind)
    fields = type(expected.kind).__match_args__
    assert [plain(getattr(got.kind, f)) for f in fields] == [plain(getattr(expected.kind, f)) for f in fields]


@pytest.mark.parametrize("protocol", [0, pickle.HIGHEST_PROTOCOL])
@pytest.mark.parametrize("name, fields", KIND_FIELDS, ids=[k[0] for k in KIND_FIELDS])
def test_every_kind_pickles_as_itself(answering, name, fields, protocol):
    for first_ref in range(3) if (name, fields) in REF_KINDS else [0]:
        error = answered_error(answering, name, fields, first_ref)
        same_error(pickle.loads(pickle.dumps(error, protocol)), error)
        kind = pickle.loads(pickle.dumps(error.kind, protocol))
        assert [plain(getattr(kind, f)) for f in fields] == [plain(getattr(error.kind, f)) for f in fields]


@pytest.mark.parametrize("name, fields", KIND_FIELDS, ids=[k[0] for k in KIND_FIELDS])
def test_a_kind_made_in_python_pickles_as_itself(answering, name, fields):
    """Made by its class: texts for its text fields, refs that a service
    answered for its ref fields."""
    refs = answered_error(answering, "SameRef", ("input_ref", "catalog_ref"), 1).kind
    refs = [refs.catalog_ref, refs.input_ref]  # a detached ref and a tag
    cls = getattr(E.ApiErrorKind, name)
    kind = cls(*[refs[i % 2] if is_ref_field(name, f) else f"value of {f}" for i, f in enumerate(fields)])
    again = pickle.loads(pickle.dumps(kind))
    assert type(again) is cls
    assert [plain(getattr(again, f)) for f in fields] == [plain(getattr(kind, f)) for f in fields]


def raise_given(error):
    raise error


@pytest.mark.parametrize("method", ["spawn", "fork"])
def test_a_kind_that_carries_refs_crosses_a_process_pool_and_back(answering, method):
    errors = [answered_error(answering, name, fields, first) for name, fields in REF_KINDS for first in range(3)]
    context = multiprocessing.get_context(method)
    with concurrent.futures.ProcessPoolExecutor(max_workers=2, mp_context=context) as pool:
        for error, future in [(e, pool.submit(raise_given, e)) for e in errors]:
            same_error(future.exception(timeout=60), error)


# ---- few descriptors, a thread limit, a CPU limit ----

def served(service, flight, times):
    from test_query import script, success_after_start

    for _ in range(times):
        script(service, success_after_start(service, flight))


CHILD_HEAD = """
import os, time, korvane
import pyarrow  # the application's own: its import is not the query's
client = korvane.Client(api_key="k", client_timeout=3)

def attempt(call):
    started = time.monotonic()
    try:
        outcome = repr(call())
    except BaseException as e:
        outcome = f"{type(e).__name__}: {e}"
    return outcome, time.monotonic() - started

def rows():
    return client.query("SELECT x").column("x").to_pylist()
"""

WITHOUT_DESCRIPTORS = CHILD_HEAD + """
if WARM:
    assert rows() == [1, 2, 3]
held = []
try:
    while True:
        held.append(os.open("/dev/null", os.O_RDONLY | os.O_CLOEXEC))
except OSError:
    pass
for fd in held[len(held) - FREE:]:
    os.close(fd)
del held[len(held) - FREE:]
outcome, spent = attempt(CALL)
for fd in held:
    os.close(fd)
print(outcome)
print(spent < 4)
print(attempt(CALL)[0])
"""

def short_of_descriptors_env(tmp_path):
    """The child's environment. Under the sanitizers (scripts/sanitize.sh
    preloads them) these cases cannot run: UBSan's check of an object's
    dynamic type opens a pipe to read the object's memory, and with no
    descriptor free it reports every object it checks as invalid, before any
    suppression can name the type."""
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("UBSan's type check needs free descriptors of its own")
    return {}


# What the call may end with when it found too few descriptors: its own
# error, never a crash, a panic or a wait past its time-out.
SHORT_OF_DESCRIPTORS = (
    "ImportError: cannot load the query library: ",
    "KorvaneQueryError: ",
    "KorvaneError: ",
)


@pytest.mark.parametrize("warm", [False, True], ids=["first query", "warm query"])
@pytest.mark.parametrize("free", [0, 1, 2, 4, 6])
def test_a_query_short_of_descriptors_fails_within_its_time_out_and_the_next_works(service, tmp_path, warm, free):
    from peers.flight import Endpoint, FlightPeer
    from test_query import batch

    with FlightPeer(flights=[[Endpoint([batch(1, 2, 3)])]]) as flight:
        served(service, flight, 3)
        code = WITHOUT_DESCRIPTORS.replace("WARM", str(warm)).replace("FREE", str(free)).replace("CALL", "rows")
        outcome, in_time, again = run_child(code, short_of_descriptors_env(tmp_path)).splitlines()
    assert outcome == "[1, 2, 3]" or outcome.startswith(SHORT_OF_DESCRIPTORS), outcome
    assert "libkorvane_arrow" not in outcome or "pyarrow" not in outcome, outcome
    assert in_time == "True"
    assert again == "[1, 2, 3]"


@pytest.mark.parametrize("free", [0, 1, 3])
def test_a_catalog_call_short_of_descriptors_fails_and_the_next_works(peer, tmp_path, free):
    for _ in range(2):
        peer.script(200, BRANCH)
    code = (WITHOUT_DESCRIPTORS.replace("WARM", "False").replace("FREE", str(free))
            .replace("CALL", "lambda: client.get_branch('b').name"))
    outcome, in_time, again = run_child(code, {**peer.env, **short_of_descriptors_env(tmp_path)}).splitlines()
    assert outcome == "'b'" or outcome == "KorvaneError: transport error: cannot open a socket: Too many open files", outcome
    assert in_time == "True" and again == "'b'"


def make_cgroup(controller, settings):
    """A cgroup of its own for one child, or a reason why there is none."""
    import uuid

    for root in (f"/sys/fs/cgroup/{controller}", "/sys/fs/cgroup"):
        if not os.path.exists(os.path.join(root, "cgroup.procs")):
            continue
        if root == "/sys/fs/cgroup" and controller not in open(os.path.join(root, "cgroup.controllers")).read():
            continue
        path = os.path.join(root, f"korvane-test-{uuid.uuid4().hex[:8]}")
        try:
            os.mkdir(path)
            for name, value in settings(root == "/sys/fs/cgroup").items():
                with open(os.path.join(path, name), "w") as f:
                    f.write(value)
        except OSError as e:
            try:
                os.rmdir(path)
            except OSError:
                pass
            return None, f"cannot make a {controller} cgroup under {root}: {e}"
        return path, None
    return None, f"no writable {controller} controller here"


def no_cgroup(reason):
    """Outside CI a machine may have no cgroup to write (no delegation, not
    root): the case is skipped there; CI runs as root with one, so there its
    absence is a failure."""
    if os.environ.get("CI"):
        pytest.fail(reason)
    pytest.skip(reason)


def drop_cgroup(path):
    for pid in open(os.path.join(path, "cgroup.procs")).read().split():
        try:
            os.kill(int(pid), 9)
        except ProcessLookupError:
            pass
    for _ in range(50):
        try:
            os.rmdir(path)
            return
        except OSError:
            time.sleep(0.05)


@pytest.fixture
def pids_cgroup():
    path, reason = make_cgroup("pids", lambda v2: {})
    if path is None:
        no_cgroup(reason)
    yield path
    drop_cgroup(path)


UNDER_A_THREAD_LIMIT = """
import os, time, korvane
CGROUP = {cgroup!r}
with open(CGROUP + "/cgroup.procs", "w") as f:
    f.write(str(os.getpid()))
def limit(spare):
    with open(CGROUP + "/pids.max", "w") as f:
        f.write("max" if spare is None else str(len(os.listdir("/proc/self/task")) + spare))
def attempt(call):
    started = time.monotonic()
    try:
        outcome = repr(call())
    except BaseException as e:
        outcome = f"{{type(e).__name__}}: {{e}}"
    return outcome, time.monotonic() - started
{body}
"""

FIRST_CLIENT = """
limit(0)
print(attempt(lambda: korvane.Client(api_key="k", client_timeout=3) and "made")[0])
limit(None)
print(attempt(lambda: korvane.Client(api_key="k", client_timeout=3) and "made")[0])
"""

FIRST_QUERY = """
client = korvane.Client(api_key="k", client_timeout=3)
rows = lambda: client.query("SELECT x").column("x").to_pylist()
limit(SPARE)
outcome, spent = attempt(rows)
limit(None)
print(outcome)
print(spent < 4)
print(attempt(rows)[0])
"""


def test_a_runtime_that_cannot_start_its_workers_is_a_panic_and_the_next_client_works(service, pids_cgroup):
    first, second = run_child(UNDER_A_THREAD_LIMIT.format(cgroup=pids_cgroup, body=FIRST_CLIENT), {}).splitlines()
    assert first.startswith("PanicException: failed to create the async runtime: "), first
    assert second == "'made'"


@pytest.mark.parametrize("spare", [0, 1, 2, 3, 5])
def test_a_query_without_threads_to_spare_fails_within_its_time_out_and_the_next_works(service, pids_cgroup, spare):
    from peers.flight import Endpoint, FlightPeer
    from test_query import batch

    with FlightPeer(flights=[[Endpoint([batch(1, 2, 3)])]]) as flight:
        served(service, flight, 2)
        code = UNDER_A_THREAD_LIMIT.format(cgroup=pids_cgroup, body=FIRST_QUERY.replace("SPARE", str(spare)))
        outcome, in_time, again = run_child(code, {}).splitlines()
    assert outcome == "[1, 2, 3]" or outcome.startswith("KorvaneQueryError: "), outcome
    assert in_time == "True"
    assert again == "[1, 2, 3]"


COUNTS_WORKERS = """
import collections, os, korvane
client = korvane.Client(api_key="k", client_timeout=5)
assert client.query("SELECT x").column("x").to_pylist() == [1, 2, 3]
names = collections.Counter(open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task"))
# The runtime's workers keep the interpreter's name; the main thread is one more.
print(names["python"] - 1)
"""


def cpu_quota(v2):
    return {"cpu.max": "100000 100000"} if v2 else {"cpu.cfs_period_us": "100000", "cpu.cfs_quota_us": "100000"}


@pytest.mark.parametrize("limit", ["taskset -c 0", "a quota of one CPU"])
def test_the_runtime_has_one_worker_per_cpu_the_process_may_use(service, limit):
    import shutil
    import subprocess
    import sys
    import textwrap

    from peers.flight import Endpoint, FlightPeer
    from test_query import batch

    if os.cpu_count() < 2:
        pytest.skip("one CPU: nothing to tell apart")
    cgroup = None
    if limit == "taskset -c 0":
        if shutil.which("taskset") is None:
            pytest.skip("no taskset")
        prefix = ["taskset", "-c", "0"]
        code = COUNTS_WORKERS
    else:
        cgroup, reason = make_cgroup("cpu", cpu_quota)
        if cgroup is None:
            no_cgroup(reason)
        prefix = []
        code = f"import os\nopen({cgroup + '/cgroup.procs'!r}, 'w').write(str(os.getpid()))\n" + COUNTS_WORKERS
    try:
        with FlightPeer(flights=[[Endpoint([batch(1, 2, 3)])]]) as flight:
            served(service, flight, 1)
            result = subprocess.run([*prefix, sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                                    text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "1"
    finally:
        if cgroup is not None:
            drop_cgroup(cgroup)


@pytest.mark.parametrize("free", [0, 1, 2, 8])
def test_an_export_short_of_descriptors_fails_within_its_time_out_and_the_next_writes(service, tmp_path, free):
    from peers.flight import Endpoint, FlightPeer
    from test_query import batch

    out = tmp_path / "out.csv"
    call = f"lambda: (client.query_to_csv_file({str(out)!r}, 'SELECT x'), open({str(out)!r}).read())[1]"
    with FlightPeer(flights=[[Endpoint([batch(1, 2, 3)])]]) as flight:
        served(service, flight, 3)
        code = WITHOUT_DESCRIPTORS.replace("WARM", "True").replace("FREE", str(free)).replace("CALL", call)
        outcome, in_time, again = run_child(code, short_of_descriptors_env(tmp_path)).splitlines()
    assert outcome == repr("x\n1\n2\n3\n") or outcome.startswith(("KorvaneQueryError: ", "OSError: ")), outcome
    assert in_time == "True"
    assert again == repr("x\n1\n2\n3\n")
