"""Which libcrypto a process that uses the installed wheel maps, whatever the
system's openssl.cnf asks for (scripts/wheel_check.sh runs it where that file
activates the legacy provider).

    python wheel_check_openssl.py serve DIR   # the peers, until stdin closes
    python wheel_check_openssl.py client DIR  # a catalog call and a query

The peers run in a process of their own: they use Python's ssl module and
grpcio, which map the system's libcrypto. The client imports korvane and
pyarrow only (no ssl, no hashlib), calls the catalog over HTTPS and runs a
query whose job service answers over TLS, then reads /proc/self/maps: every
libcrypto or libssl mapped, and every OpenSSL module, must be the wheel's
own copy or pyarrow's.
"""

import json
import os
import sys


def serve(directory: str) -> None:
    import pathlib

    import pyarrow as pa

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
    from peers.catalog import CatalogPeer
    from peers.flight import Endpoint, FlightPeer
    from peers.job_service import JobService, Reply

    table = pa.table({"id": pa.array([1, 2, 3], pa.int64()), "name": ["a", "b", "c"]})
    with CatalogPeer() as catalog, JobService(tls=True) as jobs, FlightPeer(flights=[[Endpoint(table)]]) as results:
        pb = jobs.pb
        jobs.reply(pb.QueryRunResponse(job_response_common=pb.JobResponseCommon(job_id="job-1")), method="QueryRun")
        jobs.reply(Reply(stream=[
            pb.SubscribeLogsResponse(runner_event=pb.RunnerEvent(
                flight_server_start=pb.FlightServerStartEvent(endpoint=results.http, magic_token="token"))),
            pb.SubscribeLogsResponse(runner_event=pb.RunnerEvent(
                job_completion=pb.JobCompleteEvent(job_id="job-1", success=pb.JobSuccess()))),
        ]), method="SubscribeLogs")
        roots = pathlib.Path(directory, "roots.pem")
        roots.write_bytes(pathlib.Path(catalog.ca_path).read_bytes() + pathlib.Path(jobs.ca_path).read_bytes())
        pathlib.Path(directory, "peers.json.tmp").write_text(json.dumps(
            {"catalog": catalog.url, "jobs": jobs.endpoint, "roots": str(roots)}))
        os.rename(pathlib.Path(directory, "peers.json.tmp"), pathlib.Path(directory, "peers.json"))
        sys.stdin.read()


def client(directory: str) -> int:
    with open(os.path.join(directory, "peers.json")) as f:
        peers = json.load(f)
    os.environ["SSL_CERT_FILE"] = peers["roots"]
    os.environ["HOME"] = directory

    import pyarrow  # noqa: F401

    import korvane

    os.environ["KORVANE_API_ENDPOINT"] = peers["catalog"]
    branches = [b.name for b in korvane.Client(api_key="check-key").get_branches()]
    os.environ["KORVANE_API_ENDPOINT"] = peers["jobs"]
    rows = korvane.Client(api_key="check-key").query("SELECT * FROM t").num_rows
    print(f"  branches {branches}, a query of {rows} rows")

    site = os.path.dirname(os.path.dirname(korvane.__file__))
    own = (os.path.join(site, "korvane.libs") + "/", os.path.join(site, "pyarrow") + "/")
    status = 0
    for name in ("ssl", "_ssl", "hashlib", "_hashlib"):
        if name in sys.modules:
            print(f"wheel-check: the client imported {name}, which maps the system's libcrypto", file=sys.stderr)
            status = 1
    mapped = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and fields[5].startswith("/"):
                mapped.add(os.path.realpath(fields[5].strip()))
    for path in sorted(mapped):
        name = os.path.basename(path)
        openssl = name.startswith(("libcrypto", "libssl")) or "/ossl-modules/" in path or "/engines-3/" in path
        if openssl and not path.startswith(own):
            print(f"wheel-check: the client mapped {path}", file=sys.stderr)
            status = 1
    ours = sorted(os.path.basename(p) for p in mapped if p.startswith(own[0]) and "libcrypto" in p)
    print(f"  libcrypto mapped: {ours}")
    if len(ours) != 1:
        status = 1
    return status


if __name__ == "__main__":
    role, directory = sys.argv[1], sys.argv[2]
    if role == "serve":
        serve(directory)
    else:
        sys.exit(client(directory))
