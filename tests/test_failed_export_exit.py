"""A CSV or JSON export that fails while later batches are still queued for
the runtime's workers, and a process that exits right after the call has
returned: through korvane_query_writers_tool and through Client in fresh
interpreters, no run may end by a signal (a worker still formatting while
the libraries' static state is torn down). KORVANE_FAILED_EXPORT_RUNS sets
the runs of each (scripts/failed_export_exits.sh runs 300)."""
import os
import subprocess

import pyarrow as pa
import pytest

from peers.job_service import JobService
from query_writers_tool import TOOL, needs_tool, write_stream
from test_process import run_at_once

RUNS = int(os.environ.get("KORVANE_FAILED_EXPORT_RUNS", "24"))
AT_ONCE = 12

# 12 batches of 5 rows; the fourth holds the first instant of year 0, whose
# local time 12 hours west has no RFC 3339 text.
ZONED = pa.timestamp("ms", tz="Etc/GMT+12")
SCHEMA = pa.schema([("t", ZONED)])


def batches():
    out = []
    for b in range(12):
        values = [1_700_000_000_000 + 1000 * (5 * b + i) for i in range(5)]
        if b == 3:
            values[2] = -62167219200000
        out.append(pa.record_batch([pa.array(values, pa.int64()).cast(ZONED)], schema=SCHEMA))
    return out


@needs_tool
@pytest.mark.parametrize("file_format", ["csv", "json", "jsonl"])
def test_the_writers_tool_exits_cleanly_after_a_failed_export(tmp_path, file_format):
    source = tmp_path / "in.arrows"
    write_stream(source, SCHEMA, batches())
    outcomes = []
    for first in range(0, RUNS, AT_ONCE):
        runs = [subprocess.Popen([str(TOOL), file_format, str(source), str(tmp_path / f"{i}.out")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                for i in range(first, min(RUNS, first + AT_ONCE))]
        outcomes += [(p.wait(timeout=120), "outside the years 0000 to 9999" in p.stderr.read()) for p in runs]
    assert outcomes == [(1, True)] * RUNS


EXIT_AFTER_FAILURE = """
import korvane
from korvane.exceptions import KorvaneQueryError

client = korvane.Client(api_key="k", client_timeout=60)
try:
    CALL
except KorvaneQueryError as e:
    assert "outside the years 0000 to 9999" in str(e), e
    print("failed", flush=True)
"""


@pytest.mark.no_build_tree
@pytest.mark.parametrize("call", [
    'client.query_to_csv_file(OUT, "q")',
    'client.query_to_json_file(OUT, "q")',
    'client.query_to_json_file(OUT, "q", file_format="jsonl")',
], ids=["csv", "json", "jsonl"])
def test_a_process_exits_cleanly_right_after_a_failed_export(tmp_path, call):
    from peers.flight import Endpoint, FlightPeer
    from test_query import script, success_after_start

    with JobService(workers=64) as svc, FlightPeer(flights=[[Endpoint(batches())]], schema=SCHEMA) as flight:
        script(svc, success_after_start(svc, flight))
        env = dict(os.environ, HOME=str(tmp_path), KORVANE_API_ENDPOINT=svc.endpoint)
        results = []
        for first in range(0, RUNS, AT_ONCE):
            codes = [EXIT_AFTER_FAILURE.replace("CALL", call.replace("OUT", repr(str(tmp_path / f"{i}.out"))))
                     for i in range(first, min(RUNS, first + AT_ONCE))]
            results += [(out, err, status) for out, err, status in run_at_once(codes, env, 120)]
    assert results == [("failed\n", "", 0)] * RUNS
