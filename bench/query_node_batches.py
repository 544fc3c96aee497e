"""Benchmark (not a test): a query result of many small batches read from a
vantrel node, where each batch's trip to the reader is what costs. A job
service stand-in names the node; the node serves the schema, then one
one-row batch repeated --batches times, then the end (the native relay and
node, korvane_vantrel_peer, or with --peer python the aioquic test peers).

Each sample is a fresh process that reads the result twice, with
Client.query_to_generator (every row through the row iterator) or
Client.query (--reader query): the first read starts the runtime and binds
the endpoint, the second one is timed, from the call to its last row. For
it the table shows the median batches per second, the context switches of
the whole process per batch (getrusage: voluntary and involuntary, all
threads), the CPU seconds and the peak RSS, with the spread (lowest and
highest), and each figure's ratio to the baseline's.

--baseline DIR adds an earlier build's korvane package (a copy of the
installed package; a link named pyarrow beside it to the venv's pyarrow)
as a second reader; the two take turns within each round. The load
average is printed before and after the rounds.

    .venv/bin/python bench/query_node_batches.py [--batches 20000] [--rounds 7] [--reader generator|query]
                                                 [--peer native|python] [--baseline DIR]
"""

import argparse
import contextlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import pyarrow as pa

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

CHILD = r"""
import json, resource, sys, time, korvane
reader, batches = sys.argv[1], int(sys.argv[2])
client = korvane.Client(api_key="k", client_timeout=60)

first = []

def read():
    if reader == "query":
        return client.query("q").num_rows
    rows = 0
    for _ in client.query_to_generator("q"):
        if not rows:
            first.append(time.perf_counter())
        rows += 1
    return rows

assert read() == batches
first.clear()
before, cpu, start = resource.getrusage(resource.RUSAGE_SELF), time.process_time(), time.perf_counter()
rows = read()
wall, cpu = time.perf_counter() - start, time.process_time() - cpu
after = resource.getrusage(resource.RUSAGE_SELF)
assert rows == batches, rows
switches = (after.ru_nvcsw - before.ru_nvcsw) + (after.ru_nivcsw - before.ru_nivcsw)
print(json.dumps({"wall": wall, "cpu": cpu, "switches": switches, "rss": after.ru_maxrss << 10,
                  "first": first[0] - start if first else None}))
"""


def one_row_stream(batches: int) -> tuple[bytes, bytes, bytes]:
    """The schema, one one-row batch and the end marker of an IPC stream."""
    schema = pa.schema([("n", pa.int64()), ("s", pa.string())])
    row = pa.record_batch([pa.array([7], pa.int64()), pa.array(["a row of text"])], schema=schema)
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, schema) as writer:
        writer.write_batch(row)
    whole = sink.getvalue().to_pybytes()
    head = schema.serialize().to_pybytes()
    return head, whole[len(head):-8], whole[-8:]


@contextlib.contextmanager
def node(kind: str, tmp: Path, batches: int):
    """(relay URL, node key, CA file) of a node serving the result."""
    from peers.vantrel_node import Behaviour, loopback_peers

    head, body, end = one_row_stream(batches)
    with loopback_peers(tmp) as peers:
        relay = f"https://localhost:{peers.port}"
        if kind == "python":
            served = peers.node(Behaviour(answers={3: head + body * batches + end}))
            yield relay, served.public, peers.ca_file
            return
        from peers.vantrel_native import native_peers

        with native_peers(tmp, peers.ca, [(head, 1), (body, batches), (end, 1)], peers.ca_file) as native:
            yield f"https://localhost:{native.port}", native.public, peers.ca_file


def sample(env: dict, reader: str, batches: int) -> dict:
    out = subprocess.run([sys.executable, "-c", CHILD, reader, str(batches)], env=env, capture_output=True,
                         text=True, timeout=600)
    if out.returncode != 0:
        raise SystemExit(f"the reader failed:\n{out.stderr[-3000:]}")
    return json.loads(out.stdout)


def loadavg() -> str:
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--batches", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--reader", choices=["generator", "query"], default="generator")
    parser.add_argument("--peer", choices=["native", "python"], default="native")
    parser.add_argument("--baseline", type=Path, help="an earlier build's korvane package is in this directory")
    args = parser.parse_args()

    from peers.job_service import JobService
    from test_query import completion, planned, script

    builds = {"current": None}
    if args.baseline:
        builds["baseline"] = str(args.baseline)
    got = {name: [] for name in builds}
    with tempfile.TemporaryDirectory() as tmp, JobService() as svc, node(args.peer, Path(tmp), args.batches) as (
            relay, key, ca_file):
        script(svc, [completion(svc)], answer=planned(svc, vantrel_public_key=key))
        base = {**os.environ, "HOME": tmp, "KORVANE_API_ENDPOINT": svc.endpoint, "KORVANE_VANTREL_RELAYS": relay,
                "SSL_CERT_FILE": str(ca_file)}
        print(f"{args.batches} one-row batches, {args.reader}, {args.peer} peer; load before: {loadavg()}")
        for i in range(args.rounds):
            order = list(builds) if i % 2 == 0 else list(reversed(builds))
            for name in order:
                env = dict(base)
                if builds[name]:
                    env["PYTHONPATH"] = builds[name]
                got[name].append(sample(env, args.reader, args.batches))
        print(f"load after: {loadavg()}")

    def figures(samples):
        return {
            "batches/s": [args.batches / s["wall"] for s in samples],
            "switches/batch": [s["switches"] / args.batches for s in samples],
            "CPU s": [s["cpu"] for s in samples],
            "peak RSS MiB": [s["rss"] / (1 << 20) for s in samples],
            **({"first row ms": [s["first"] * 1000 for s in samples]} if args.reader == "generator" else {}),
        }

    table = {name: figures(samples) for name, samples in got.items()}
    print(f"{'':16}" + "".join(f"{name:>34}" for name in table) + ("    ratio" if len(table) > 1 else ""))
    for figure in table["current"]:
        line = f"{figure:16}"
        for name in table:
            values = table[name][figure]
            line += f"{statistics.median(values):>14.4g} ({min(values):.4g}..{max(values):.4g})".rjust(34)
        if len(table) > 1:
            line += f"{statistics.median(table['current'][figure]) / statistics.median(table['baseline'][figure]):9.3f}"
        print(line)


if __name__ == "__main__":
    main()
