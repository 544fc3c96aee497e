"""Which certificates the relay link takes as naming its relay, beside the
catalog link (libcurl) on the same certificates: the two must give the same
answer, and the answer libcurl gives. Both clients run as children in a
mount namespace of their own whose hosts file puts a few names under
example.test on loopback, for the wildcard rows."""

import asyncio
import datetime
import ipaddress
import json
import os
import pathlib
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from built_tools import needs_tool, tool_path
from tests.peers.catalog import CLIENT_VARIABLES, CatalogPeer
from tests.peers.vantrel_relay import Relay

TOOL = tool_path("korvane_vantrel_tool")

pytestmark = needs_tool("korvane_vantrel_tool")

HOSTS = "127.0.0.1 localhost\n127.0.0.1 example.test\n127.0.0.1 relay.example.test\n127.0.0.1 other.test\n"
UNKNOWN_NODE = "58" + "66" * 31  # a valid key that no node registered


class Authority:
    """A root; `permitted`: the DNS subtrees its name constraints allow."""

    def __init__(self, permitted: list[str] | None = None):
        self.key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        builder = (
            x509.CertificateBuilder()
            .subject_name(_name("test root"))
            .issuer_name(_name("test root"))
            .public_key(self.key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(True, False, False, False, False, True, True, False, False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(self.key.public_key()), critical=False)
        )
        if permitted is not None:
            builder = builder.add_extension(
                x509.NameConstraints([x509.DNSName(d) for d in permitted], None), critical=True
            )
        self.cert = builder.sign(self.key, hashes.SHA256())

    def issue(self, cn: str | tuple | None, dns: tuple = (), ips: tuple = ()) -> ssl.SSLContext:
        """A server context presenting a certificate of this root."""
        key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        builder = (
            x509.CertificateBuilder()
            .subject_name(_name(cn) if cn else x509.Name([]))
            .issuer_name(self.cert.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(self.key.public_key()), critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        )
        names = [x509.DNSName(d) for d in dns] + [x509.IPAddress(ipaddress.ip_address(a)) for a in ips]
        if names:
            # A subject left empty makes the names the certificate's identity.
            builder = builder.add_extension(x509.SubjectAlternativeName(names), critical=cn is None)
        cert = builder.sign(self.key, hashes.SHA256())
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*_pem_files(cert, key))
        return context

    def pem(self) -> bytes:
        return self.cert.public_bytes(serialization.Encoding.PEM)


def _name(cn: str | tuple) -> x509.Name:
    names = (cn,) if isinstance(cn, str) else cn
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, n) for n in names])


_files = []


def _pem_files(cert, key) -> tuple[str, str]:
    folder = pathlib.Path(tempfile.mkdtemp(prefix="relay-names-"))
    _files.append(folder)
    (folder / "cert.pem").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    (folder / "key.pem").write_bytes(
        key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
    )
    return str(folder / "cert.pem"), str(folder / "key.pem")


# id: (root, common name, DNS names, IP addresses, host asked for, accepted)
ROWS = {
    "address-only-names-with-the-name-as-common-name": ("plain", "localhost", (), ("127.0.0.1",), "localhost", False),
    "address-only-names-asked-by-address": ("plain", "localhost", (), ("127.0.0.1",), "127.0.0.1", True),
    "common-name-only": ("plain", "localhost", (), (), "localhost", True),
    "common-name-only-of-another-host": ("plain", "other.example.test", (), (), "localhost", False),
    "common-name-only-an-address": ("plain", "127.0.0.1", (), (), "127.0.0.1", True),
    "common-names-the-last-of-them-the-host": ("plain", ("other.test", "localhost"), (), (), "localhost", True),
    "common-names-the-first-of-them-the-host": ("plain", ("localhost", "other.test"), (), (), "localhost", False),
    "common-names-the-first-of-them-the-address": ("plain", ("127.0.0.1", "other.test"), (), (), "127.0.0.1", False),
    "dns-name": ("plain", None, ("localhost",), (), "localhost", True),
    "dns-name-of-another-host-beside-the-common-name": ("plain", "localhost", ("other.example.test",), (), "localhost", False),
    "dns-name-only-asked-by-address-named-in-common-name": ("plain", "127.0.0.1", ("localhost",), (), "127.0.0.1", False),
    "dns-and-address": ("plain", None, ("localhost",), ("127.0.0.1",), "127.0.0.1", True),
    "constrained-root-name-inside": ("constrained", None, ("relay.example.test",), (), "relay.example.test", True),
    "constrained-root-name-outside": ("constrained", None, ("localhost",), (), "localhost", False),
    "constrained-root-common-name-outside": ("constrained", "other.test", (), (), "other.test", False),
    # OpenSSL holds only a common name with a dot in it to the constraints.
    "constrained-root-dotless-common-name": ("constrained", "localhost", (), (), "localhost", True),
    "constrained-root-address-with-common-name-outside": ("constrained", "other.test", (), ("127.0.0.1",), "127.0.0.1", False),
    "wildcard": ("plain", None, ("*.example.test",), (), "relay.example.test", True),
    "wildcard-asked-for-its-parent": ("plain", None, ("*.example.test",), (), "example.test", False),
    "wildcard-over-a-top-level-domain": ("plain", None, ("*.test",), (), "example.test", False),
    "partial-wildcard": ("plain", None, ("rel*.example.test",), (), "relay.example.test", False),
    "wildcard-common-name-only": ("plain", "*.example.test", (), (), "relay.example.test", True),
}

CATALOG_CALLS = """
import json, os, sys
import korvane, korvane.exceptions
answers = []
for url in json.loads(sys.argv[1]):
    os.environ["KORVANE_API_ENDPOINT"] = url
    try:
        korvane.Client(api_key="k", client_timeout=10).get_branch("main")
        answers.append(None)
    except korvane.exceptions.KorvaneError as error:
        answers.append(str(error))
print(json.dumps(answers))
"""


def in_own_hosts(hosts_file: pathlib.Path, command: list[str]) -> list[str]:
    return ["unshare", "-rm", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', str(hosts_file), *command]


def can_own_hosts(hosts_file: pathlib.Path) -> bool:
    if not shutil.which("unshare"):
        return False
    probe = subprocess.run(in_own_hosts(hosts_file, ["getent", "hosts", "relay.example.test"]), capture_output=True)
    return probe.returncode == 0


class CountingRelay(Relay):
    """Records the keys asked for, which only a link whose TLS held sends."""

    def __init__(self, context):
        super().__init__(context, discovery_port=None)
        self.asked = []

    async def _client(self, key, reader, writer) -> None:
        self.asked.append(key)
        await super()._client(key, reader, writer)


@pytest.fixture(scope="module")
def answers(tmp_path_factory):
    """Per row: (the relay link's answer, the catalog link's answer)."""
    folder = tmp_path_factory.mktemp("names")
    hosts = folder / "hosts"
    hosts.write_text(HOSTS)
    # Without a namespace of our own, the rows under example.test are left out.
    own = can_own_hosts(hosts)
    rows = {row: r for row, r in ROWS.items() if own or r[4] in ("localhost", "127.0.0.1")}
    hosted = (lambda command: in_own_hosts(hosts, command)) if own else (lambda command: command)
    roots = {"plain": Authority(), "constrained": Authority(permitted=["example.test"])}
    bundle = folder / "roots.pem"
    bundle.write_bytes(b"".join(r.pem() for r in roots.values()))
    contexts = {row: roots[r].issue(cn, dns, ips) for row, (r, cn, dns, ips, _, _) in rows.items()}

    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    run = lambda coro: asyncio.run_coroutine_threadsafe(coro, loop).result(timeout=10)
    relays = {row: CountingRelay(context) for row, context in contexts.items()}
    ports = {row: run(relay.start()) for row, relay in relays.items()}
    catalogs = {row: CatalogPeer(context=context) for row, context in contexts.items()}
    for peer in catalogs.values():
        peer.__enter__()
    try:
        env = {k: v for k, v in os.environ.items() if k not in CLIENT_VARIABLES}
        env.update(HOME=str(folder), SSL_CERT_FILE=str(bundle))
        urls = [f"https://{ROWS[row][4]}:{peer.server.server_address[1]}" for row, peer in catalogs.items()]
        done = subprocess.run(hosted([sys.executable, "-c", CATALOG_CALLS, json.dumps(urls)]),
                              capture_output=True, text=True, env=env, timeout=120)
        assert done.returncode == 0, done.stderr
        catalog_errors = dict(zip(catalogs, json.loads(done.stdout)))

        tools = {
            row: subprocess.Popen(
                hosted([str(TOOL), "fetch", UNKNOWN_NODE]),
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                env=dict(env, KORVANE_VANTREL_RELAYS=f"https://{ROWS[row][4]}:{ports[row]}"),
            )
            for row in rows
        }
        results = {}
        for row, tool in tools.items():
            out, err = tool.communicate(timeout=60)
            # The relay's answer to an unknown node and a refused certificate
            # fail alike to the caller; only the debug event tells them apart.
            assert out.splitlines() == ["error Connection failed"], err
            events = [l for l in err.splitlines() if l.startswith("DEBUG korvane_vantrel::client relay link failed")]
            assert len(events) == 1, err
            relay_took = bool(relays[row].asked)
            if relay_took:
                assert events[0].endswith("does not know the node"), events
            else:
                assert "certificate verify failed" in events[0], events
            catalog_took = bool(catalogs[row].requests)
            assert (catalog_errors[row] is None) == catalog_took, catalog_errors[row]
            if not catalog_took:
                assert catalog_errors[row].startswith("transport error: "), catalog_errors[row]
            results[row] = (relay_took, catalog_took)
        yield results
    finally:
        for peer in catalogs.values():
            peer.__exit__(None, None, None)
        for relay in relays.values():
            run(relay.stop())
        loop.call_soon_threadsafe(loop.stop)
        thread.join(timeout=10)
        for f in _files:
            shutil.rmtree(f, ignore_errors=True)


@pytest.mark.parametrize("row", list(ROWS))
def test_relay_link_takes_a_certificate_exactly_when_the_catalog_link_does(answers, row):
    if row not in answers:
        pytest.skip("no mount namespace of our own for a hosts file that names example.test")
    accepted = ROWS[row][5]
    assert answers[row] == (accepted, accepted)
