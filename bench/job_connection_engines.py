"""Benchmark (not a test): the job-service client beside grpcio's Python
client, one channel each, under each of grpc's polling engines
(GRPC_POLL_STRATEGY epoll1 and poll), every client in an interpreter of its
own:

  calls     get_job's wall time per call against a grpc++ service in its own
            process, in interleaved rounds: median and spread per row, and
            the ratio of the medians
  restarts  4 threads calling while the service (grpcio, here) is stopped
            for a second and started again on its port, three times: the
            time from each start to the first good call
  age       a service that ends every connection 500 ms after it began
            (grpc.max_connection_age_ms): 4 threads make `age_calls` get_job
            calls, each of its own id; the calls that failed, and how often
            the service saw each id

    .venv/bin/python bench/job_connection_engines.py build/cp313/tests/cpp/grpc/grpc_bench \\
        [calls] [rounds] [age_calls] [sections, comma-separated]
"""

import collections
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

ENGINES = ["epoll1", "poll"]
KINDS = ["korvane", "grpcio"]

# The client's side: one Client or one grpcio channel, `threads` threads.
CLIENT = r'''
import json, sys, threading, time
sys.path.insert(0, %(tests)r)
kind, port, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if kind == "korvane":
    import korvane
    client = korvane.Client(api_key="bench", client_timeout=5)
    def get_job(job):
        return client.get_job(job).id
else:
    import grpc
    from peers.job_service import SERVICE, messages
    pb = messages()
    channel = grpc.insecure_channel(f"127.0.0.1:{port}")
    get_jobs = channel.unary_unary(f"/{SERVICE}/GetJobs", request_serializer=pb.GetJobsRequest.SerializeToString,
                                   response_deserializer=pb.GetJobsResponse.FromString)
    md = [("authorization", "Bearer bench")]
    def get_job(job):
        return get_jobs(pb.GetJobsRequest(job_ids=[job], all_users=True), timeout=5, metadata=md).jobs[0].id

def threaded(body, threads):
    ts = [threading.Thread(target=body, args=(t,)) for t in range(threads)]
    for t in ts: t.start()
    for t in ts: t.join()

if mode == "calls":
    calls = int(sys.argv[4])
    get_job("j1")
    start = time.perf_counter()
    for _ in range(calls):
        get_job("j1")
    print(json.dumps((time.perf_counter() - start) / calls))
elif mode == "restarts":
    records, stop = [], [False]
    def body(t):
        while not stop[0]:
            begun = time.monotonic()
            try:
                ok = get_job("j1") == "j1"
            except Exception:
                ok = False
            records.append((begun, ok))
            if not ok:
                time.sleep(0.005)
    import threading as th
    runner = th.Thread(target=threaded, args=(body, 4))
    runner.start()
    print("ready", flush=True)
    sys.stdin.readline()
    stop[0] = True
    runner.join()
    print(json.dumps(records))
elif mode == "age":
    calls = int(sys.argv[4])
    failed = []
    def body(t):
        for n in range(calls // 4):
            job = f"t{t}-{n}"
            try:
                assert get_job(job) == job
            except Exception as e:
                failed.append(str(e).split("\n")[0][:120])
    threaded(body, 4)
    print(json.dumps(failed))
'''


def client(kind, engine, port, mode, *args, endpoint=None, **popen):
    env = dict(os.environ, HOME=tempfile.mkdtemp(), GRPC_POLL_STRATEGY=engine,
               KORVANE_API_ENDPOINT=endpoint or f"http://127.0.0.1:{port}")
    return subprocess.Popen([sys.executable, "-c", CLIENT % {"tests": str(ROOT / "tests")}, kind, str(port), mode,
                             *map(str, args)], stdout=subprocess.PIPE, text=True, env=env, **popen)


def load():
    return open("/proc/loadavg").read().split()[0]


def calls_section(binary, calls, rounds):
    server = subprocess.Popen([binary, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        rows = {(k, e): [] for e in ENGINES for k in KINDS}
        loads = []
        # Round after round of every row, so that a change in the machine's
        # load falls on all of them alike.
        for _ in range(rounds):
            loads.append(load())
            for (kind, engine) in rows:
                p = client(kind, engine, port, "calls", calls)
                out, _ = p.communicate()
                rows[(kind, engine)].append(json.loads(out))
    finally:
        server.stdin.close()
        server.wait()
    print(f"get_job, {calls} calls a round, {rounds} rounds; load average per round: {' '.join(loads)}")
    print(f"{'':22} {'median µs':>10} {'min':>8} {'max':>8}")
    med = {}
    for (kind, engine), times in rows.items():
        med[(kind, engine)] = statistics.median(times)
        print(f"{kind + ', ' + engine:22} {med[(kind, engine)] * 1e6:10.1f} {min(times) * 1e6:8.1f} "
              f"{max(times) * 1e6:8.1f}")
    for engine in ENGINES:
        print(f"korvane / grpcio under {engine}: {med[('korvane', engine)] / med[('grpcio', engine)]:.2f}")


def serving(svc):
    pb = svc.pb
    svc.reply(pb.GetJobsResponse(jobs=[pb.JobInfo(id="j1")]), method="GetJobs")
    return svc


def restarts_section():
    from peers.job_service import JobService

    print(f"restarts, 4 threads calling, down 1 s each time; load average {load()}")
    for engine in ENGINES:
        for kind in KINDS:
            svc = serving(JobService()).__enter__()
            port = svc.port
            p = client(kind, engine, port, "restarts", endpoint=svc.endpoint, stdin=subprocess.PIPE)
            assert p.stdout.readline().strip() == "ready"
            time.sleep(0.5)
            ups = []
            for _ in range(3):
                svc.__exit__(None, None, None)
                time.sleep(1.0)
                svc = serving(JobService(port=port)).__enter__()
                ups.append(time.monotonic())
                time.sleep(5)
            p.stdin.write("\n")
            p.stdin.flush()
            records = json.loads(p.stdout.readline())
            p.wait()
            svc.__exit__(None, None, None)
            firsts = []
            for up in ups:
                good = [begun for begun, ok in records if ok and begun >= up]
                firsts.append(f"{min(good) - up:.2f} s" if good else "none")
            print(f"  {kind + ', ' + engine:22} first good call after each start: {', '.join(firsts)}")


def echoing(svc):
    pb = svc.pb
    from peers.job_service import Reply

    svc.reply(Reply(message=lambda request: pb.GetJobsResponse(
        jobs=[pb.JobInfo(id=i) for i in pb.GetJobsRequest.FromString(request).job_ids])), method="GetJobs")
    return svc


def age_section(age_calls):
    from peers.job_service import JobService

    print(f"age limit 500 ms, {age_calls} calls from 4 threads; load average {load()}")
    for engine in ENGINES:
        for kind in KINDS:
            with echoing(JobService(options=[("grpc.max_connection_age_ms", 500)])) as svc:
                started = time.monotonic()
                p = client(kind, engine, svc.port, "age", age_calls, endpoint=svc.endpoint)
                out, _ = p.communicate()
                took = time.monotonic() - started
                failed = json.loads(out)
                pb = svc.pb
                reached = collections.Counter(pb.GetJobsRequest.FromString(c.request).job_ids[0] for c in svc.calls)
            times = collections.Counter(reached.values())
            print(f"  {kind + ', ' + engine:22} {took:5.1f} s, failed {len(failed)} "
                  f"{dict(collections.Counter(failed)) if failed else ''}; ids seen once {times.get(1, 0)}, "
                  f"more than once {sum(v for k, v in times.items() if k > 1)}, never "
                  f"{age_calls - len(reached)}")


def main():
    binary = sys.argv[1]
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    age_calls = int(sys.argv[4]) if len(sys.argv) > 4 else 30000
    sections = sys.argv[5].split(",") if len(sys.argv) > 5 else ["calls", "restarts", "age"]
    if "calls" in sections:
        calls_section(binary, calls, rounds)
    if "restarts" in sections:
        restarts_section()
    if "age" in sections:
        age_section(age_calls)


if __name__ == "__main__":
    main()
