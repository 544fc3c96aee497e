"""Catalog calls where users meet them: behind nginx, which closes kept
connections after an idle second and after every third request, over HTTP/1.1
and HTTP/2, from several threads; and through squid as a forward proxy, with
and without a login it asks for. The deterministic cases of a dying kept
connection are in test_catalog_transport.py; here the check is that real
servers never fail a call."""

import gc
import random
import shutil
import threading
import time

import pytest

import korvane
from korvane import exceptions as E
from peers.catalog import CatalogPeer, clean_client_environment
from peers.real_servers import Apache, Caddy, HAProxy, Nginx, Squid

pytestmark = pytest.mark.skipif(shutil.which("nginx") is None and shutil.which("squid") is None,
                                reason="nginx and squid come with scripts/setup.sh")


@pytest.fixture
def env(monkeypatch, tmp_path):
    clean_client_environment(monkeypatch, tmp_path)
    return monkeypatch


def test_behind_nginx_that_closes_kept_connections(env):
    # Each thread pauses about as long as nginx keeps an idle connection, so
    # that some calls go out just as nginx closes the one they reuse.
    threads, bursts, calls = 8, 3, 12
    with CatalogPeer(tls=False) as upstream, Nginx(upstream.url, keepalive_timeout="1s",
                                                   keepalive_requests=3) as front:
        env.setenv("SSL_CERT_FILE", front.ca_path)
        for url in (front.url_h1, front.url_h2):
            env.setenv("KORVANE_API_ENDPOINT", url)
            client = korvane.Client(api_key="k", client_timeout=10)
            errors, done = [], []

            def work(seed):
                pick = random.Random(seed)
                try:
                    for burst in range(bursts):
                        if burst:
                            time.sleep(pick.uniform(0.97, 1.03))
                        for i in range(calls):
                            if i % 4 == 3:
                                assert client.create_branch(f"t{url[-5:]}-{seed}-{burst}-{i}", "main").name
                            else:
                                assert client.get_branch("main").name == "main"
                            done.append(1)
                except BaseException as e:  # noqa: BLE001
                    errors.append(e)

            pool = [threading.Thread(target=work, args=(n,)) for n in range(threads)]
            for t in pool:
                t.start()
            for t in pool:
                t.join()
            assert errors == [], errors[:3]
            assert len(done) == threads * bursts * calls
        # The port that offers HTTP/2 too serves the client over HTTP/1.1.
        assert front.protocols() == {"h1": {"HTTP/1.1"}, "h2": {"HTTP/1.1"}}


def calls_across_idle_closes(url, threads=4, bursts=2, calls=8):
    """Calls from several threads of one Client, each thread pausing about
    as long as the front keeps an idle connection; every fourth a write.
    Gives the errors seen and the number of calls that succeeded."""
    client = korvane.Client(api_key="k", client_timeout=10)
    errors, done = [], []

    def work(seed):
        pick = random.Random(seed)
        try:
            for burst in range(bursts):
                if burst:
                    time.sleep(pick.uniform(0.97, 1.03))
                for i in range(calls):
                    if i % 4 == 3:
                        assert client.create_branch(f"f{url[-5:]}-{seed}-{burst}-{i}", "main").name
                    else:
                        assert client.get_branch("main").name == "main"
                    done.append(1)
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    pool = [threading.Thread(target=work, args=(n,)) for n in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return errors, len(done) == threads * bursts * calls


FRONTS = {
    "haproxy": (HAProxy, lambda f: [f.url_h1, f.url_h2], None),
    "apache": (Apache, lambda f: [f.url], lambda f: f.protocols()),
    "caddy": (Caddy, lambda f: [f.url], lambda f: f.protocols()),
}


@pytest.mark.parametrize("name", FRONTS)
def test_behind_fronts_that_offer_http2_the_catalog_speaks_http1(env, name):
    make, urls, protocols = FRONTS[name]
    if shutil.which({"haproxy": "haproxy", "apache": "apache2", "caddy": "caddy"}[name]) is None:
        pytest.skip(f"{name} comes with scripts/setup.sh")
    with CatalogPeer(tls=False) as upstream, make(upstream.url) as front:
        env.setenv("SSL_CERT_FILE", front.ca_path)
        for url in urls(front):
            env.setenv("KORVANE_API_ENDPOINT", url)
            errors, all_done = calls_across_idle_closes(url)
            assert errors == [], errors[:3]
            assert all_done
        if protocols is not None:
            assert protocols(front) == {"HTTP/1.1"}


def catalog_behind(env, proxy_url):
    peer = CatalogPeer()
    env.setenv("SSL_CERT_FILE", peer.ca_path)
    env.setenv("KORVANE_API_ENDPOINT", peer.url)
    env.setenv("HTTPS_PROXY", proxy_url)
    return peer


def test_through_squid(env):
    with Squid() as proxy, catalog_behind(env, proxy.url) as peer:
        client = korvane.Client(api_key="k", client_timeout=10)
        assert client.get_branch("main").name == "main"
        assert client.create_branch("dev", "main").name == "dev"
        # Releasing the client closes its tunnel, which squid then logs.
        del client
        gc.collect()
        port = peer.url.rsplit(":", 1)[1]
        assert proxy.targets(at_least=1) == [f"CONNECT localhost:{port}"]
        assert len(peer.requests) == 2
        # NO_PROXY sends the calls straight to the catalog.
        env.setenv("NO_PROXY", "localhost")
        client = korvane.Client(api_key="k", client_timeout=10)
        assert client.get_branch("main").name == "main"
        del client
        gc.collect()
        assert len(proxy.targets(at_least=2, seconds=0.5)) == 1 and len(peer.requests) == 3


# (the login in the proxy's URL, whether the call goes through)
@pytest.mark.parametrize("login, passes", [
    (None, False),
    ("proxyuser:wrong-s3cret", False),
    ("proxyuser:proxy-s3cret", True),
])
def test_through_squid_that_asks_for_a_login(env, caplog, login, passes):
    caplog.set_level(1, logger="korvane")
    with Squid(login=("proxyuser", "proxy-s3cret")) as proxy:
        url = proxy.url if login is None else proxy.url.replace("://", f"://{login}@")
        with catalog_behind(env, url) as peer:
            client = korvane.Client(api_key="k", client_timeout=10)
            if passes:
                assert client.get_branch("main").name == "main"
            else:
                with pytest.raises(E.KorvaneError, match=r"^transport error: ") as info:
                    client.get_branch("main")
                assert peer.requests == []
                text = f"{info.value} {info.value!r}"
                assert "s3cret" not in text and "proxyuser" not in text
                assert "407" in text
    assert not any("s3cret" in r.getMessage() for r in caplog.records)
