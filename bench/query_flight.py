"""Benchmark (not a test): Client.query beside pyarrow.flight reading the
same result (int64, float64, string, timestamp columns in 64k-row batches)
from a pyarrow.flight server on loopback in a process of its own.

The readers, each sample a fresh process that reads the result once
(with --warm: a process that has read it once already, the runtime
started and the job service's channel made for korvane, a connected
client for pyarrow, and then times its second read):

- korvane:  Client.query (QueryRun, the job's events, the Flight listing
            and DoGets, the batches decoded and validated, the table built);
- serial:   pyarrow.flight, the listing, then do_get(...).read_all() for
            one endpoint after another, the tables concatenated;
- two:      the same, two endpoints at a time (a pool of two threads);
- threads:  the same, one thread per endpoint.

Client.query checks every batch in full (offsets, dictionary indices,
UTF-8) and tells the server to shut down after the read; pyarrow's
read_all does neither. With --validate each pyarrow reader also runs
validate(full=True) on every endpoint's table, in its own thread, so both
sides do the same checks. Client.query's wall time also holds what the
pyarrow readers skip: the runtime's start, QueryRun and SubscribeLogs on
the job service, and the shutdown action.

--baseline DIR adds an earlier build's Client.query as one more reader in
the same rounds ("baseline"): DIR holds a copy of its installed korvane
package (and a link named pyarrow to the venv's pyarrow, where the
package's libraries look for Arrow's). The "two" reader keeps the bound
Client.query keeps, two DoGets open at a time and the tables in endpoint
order, so korvane's ratio to it is its speed within that bound, and its
ratio to "threads" holds the bound's cost too.

--batch-rows N serves the result in batches of N rows rather than 64k
(with --rows 20000 --endpoints 1 --batch-rows 1: 20,000 one-row batches,
what a result of many small batches costs per batch); the table then also
shows each reader's context switches per batch (csw/b: voluntary and
involuntary, of all the process's threads, the timed read's, from
getrusage) and the voluntary ones alone (vol/b: a thread that waited; the
involuntary ones grow with the machine's load).

Configurations: 3M, 10M and 30M rows in 1 and 8 endpoints. The readers
take turns within each round, ROUNDS rounds; the table shows the median
wall time, the median CPU time of the timed read (all the process's
threads) and the median peak RSS of each reader and korvane's ratio to
each pyarrow reader, and the median count of minor page faults of the
timed read in thousands (kflt): the result's fresh pages and the receive
buffers' are most of what a fresh process spends. A warm sample's peak
RSS is that of the whole process, both reads; the first read's result is
dropped before the second.

    .venv/bin/python bench/query_flight.py [--rows 3000000,10000000,30000000]
                                           [--endpoints 1,8] [--rounds 7] [--validate] [--warm]
                                           [--baseline DIR] [--batch-rows N]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
MODES = ["korvane", "serial", "two", "threads"]

SERVER = """
import sys
sys.path.insert(0, {tests!r})
import pyarrow as pa
import pyarrow.compute as pc
from peers.flight import Endpoint, FlightPeer
from peers.job_service import JobService

rows, parts, batch_rows = {rows}, {parts}, {batch_rows}
ids = pa.array(range(rows), pa.int64())
table = pa.table({{
    "id": ids,
    "value": pc.multiply(pc.cast(ids, pa.float64()), 0.5),
    "name": pc.binary_join_element_wise("name-", pc.cast(ids, pa.string()), ""),
    "at": pc.cast(pc.multiply(ids, 1_000_000), pa.timestamp("us")),
}})
step = -(-rows // parts)
endpoints = [Endpoint(table.slice(i * step, step).to_batches(max_chunksize=batch_rows)) for i in range(parts)]
with JobService() as jobs, FlightPeer(flights=[endpoints], schema=table.schema) as results:
    jobs.serve_flight_result(results.http)
    print(jobs.endpoint, results.location_uri, flush=True)
    sys.stdin.read()
"""

READER = """
import json, os, resource, sys, time
from concurrent.futures import ThreadPoolExecutor
mode, jobs, flight_uri = sys.argv[1], sys.argv[2], sys.argv[3]
validate, warm = sys.argv[5] == "1", sys.argv[6] == "1"
import pyarrow as pa

if mode in ("korvane", "baseline"):
    os.environ["KORVANE_API_ENDPOINT"] = jobs
    os.environ["HOME"] = sys.argv[4]
    import korvane
    client = korvane.Client(api_key="bench")

    def read():
        return client.query("SELECT * FROM bench")
else:
    import pyarrow.flight as fl
    workers = {"serial": 1, "two": 2}.get(mode)

    # Warm, the client is connected once and kept, as a process that has
    # read before keeps it; fresh, connecting is part of the read.
    kept = fl.connect(flight_uri) if warm else None

    def read():
        conn = kept or fl.connect(flight_uri)
        info = next(iter(conn.list_flights(b'{"max_rows":null}')))
        endpoints = info.endpoints
        def get(ep):
            table = conn.do_get(ep.ticket).read_all()
            if validate:
                table.validate(full=True)
            return table
        if workers == 1:
            tables = [get(ep) for ep in endpoints]
        else:
            with ThreadPoolExecutor(max_workers=workers or len(endpoints)) as pool:
                tables = list(pool.map(get, endpoints))
        if not kept:
            conn.close()
        return pa.concat_tables(tables)

if warm:
    read()
before = resource.getrusage(resource.RUSAGE_SELF)
faults = before.ru_minflt
switches = before.ru_nvcsw + before.ru_nivcsw
waits = before.ru_nvcsw
cpu = time.process_time()
start = time.perf_counter()
table = read()
took = time.perf_counter() - start
cpu = time.process_time() - cpu
after = resource.getrusage(resource.RUSAGE_SELF)
faults = after.ru_minflt - faults
switches = after.ru_nvcsw + after.ru_nivcsw - switches
waits = after.ru_nvcsw - waits
print(json.dumps({"wall": took, "cpu": cpu, "rows": table.num_rows, "faults": faults, "switches": switches, "waits": waits,
                  "peak_rss_kib": after.ru_maxrss}))
"""


def sample(mode, jobs, flight_uri, home, validate, warm, baseline=None):
    env = {**os.environ, "PYTHONPATH": str(baseline)} if mode == "baseline" else None
    out = subprocess.run([sys.executable, "-c", READER, mode, jobs, flight_uri, home, "1" if validate else "0",
                          "1" if warm else "0"],
                         check=True, capture_output=True, text=True, env=env)
    return json.loads(out.stdout.strip().splitlines()[-1])


def run_config(rows, parts, rounds, validate, warm, modes, baseline, batch_rows):
    server = subprocess.Popen([sys.executable, "-c", SERVER.format(tests=str(ROOT / "tests"), rows=rows, parts=parts,
                                                                   batch_rows=batch_rows)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    home = tempfile.mkdtemp(prefix="korvane-bench-")
    samples = {mode: [] for mode in modes}
    load = []
    try:
        jobs, flight_uri = server.stdout.readline().split()
        for _ in range(rounds):
            load.append(os.getloadavg()[0])
            for mode in modes:
                s = sample(mode, jobs, flight_uri, home, validate, warm, baseline)
                assert s["rows"] == rows, (mode, s)
                samples[mode].append(s)
    finally:
        server.stdin.close()
        server.wait(timeout=120)
    # Other work on the machine shows as spread: the fastest and slowest
    # sample of each reader, and the load while the rounds ran.
    walls = {mode: sorted(s["wall"] for s in got) for mode, got in samples.items()}
    print(f"{rows:>10} {parts:>4}   load {min(load):.1f}-{max(load):.1f}, min..max s: "
          + " ".join(f"{mode} {w[0]:.3f}..{w[-1]:.3f}" for mode, w in walls.items()), flush=True)
    return {mode: {"wall": statistics.median(s["wall"] for s in got),
                   "cpu": statistics.median(s["cpu"] for s in got),
                   "faults": statistics.median(s["faults"] for s in got),
                   "switches": statistics.median(s["switches"] for s in got),
                   "waits": statistics.median(s["waits"] for s in got),
                   "rss_mib": statistics.median(s["peak_rss_kib"] for s in got) / 1024}
            for mode, got in samples.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", default="3000000,10000000,30000000")
    parser.add_argument("--endpoints", default="1,8")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--validate", action="store_true", help="the pyarrow readers validate in full too")
    parser.add_argument("--warm", action="store_true", help="each sample times the second read of its process")
    parser.add_argument("--baseline", type=Path, help="an earlier build's korvane package is in this directory")
    parser.add_argument("--batch-rows", type=int, default=65536, help="rows per batch the server sends")
    args = parser.parse_args()
    modes = MODES + ["baseline"] if args.baseline else MODES
    refs = modes[1:]
    configs = [(int(r), int(e)) for r in args.rows.split(",") for e in args.endpoints.split(",")]
    print(f"medians of {args.rounds} interleaved rounds; each sample "
          f"{'the second read of a warm process' if args.warm else 'a fresh process'}; "
          f"pyarrow readers {'validate in full' if args.validate else 'do not validate'}; "
          f"{args.batch_rows}-row batches")
    head = (f"{'rows':>10} {'ends':>4} | " + " ".join(f"{m + ' s':>10}" for m in modes) + " | "
            + " ".join(f"{'/' + m:>8}" for m in refs) + " | "
            + " ".join(f"{m + ' MiB':>12}" for m in modes) + " | rss/leanest | "
            + " ".join(f"{m + ' cpu':>12}" for m in modes) + " | "
            + " ".join(f"{m + ' kflt':>13}" for m in modes) + " | "
            + " ".join(f"{m + ' csw/b':>13}" for m in modes) + " | "
            + " ".join(f"{m + ' vol/b':>13}" for m in modes))
    print(head)
    for rows, parts in configs:
        r = run_config(rows, parts, args.rounds, args.validate, args.warm, modes, args.baseline, args.batch_rows)
        batches = sum(-(-min(rows - i * -(-rows // parts), -(-rows // parts)) // args.batch_rows)
                      for i in range(parts) if rows - i * -(-rows // parts) > 0)
        k = r["korvane"]
        # The leanest pyarrow reader: an earlier build of ours is no reference.
        leanest = min(r[m]["rss_mib"] for m in MODES[1:])
        print(f"{rows:>10} {parts:>4} | " + " ".join(f"{r[m]['wall']:10.3f}" for m in modes) + " | "
              + " ".join(f"{k['wall'] / r[m]['wall']:8.3f}" for m in refs) + " | "
              + " ".join(f"{r[m]['rss_mib']:12.0f}" for m in modes) + f" | {k['rss_mib'] / leanest:11.3f} | "
              + " ".join(f"{r[m]['cpu']:12.3f}" for m in modes) + " | "
              + " ".join(f"{r[m]['faults'] / 1000:13.1f}" for m in modes) + " | "
              + " ".join(f"{r[m]['switches'] / batches:13.3f}" for m in modes) + " | "
              + " ".join(f"{r[m]['waits'] / batches:13.3f}" for m in modes),
              flush=True)


if __name__ == "__main__":
    main()
