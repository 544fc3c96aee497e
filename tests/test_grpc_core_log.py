"""grpc core's own diagnostics reach Python's logging under the target
"grpc", at their level, and never the process's stderr. Each case runs in a
fresh interpreter: grpc's log function and the bridge's levels are set once
per process."""
import json

import pytest

from conftest import run_python
from peers.catalog import CatalogPeer
from peers.flight import Endpoint, FlightPeer
from peers.job_service import JobService
from test_query import batch, script, success_after_start
from test_query import SCHEMA as ONE_COLUMN

pytestmark = pytest.mark.no_build_tree

HANDSHAKE = ("Handshake failed with fatal error SSL_ERROR_SSL: error:0A000086:SSL routines::certificate verify "
             "failed.")

# Records are collected by a handler of the root logger, so that Python's
# last-resort handler prints nothing: whatever stderr holds came from a
# native library. grpc core's records are passed on by the log bridge's own
# thread, so they may come in after the failed call has returned.
UNTRUSTED = """
import json, logging, time
import korvane

seen = []
class Keep(logging.Handler):
    def emit(self, record):
        seen.append((record.name, record.levelno, record.getMessage(), record.pathname, record.lineno))
logging.getLogger().addHandler(Keep())
logging.getLogger().setLevel(ROOT_LEVEL)

client = korvane.Client(api_key="k", client_timeout=5)
try:
    CALL
    failure = None
except Exception as e:
    failure = type(e).__name__
deadline = time.monotonic() + 10
while time.monotonic() < deadline and not any(r[0] == "grpc" and r[1] == 40 for r in seen):
    time.sleep(0.01)
print(json.dumps({"failure": failure, "grpc": [r for r in seen if r[0] == "grpc"]}))
"""

UNTRUSTED_CASES = [
    # name, call, its exception, GRPC_VERBOSITY, root logger level, levels expected
    ("job call", "client.get_job('j1')", "KorvaneError", "", "logging.WARNING", {40}),
    ("query", "client.query('SELECT 1')", "KorvaneQueryError", "", "logging.WARNING", {40}),
    ("pipeline run", "client.run(PROJECT, detach=True)", "KorvaneJobError", "", "logging.WARNING", {40}),
    # grpc's INFO and DEBUG lines, asked for, come at Python's INFO and DEBUG.
    ("job call, grpc verbose", "client.get_job('j1')", "KorvaneError", "DEBUG", "logging.DEBUG", {10, 20, 40}),
]


@pytest.mark.parametrize("name, call, failure, verbosity, root_level, levels", UNTRUSTED_CASES,
                         ids=[c[0] for c in UNTRUSTED_CASES])
def test_a_failed_handshake_is_a_log_record_not_a_stderr_line(tmp_path, name, call, failure, verbosity, root_level,
                                                              levels):
    import trustme

    project = tmp_path / "proj"
    project.mkdir()
    (project / "korvane_project.yml").write_text("project:\n  id: 0b9c5f1e-3a4d-4e2f-9a8b-7c6d5e4f3a2b\n  name: p\n")
    # The client trusts an authority, but not the one of the service.
    other = tmp_path / "other-ca.pem"
    trustme.CA().cert_pem.write_to_path(str(other))
    code = UNTRUSTED.replace("CALL", call).replace("ROOT_LEVEL", root_level).replace("PROJECT", repr(str(project)))
    with JobService(tls=True) as service:
        env = {"HOME": str(tmp_path), "KORVANE_API_ENDPOINT": service.endpoint, "SSL_CERT_FILE": str(other),
               "GRPC_VERBOSITY": verbosity}
        done = run_python(code, env=env)
        assert service.calls == []
    assert (done.returncode, done.stderr) == (0, "")
    out = json.loads(done.stdout)
    assert out["failure"] == failure
    records = out["grpc"]
    assert {level for _, level, _, _, _ in records} == levels
    assert [message for _, level, message, _, _ in records if level == 40] == [HANDSHAKE]
    assert all(path.endswith(".cc") and line > 0 for _, _, _, path, line in records)


# A catalog call, a job call and a query that succeed, with logging left
# as Python starts it: nothing of any library in the wheel, nor of grpc,
# reaches stderr.
QUIET = """
import os
import korvane

os.environ["KORVANE_API_ENDPOINT"] = CATALOG
catalog = korvane.Client(api_key="k", client_timeout=10)
assert catalog.get_branch("main").hash == "h1"
os.environ["KORVANE_API_ENDPOINT"] = JOBS
jobs = korvane.Client(api_key="k", client_timeout=10)
assert jobs.get_job("j1").id == "j1"
assert jobs.query("q").column("x").to_pylist() == [1, 2]
print("done")
"""


def test_calls_that_succeed_leave_stderr_empty(tmp_path):
    with CatalogPeer() as catalog, JobService() as service, \
            FlightPeer(flights=[[Endpoint([batch(1, 2)])]], schema=ONE_COLUMN) as flight:
        catalog.catalog.branches["main"] = "h1"
        service.reply(service.pb.GetJobsResponse(jobs=[service.pb.JobInfo(id="j1")]), method="GetJobs")
        script(service, success_after_start(service, flight))
        code = QUIET.replace("CATALOG", repr(catalog.url)).replace("JOBS", repr(service.endpoint))
        done = run_python(code, env={"HOME": str(tmp_path), "SSL_CERT_FILE": catalog.ca_path})
    assert (done.returncode, done.stdout, done.stderr) == (0, "done\n", "")


# A root handler that takes 10 ms a record, at DEBUG.
SLOW_ROOT_HANDLER = """
import logging, time

class Slow(logging.Handler):
    def emit(self, record, sleep=time.sleep):
        sleep(0.01)
logging.getLogger().addHandler(Slow())
logging.getLogger().setLevel(logging.DEBUG)
"""


# With grpc's tracing on, its threads log many lines per call; a handler
# that takes 10 ms each must cost them nothing: every query answers within a
# query time-out a hundred times what one takes.
SLOW_HANDLER = SLOW_ROOT_HANDLER + """
import korvane

client = korvane.Client(api_key="k", client_timeout=20)
answers = [client.query("q", client_timeout=3).column("x").to_pylist() for _ in range(20)]
assert answers == [[1, 2]] * 20, answers
print("done")
"""


def run_queries_with_grpc_tracing(code, tmp_path):
    """Runs `code` in a fresh interpreter whose queries a job service and a
    Flight peer answer, with grpc core tracing its API and HTTP/2 lines."""
    with JobService() as service, FlightPeer(flights=[[Endpoint([batch(1, 2)])]], schema=ONE_COLUMN) as flight:
        script(service, success_after_start(service, flight))
        env = {"HOME": str(tmp_path), "KORVANE_API_ENDPOINT": service.endpoint, "GRPC_TRACE": "api,http",
               "GRPC_VERBOSITY": "DEBUG"}
        return run_python(code, env=env)


def test_a_slow_handler_with_grpc_tracing_keeps_every_query_answering(tmp_path):
    done = run_queries_with_grpc_tracing(SLOW_HANDLER, tmp_path)
    assert (done.returncode, done.stdout, done.stderr) == (0, "done\n", "")


# grpc core's lines are handed to logging by the log bridge's own thread. It
# keeps one thread state for its life: a new one for each hold of the lock
# made logging a new thread object each time (Dummy-1, Dummy-2, ...), and the
# clearing of each ran Python code where the exit could end the thread.
ONE_THREAD_STATE = """
import logging, threading, time
import korvane

names, idents = set(), set()
class Keep(logging.Handler):
    def emit(self, record):
        if record.name == "grpc" and threading.current_thread() is not threading.main_thread():
            names.add(record.threadName)
            idents.add(threading.get_ident())
logging.getLogger().addHandler(Keep())
logging.getLogger().setLevel(logging.DEBUG)

client = korvane.Client(api_key="k", client_timeout=20)
for _ in range(10):
    client.query("q", client_timeout=5)
    time.sleep(0.05)  # the bridge's thread gives the lock back between runs
time.sleep(0.5)
print(len(idents), len(names), sorted(names)[:3])
"""


def test_the_bridge_thread_hands_every_grpc_line_over_as_one_python_thread(tmp_path):
    done = run_queries_with_grpc_tracing(ONE_THREAD_STATE, tmp_path)
    assert done.returncode == 0, done.stderr
    threads, names, _ = done.stdout.split(" ", 2)
    assert (threads, names) == ("1", "1"), done.stdout


# The interpreter's exit with job calls and exports in flight, grpc's tracing
# on and a handler that takes 10 ms a record: every exit keeps the main
# thread's status, whichever thread the exit meets in Python code. The long
# hunt of thousands of exits is tests/hunt_exits_with_tracing.py. (Not
# Client.query: pyarrow's own conversion of a stream gives the lock up inside
# a frame that cannot be unwound, and an exit that meets it there ends the
# process in std::terminate.)
EXIT_WITH_WORK_IN_FLIGHT = SLOW_ROOT_HANDLER + """
import os, threading
import korvane

client = korvane.Client(api_key="k", client_timeout=20)
def work():
    out = os.path.join(os.environ["HOME"], f"out-{os.getpid()}-{threading.get_ident()}.csv")
    while True:
        client.get_job("j1")
        client.query_to_csv_file(out, "q", client_timeout=5)
for _ in range(2):
    threading.Thread(target=work, daemon=True).start()
time.sleep(EXIT_AFTER)
print("exit")
"""


def exit_with_work_in_flight(home: str, endpoint: str, exit_after: float):
    env = {"HOME": home, "KORVANE_API_ENDPOINT": endpoint, "GRPC_TRACE": "all", "GRPC_VERBOSITY": "DEBUG"}
    return run_python(EXIT_WITH_WORK_IN_FLIGHT.replace("EXIT_AFTER", repr(exit_after)), env=env)


def test_exits_with_tracing_and_a_slow_handler_keep_the_main_threads_status(tmp_path):
    from concurrent.futures import ThreadPoolExecutor

    with JobService(workers=32) as service, \
            FlightPeer(flights=[[Endpoint([batch(1, 2)])]], schema=ONE_COLUMN) as flight:
        script(service, success_after_start(service, flight))
        service.reply(service.pb.GetJobsResponse(jobs=[service.pb.JobInfo(id="j1")]), method="GetJobs")
        with ThreadPoolExecutor(max_workers=6) as pool:
            done = list(pool.map(lambda i: exit_with_work_in_flight(str(tmp_path), service.endpoint, 0.2 + 0.05 * (i % 8)),
                                 range(24)))
    failed = [(d.returncode, d.stderr[-300:]) for d in done if (d.returncode, d.stdout) != (0, "exit\n")]
    assert failed == []
