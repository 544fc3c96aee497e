"""A large Arrow stream over vantrel on loopback, through the relay and over
a direct path, beside the same data over Arrow Flight, in one run. Not a
test.

    .venv/bin/python bench/vantrel_bench.py [--gb 1.0] [--rounds 3] [--peers native,python] [--datagram 1452]
        [--unbatched] [--reference-tool PATH] [--reference-peer PATH] [--perf] [--flight-tls] [--link RTT_MS[:LOSS_PERCENT]] [--tcp bbr]

Prints the median wall seconds, MB/s and the client's CPU seconds per GB of
each (the seconds from the moment a client can begin, the vantrel tool's
start and the Flight client's once Python and pyarrow are imported, to its
last batch: neither the Flight client's interpreter start nor the tool's
pause, before it exits, for its close to reach the node counts; the CPU is
the whole process's), and the ratios to Flight, over interleaved rounds (relay, direct,
Flight, then again), with the spread of each round's own ratio to that
round's Flight (lowest, quartiles, highest). The clients run as child processes so their CPU time
is measured alone. The vantrel peers are the native relay and node
(korvane_vantrel_peer, each a process of its own; --datagram sets the node's
QUIC packet size), or the Python test peers (aioquic node and relay, in this
process, one round over the relay); Flight's server is pyarrow.flight in
this process. --flight-tls adds Flight over TLS, since plain Flight pays
for no encryption and every vantrel byte is encrypted once direct and
twice over the relay; the ratios stay against plain Flight. --unbatched
adds a direct round with the client's datagrams one per system call (KORVANE_VANTREL_BATCH=off); --reference-tool adds
relay and direct rounds of another build's korvane_vantrel_tool against the
same peers, for a before-and-after in the same rounds; --reference-peer
runs those reference rounds against another build's relay and node
(korvane_vantrel_peer) instead, since the node is the sender whose
packets a change of the QUIC code moves. VANTREL_BENCH_WRAP
is put before each vantrel client's command line; --perf counts each vantrel
client's system calls and context switches with perf stat and prints their
medians per GB, which load on the machine moves far less than time. The
native relay listens on an address of 127.0.0.0/8 of its
own, so that its discovery service can have port 7842.

--link runs it all on the namespace network of the direct-path tests
(tests/peers/netns.py) instead of loopback, the client's line delayed to
the round trip given and losing the percentage of packets given each way:
the relay and both Flight servers in the public namespace, the node behind
its router, the clients behind theirs. The namespaces' TCP congestion
control is pinned (--tcp, bbr unless told), so that Flight's rate does not
follow the host's default; the line's round trip, idle and under the first
transfer, is printed. Needs root."""

import argparse
import asyncio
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
from tests.peers import netns  # noqa: E402
from tests.peers.flight import FlightPeer  # noqa: E402
from tests.peers.vantrel_native import native_peers  # noqa: E402
from tests.peers.vantrel_node import Behaviour, Peers  # noqa: E402

TOOL = pathlib.Path(os.environ.get("KORVANE_VANTREL_TOOL", ROOT / "build/cp313/tests/cpp/vantrel/korvane_vantrel_tool"))

FLIGHT_CLIENT = """
import sys, pyarrow.flight as flight
roots = open(sys.argv[2], "rb").read() if len(sys.argv) > 2 else None
print("ready", flush=True)
client = flight.connect(sys.argv[1], tls_root_certs=roots) if roots else flight.connect(sys.argv[1])
reader = client.do_get(flight.Ticket(b"results"))
rows = 0
for chunk in reader:
    rows += chunk.data.num_rows
print("rows", rows, flush=True)
"""


def batch_and_count(gb: float) -> tuple[pa.RecordBatch, int]:
    # 8 columns of int64: 64 MiB per batch, or 8 MiB ones for less than 64 MiB in all
    rows = 1 << 20 if gb * (1 << 30) >= 64 << 20 else 1 << 17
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


PERF_EVENTS = [
    "context-switches",
    "syscalls:sys_enter_recvfrom",
    "syscalls:sys_enter_recvmsg",
    "syscalls:sys_enter_recvmmsg",
    "syscalls:sys_enter_sendto",
    "syscalls:sys_enter_sendmmsg",
    "syscalls:sys_enter_epoll_wait",
    "syscalls:sys_enter_futex",
]


def perf_counts(path: pathlib.Path) -> dict[str, float]:
    counts = {}
    for line in path.read_text().splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2] in PERF_EVENTS:
            with contextlib.suppress(ValueError):
                counts[fields[2]] = float(fields[0])
    return counts


# A Flight server in a process of its own, for a namespace: argv is the
# batch count and, over TLS, the certificate and key files; prints its port.
FLIGHT_SERVER = """
import sys, pyarrow as pa, pyarrow.flight as flight
count, rows = int(sys.argv[1]), int(sys.argv[2])
column = pa.array(range(rows), pa.int64())
batch = pa.record_batch({f"c{i}": column for i in range(8)})
class Server(flight.FlightServerBase):
    def do_get(self, context, ticket):
        return flight.GeneratorStream(batch.schema, (batch for _ in range(count)))
if len(sys.argv) > 3:
    pair = flight.CertKeyPair(open(sys.argv[3], "rb").read(), open(sys.argv[4], "rb").read())
    server = Server("grpc+tls://0.0.0.0:0", tls_certificates=[pair])
else:
    server = Server("grpc://0.0.0.0:0")
print(server.port, flush=True)
server.serve()
"""


def timed_child(args, env=None, begins=None, ends=None) -> tuple[float, float, subprocess.CompletedProcess]:
    """The child's wall seconds, from its start (or the line that starts
    with `begins`) to the line that starts with `ends` (or its exit), its
    CPU seconds and what it printed."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    with tempfile.TemporaryFile("w+") as errors:
        start = time.perf_counter()
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=errors, text=True, env=env)
        lines, begun, ended = [], None, None
        for line in proc.stdout:
            now = time.perf_counter()
            lines.append(line)
            if begins and begun is None and line.startswith(begins):
                begun = now
            if ends and line.startswith(ends):
                ended = now
        returncode = proc.wait()
        exited = time.perf_counter()
        errors.seek(0)
        result = subprocess.CompletedProcess(args, returncode, "".join(lines), errors.read())
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if result.returncode != 0:
        raise SystemExit(f"{args[0]} failed:\n{result.stdout[-2000:]}\n{result.stderr[-2000:]}")
    return (ended or exited) - (begun or start), cpu, result


async def time_round_trips(host: str, port: int, current: list[str], into: dict[str, list[float]]) -> None:
    while current[0] != "done":
        start = time.monotonic()
        try:
            async with asyncio.timeout(5):
                _, writer = await asyncio.open_connection(host, port)
            into.setdefault(current[0], []).append((time.monotonic() - start) * 1000)
            writer.close()
        except (TimeoutError, OSError):
            pass
        await asyncio.sleep(0.5)


def median_or_dash(times: list[float] | None) -> str:
    return f"{statistics.median(times):.0f} ms" if times else "-"


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--gb", type=float, default=1.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--peers", default="native", help="comma-separated: native, python")
    parser.add_argument("--datagram", type=int, default=1452, help="the native node's QUIC packet size")
    parser.add_argument("--unbatched", action="store_true", help="also direct with KORVANE_VANTREL_BATCH=off")
    parser.add_argument("--reference-tool", type=pathlib.Path, help="another build's korvane_vantrel_tool")
    parser.add_argument("--reference-peer", type=pathlib.Path, help="another build's korvane_vantrel_peer")
    parser.add_argument("--perf", action="store_true", help="count the vantrel clients' system calls with perf stat")
    parser.add_argument("--flight-tls", action="store_true", help="also Flight over TLS")
    parser.add_argument("--link", help="RTT_MS[:LOSS_PERCENT]: over namespaces, the client's line so slow and lossy")
    parser.add_argument("--tcp", default="bbr", help="with --link: the namespaces' TCP congestion control")
    args = parser.parse_args()
    batch, count = batch_and_count(args.gb)
    total = batch.nbytes * count
    gb = total / (1 << 30)

    ca = trustme.CA()
    tmp = pathlib.Path(tempfile.mkdtemp())
    ca.cert_pem.write_to_path(str(tmp / "ca.pem"))
    prefix = os.environ.get("VANTREL_BENCH_WRAP", "").split()

    counted: dict[str, list[dict[str, float]]] = {}

    def fetch(env, key, tool=TOOL, name=""):
        wrap = inside + prefix
        if args.perf:
            wrap = inside + ["perf", "stat", "-x,", "-o", str(tmp / "perf.csv"), "-e", ",".join(PERF_EVENTS)] + prefix
        wall, cpu, result = timed_child(wrap + [str(tool), "fetch", key, "/dev/null"], env=env, ends="end")
        assert result.stdout.count("batch ") == count, result.stdout[-500:]
        if args.perf:
            counted.setdefault(name, []).append(perf_counts(tmp / "perf.csv"))
        return wall, cpu

    def batches():
        for _ in range(count):
            yield batch

    class Peer(FlightPeer):
        def do_get(self, context, ticket):
            return flight.GeneratorStream(batch.schema, batches())

    class TlsPeer(flight.FlightServerBase):
        def __init__(self):
            cert = ca.issue_cert("127.0.0.1")
            super().__init__("grpc+tls://127.0.0.1:0", tls_certificates=[
                flight.CertKeyPair(cert.cert_chain_pems[0].bytes(), cert.private_key_pem.bytes())])

        def do_get(self, context, ticket):
            return flight.GeneratorStream(batch.schema, batches())

    runs: dict[str, list[tuple[float, float]]] = {}
    notes = []
    with contextlib.ExitStack() as stack:
        net = None
        inside: list[str] = []  # before each client's command line
        if args.link:
            rtt, _, loss = args.link.partition(":")
            link = netns.Link(delay_ms=round(float(rtt) / 2), jitter_ms=1, loss=float(loss or 0) / 100)
            net = stack.enter_context(netns.Network(link=link, tcp=args.tcp))
            inside = net.exec("cli")
            notes.append(lambda: f"line: {link}, TCP congestion control {net.tcp_pinned}")

        def server_in_pub(*argv) -> int:
            proc = subprocess.Popen(net.exec("pub", sys.executable, "-c", FLIGHT_SERVER, str(count), str(batch.num_rows), *argv),
                                    stdout=subprocess.PIPE, text=True)
            stack.callback(proc.wait, timeout=10)
            stack.callback(proc.terminate)
            return int(proc.stdout.readline())

        if net:
            flight_uri = f"grpc://{netns.RELAY}:{server_in_pub()}"
        else:
            flight_uri = stack.enter_context(Peer(pa.table({"c0": pa.array([], pa.int64())}))).location_uri

        def flight_run():
            wall, cpu, result = timed_child(inside + [sys.executable, "-c", FLIGHT_CLIENT, flight_uri],
                                            begins="ready", ends="rows")
            assert result.stdout.split()[-1] == str(batch.num_rows * count)
            return wall, cpu

        plan = [("Arrow Flight", flight_run)]
        if args.flight_tls:
            if net:
                cert = ca.issue_cert("127.0.0.1", netns.RELAY)
                cert.cert_chain_pems[0].write_to_path(str(tmp / "flight-cert.pem"))
                cert.private_key_pem.write_to_path(str(tmp / "flight-key.pem"))
                tls_uri = f"grpc+tls://{netns.RELAY}:{server_in_pub(str(tmp / 'flight-cert.pem'), str(tmp / 'flight-key.pem'))}"
            else:
                tls_peer = TlsPeer()
                stack.callback(tls_peer.shutdown)
                tls_uri = f"grpc+tls://127.0.0.1:{tls_peer.port}"

            def flight_tls_run():
                wall, cpu, result = timed_child(inside + [sys.executable, "-c", FLIGHT_CLIENT, tls_uri, str(tmp / "ca.pem")],
                                                begins="ready", ends="rows")
                assert result.stdout.split()[-1] == str(batch.num_rows * count)
                return wall, cpu

            plan.append(("Arrow Flight over TLS", flight_tls_run))
        for kind in args.peers.split(","):
            if kind == "native":
                schema, body = schema_and_body(batch)
                parts = [(schema, 1), (body, count), (EOS, 1)]
                if net:
                    host = netns.RELAY
                    placed = {"relay_in": net.exec("pub"), "node_in": net.exec("nod")}
                else:
                    host = f"127.{random.randrange(1, 255)}.{random.randrange(1, 255)}.{random.randrange(2, 255)}"
                    placed = {}
                native = stack.enter_context(
                    native_peers(tmp, ca, parts, tmp / "ca.pem", args.datagram, host, 7842, **placed))
                env = dict(os.environ, KORVANE_VANTREL_RELAYS=f"https://{host}:{native.port}",
                           SSL_CERT_FILE=str(tmp / "ca.pem"))
                env.pop("KORVANE_VANTREL_DIRECT", None)
                # The test CA alone, as the Flight clients trust: a directory
                # the session names would be read in as well.
                env.pop("SSL_CERT_DIR", None)
                relayed = dict(env, KORVANE_VANTREL_DIRECT="off")
                plan.insert(-1, (f"vantrel relay ({args.datagram} B)", lambda e=relayed, k=native.public.hex(): fetch(e, k, name="relay")))
                plan.insert(-1, (f"vantrel direct ({args.datagram} B)", lambda e=env, k=native.public.hex(): fetch(e, k, name="direct")))
                if args.unbatched:
                    unbatched = dict(env, KORVANE_VANTREL_BATCH="off")
                    plan.insert(-1, ("vantrel direct, unbatched", lambda e=unbatched, k=native.public.hex(): fetch(e, k, name="direct, unbatched")))
                if args.reference_tool or args.reference_peer:
                    ref = args.reference_tool or TOOL
                    ref_env, ref_key = env, native.public.hex()
                    if args.reference_peer:
                        # Its own relay on the same address; the discovery
                        # service is stateless, so the first one's serves both.
                        (tmp / "reference").mkdir(exist_ok=True)
                        ref_peers = stack.enter_context(native_peers(
                            tmp / "reference", ca, parts, tmp / "ca.pem", args.datagram, host, 0,
                            peer=args.reference_peer, **placed))
                        ref_env = dict(env, KORVANE_VANTREL_RELAYS=f"https://{host}:{ref_peers.port}")
                        ref_key = ref_peers.public.hex()
                    ref_relayed = dict(ref_env, KORVANE_VANTREL_DIRECT="off")
                    plan.insert(-1, ("vantrel relay, reference", lambda e=ref_relayed, k=ref_key: fetch(e, k, ref, "relay, reference")))
                    plan.insert(-1, ("vantrel direct, reference", lambda e=ref_env, k=ref_key: fetch(e, k, ref, "direct, reference")))
                notes.append(lambda n=native: "CPU of the native relay and node over all rounds: "
                             f"{cpu_of(n.procs[0].pid):.1f} s and {cpu_of(n.procs[1].pid):.1f} s")
            elif kind == "python":
                if net:
                    raise SystemExit("--link takes the native peers only")
                ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
                ca.issue_cert("localhost").configure_cert(ctx)
                with Peers(ctx, ca.cert_pem.bytes()) as peers:
                    node = peers.node(Behaviour(sources={3: lambda: ipc_pieces(batch, count)}, direct=False))
                    env = dict(os.environ, KORVANE_VANTREL_RELAYS=f"https://localhost:{peers.port}",
                               SSL_CERT_FILE=str(tmp / "ca.pem"), KORVANE_VANTREL_DIRECT="off")
                    runs.setdefault("vantrel relay (python peers)", []).append(fetch(env, node.public.hex()))
            else:
                raise SystemExit(f"unknown peers {kind!r}")

        # The line's round trip: a TCP connection's set-up to the Flight
        # server, before the rounds and every half second during them.
        round_trips: dict[str, list[float]] = {}
        current = ["idle"]
        if net:
            client_loop = netns.NamespaceLoop(net.ns["cli"])
            stack.callback(client_loop.close)
            host, port = flight_uri.rsplit("/", 1)[1].split(":")
            timing = asyncio.run_coroutine_threadsafe(time_round_trips(host, int(port), current, round_trips),
                                                      client_loop.loop)
            stack.callback(timing.cancel)
            time.sleep(3)
        loads = [os.getloadavg()[0]]
        for _ in range(args.rounds):
            for name, run in plan:
                current[0] = name
                runs.setdefault(name, []).append(run())
                loads.append(os.getloadavg()[0])
        current[0] = "done"
        note_texts = [note() for note in notes]

    def median(name):
        return statistics.median(w for w, _ in runs[name]), statistics.median(c for _, c in runs[name])

    def spread(name):
        # Each round against the Flight run of the same round: load that
        # moves both moves the ratio less than either time.
        ratios = sorted(f / w for (f, _), (w, _) in zip(runs["Arrow Flight"], runs[name]))
        if len(ratios) < 2:
            return f"{ratios[0]:.2f}"
        q1, _, q3 = statistics.quantiles(ratios, n=4, method="inclusive")
        return f"{ratios[0]:.2f} {q1:.2f}-{q3:.2f} {ratios[-1]:.2f}"

    flight_wall, flight_cpu = median("Arrow Flight")
    tls_wall, tls_cpu = median("Arrow Flight over TLS") if "Arrow Flight over TLS" in runs else (None, None)
    print(f"{gb:.2f} GB of Arrow record batches, {count} batches of {batch.nbytes >> 20} MiB; medians of {args.rounds} rounds; "
          f"load (1 min) {min(loads):.1f} to {max(loads):.1f} on {os.cpu_count()} CPUs")
    print(f"{'transport':<32}{'seconds':>10}{'MB/s':>10}{'client CPU s/GB':>18}{'vs Flight':>12}{'CPU vs Flight':>15}"
          + (f"{'vs TLS':>10}{'CPU vs TLS':>12}" if tls_wall else "") + (f"{'round trip':>12}" if net else "")
          + f"  {'rounds vs Flight: min q1-q3 max':<32}")
    for name in runs:
        wall, cpu = median(name)
        line = (f"{name:<32}{wall:>10.2f}{total / wall / 1e6:>10.1f}{cpu / gb:>18.2f}"
                f"{flight_wall / wall:>12.2f}{cpu / flight_cpu:>15.2f}")
        if tls_wall:
            line += f"{tls_wall / wall:>10.2f}{cpu / tls_cpu:>12.2f}"
        if net:
            line += f"{median_or_dash(round_trips.get(name)):>12}"
        print(line + "  " + spread(name))
    if net:
        print(f"round trip of the idle line: {median_or_dash(round_trips.get('idle'))}")
    for text in note_texts:
        print(text)
    if counted:
        short = [e.split(":")[-1].removeprefix("sys_enter_") for e in PERF_EVENTS]
        print(f"{'client, per GB (perf stat medians)':<32}" + "".join(f"{n:>12}" for n in short))
        for name, rounds in counted.items():
            row = [statistics.median(r.get(e, 0.0) for r in rounds) / gb for e in PERF_EVENTS]
            print(f"{name:<32}" + "".join(f"{v:>12.0f}" for v in row))
    if net:
        print("goals (vs TLS): direct at least 0.90 and relay at least 0.80 of Flight over TLS's throughput; "
              "with loss, direct at least 0.90")
    else:
        print("goals (vs TLS): relay at least 0.90 of Flight over TLS's throughput, "
              "client CPU per GB at most 1.20 of Flight over TLS's")


if __name__ == "__main__":
    main()
