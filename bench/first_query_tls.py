"""Benchmark (not a test): what TLS adds to a fresh process's first query,
for korvane beside pyarrow.flight, on the same result.

A server process holds two Flight servers with the same small result, one
over plain gRPC and one over TLS with a certificate of a test CA, and two
job-service stand-ins whose queries end in a Flight server start event,
one naming each Flight server (the TLS one by an address without a
scheme, which is taken as HTTPS: the service's ordinary case). Each sample
is a whole new process:

- korvane: `import korvane` (not timed), then a Client and its first
  `Client.query`, timed;
- pyarrow: `import pyarrow.flight` (not timed), then a client, the
  listing and the DoGet of its endpoint, timed.

Both trust the same roots: the system bundle and the test CA, in one file
(SSL_CERT_FILE for korvane, tls_root_certs for pyarrow; SSL_CERT_DIR and
GRPC_DEFAULT_SSL_ROOTS_FILE_PATH are taken out of the readers'
environment). Rounds take the
four readers in turn; the table shows the medians, and each reader's TLS
cost is its TLS median less its plain one. The goal is korvane's cost at
most twice pyarrow's.

With --baseline DIR (a directory that holds another build's installed
`korvane` package), that build's two readers join the rounds, imported
from DIR, and its TLS cost is shown beside.

    .venv/bin/python bench/first_query_tls.py [--rounds 15] [--baseline DIR]
"""

import argparse
import json
import os
import ssl
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import trustme

ROOT = Path(__file__).resolve().parents[1]

SERVER = """
import sys
sys.path.insert(0, {tests!r})
import pyarrow as pa
import pyarrow.flight as flight
from peers.flight import Endpoint, FlightPeer
from peers.job_service import JobService

table = pa.table({{"id": pa.array(range(1000), pa.int64()), "name": pa.array([str(i) for i in range(1000)])}})

class TlsPeer(flight.FlightServerBase):
    def __init__(self):
        pair = flight.CertKeyPair(open({cert!r}, "rb").read(), open({key!r}, "rb").read())
        super().__init__("grpc+tls://127.0.0.1:0", tls_certificates=[pair])

    def list_flights(self, context, criteria):
        endpoint = flight.FlightEndpoint(b"results", [f"grpc+tls://localhost:{{self.port}}"])
        yield flight.FlightInfo(table.schema, flight.FlightDescriptor.for_path("results"), [endpoint], -1, -1)

    def do_get(self, context, ticket):
        return flight.RecordBatchStream(table)

    def do_action(self, context, action):
        return iter([])

tls = TlsPeer()
with JobService() as plain_jobs, JobService() as tls_jobs, FlightPeer(table) as plain:
    plain_jobs.serve_flight_result(plain.http)
    tls_jobs.serve_flight_result(f"localhost:{{tls.port}}")
    print(plain_jobs.endpoint, tls_jobs.endpoint, plain.location_uri, f"grpc+tls://localhost:{{tls.port}}", flush=True)
    sys.stdin.read()
tls.shutdown()
"""

READER = """
import json, os, sys, time
mode, target, roots = sys.argv[1], sys.argv[2], sys.argv[3]
if mode == "korvane":
    import korvane
    cpu, start = time.process_time(), time.perf_counter()
    client = korvane.Client(api_key="bench")
    def once():
        return len(client.query("SELECT * FROM bench"))
else:
    import pyarrow.flight as fl
    cpu, start = time.process_time(), time.perf_counter()
    def once():
        # A new FlightClient each time, as a query's result has a channel of its own.
        conn = fl.connect(target, tls_root_certs=open(roots, "rb").read()) if target.startswith("grpc+tls") else fl.connect(target)
        info = next(iter(conn.list_flights()))
        return sum(conn.do_get(ep.ticket).read_all().num_rows for ep in info.endpoints)
rows = once()
took, cpu = time.perf_counter() - start, time.process_time() - cpu
# The same again in the warm process: what each later query costs.
warm_cpu, warm_start = time.process_time(), time.perf_counter()
for _ in range(5):
    assert once() == rows
warm, warm_cpu = (time.perf_counter() - warm_start) / 5, (time.process_time() - warm_cpu) / 5
print(json.dumps({"wall": took, "cpu": cpu, "rows": rows, "warm": warm, "warm_cpu": warm_cpu}))
"""


# The environment of korvane's readers for each --setting. Each trusts the
# system's roots and the test CA; "grpc-other" names a grpc file of other
# roots, which korvane does not trust (its channels then carry their own).
SETTINGS = ("file", "dir", "file+grpc", "dir+grpc", "file+grpc-other")


def roots_setting(setting, work, roots, ca):
    env = {}
    if setting.startswith("file"):
        env["SSL_CERT_FILE"] = str(roots)
    if setting.startswith("dir"):
        # The system's certificate directory, as its package keeps it, and
        # the test CA under its subject hash beside it.
        own = work / "ca-dir"
        own.mkdir(exist_ok=True)
        hashed = subprocess.run(["openssl", "x509", "-noout", "-subject_hash"], input=ca.cert_pem.bytes(),
                                capture_output=True, check=True).stdout.decode().strip()
        (own / f"{hashed}.0").write_bytes(ca.cert_pem.bytes())
        env["SSL_CERT_DIR"] = f"{ssl.get_default_verify_paths().capath or '/etc/ssl/certs'}:{own}"
    if setting.endswith("+grpc"):
        env["GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"] = str(roots)
    if setting.endswith("grpc-other"):
        other = work / "other.pem"
        trustme.CA().cert_pem.write_to_path(str(other))
        env["GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"] = str(other)
    return env


def sample(mode, target, roots, env):
    out = subprocess.run([sys.executable, "-c", READER, mode, target, roots], capture_output=True, text=True, env=env)
    if out.returncode != 0:
        raise SystemExit(f"a {mode} reader failed with {out.returncode}:\n{out.stderr}")
    result = json.loads(out.stdout.strip().splitlines()[-1])
    assert result["rows"] == 1000, result
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--baseline", help="a directory holding another build's korvane package")
    parser.add_argument("--setting", choices=SETTINGS, default="file",
                        help="where korvane's readers find the roots (pyarrow's always take the one file)")
    args = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix="korvane-first-tls-"))
    ca = trustme.CA()
    cert = ca.issue_cert("localhost", "127.0.0.1")
    cert.cert_chain_pems[0].write_to_path(str(work / "cert.pem"))
    cert.private_key_pem.write_to_path(str(work / "key.pem"))
    roots = work / "roots.pem"
    system = ssl.get_default_verify_paths().cafile
    roots.write_bytes((Path(system).read_bytes() if system and os.path.exists(system) else b"") + ca.cert_pem.bytes())
    server = subprocess.Popen(
        [sys.executable, "-c", SERVER.format(tests=str(ROOT / "tests"), cert=str(work / "cert.pem"),
                                             key=str(work / "key.pem"))],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        plain_jobs, tls_jobs, plain_flight, tls_flight = server.stdout.readline().split()
        # Only the setting asked for: a directory or grpc's own roots file
        # set in this shell would be more roots for korvane than pyarrow reads.
        base = {k: v for k, v in os.environ.items()
                if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR", "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH")}
        base.update(HOME=str(work), **roots_setting(args.setting, work, roots, ca))
        readers = {
            "korvane plain": ("korvane", "", dict(base, KORVANE_API_ENDPOINT=plain_jobs)),
            "korvane TLS": ("korvane", "", dict(base, KORVANE_API_ENDPOINT=tls_jobs)),
            "pyarrow plain": ("pyarrow", plain_flight, base),
            "pyarrow TLS": ("pyarrow", tls_flight, base),
        }
        if args.baseline:
            for name in ("plain", "TLS"):
                mode, target, env = readers[f"korvane {name}"]
                readers[f"baseline {name}"] = (mode, target, dict(env, PYTHONPATH=args.baseline))
        samples = {name: [] for name in readers}
        loads = [os.getloadavg()[0]]
        for _ in range(args.rounds):
            for name, (mode, target, env) in readers.items():
                samples[name].append(sample(mode, target, str(roots), env))
            loads.append(os.getloadavg()[0])
    finally:
        server.stdin.close()
        server.wait(timeout=10)

    def median(name, key="wall"):
        return statistics.median(s[key] for s in samples[name])

    print(f"a fresh process's first query of 1000 rows, medians of {args.rounds} rounds; "
          f"load (1 min) {min(loads):.1f} to {max(loads):.1f} on {os.cpu_count()} CPUs")
    print(f"{'reader':<16}{'wall ms':>10}{'cpu ms':>10}{'min-max ms':>16}")
    for name in readers:
        walls = [s["wall"] * 1000 for s in samples[name]]
        print(f"{name:<16}{median(name) * 1000:>10.1f}{median(name, 'cpu') * 1000:>10.1f}"
              f"{min(walls):>8.1f}-{max(walls):<7.1f}")
    korvane = (median("korvane TLS") - median("korvane plain")) * 1000
    pyarrow = (median("pyarrow TLS") - median("pyarrow plain")) * 1000
    korvane_cpu = (median("korvane TLS", "cpu") - median("korvane plain", "cpu")) * 1000
    pyarrow_cpu = (median("pyarrow TLS", "cpu") - median("pyarrow plain", "cpu")) * 1000
    if args.baseline:
        baseline = (median("baseline TLS") - median("baseline plain")) * 1000
        baseline_cpu = (median("baseline TLS", "cpu") - median("baseline plain", "cpu")) * 1000
        print(f"TLS cost: baseline {baseline:.1f} ms wall ({baseline_cpu:.1f} ms cpu); "
              f"ratio {baseline / pyarrow if pyarrow > 0 else float('inf'):.2f}")
    print(f"TLS cost: korvane {korvane:.1f} ms wall ({korvane_cpu:.1f} ms cpu), "
          f"pyarrow.flight {pyarrow:.1f} ms wall ({pyarrow_cpu:.1f} ms cpu); "
          f"ratio {korvane / pyarrow if pyarrow > 0 else float('inf'):.2f} (goal at most 2)")
    print(f"setting {args.setting}; a warm query, mean of 5 in each process, medians:")
    for name in readers:
        print(f"  {name:<16}{median(name, 'warm') * 1000:>8.1f} ms wall{median(name, 'warm_cpu') * 1000:>8.1f} ms cpu")
    for who in ("korvane", "baseline", "pyarrow") if args.baseline else ("korvane", "pyarrow"):
        wall = (median(f"{who} TLS", "warm") - median(f"{who} plain", "warm")) * 1000
        cpu = (median(f"{who} TLS", "warm_cpu") - median(f"{who} plain", "warm_cpu")) * 1000
        print(f"  warm TLS cost {who}: {wall:.1f} ms wall, {cpu:.1f} ms cpu")


if __name__ == "__main__":
    main()
