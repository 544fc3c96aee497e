"""A large Arrow stream over vantrel on loopback, through the relay and over
a direct path, beside the same data over Arrow Flight, in one run. Not a
test.

    .venv/bin/python bench/vantrel_bench.py [--gb 1.0] [--rounds 3] [--peers native,python] [--datagram 1452]

Prints the median wall seconds, MB/s and the client's CPU seconds per GB of
each, and the ratios to Flight, over interleaved rounds (relay, direct,
Flight, then again). The clients run as child processes so their CPU time
is measured alone. The vantrel peers are the native relay and node
(korvane_vantrel_peer, each a process of its own; --datagram sets the node's
QUIC packet size), or the Python test peers (aioquic node and relay, in this
process, one round over the relay); Flight's server is pyarrow.flight in
this process. The native relay listens on an address of 127.0.0.0/8 of its
own, so that its discovery service can have port 7842."""

import argparse
import contextlib
import os
import random
import statistics
import pathlib
import resource
import ssl
import subprocess
import sys
import tempfile
import time

import pyarrow as pa
import pyarrow.flight as flight
import trustme

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests"))  # built_tools, for the native peers
from tests.peers.flight import FlightPeer  # noqa: E402
from tests.peers.vantrel_native import native_peers  # noqa: E402
from tests.peers.vantrel_node import Behaviour, Peers  # noqa: E402

TOOL = pathlib.Path(os.environ.get("KORVANE_VANTREL_TOOL", ROOT / "build/cp313/tests/cpp/vantrel/korvane_vantrel_tool"))

FLIGHT_CLIENT = """
import sys, pyarrow.flight as flight
client = flight.connect(sys.argv[1])
reader = client.do_get(flight.Ticket(b"results"))
rows = 0
for chunk in reader:
    rows += chunk.data.num_rows
print(rows)
"""


def batch_and_count(gb: float) -> tuple[pa.RecordBatch, int]:
    rows = 1 << 20  # 8 columns of int64: 64 MiB per batch
    column = pa.array(range(rows), pa.int64())
    batch = pa.record_batch({f"c{i}": column for i in range(8)})
    count = max(1, round(gb * (1 << 30) / batch.nbytes))
    return batch, count


EOS = b"\xff\xff\xff\xff\x00\x00\x00\x00"


def schema_and_body(batch: pa.RecordBatch) -> tuple[bytes, bytes]:
    """The stream's schema message and the message of one batch."""
    sink = pa.BufferOutputStream()
    writer = pa.ipc.new_stream(sink, batch.schema)
    writer.write_batch(batch)
    whole = sink.getvalue().to_pybytes()
    schema_len = len(batch.schema.serialize())
    return whole[:schema_len], whole[schema_len:]


def ipc_pieces(batch: pa.RecordBatch, count: int):
    schema, body = schema_and_body(batch)
    yield schema
    for _ in range(count):
        view = memoryview(body)
        for at in range(0, len(view), 1 << 20):
            yield bytes(view[at : at + (1 << 20)])
    yield EOS


def cpu_of(pid: int) -> float:
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed_child(args, env=None) -> tuple[float, float, subprocess.CompletedProcess]:
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    result = subprocess.run(args, capture_output=True, text=True, env=env)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if result.returncode != 0:
        raise SystemExit(f"{args[0]} failed:\n{result.stdout[-2000:]}\n{result.stderr[-2000:]}")
    return wall, cpu, result


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--gb", type=float, default=1.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--peers", default="native", help="comma-separated: native, python")
    parser.add_argument("--datagram", type=int, default=1452, help="the native node's QUIC packet size")
    args = parser.parse_args()
    batch, count = batch_and_count(args.gb)
    total = batch.nbytes * count
    gb = total / (1 << 30)

    ca = trustme.CA()
    tmp = pathlib.Path(tempfile.mkdtemp())
    ca.cert_pem.write_to_path(str(tmp / "ca.pem"))
    prefix = os.environ.get("VANTREL_BENCH_WRAP", "").split()

    def fetch(env, key):
        wall, cpu, result = timed_child(prefix + [str(TOOL), "fetch", key, "/dev/null"], env=env)
        assert result.stdout.count("batch ") == count, result.stdout[-500:]
        return wall, cpu

    def batches():
        for _ in range(count):
            yield batch

    class Peer(FlightPeer):
        def do_get(self, context, ticket):
            return flight.GeneratorStream(batch.schema, batches())

    runs: dict[str, list[tuple[float, float]]] = {}
    notes = []
    with contextlib.ExitStack() as stack:
        flight_peer = stack.enter_context(Peer(pa.table({"c0": pa.array([], pa.int64())})))

        def flight_run():
            wall, cpu, result = timed_child([sys.executable, "-c", FLIGHT_CLIENT, flight_peer.location_uri])
            assert int(result.stdout) == batch.num_rows * count
            return wall, cpu

        plan = [("Arrow Flight", flight_run)]
        for kind in args.peers.split(","):
            if kind == "native":
                schema, body = schema_and_body(batch)
                parts = [(schema, 1), (body, count), (EOS, 1)]
                host = f"127.{random.randrange(1, 255)}.{random.randrange(1, 255)}.{random.randrange(2, 255)}"
                native = stack.enter_context(native_peers(tmp, ca, parts, tmp / "ca.pem", args.datagram, host, 7842))
                env = dict(os.environ, KORVANE_VANTREL_RELAYS=f"https://{host}:{native.port}",
                           SSL_CERT_FILE=str(tmp / "ca.pem"))
                env.pop("KORVANE_VANTREL_DIRECT", None)
                relayed = dict(env, KORVANE_VANTREL_DIRECT="off")
                plan.insert(-1, (f"vantrel relay ({args.datagram} B)", lambda e=relayed, k=native.public.hex(): fetch(e, k)))
                plan.insert(-1, (f"vantrel direct ({args.datagram} B)", lambda e=env, k=native.public.hex(): fetch(e, k)))
                notes.append(lambda n=native: "CPU of the native relay and node over all rounds: "
                             f"{cpu_of(n.procs[0].pid):.1f} s and {cpu_of(n.procs[1].pid):.1f} s")
            elif kind == "python":
                ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
                ca.issue_cert("localhost").configure_cert(ctx)
                with Peers(ctx, ca.cert_pem.bytes()) as peers:
                    node = peers.node(Behaviour(sources={3: lambda: ipc_pieces(batch, count)}, direct=False))
                    env = dict(os.environ, KORVANE_VANTREL_RELAYS=f"https://localhost:{peers.port}",
                               SSL_CERT_FILE=str(tmp / "ca.pem"), KORVANE_VANTREL_DIRECT="off")
                    runs.setdefault("vantrel relay (python peers)", []).append(fetch(env, node.public.hex()))
            else:
                raise SystemExit(f"unknown peers {kind!r}")

        for _ in range(args.rounds):
            for name, run in plan:
                runs.setdefault(name, []).append(run())
        note_texts = [note() for note in notes]

    def median(name):
        return statistics.median(w for w, _ in runs[name]), statistics.median(c for _, c in runs[name])

    flight_wall, flight_cpu = median("Arrow Flight")
    print(f"{gb:.2f} GB of Arrow record batches, {count} batches of {batch.nbytes >> 20} MiB; medians of {args.rounds} rounds")
    print(f"{'transport':<32}{'seconds':>10}{'MB/s':>10}{'client CPU s/GB':>18}{'vs Flight':>12}{'CPU vs Flight':>15}")
    for name in runs:
        wall, cpu = median(name)
        print(f"{name:<32}{wall:>10.2f}{total / wall / 1e6:>10.1f}{cpu / gb:>18.2f}"
              f"{flight_wall / wall:>12.2f}{cpu / flight_cpu:>15.2f}")
    for text in note_texts:
        print(text)
    print("goals: relay at least 0.50 and direct at least 0.80 of Flight's throughput, client CPU per GB at most 2.00 of Flight's")


if __name__ == "__main__":
    main()
