"""A Client in a process that forks, that exits with a call still running,
and that starts cold with many threads at once. Each case runs in a fresh
interpreter against peers on loopback."""

import json
import os
import sys
import threading

import pytest

from conftest import run_python
from peers.catalog import CatalogPeer
from peers.job_service import JobService

PER_PROCESS = 1200  # calls in the parent and in the child, spread over their threads
NAMES = 50


@pytest.fixture
def catalog(tmp_path):
    with CatalogPeer() as peer:
        for who in ("parent", "child"):
            for i in range(NAMES):
                peer.catalog.branches[f"{who}-{i}"] = f"hash-{who}-{i}"
        connections = []
        base = peer.server.RequestHandlerClass

        class Counting(base):
            def setup(self):
                connections.append(1)
                super().setup()

        peer.server.RequestHandlerClass = Counting
        peer.connections = connections
        peer.env = {"HOME": str(tmp_path), "SSL_CERT_FILE": peer.ca_path, "KORVANE_API_ENDPOINT": peer.url}
        yield peer


FORK = """
import gc, json, os, threading, korvane

client = korvane.Client(api_key="k", client_timeout=20)

def calls(who, count):
    wrong = []
    def work(offset):
        for i in range(offset, count, THREADS):
            name = f"{who}-{i % NAMES}"
            try:
                b = client.get_branch(name)
                if (b.name, b.hash) != (name, "hash-" + name):
                    wrong.append(f"asked {name}, got {b.name} {b.hash}")
            except Exception as e:
                wrong.append(f"asked {name}: {type(e).__name__}: {e}")
    threads = [threading.Thread(target=work, args=(k,)) for k in range(THREADS)]
    for t in threads: t.start()
    for t in threads: t.join()
    return wrong

# Several keep-alive connections in the pool before the fork.
assert calls("parent", 40) == []
print(json.dumps({"before": True}), flush=True)
input()
read_end, write_end = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(read_end)
    if CHILD == "calls":
        wrong = calls("child", COUNT)
    else:
        del client
        gc.collect()
        wrong = []
    os.write(write_end, json.dumps(wrong[:5] + [len(wrong)]).encode())
    os._exit(0)
os.close(write_end)
parent = calls("parent", COUNT)
child = json.loads(os.read(read_end, 1 << 20))
_, status = os.waitpid(pid, 0)
print(json.dumps({"parent": parent[:5] + [len(parent)], "child": child, "status": status}))
"""


@pytest.mark.parametrize(
    "child, child_opens, threads",
    [
        ("calls", True, 2),  # both sides busy at once: every answer is the one asked for
        ("drops", False, 2),  # the child lets its copy go: nothing is written on the parent's sockets
        ("calls", True, 8),  # each thread's connection stays with its process
        ("calls", True, 16),  # more threads than connections kept
    ],
)
def test_fork_parent_and_child_never_share_a_connection(catalog, child, child_opens, threads):
    import subprocess

    env = dict(os.environ, **catalog.env)
    code = (FORK.replace("CHILD", repr(child)).replace("COUNT", str(PER_PROCESS)).replace("NAMES", str(NAMES))
            .replace("THREADS", str(threads)))
    proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    assert json.loads(proc.stdout.readline()) == {"before": True}, proc.stderr.read()
    opened_before = len(catalog.connections)
    proc.stdin.write("\n")
    proc.stdin.flush()
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    result = json.loads(out)
    assert result == {"parent": [0], "child": [0], "status": 0}
    opened_after = len(catalog.connections) - opened_before
    # The parent goes on with the connections it had; only a child that
    # calls opens any, and those are its own.
    assert (opened_after > 0) == child_opens, opened_after


# A daemon thread waits for a slow answer while the main thread exits; a
# slow finaliser keeps the interpreter finalising while the answer arrives,
# so the thread asks for the lock back in the middle of the exit.
EXIT = """
import sys, threading, time, types, korvane

client = korvane.Client(api_key="k", client_timeout=30)
started = threading.Event()

def call():
    started.set()
    CALL

class SlowFinaliser:
    def __del__(self, sleep=time.sleep):
        sleep(1.5)

# Not in this module: a module that a running frame still uses keeps its
# objects through the exit.
holder = types.ModuleType("holder")
holder.slow = SlowFinaliser()
sys.modules["holder"] = holder
del holder
threading.Thread(target=call, daemon=True).start()
started.wait()
time.sleep(0.3)
print("exiting", flush=True)
sys.exit(7)
"""


@pytest.fixture
def job_service(tmp_path):
    with JobService() as svc:
        svc.env = {"HOME": str(tmp_path), "KORVANE_API_ENDPOINT": svc.endpoint}
        yield svc


@pytest.mark.parametrize("peer_kind", ["catalog", "job service"])
def test_exit_with_a_call_running_keeps_the_main_status(request, peer_kind):
    if peer_kind == "catalog":
        peer = request.getfixturevalue("catalog")
        peer.script(200, {"data": {"name": "b", "hash": "h"}, "metadata": {}}, delay=0.8)
        call = 'client.get_branch("b")'
    else:
        peer = request.getfixturevalue("job_service")
        peer.reply(peer.pb.GetKorvaneInfoResponse(client_version="1"), head_delay=0.8)
        call = "client.info()"
    result = run_python(EXIT.replace("CALL", call), env=peer.env)
    assert (result.returncode, result.stdout) == (7, "exiting\n"), result.stderr
    assert "terminate" not in result.stderr


# Sixteen threads make their first Clients and calls at once in a process
# that has not used gRPC yet.
COLD = """
import threading, korvane

barrier = threading.Barrier(16)
failures = []

def first_call():
    barrier.wait()
    try:
        korvane.Client(api_key="k", client_timeout=20).info()
    except Exception as e:
        failures.append(f"{type(e).__name__}: {e}")

threads = [threading.Thread(target=first_call) for _ in range(16)]
for t in threads: t.start()
for t in threads: t.join()
print(failures)
"""

COLD_STARTS = int(os.environ.get("KORVANE_COLD_STARTS", "10"))


def test_cold_start_of_sixteen_threads(job_service):
    job_service.reply(job_service.pb.GetKorvaneInfoResponse(client_version="1"))
    for _ in range(COLD_STARTS):
        result = run_python(COLD, env=job_service.env)
        assert (result.returncode, result.stdout) == (0, "[]\n"), result.stderr
