"""The job service's connection going away between calls of a kept Client:
a restart of the service, a GOAWAY at its connection's age limit, a proxy
that closes idle connections. The next call opens a new connection; while
the service is down the call says so; no call reaches the service twice."""

import time

import pytest

import korvane
from korvane import exceptions as E
from peers.job_service import JobService

pytestmark = pytest.mark.no_build_tree


@pytest.fixture
def env(monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))
    for name in ("KORVANE_PROFILE", "KORVANE_API_KEY", "SSL_CERT_FILE", "SSL_CERT_DIR"):
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


def serving(svc):
    pb = svc.pb
    svc.reply(pb.GetKorvaneInfoResponse(client_version="v"), method="GetKorvaneInfo")
    svc.reply(pb.GetJobsResponse(jobs=[pb.JobInfo(id="j1")]), method="GetJobs")
    return svc


def calls(client):
    """One driven call of each kind the test counts: info, a job's look-up."""
    assert client.info().client_version == "v"
    assert client.get_job("j1").id == "j1"


def refused(client):
    with pytest.raises(E.KorvaneError) as raised:
        client.info()
    return str(raised.value)


def test_a_restarted_service_is_reached_on_a_new_connection(env):
    with serving(JobService()) as first:
        port = first.port
        env.setenv("KORVANE_API_ENDPOINT", first.endpoint)
        client = korvane.Client(api_key="k", client_timeout=5)
        calls(client)
    with serving(JobService(port=port)) as second:
        for _ in range(2):
            calls(client)
    with serving(JobService(port=port)) as third:
        time.sleep(0.3)
        calls(client)
    # Each call reached a service once.
    assert [c.method for c in first.calls + second.calls + third.calls] == ["GetKorvaneInfo", "GetJobs"] * 4
    # The service is down: the call names the refused connection.
    assert "Connection refused" in refused(client)


def test_a_connection_at_its_age_limit_is_replaced(env):
    # The service ends every connection 200 ms after it began, as cloud
    # load balancers do, with a GOAWAY and a grace for the calls on it.
    options = [("grpc.max_connection_age_ms", 200), ("grpc.max_connection_age_grace_ms", 100)]
    with serving(JobService(options=options)) as svc:
        env.setenv("KORVANE_API_ENDPOINT", svc.endpoint)
        client = korvane.Client(api_key="k", client_timeout=5)
        made = 0
        for spaced in range(5):
            # A burst on one connection, then a pause in which it ages out.
            end = time.monotonic() + 0.1
            while time.monotonic() < end:
                calls(client)
                made += 1
            time.sleep(0.3)
        calls(client)
        assert len(svc.calls) == 2 * (made + 1)


def test_behind_fronts_that_close_idle_connections(env):
    import shutil

    from peers.real_servers import HAProxy, NginxGrpc

    if shutil.which("nginx") is None or shutil.which("haproxy") is None:
        pytest.skip("nginx and haproxy come with scripts/setup.sh")
    with serving(JobService()) as svc, NginxGrpc(f"127.0.0.1:{svc.port}") as nginx, \
            HAProxy(grpc_upstream=f"127.0.0.1:{svc.port}") as haproxy:
        env.setenv("SSL_CERT_FILE", nginx.ca_path)
        clients = []
        for endpoint in (nginx.endpoint_plain, nginx.endpoint_tls, haproxy.grpc_endpoint):
            env.setenv("KORVANE_API_ENDPOINT", endpoint)
            clients.append(korvane.Client(api_key="k", client_timeout=5))
        made = 0
        for pause in (1.3, 1.3, 0):
            # Each front closes a connection idle for a second.
            for client in clients:
                calls(client)
                made += 1
            time.sleep(pause)
        assert len(svc.calls) == 2 * made
