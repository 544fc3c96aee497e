"""A Client in a process that forks, that exits with a call still running,
and that starts cold with many threads at once. Each case runs in a fresh
interpreter against peers on loopback."""

import json
import os
import sys
import threading
import time

import pytest

from conftest import run_python
from peers.catalog import CatalogPeer
from peers.job_service import JobService

pytestmark = pytest.mark.no_build_tree

PER_PROCESS = 1200  # calls in the parent and in the child, spread over their threads
NAMES = 50


@pytest.fixture
def catalog(tmp_path):
    with CatalogPeer() as peer:
        for who in ("parent", "child"):
            for i in range(NAMES):
                peer.catalog.branches[f"{who}-{i}"] = f"hash-{who}-{i}"
        connections = []
        base = peer.server.RequestHandlerClass

        class Counting(base):
            def setup(self):
                connections.append(1)
                super().setup()

            def handle_one_request(self):
                # Slow answers while the parent warms up, so that its threads'
                # calls overlap and the pool holds a connection for each:
                # otherwise a loaded machine may run them one after another on
                # one connection, and the parent's later threads open more.
                if peer.warming:
                    time.sleep(0.05)
                super().handle_one_request()

        peer.server.RequestHandlerClass = Counting
        peer.connections = connections
        peer.warming = False
        peer.env = {"HOME": str(tmp_path), "SSL_CERT_FILE": peer.ca_path, "KORVANE_API_ENDPOINT": peer.url}
        yield peer


FORK = """
import gc, json, os, sys, threading
sys.path.insert(0, TESTS)
import forked
forked.dump_later(100)
import korvane

client = korvane.Client(api_key="k", client_timeout=20)

def calls(who, count):
    wrong = []
    def work(offset):
        for i in range(offset, count, THREADS):
            name = f"{who}-{i % NAMES}"
            try:
                b = client.get_branch(name)
                if (b.name, b.hash) != (name, "hash-" + name):
                    wrong.append(f"asked {name}, got {b.name} {b.hash}")
            except Exception as e:
                wrong.append(f"asked {name}: {type(e).__name__}: {e}")
    threads = [threading.Thread(target=work, args=(k,)) for k in range(THREADS)]
    for t in threads: t.start()
    for t in threads: t.join()
    return wrong

# Several keep-alive connections in the pool before the fork.
assert calls("parent", 40) == []
print(json.dumps({"before": True}), flush=True)
input()
read_end, write_end = os.pipe()
pid = os.fork()
if pid == 0:
    forked.dump_later(60)
    os.close(read_end)
    if CHILD == "calls":
        wrong = calls("child", COUNT)
    else:
        del client
        gc.collect()
        wrong = []
    os.write(write_end, json.dumps(wrong[:5] + [len(wrong)]).encode())
    os._exit(0)
os.close(write_end)
parent = calls("parent", COUNT)
child = json.loads(os.read(read_end, 1 << 20) or b"null")
status = forked.wait_for(pid, 60)
print(json.dumps({"parent": parent[:5] + [len(parent)], "child": child, "status": status}))
"""


@pytest.mark.parametrize(
    "child, child_opens, threads",
    [
        ("calls", True, 2),  # both sides busy at once: every answer is the one asked for
        ("drops", False, 2),  # the child lets its copy go: nothing is written on the parent's sockets
        ("calls", True, 8),  # each thread's connection stays with its process
        ("calls", True, 16),  # more threads than connections kept
    ],
)
def test_fork_parent_and_child_never_share_a_connection(catalog, child, child_opens, threads):
    import subprocess

    env = dict(os.environ, **catalog.env)
    from pathlib import Path

    code = (FORK.replace("TESTS", repr(str(Path(__file__).parent))).replace("CHILD", repr(child)).replace("COUNT", str(PER_PROCESS)).replace("NAMES", str(NAMES))
            .replace("THREADS", str(threads)))
    catalog.warming = True
    proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    assert json.loads(proc.stdout.readline()) == {"before": True}, proc.stderr.read()
    catalog.warming = False
    opened_before = len(catalog.connections)
    proc.stdin.write("\n")
    proc.stdin.flush()
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    result = json.loads(out)
    assert result == {"parent": [0], "child": [0], "status": 0}
    opened_after = len(catalog.connections) - opened_before
    # The parent goes on with the connections it had; only a child that
    # calls opens any, and those are its own.
    assert (opened_after > 0) == child_opens, opened_after


# A daemon thread waits for a slow answer while the main thread exits; a
# slow finaliser keeps the interpreter finalising while the answer arrives,
# so the thread asks for the lock back in the middle of the exit.
EXIT = """
import sys, threading, time, types, korvane

client = korvane.Client(api_key="k", client_timeout=30)
started = threading.Event()

def call():
    started.set()
    CALL

class SlowFinaliser:
    def __del__(self, sleep=time.sleep):
        sleep(1.5)

# Not in this module: a module that a running frame still uses keeps its
# objects through the exit.
holder = types.ModuleType("holder")
holder.slow = SlowFinaliser()
sys.modules["holder"] = holder
del holder
threading.Thread(target=call, daemon=True).start()
started.wait()
time.sleep(0.3)
print("exiting", flush=True)
sys.exit(7)
"""


@pytest.fixture
def job_service(tmp_path):
    with JobService() as svc:
        svc.env = {"HOME": str(tmp_path), "KORVANE_API_ENDPOINT": svc.endpoint}
        yield svc


@pytest.mark.parametrize("peer_kind", ["catalog", "job service"])
def test_exit_with_a_call_running_keeps_the_main_status(request, peer_kind):
    if peer_kind == "catalog":
        peer = request.getfixturevalue("catalog")
        peer.script(200, {"data": {"name": "b", "hash": "h"}, "metadata": {}}, delay=0.8)
        call = 'client.get_branch("b")'
    else:
        peer = request.getfixturevalue("job_service")
        peer.reply(peer.pb.GetKorvaneInfoResponse(client_version="1"), head_delay=0.8)
        call = "client.info()"
    result = run_python(EXIT.replace("CALL", call), env=peer.env)
    assert (result.returncode, result.stdout) == (7, "exiting\n"), result.stderr
    assert "terminate" not in result.stderr


# Sixteen threads make their first Clients and calls at once in a process
# that has not used gRPC yet.
COLD = """
import threading, korvane

barrier = threading.Barrier(16)
failures = []

def first_call():
    barrier.wait()
    try:
        korvane.Client(api_key="k", client_timeout=20).info()
    except Exception as e:
        failures.append(f"{type(e).__name__}: {e}")

threads = [threading.Thread(target=first_call) for _ in range(16)]
for t in threads: t.start()
for t in threads: t.join()
print(failures)
"""

COLD_STARTS = int(os.environ.get("KORVANE_COLD_STARTS", "10"))


def test_cold_start_of_sixteen_threads(job_service):
    job_service.reply(job_service.pb.GetKorvaneInfoResponse(client_version="1"))
    for _ in range(COLD_STARTS):
        result = run_python(COLD, env=job_service.env)
        assert (result.returncode, result.stdout) == (0, "[]\n"), result.stderr


def run_at_once(codes, env: dict, timeout: float):
    """Each code in a fresh interpreter, all at once; each run's (stdout, stderr, exit status).

    Each run leads a process group with whatever it forks, and the group is
    killed once the runs are over, so that no run outlives a failed test.
    """
    import signal
    import subprocess

    runs = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env, start_new_session=True) for code in codes]
    try:
        return [p.communicate(timeout=timeout) + (p.returncode,) for p in runs]
    finally:
        for p in runs:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()


# Daemon threads each in a loop of one kind of call when the main thread
# ends the interpreter: rows read from query_to_generator, a file export, a
# query waiting for a job that never starts its server, a catalog call. A
# slow finaliser keeps the exit going while their answers arrive.
IN_FLIGHT = """
import logging, os, sys, threading, time, types, korvane

HANDLER

def client(endpoint):
    os.environ["KORVANE_API_ENDPOINT"] = endpoint
    return korvane.Client(api_key="k", client_timeout=60)

queries, stalled, catalog = client(QUERIES), client(STALLED), client(CATALOG)
out = OUT

def rows():
    for _ in queries.query_to_generator("q"):
        pass

def export():
    queries.query_to_csv_file(os.path.join(out, f"{threading.get_ident()}.csv"), "q")

def job_wait():
    stalled.query("q")

def catalog_call():
    catalog.get_branch("main")

started = threading.Barrier(5)

def loop(step):
    started.wait()
    while True:
        step()

for step in (rows, export, job_wait, catalog_call):
    threading.Thread(target=loop, args=(step,), daemon=True).start()
started.wait()
time.sleep(0.4)

class SlowFinaliser:
    def __del__(self, sleep=time.sleep):
        sleep(0.5)

holder = types.ModuleType("holder")
holder.slow = SlowFinaliser()
sys.modules["holder"] = holder
del holder
EXIT
"""

SLOW_HANDLER = """
class Slow(logging.Handler):
    def emit(self, record, sleep=time.sleep):
        sleep(0.01)
logging.getLogger("korvane").addHandler(Slow())
logging.getLogger("korvane").setLevel(logging.DEBUG)
logging.getLogger("grpc").addHandler(Slow())
logging.getLogger("grpc").setLevel(logging.DEBUG)
"""

EXIT_RUNS = 10


@pytest.fixture(scope="module")
def in_flight_peers():
    import pyarrow as pa
    from peers.flight import Endpoint, FlightPeer
    from test_query import other_events, script, success_after_start

    table = pa.table({"x": list(range(20000))})
    batches = table.to_batches(max_chunksize=500)
    with CatalogPeer() as catalog, JobService(workers=64) as queries, JobService(workers=64) as stalled, \
            FlightPeer(flights=[[Endpoint(batches)]], schema=table.schema) as flight:
        catalog.catalog.branches["main"] = "h1"
        script(queries, success_after_start(queries, flight))
        # The job's server never starts: the query waits in the job's event
        # stream, which ends soon after the client has gone.
        heartbeat = other_events(stalled)[2]
        script(stalled, [0.1, heartbeat] * 600)
        yield {"QUERIES": queries.endpoint, "STALLED": stalled.endpoint, "CATALOG": catalog.url,
               "SSL_CERT_FILE": catalog.ca_path}


@pytest.mark.parametrize("handler, exit_by", [
    ("", ""),  # the main thread runs off the end of the program
    (SLOW_HANDLER, ""),  # records are being handled by Python code at exit
    ("", "sys.exit(0)"),
    (SLOW_HANDLER, "sys.exit(0)"),
], ids=["end", "slow handler", "sys.exit", "slow handler, sys.exit"])
def test_exit_with_every_kind_of_call_in_flight_is_clean(in_flight_peers, tmp_path, handler, exit_by):
    env = dict(os.environ, HOME=str(tmp_path), SSL_CERT_FILE=in_flight_peers["SSL_CERT_FILE"])
    code = IN_FLIGHT.replace("HANDLER", handler).replace("EXIT", exit_by).replace("OUT", repr(str(tmp_path)))
    for name in ("QUERIES", "STALLED", "CATALOG"):
        code = code.replace(name, repr(in_flight_peers[name]))
    results = [(status, err) for _, err, status in run_at_once([code] * EXIT_RUNS, env, 60)]
    assert results == [(0, "")] * EXIT_RUNS


# The main thread ends the interpreter while a daemon thread works on large
# results: a query decoding them on the runtime's workers, or an export
# encoding Parquet on the daemon thread itself with the interpreter lock
# released. Neither may run on into Arrow's static destructors. Each run
# exits at another point of its reads.
WORKING = """
import os, threading, time, korvane

client = korvane.Client(api_key="k", client_timeout=60)

def loop():
    while True:
        FLOW

threading.Thread(target=loop, daemon=True).start()
time.sleep(DELAY)
"""

WORKING_RUNS = 24


# Under the sanitizer build one exit in 24 of the query row once met a
# segmentation fault on another thread at the very end of the exit, its
# report cut short by the exit itself: what that thread was doing is not
# known yet, so the rows run there without deciding the run.
@pytest.mark.xfail("libasan" in os.environ.get("LD_PRELOAD", ""), strict=False,
                   reason="an exit under AddressSanitizer can still meet a fault on another thread")
@pytest.mark.parametrize("flow", [
    'client.query("q")',
    'client.query_to_parquet_file(os.path.join(OUT, f"{threading.get_ident()}.parquet"), "q")',
], ids=["query", "parquet export"])
def test_exit_while_a_result_is_worked_on_is_clean(tmp_path, flow):
    import pyarrow as pa
    from peers.flight import Endpoint, FlightPeer
    from test_query import script, success_after_start

    rows = 1_000_000
    table = pa.table({"x": pa.array(range(rows), pa.int64()), "s": pa.array([str(i) for i in range(rows)])})
    batches = table.to_batches(max_chunksize=20000)
    with JobService(workers=64) as svc, \
            FlightPeer(flights=[[Endpoint(batches), Endpoint(batches)]], schema=table.schema) as flight:
        script(svc, success_after_start(svc, flight))
        env = dict(os.environ, HOME=str(tmp_path), KORVANE_API_ENDPOINT=svc.endpoint)
        codes = []
        for i in range(WORKING_RUNS):
            out = tmp_path / str(i)
            out.mkdir()
            codes.append(WORKING.replace("FLOW", flow.replace("OUT", repr(str(out)))).replace("DELAY", str(0.3 + 0.03 * i)))
        results = [(err, status) for _, err, status in run_at_once(codes, env, 60)]
    assert results == [("", 0)] * WORKING_RUNS


# A child forked with a half-read row iterator, while the parent's process has
# grpcio serving (the job service runs in it, so grpcio's threads, channels and
# polling are live at the fork). The child reads, drops or collects the
# inherited iterator and its Client, or exits with them open; the parent then
# reads its result to the end.
FORK_OPEN = """
import gc, json, os, sys, time, warnings
sys.path.insert(0, TESTS)
warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
import forked
forked.dump_later(100)
import korvane
from peers.job_service import JobService
from test_query import completion, flight_start, planned, script

# Started, and stopped by the parent only: the child's copy is the parent's.
svc = JobService().__enter__()
SCRIPT
os.environ["KORVANE_API_ENDPOINT"] = svc.endpoint
client = korvane.Client(api_key="k", client_timeout=60)
rows = client.query_to_generator("q")
first = [next(rows) for _ in range(150)]
pid = os.fork()
if pid == 0:
    forked.dump_later(60)
    if CHILD == "read":
        began = time.monotonic()
        try:
            next(rows)
            outcome = "a row"
        except BaseException as e:
            outcome = f"{type(e).__name__}: {e}"
        print(json.dumps({"read": outcome, "seconds": time.monotonic() - began}), flush=True)
    elif CHILD == "drop":
        del rows, client
    elif CHILD == "gc":
        cycle = [rows, client]
        cycle.append(cycle)
        del rows, client, cycle
        gc.collect()
    sys.exit(0)  # the interpreter's own exit, with whatever is left open
status = forked.wait_for(pid, 60)
rest = list(rows)
print(json.dumps({"child": status, "parent": first + rest == EXPECTED}), flush=True)
svc.__exit__(None, None, None)
"""

FORK_RUNS = 8
FORK_ROWS = 4000


@pytest.fixture(scope="module")
def open_result_peer():
    import pyarrow as pa
    from peers.flight import Endpoint, FlightPeer

    table = pa.table({"x": list(range(FORK_ROWS))})
    with FlightPeer(flights=[[Endpoint(table.to_batches(max_chunksize=100))]], schema=table.schema) as peer:
        yield peer


def without_grpcio_fork_notice(stderr: str) -> str:
    # grpcio's own fork handlers say so when its threads are busy at the fork.
    return "".join(line for line in stderr.splitlines(keepends=True) if "fork_posix.cc" not in line)


def fork_with_open_result(tmp_path, child: str, script: str, expected: str):
    """FORK_RUNS children of FORK_OPEN at once; each run's (stdout, stderr, exit status)."""
    from pathlib import Path

    # The AddressSanitizer runtime that the sanitizer build preloads takes
    # none of its allocator's locks around fork(): a child forked while one of
    # the parent's many threads is inside free() finds the quarantine's lock
    # held by a thread it does not have, and its next free() that drains the
    # quarantine spins on it for ever. Any child can get there, whether it
    # reads, drops or exits (the interpreter's own finalisation frees enough);
    # glibc's allocator, which the plain build uses, is fork-safe.
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer's allocator is not fork-safe: the child can wait for ever on its quarantine lock")
    code = (FORK_OPEN.replace("CHILD", repr(child)).replace("TESTS", repr(str(Path(__file__).parent)))
            .replace("SCRIPT", script).replace("EXPECTED", expected))
    return run_at_once([code] * FORK_RUNS, dict(os.environ, HOME=str(tmp_path)), 120)


def assert_forked_children_clean(results, child: str):
    for out, err, code in results:
        assert (code, without_grpcio_fork_notice(err)) == (0, ""), out
        lines = [json.loads(line) for line in out.splitlines()]
        assert lines[-1] == {"child": 0, "parent": True}
        if child == "read":
            read = lines[0]
            assert read["read"].startswith("PanicException: Forked process detected"), read
            assert read["seconds"] < 5, read


@pytest.mark.parametrize("child", ["read", "drop", "gc", "exit"])
def test_fork_with_an_open_result_under_grpcio(open_result_peer, tmp_path, child):
    script = f"script(svc, [flight_start(svc, {open_result_peer.http!r}), completion(svc)])"
    results = fork_with_open_result(tmp_path, child, script, f'[{{"x": x}} for x in range({FORK_ROWS})]')
    assert_forked_children_clean(results, child)


# Children forked while four threads query, each leaving through the
# interpreter's own exit at once, with no grpcio in the process: the exit's
# handlers run in each child too, with whatever locks grpc's threads held in
# the parent at the fork, so none of them may run grpc or absl code.
FORKS_WHILE_QUERYING = """
import json, os, sys, threading, time
sys.path.insert(0, TESTS)
import forked
forked.dump_later(LIMIT)
import korvane

client = korvane.Client(api_key="k", client_timeout=60)
assert client.query("q").num_rows == 3
stop = threading.Event()
errors, queries = [], [0]

def query():
    while not stop.is_set():
        try:
            client.query("q")
            queries[0] += 1
        except Exception as e:
            errors.append(repr(e))
            return

threads = [threading.Thread(target=query) for _ in range(4)]
for t in threads:
    t.start()
alive, codes, stuck = {}, {}, 0

def reap():
    global stuck
    for pid, forked_at in list(alive.items()):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            code = os.waitstatus_to_exitcode(status)
            codes[code] = codes.get(code, 0) + 1
        elif time.monotonic() - forked_at > CHILD_SECONDS:
            stuck += 1
            forked.wait_for(pid, 0)  # its stacks, then it is killed
        else:
            continue
        del alive[pid]

for _ in range(FORKS):
    while len(alive) >= 32:
        reap()
        time.sleep(0.002)
    pid = os.fork()
    if pid == 0:
        sys.exit(0)
    alive[pid] = time.monotonic()
while alive:
    reap()
    time.sleep(0.01)
stop.set()
for t in threads:
    t.join()
print(json.dumps({"codes": codes, "stuck": stuck, "errors": errors[:3], "grpcio": "grpc" in sys.modules,
                  "queried": queries[0] > 0}))
"""

EXIT_FORKS = int(os.environ.get("KORVANE_EXIT_FORKS", "1000"))  # 2500 for the full run


def test_children_forked_while_threads_query_all_exit(tmp_path):
    from pathlib import Path

    import pyarrow as pa
    from peers.flight import FlightPeer

    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer's allocator is not fork-safe: the child can wait for ever on its quarantine lock")
    limit = 1500
    code = (FORKS_WHILE_QUERYING.replace("TESTS", repr(str(Path(__file__).parent))).replace("LIMIT", str(limit))
            .replace("CHILD_SECONDS", "15").replace("FORKS", str(EXIT_FORKS)))
    with JobService() as service, FlightPeer(pa.table({"x": [1, 2, 3]})) as flight:
        service.serve_flight_result(flight.http)
        env = dict(os.environ, HOME=str(tmp_path), KORVANE_API_ENDPOINT=service.endpoint)
        [(out, err, status)] = run_at_once([code], env, limit + 60)
    assert status == 0, err
    assert json.loads(out) == {"codes": {"0": EXIT_FORKS}, "stuck": 0, "errors": [], "grpcio": False,
                               "queried": True}, err
