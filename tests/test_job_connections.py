"""The job service's connection going away between calls of a kept Client:
a restart of the service, a GOAWAY at its connection's age limit, a service
or a proxy that closes idle connections. The next call opens a new
connection; while the service is down the call says so; no call reaches
the service twice.

grpc reads a connection only while some thread polls it, and its engines
poll differently: epoll1 polls every connection from any waiting thread,
poll only the connections of the calls being waited for. So the Client runs
in an interpreter of its own under each engine (GRPC_POLL_STRATEGY), and
the test's services run here."""

import collections
import json
import os
import shutil
import subprocess
import sys
import textwrap
import time

import pytest

from peers.job_service import JobService, Reply

pytestmark = pytest.mark.no_build_tree

ENGINES = ["epoll1", "poll"]

_CHILD = textwrap.dedent(r"""
    import json, os, sys, threading, time
    import korvane
    scope = {"korvane": korvane, "os": os, "threading": threading, "time": time}
    for line in sys.stdin:
        request = json.loads(line)
        try:
            if request["run"]:
                exec(request["code"], scope)
                answer = {"value": None}
            else:
                answer = {"value": eval(request["code"], scope)}
        except Exception as e:
            answer = {"error": f"{type(e).__name__}: {e}"}
        print(json.dumps(answer), flush=True)
""")


class Remote:
    """An interpreter whose grpc uses one polling engine; it runs the test's
    lines, with the Clients they make, and answers what they evaluate to."""

    def __init__(self, engine, home):
        env = {k: v for k, v in os.environ.items()
               if k not in ("KORVANE_PROFILE", "KORVANE_API_KEY", "SSL_CERT_FILE", "SSL_CERT_DIR")}
        env.update(HOME=str(home), GRPC_POLL_STRATEGY=engine)
        self.proc = subprocess.Popen([sys.executable, "-c", _CHILD], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, env=env)

    def _ask(self, code, run):
        self.proc.stdin.write(json.dumps({"code": textwrap.dedent(code), "run": run}) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, f"the client's interpreter ended ({self.proc.wait()})"
        return json.loads(line)

    def run(self, code):
        answer = self._ask(code, True)
        assert "error" not in answer, answer["error"]

    def eval(self, expr):
        answer = self._ask(expr, False)
        assert "error" not in answer, answer["error"]
        return answer["value"]

    def error(self, expr):
        answer = self._ask(expr, False)
        assert "error" in answer, f"{expr} gave {answer['value']!r}"
        return answer["error"]

    def client(self, endpoint, name="client", **env):
        sets = "".join(f"os.environ[{k!r}] = {v!r}\n" for k, v in env.items())
        self.run(f"{sets}os.environ['KORVANE_API_ENDPOINT'] = {endpoint!r}\n"
                 f"{name} = korvane.Client(api_key='k', client_timeout=5)")

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=30)
        finally:
            self.proc.kill()


@pytest.fixture(params=ENGINES)
def remote(request, tmp_path):
    r = Remote(request.param, tmp_path)
    yield r
    r.close()


def serving(svc):
    pb = svc.pb
    svc.reply(pb.GetKorvaneInfoResponse(client_version="v"), method="GetKorvaneInfo")
    svc.reply(pb.GetJobsResponse(jobs=[pb.JobInfo(id="j1")]), method="GetJobs")
    return svc


def calls(remote, client="client"):
    """One driven call of each kind the test counts: info, a job's look-up."""
    assert remote.eval(f"{client}.info().client_version") == "v"
    assert remote.eval(f"{client}.get_job('j1').id") == "j1"


def refused(remote):
    return remote.error("client.info()")


def test_a_restarted_service_is_reached_on_a_new_connection(remote):
    with serving(JobService()) as first:
        port = first.port
        remote.client(first.endpoint)
        calls(remote)
    with serving(JobService(port=port)) as second:
        for _ in range(2):
            calls(remote)
    with serving(JobService(port=port)) as third:
        time.sleep(0.3)
        calls(remote)
    # Each call reached a service once.
    assert [c.method for c in first.calls + second.calls + third.calls] == ["GetKorvaneInfo", "GetJobs"] * 4
    # The service is down: the call names the refused connection.
    assert "Connection refused" in refused(remote)


def test_a_reconnection_goes_on_while_no_call_waits(remote):
    # The call that finds the service down leaves the channel backing off
    # (a second, a fifth either way); the next attempt is made and finished
    # while no call is there to poll it, so the call after the pause finds
    # the connection ready.
    with serving(JobService()) as first:
        port = first.port
        remote.client(first.endpoint)
        calls(remote)
    for _ in range(2):
        assert "Connection refused" in refused(remote)
        with serving(JobService(port=port)) as again:
            time.sleep(2.5)
            calls(remote)
        assert [c.method for c in again.calls] == ["GetKorvaneInfo", "GetJobs"]


@pytest.mark.parametrize("option, pause", [
    # The service ends every connection 200 ms after it began, as cloud
    # load balancers do, with a GOAWAY and a grace for the calls on it.
    ("grpc.max_connection_age_ms", 0.3),
    # It ends a connection idle for 200 ms: the GOAWAY and the close reach
    # a connection that no call polls.
    ("grpc.max_connection_idle_ms", 0.5),
])
def test_a_connection_the_service_ends_is_replaced(remote, option, pause):
    options = [(option, 200), ("grpc.max_connection_age_grace_ms", 100)]
    with serving(JobService(options=options)) as svc:
        remote.client(svc.endpoint)
        remote.run("""
            def burst(seconds):
                made, end = 0, time.monotonic() + seconds
                while time.monotonic() < end:
                    assert client.info().client_version == "v"
                    assert client.get_job("j1").id == "j1"
                    made += 1
                return made
        """)
        made = 0
        for spaced in range(5):
            # A burst on one connection, then a pause in which it ends.
            made += remote.eval("burst(0.1)")
            time.sleep(pause)
        calls(remote)
        assert len(svc.calls) == 2 * (made + 1)


def echoing(svc):
    """GetJobs answers the job asked for: each call's id is its own."""
    pb = svc.pb
    svc.reply(Reply(message=lambda request: pb.GetJobsResponse(
        jobs=[pb.JobInfo(id=i) for i in pb.GetJobsRequest.FromString(request).job_ids])), method="GetJobs")
    return svc


# 30,000 calls against an age limit of 500 ms are the benchmark's
# (bench/job_connection_engines.py); here a shorter limit gives as many
# connection ends in fewer calls.
AGE_CALLS = 6000


def test_every_call_at_an_age_limit_reaches_the_service_once(remote):
    options = [("grpc.max_connection_age_ms", 100), ("grpc.max_connection_age_grace_ms", 1000)]
    with echoing(JobService(options=options)) as svc:
        remote.client(svc.endpoint)
        remote.run(f"""
            failed = []
            def lookups(t):
                for n in range({AGE_CALLS // 4}):
                    job = f"t{{t}}-{{n}}"
                    try:
                        assert client.get_job(job).id == job
                    except Exception as e:
                        failed.append((job, str(e)))
            threads = [threading.Thread(target=lookups, args=(t,)) for t in range(4)]
            for t in threads: t.start()
            for t in threads: t.join()
        """)
        failed = remote.eval("failed")
        pb = svc.pb
        reached = collections.Counter(pb.GetJobsRequest.FromString(c.request).job_ids[0] for c in svc.calls)
    assert failed == []
    assert len(reached) == AGE_CALLS
    assert set(reached.values()) == {1}


def test_behind_fronts_that_close_idle_connections(remote):
    from peers.real_servers import HAProxy, NginxGrpc

    if shutil.which("nginx") is None or shutil.which("haproxy") is None:
        pytest.skip("nginx and haproxy come with scripts/setup.sh")
    with serving(JobService()) as svc, NginxGrpc(f"127.0.0.1:{svc.port}") as nginx, \
            HAProxy(grpc_upstream=f"127.0.0.1:{svc.port}") as haproxy:
        names = []
        for n, endpoint in enumerate((nginx.endpoint_plain, nginx.endpoint_tls, haproxy.grpc_endpoint)):
            names.append(f"client{n}")
            remote.client(endpoint, names[-1], SSL_CERT_FILE=nginx.ca_path)
        made = 0
        for pause in (1.3, 1.3, 0):
            # Each front closes a connection idle for a second.
            for name in names:
                calls(remote, name)
                made += 1
            time.sleep(pause)
        assert len(svc.calls) == 2 * made


def _waits(trace):
    """The traced waits of a trace file, as (timeout in ms, events returned):
    grpc's epoll1 engine waits in epoll_wait, its poll engine in poll, and
    the timeout is their last argument."""
    import re

    found = []
    for line in trace.splitlines():
        if "<unfinished" in line:
            continue
        m = re.search(r"\b(epoll_wait|poll|epoll_pwait|ppoll)(?:\(| resumed>).*, (-?\d+)\) += (\d+)", line)
        if m is None:
            continue
        assert m.group(1) in ("epoll_wait", "poll"), f"a wait this test does not read: {line}"
        found.append((int(m.group(2)), int(m.group(3))))
    return found


@pytest.mark.parametrize("engine", ENGINES)
def test_a_unary_call_never_waits_for_nothing(engine, tmp_path):
    if shutil.which("strace") is None:
        import built_tools

        (pytest.fail if built_tools.UNDER_CI else pytest.skip)("strace comes with scripts/setup.sh")
    trace = tmp_path / "trace"
    code = textwrap.dedent("""
        import os, korvane
        client = korvane.Client(api_key="k", client_timeout=5)
        client.get_job("j1")
        os.umask(0o022)
        for _ in range(1000):
            client.get_job("j1")
        os.umask(0o022)
    """)
    with serving(JobService()) as svc:
        env = dict(os.environ, HOME=str(tmp_path), KORVANE_API_ENDPOINT=svc.endpoint, GRPC_POLL_STRATEGY=engine)
        done = subprocess.run(["strace", "-f", "-o", str(trace), "-e", "trace=epoll_wait,epoll_pwait,poll,ppoll,umask",
                               sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
    text = trace.read_text()
    marks = [i for i, line in enumerate(text.splitlines()) if "umask(" in line]
    assert len(marks) == 2, text[-2000:]
    waits = _waits("\n".join(text.splitlines()[marks[0]:marks[1]]))
    # One wait per call that the answer ends; a poll that does not wait
    # (timeout 0) reads what came meanwhile; no wait runs out empty.
    assert [w for w in waits if w[0] != 0 and w[1] == 0] == []
    assert len([w for w in waits if w[0] != 0]) >= 1000
