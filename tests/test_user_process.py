"""The client in the processes users really run: a locale set from the
environment, odd files where its settings should be, a program it starts,
a process pool. Each case that changes the process runs in a fresh
interpreter against peers on loopback."""

import concurrent.futures
import multiprocessing
import os
import pickle
import time

import pytest

import korvane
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


# The classes a worker raises; the two plan status errors carry a job state
# that is not made from Python, and are left out.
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


@pytest.mark.parametrize("name, fields", KIND_FIELDS, ids=[k[0] for k in KIND_FIELDS])
def test_a_kind_without_refs_pickles_as_itself(name, fields):
    cls = getattr(E.ApiErrorKind, name)
    try:
        kind = cls(*[f"value of {f}" for f in fields])
    except TypeError:
        pytest.skip("a kind that carries refs is made only from a service's answer")
    again = pickle.loads(pickle.dumps(kind))
    assert type(again) is cls
    assert [getattr(again, f) for f in fields] == [getattr(kind, f) for f in fields]
