"""A Ctrl-C during a call is raised as KeyboardInterrupt once the call has
returned, whether it answered, failed or timed out: the call itself is never
cut short, and Python code that the call runs (logging handlers, a logger's
level test, the conversions of the result), where Python's signal handler
raises the interrupt, never swallows it. Another process sends SIGINT part
way through the call; the peers run in a process of their own
(tests/peers/slow_scene.py)."""
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

pytestmark = pytest.mark.no_build_tree

TESTS = pathlib.Path(__file__).resolve().parent
SRC_PYTHON = TESTS.parent / "src" / "python"

CHILD = textwrap.dedent("""
    import json, logging, sys
    import korvane
    from korvane import exceptions as E

    handler_on, timeout, project, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    seen = []
    class Keep(logging.Handler):
        def emit(self, record):
            seen.append(record.getMessage())
    if handler_on != "none":
        logger = logging.getLogger("korvane" if handler_on == "korvane" else None)
        logger.addHandler(Keep())
        logger.setLevel(logging.DEBUG)

    client = korvane.Client(api_key="k", client_timeout=timeout)
    SETUP
    print("calling", flush=True)
    try:
        try:
            CALL
            outcome = "answered"
        except E.KorvaneError as e:
            outcome = type(e).__name__
        for _ in range(10000):  # a pending interrupt is raised here at the latest
            pass
        print(json.dumps({"interrupted": False, "outcome": outcome}), flush=True)
    except KeyboardInterrupt:
        print(json.dumps({"interrupted": True}), flush=True)
""")

QUERY_TIMEOUT = "client_timeout=1 if OUTCOME == 'timeout' else 20"

# name, the peers' scene, outcomes, the call's set-up, the call
CALLS = [
    ("catalog call", "catalog", ["success", "error", "timeout"], "", "client.get_branch('main')"),
    ("paginator page", "page", ["success", "error"], "pages = client.get_branches(); next(pages); next(pages)",
     "next(pages)"),
    ("job inspection", "job", ["success", "error", "timeout"], "", "client.get_job('j1')"),
    ("job wait", "wait", ["success", "error", "timeout"], "", f"client.run(project, {QUERY_TIMEOUT})"),
    ("detached run", "run", ["success", "error", "timeout"], "", f"client.run(project, detach=True, {QUERY_TIMEOUT})"),
    ("query", "query", ["success", "error", "timeout"], "", f"client.query('q', {QUERY_TIMEOUT})"),
    ("row iterator read", "rows", ["success", "error"], "rows = client.query_to_generator('q', client_timeout=20)",
     "next(rows)"),
    ("CSV export", "csv", ["success", "error"], "", f"client.query_to_csv_file(out + '.csv', 'q', {QUERY_TIMEOUT})"),
    ("JSON export", "json", ["success", "error"], "",
     f"client.query_to_json_file(out + '.json', 'q', file_format='jsonl', {QUERY_TIMEOUT})"),
    ("Parquet export", "parquet", ["success", "error"], "",
     f"client.query_to_parquet_file(out + '.parquet', 'q', {QUERY_TIMEOUT})"),
]
CASES = [(f"{name}, {outcome}", scene, outcome, setup, call)
         for name, scene, outcomes, setup, call in CALLS for outcome in outcomes]

HANDLERS = ["none", "korvane", "root"]


def interrupted_call(tmp_path: pathlib.Path, scene: str, outcome: str, setup: str, call: str, handler_on: str) -> dict:
    """Runs the call in a fresh process, sends it SIGINT part way through,
    and returns what the process saw."""
    peers = subprocess.Popen([sys.executable, str(TESTS / "peers" / "slow_scene.py"), scene, outcome],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        endpoints = json.loads(peers.stdout.readline())
        home = tmp_path / handler_on
        project = home / "project"
        project.mkdir(parents=True)
        (project / "korvane_project.yml").write_text("project:\n  id: 0b9c5f1e-3a4d-4e2f-9a8b-7c6d5e4f3a2b\n")
        (project / "main.py").write_text("print('hi')\n")
        endpoint = endpoints["catalog"] if scene in ("catalog", "page") else endpoints["jobs"]
        env = dict(os.environ, HOME=str(home), SSL_CERT_FILE=endpoints["ca"], KORVANE_API_ENDPOINT=endpoint)
        code = CHILD.replace("SETUP", setup).replace("CALL", call).replace("OUTCOME", repr(outcome))
        timeout = "1" if outcome == "timeout" and scene in ("catalog", "job", "page") else "20"
        child = subprocess.Popen([sys.executable, "-c", code, handler_on, timeout, str(project), str(home / "out")],
                                 env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline() == "calling\n", child.stderr.read()
            # Part way through: every call answers 1.5 s after it was made, or
            # times out after 1 s.
            time.sleep(0.5)
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=60)
        finally:
            child.kill()
        assert child.returncode == 0, err
        assert not re.search(r"terminate called|Fatal Python error", err), err
        return json.loads(out.strip().splitlines()[-1])
    finally:
        peers.stdin.close()
        peers.wait(timeout=30)


@pytest.mark.parametrize("scene, outcome, setup, call", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_ctrl_c_during_a_call_is_raised_once_it_returns(tmp_path, scene, outcome, setup, call):
    with ThreadPoolExecutor(max_workers=len(HANDLERS)) as pool:
        seen = dict(zip(HANDLERS, pool.map(
            lambda h: interrupted_call(tmp_path, scene, outcome, setup, call, h), HANDLERS)))
    assert seen == {h: {"interrupted": True} for h in HANDLERS}


def test_no_exception_is_cleared_past_the_interrupt_check():
    """PyErr_Clear loses a KeyboardInterrupt that Python code raised inside
    a call; the module clears through discard_raised_exception, which keeps
    it pending."""
    found = []
    for path in sorted(SRC_PYTHON.rglob("*")):
        if path.suffix in {".cpp", ".h"} and path.name != "gil.cpp":
            for n, line in enumerate(path.read_text().splitlines(), 1):
                code = line.split("//", 1)[0]
                if re.search(r"\bPyErr_Clear\s*\(", code):
                    found.append(f"{path.relative_to(SRC_PYTHON)}:{n}")
    assert found == []
