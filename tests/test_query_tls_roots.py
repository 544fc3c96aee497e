"""Which roots a query's Flight endpoint over TLS is checked against: the
certificates that SSL_CERT_FILE and SSL_CERT_DIR name, and no others. The
endpoint comes without a scheme, taken as https. Each row is a fresh
process with two queries, since a process keeps the roots its first TLS
channel trusted for every channel after: the first query reads them while
the job service answers, the second finds them read."""
import json
import os
import signal
import ssl
import subprocess
import sys

import pyarrow as pa
import pyarrow.flight as flight
import pytest
import trustme

from peers.job_service import JobService

TABLE = pa.table({"x": [1, 2, 3]})


class TlsFlight(flight.FlightServerBase):
    def __init__(self, cert: trustme.LeafCert):
        pair = flight.CertKeyPair(cert.cert_chain_pems[0].bytes(), cert.private_key_pem.bytes())
        super().__init__("grpc+tls://127.0.0.1:0", tls_certificates=[pair])

    def list_flights(self, context, criteria):
        endpoint = flight.FlightEndpoint(b"results", [f"grpc+tls://localhost:{self.port}"])
        yield flight.FlightInfo(TABLE.schema, flight.FlightDescriptor.for_path("results"), [endpoint], -1, -1)

    def do_get(self, context, ticket):
        return flight.RecordBatchStream(TABLE)


QUERIES = """
import json
import korvane, korvane.exceptions
outcomes = []
for _ in range(2):
    client = korvane.Client(api_key="k", client_timeout=20)
    try:
        outcomes.append(client.query("SELECT x").num_rows)
    except korvane.exceptions.KorvaneError as error:
        outcomes.append(type(error).__name__)
print(json.dumps(outcomes))
"""

SERVERS = trustme.CA()
OTHER = trustme.CA()

# Which authorities SSL_CERT_FILE holds, which SSL_CERT_DIR's directory
# holds ("#": under its subject hash, as libssl looks one up) and which
# GRPC_DEFAULT_SSL_ROOTS_FILE_PATH's file holds (None: unset), and whether
# the server is trusted. grpc's own file changes nothing that is trusted.
CASES = {
    "the server's authority in the file": (["server"], None, None, True),
    "another authority only": (["other"], None, None, False),
    "a bundle of another authority and the server's": (["other", "server"], None, None, True),
    "the server's authority in the directory": (None, ["server"], None, True),
    "the server's authority in the directory by hash": (None, ["server#"], None, True),
    "another by hash, the server's as it came": (None, ["other#", "server"], None, True),
    "another in the file, the server's in the directory": (["other"], ["server"], None, True),
    "another in the file and in the directory": (["other"], ["other"], None, False),
    "another in the directory by hash": (None, ["other#"], None, False),
    "the server's in the file and in grpc's": (["server"], None, ["server"], True),
    "the server's in grpc's file only": (["other"], None, ["server"], False),
    "another in grpc's file": (["server"], None, ["other"], True),
}


def subject_hash(pem_bytes):
    done = subprocess.run(["openssl", "x509", "-noout", "-subject_hash"], input=pem_bytes, capture_output=True,
                          check=True)
    return done.stdout.decode().strip()


@pytest.fixture(scope="module")
def service():
    server = TlsFlight(SERVERS.issue_cert("localhost", "127.0.0.1"))
    try:
        with JobService() as jobs:
            jobs.serve_flight_result(f"localhost:{server.port}")
            yield jobs
    finally:
        server.shutdown()


def pem(names):
    return b"".join({"server": SERVERS, "other": OTHER}[name].cert_pem.bytes() for name in names)


@pytest.mark.parametrize("in_file, in_dir, in_grpc, trusted", CASES.values(), ids=list(CASES))
def test_a_tls_endpoint_is_trusted_by_the_named_roots_only(service, tmp_path, in_file, in_dir, in_grpc, trusted):
    env = {k: v for k, v in os.environ.items()
           if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR", "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH")}
    env.update(HOME=str(tmp_path), KORVANE_API_ENDPOINT=service.endpoint)
    if in_file is not None:
        (tmp_path / "roots.pem").write_bytes(pem(in_file))
        env["SSL_CERT_FILE"] = str(tmp_path / "roots.pem")
    if in_dir is not None:
        (tmp_path / "certs").mkdir()
        for name in in_dir:
            one = pem([name.rstrip("#")])
            file = f"{subject_hash(one)}.0" if name.endswith("#") else f"{name}.pem"
            (tmp_path / "certs" / file).write_bytes(one)
        env["SSL_CERT_DIR"] = str(tmp_path / "certs")
    if in_grpc is not None:
        (tmp_path / "grpc.pem").write_bytes(pem(in_grpc))
        env["GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"] = str(tmp_path / "grpc.pem")
    # Not run_python, which would keep this process's settings of the roots.
    done = subprocess.run([sys.executable, "-c", QUERIES], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    outcomes = json.loads(done.stdout.strip().splitlines()[-1])
    assert outcomes == ([3, 3] if trusted else ["KorvaneQueryError", "KorvaneQueryError"]), done.stderr


# A Client starts reading the roots at once, on a worker; a fork right after
# must leave the child a libcrypto it can use (Python's ssl module in the
# child parses a bundle of its own), and the parent its query.
FORK_AFTER_CLIENT = """
import os, ssl, sys
sys.path.insert(0, TESTS)
import forked
forked.dump_later(100)
import korvane
client = korvane.Client(api_key="k", client_timeout=20)
pid = os.fork()
if pid == 0:
    forked.dump_later(20)  # a lock inherited held would hang here
    context = ssl.create_default_context(cafile=os.environ["SSL_CERT_FILE"])
    os._exit(0 if context.cert_store_stats()["x509_ca"] >= 1 else 1)
print(forked.wait_for(pid, 30), client.query("SELECT x").num_rows)
"""


def long_parse_env(service, tmp_path):
    """The system's bundle beside the server's authority: a parse long
    enough for a fork or an exit to land inside it."""
    system = ssl.get_default_verify_paths().cafile
    bundle = open(system, "rb").read() if system and os.path.exists(system) else b""
    (tmp_path / "roots.pem").write_bytes(bundle + pem(["server"]))
    env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_DIR", "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH")}
    env.update(HOME=str(tmp_path), KORVANE_API_ENDPOINT=service.endpoint, SSL_CERT_FILE=str(tmp_path / "roots.pem"))
    return env


def test_a_fork_right_after_a_client_leaves_both_sides_their_tls(service, tmp_path):
    env = long_parse_env(service, tmp_path)
    # Fresh processes, so that each fork meets the reading at another point.
    for _ in range(8):
        code = FORK_AFTER_CLIENT.replace("TESTS", repr(os.path.dirname(os.path.abspath(__file__))))
        done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                              timeout=120)
        assert (done.returncode, done.stdout.split()) == (0, ["0", "3"]), done.stderr


# The interpreter may end while the worker still reads the roots: the exit
# must neither wait for the parse to finish its grpc store nor crash in it.
EXIT_AFTER_CLIENT = {
    "at the end of the script": "import korvane\nkorvane.Client(api_key='k')\n",
    "by sys.exit from a thread": "import threading, sys, korvane\nkorvane.Client(api_key='k')\n"
                                 "threading.Thread(target=sys.exit).start()\n",
    "by an uncaught KeyboardInterrupt": "import korvane\nkorvane.Client(api_key='k')\nraise KeyboardInterrupt\n",
}


@pytest.mark.parametrize("code", EXIT_AFTER_CLIENT.values(), ids=EXIT_AFTER_CLIENT.keys())
def test_an_exit_right_after_a_client_ends_cleanly(service, tmp_path, code):
    env = long_parse_env(service, tmp_path)
    # The interpreter ends an uncaught KeyboardInterrupt by SIGINT.
    expected = -signal.SIGINT if "KeyboardInterrupt" in code else 0
    for _ in range(6):
        done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
        assert done.returncode == expected, done.stderr
        assert "Fatal" not in done.stderr and "Abort" not in done.stderr, done.stderr


# A roots file is read up to a bound, whatever size it claims: one that
# holds more is the setting's error, raised as every other roots error is.
HUGE_ROOTS = """
import json
import korvane, korvane.exceptions
try:
    client = korvane.Client(api_key="k", client_timeout=20)
    outcome = client.query("SELECT x").num_rows
except korvane.exceptions.KorvaneError as error:
    outcome = type(error).__name__
print(json.dumps(outcome))
"""


def test_a_roots_file_past_the_bound_is_refused(service, tmp_path):
    with open(tmp_path / "huge.pem", "wb") as f:
        f.truncate(1 << 40)
    env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_DIR", "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH")}
    env.update(HOME=str(tmp_path), KORVANE_API_ENDPOINT=service.endpoint, SSL_CERT_FILE=str(tmp_path / "huge.pem"))
    done = subprocess.run([sys.executable, "-c", HUGE_ROOTS], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.strip().splitlines()[-1]) == "KorvaneQueryError", done.stderr


# A fork waits for the warm-up of grpc's shared store to end, however long
# it takes, and no longer: one that went on after a fixed wait left the
# child grpc's and libcrypto's locks held, and the parent's parse crashing.
# Some 8,000 authorities take grpc seconds to parse; the forks come
# early in it, and while the old two seconds ran out.
FORK_IN_A_LONG_WARM_UP = """
import os, signal, ssl, sys, time
import korvane
client = korvane.Client(api_key="k", client_timeout=20)
time.sleep(float(sys.argv[1]))
pid = os.fork()
if pid == 0:
    signal.alarm(20)  # a lock inherited held would hang here
    context = ssl.create_default_context(cafile=os.environ["KORVANE_TEST_CA"])
    os._exit(0 if context.cert_store_stats()["x509_ca"] == 1 else 1)
_, status = os.waitpid(pid, 0)
print(status)
"""


def many_authorities(count):
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())  # one key: a signature each is quick
    start = datetime.datetime(2025, 1, 1)
    pems = []
    for i in range(count):
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, f"authority {i}")])
        cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
                .serial_number(i + 1).not_valid_before(start).not_valid_after(start + datetime.timedelta(days=3650))
                .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                .sign(key, hashes.SHA256()))
        pems.append(cert.public_bytes(serialization.Encoding.PEM))
    return b"".join(pems)


@pytest.fixture(scope="module")
def slow_bundle():
    return many_authorities(8000)


@pytest.mark.parametrize("delay", [0.3, 1.0])
def test_a_fork_during_a_long_warm_up_waits_for_it(tmp_path, slow_bundle, delay):
    with JobService(tls=True) as jobs:
        (tmp_path / "roots.pem").write_bytes(slow_bundle + open(jobs.ca_path, "rb").read())
        env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_DIR", "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH")}
        env.update(HOME=str(tmp_path), KORVANE_API_ENDPOINT=jobs.endpoint, SSL_CERT_FILE=str(tmp_path / "roots.pem"),
                   KORVANE_TEST_CA=jobs.ca_path)
        done = subprocess.run([sys.executable, "-c", FORK_IN_A_LONG_WARM_UP, str(delay)], env=env,
                              capture_output=True, text=True, timeout=120)
        assert (done.returncode, done.stdout.split()) == (0, ["0"]), done.stderr


class PeerRecordingFlight(TlsFlight):
    def __init__(self, cert):
        super().__init__(cert)
        self.peers = []

    def do_get(self, context, ticket):
        self.peers.append(context.peer())
        return super().do_get(context, ticket)


# With grpc's own roots file naming other roots than the client's, each
# Flight channel parses the client's roots at its connection: the channel
# of a result that is done is kept for the next result from the same place
# with the same roots, and never for other roots.
KEPT_CHANNEL = """
import json, os
import korvane, korvane.exceptions
outcomes = []
for roots in os.environ["ROUNDS"].split(","):
    open(os.environ["SSL_CERT_FILE"], "wb").write(open(roots, "rb").read())
    client = korvane.Client(api_key="k", client_timeout=20)
    for _ in range(2):
        try:
            outcomes.append(client.query("SELECT x").num_rows)
        except korvane.exceptions.KorvaneError as error:
            outcomes.append(type(error).__name__)
print(json.dumps(outcomes))
"""


@pytest.mark.parametrize("rounds, outcomes, connections", [
    (["server", "server"], [3, 3, 3, 3], 1),
    (["server", "other"], [3, 3, "KorvaneQueryError", "KorvaneQueryError"], 1),
    (["other", "server"], ["KorvaneQueryError", "KorvaneQueryError", 3, 3], 1),
], ids=["the same roots", "then others", "others first"])
def test_a_flight_channel_is_kept_for_the_next_result_with_the_same_roots(tmp_path, rounds, outcomes, connections):
    server = PeerRecordingFlight(SERVERS.issue_cert("localhost", "127.0.0.1"))
    try:
        with JobService() as jobs:
            jobs.serve_flight_result(f"localhost:{server.port}")
            for name in ("server", "other"):
                (tmp_path / f"{name}.pem").write_bytes(pem([name]))
            (tmp_path / "grpc.pem").write_bytes(pem(["other"]))
            env = {k: v for k, v in os.environ.items() if k != "SSL_CERT_DIR"}
            env.update(HOME=str(tmp_path), KORVANE_API_ENDPOINT=jobs.endpoint, SSL_CERT_FILE=str(tmp_path / "roots.pem"),
                       GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=str(tmp_path / "grpc.pem"),
                       ROUNDS=",".join(str(tmp_path / f"{name}.pem") for name in rounds))
            done = subprocess.run([sys.executable, "-c", KEPT_CHANNEL], env=env, capture_output=True, text=True,
                                  timeout=120)
            assert done.returncode == 0, done.stderr
            assert json.loads(done.stdout.strip().splitlines()[-1]) == outcomes, done.stderr
            assert len(set(server.peers)) == connections, server.peers
    finally:
        server.shutdown()
