"""Hostile result streams against every reader of a query result.

A raw Flight peer (and the peer channel's test node) sends batches whose
buffers lie, FlightData that is cut, garbage or empty in the middle of a
stream, endpoints whose columns come in another order, streams that stall,
messages past gRPC's usual 4 MB. Each reader (`query`, `query_to_generator`
and the four exports) runs in a child process, so that a crash shows as the
signal that ended it rather than taking the test run down. The job service
and the peers run here; the child only reads.

Expected: a hostile stream ends as a `KorvaneQueryError` (a writer's own
refusal for the changed column order), the rows before it are delivered
and, for the text exports, stay written; valid streams arrive whole.
"""

from __future__ import annotations

import csv
import io
import json
import os
import pickle
import re
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from peers.raw_flight import (
    CONTINUATION,
    Message,
    RawEndpoint,
    RawFlightPeer,
    Stall,
    corrupt,
    flight_data,
    flight_frames,
    ipc_messages,
    ipc_stream,
    refused_by_full_validation,
)
from test_query import completion, planned, script, success_after_start

DICTIONARY = pa.array(["red", "green"])
SCHEMA = pa.schema([("n", pa.int64()), ("s", pa.string()), ("d", pa.dictionary(pa.int32(), pa.string()))])


def batch(first: int, count: int = 3) -> pa.RecordBatch:
    n = list(range(first, first + count))
    return pa.record_batch(
        [pa.array(n, pa.int64()), pa.array([f"v{i}" for i in n]),
         pa.DictionaryArray.from_arrays(pa.array([i % 2 for i in n], pa.int32()), DICTIONARY)],
        schema=SCHEMA)


BATCHES = [batch(0), batch(3), batch(6)]
# schema, dictionary, then one record batch message per batch
MESSAGES = ipc_messages(SCHEMA, BATCHES)
HEAD, FIRST, SECOND, THIRD = MESSAGES[:2], MESSAGES[2], MESSAGES[3], MESSAGES[4]


def hostile(**where) -> list[Message]:
    """The three-batch stream with one element of the second batch changed;
    pyarrow still decodes it, only full validation can tell."""
    messages = [*HEAD, FIRST, corrupt(SECOND, SCHEMA, **where), THIRD]
    assert refused_by_full_validation(messages), where
    return messages


# Each corruption and what it breaks. The second batch's strings are
# "v3", "v4", "v5": offsets [0, 2, 4, 6] into 6 bytes of data; its
# dictionary indices [1, 0, 1] point into a dictionary of two values.
CORRUPTIONS = {
    # the last value ends 1 GiB past its 6 data bytes: a reader that trusts
    # the offsets copies from far outside the allocation
    "offsets past the data": hostile(column=1, buffer=1, index=3, value=1 << 30),
    # offsets [0, 5, 4, 6]: the second value has a length of -1 (the first
    # and last offsets still fit, so only the full check sees it)
    "decreasing offsets": hostile(column=1, buffer=1, index=1, value=5),
    # an index one past the dictionary's last value
    "dictionary index past the end": hostile(column=2, buffer=1, index=1, value=2),
    # an index 256 MiB values past it, far outside the dictionary's buffers
    "dictionary index far out": hostile(column=2, buffer=1, index=1, value=1 << 28),
    # the first byte of "v4" becomes 0xff, which begins no UTF-8 sequence
    "invalid UTF-8": hostile(column=1, buffer=2, index=2, value=b"\xff"),
}
# What the error names, for each: the client must say what was invalid.
NAMES = {
    "offsets past the data": r"offset",
    "decreasing offsets": r"offset",
    "dictionary index past the end": r"dictionar|index",
    "dictionary index far out": r"dictionar|index",
    "invalid UTF-8": r"utf-?8",
}

SECOND_FRAME = flight_data(SECOND.header, SECOND.body)
# FlightData that no decoder may take as the stream's end, each between the
# first batch and two good ones.
MALFORMED = {
    # the data_body field declares 64 bytes and 10 of them never come
    "FlightData cut inside a field": SECOND_FRAME[:-10],
    # 0x0f: field 1 with wire type 7, which protobuf does not have
    "FlightData that is not protobuf": b"\x0f\xfe\xfd garbage",
    # no data_header, no app_metadata: carries nothing
    "empty FlightData": b"",
    # a data_header whose flatbuffer root offset points 4 GiB away
    "FlightData whose header is no IPC message": flight_data(b"\xff" * 16, b""),
}

KEPT_CSV = b"n,s,d\n0,v0,red\n1,v1,green\n2,v2,red\n"
KEPT_JSON = b'[{"n":0,"s":"v0","d":"red"},{"n":1,"s":"v1","d":"green"},{"n":2,"s":"v2","d":"red"}'
KEPT_JSONL = b'{"n":0,"s":"v0","d":"red"}\n{"n":1,"s":"v1","d":"green"}\n{"n":2,"s":"v2","d":"red"}\n'
KEPT = {"csv": KEPT_CSV, "json": KEPT_JSON, "jsonl": KEPT_JSONL}

READERS = ["query", "generator", "csv", "json", "jsonl", "parquet"]
EXPORTS = {"csv", "json", "jsonl", "parquet"}


# ---- the child ----

CHILD = r"""
import os, pickle, sys, time
reader, out, timeout, path = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
import korvane
from korvane import exceptions as E

client = korvane.Client(api_key="test-key")
outcome = {"error": None, "rows": None, "table": None, "after": None, "waited": None}

def keep(error):
    outcome["error"] = (type(error).__qualname__, type(error) is E.KorvaneQueryError, str(error), error.args)

start = time.monotonic()
try:
    if reader == "query":
        outcome["table"] = client.query("q", client_timeout=timeout)
    elif reader == "generator":
        rows = client.query_to_generator("q", client_timeout=timeout)
        outcome["rows"] = got = []
        while True:
            asked = time.monotonic()
            try:
                got.append(next(rows))
            except StopIteration:
                break
            except Exception as error:
                outcome["waited"] = time.monotonic() - asked
                keep(error)
                try:
                    next(rows)
                    outcome["after"] = "a row"
                except StopIteration:
                    outcome["after"] = "end"
                except Exception as again:
                    outcome["after"] = f"{type(again).__qualname__}: {again}"
                break
    elif reader == "csv":
        client.query_to_csv_file(path, "q", client_timeout=timeout)
    elif reader in ("json", "jsonl"):
        client.query_to_json_file(path, "q", file_format=reader, client_timeout=timeout)
    elif reader == "parquet":
        client.query_to_parquet_file(path, "q", client_timeout=timeout)
except Exception as error:
    keep(error)
if outcome["waited"] is None:
    outcome["waited"] = time.monotonic() - start
with open(out, "wb") as f:
    pickle.dump(outcome, f)
"""


@dataclass
class Outcome:
    error: tuple | None  # (class name, is KorvaneQueryError, text, args)
    rows: list | None  # what the generator yielded
    table: pa.Table | None
    after: str | None  # the generator's next item after its error
    waited: float  # the whole call, or the generator's failing next()
    file: bytes | None
    path: str


def run_reader(reader: str, tmp_path, *, timeout: int = 10, env: dict | None = None, hard: float = 60) -> Outcome:
    """One reader in a fresh interpreter; a crash or a hang fails the test
    with what happened."""
    out = tmp_path / f"{reader}.outcome"
    path = tmp_path / f"{reader}.out"
    full_env = dict(os.environ)
    full_env.update(env or {})
    try:
        proc = subprocess.run([sys.executable, "-c", CHILD, reader, str(out), str(timeout), str(path)],
                              env=full_env, capture_output=True, text=True, timeout=hard)
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"{reader}: still running after {hard} s (killed)\n{expired.stderr or ''}"[-3000:])
    if proc.returncode < 0:
        pytest.fail(f"{reader}: the process died of {signal.Signals(-proc.returncode).name}\n{proc.stderr[-3000:]}")
    assert proc.returncode == 0, f"{reader}: exit status {proc.returncode}\n{proc.stderr[-3000:]}"
    with open(out, "rb") as f:
        o = pickle.load(f)
    return Outcome(file=path.read_bytes() if path.exists() else None, path=str(path), **o)


def assert_query_error(o: Outcome, reader: str, names: str | None = None):
    assert o.error is not None, f"{reader}: no error; rows {o.rows!r}, table {o.table!r}, file {o.file!r}"
    kind, is_query_error, text, args = o.error
    assert is_query_error, f"{reader}: {kind}: {text}"
    assert args == (text,) and text
    if names is not None:
        assert re.search(names, text, re.I), f"{reader}: the text does not say what was invalid: {text!r}"


def assert_failed_after_the_first_batch(o: Outcome, reader: str, names: str | None = None):
    assert_query_error(o, reader, names)
    if reader == "generator":
        assert o.rows == BATCHES[0].to_pylist()
        assert o.after == "end"
    elif reader in KEPT:
        assert o.file == KEPT[reader]


def rows_of_export(reader: str, o: Outcome) -> list[dict]:
    """The rows an export wrote, with the types the test data has."""
    if reader == "csv":
        rows = list(csv.DictReader(io.StringIO(o.file.decode())))
        return [{"n": int(r["n"]), "s": r["s"], "d": r["d"]} for r in rows]
    if reader == "json":
        return json.loads(o.file)
    if reader == "jsonl":
        return [json.loads(line) for line in o.file.splitlines()]
    return pq.read_table(o.path).to_pylist()


def assert_whole(o: Outcome, reader: str, expected: pa.Table):
    assert o.error is None, f"{reader}: {o.error}"
    if reader == "query":
        assert o.table.equals(expected)
    elif reader == "generator":
        assert o.rows == expected.to_pylist()
    else:
        assert rows_of_export(reader, o) == expected.to_pylist()


# ---- Flight ----

def flight_case(name):
    """The listing of one case: flights of raw endpoints, and the client's
    time-out."""
    if name in CORRUPTIONS:
        return [[RawEndpoint(flight_frames(CORRUPTIONS[name]))]], 10
    if name in MALFORMED:
        frames = flight_frames([*HEAD, FIRST])
        return [[RawEndpoint(frames + [MALFORMED[name]] + flight_frames([SECOND, THIRD]))]], 10
    if name == "stall after the first batch":
        return [[RawEndpoint(flight_frames([*HEAD, FIRST]) + [Stall()])]], 1
    raise KeyError(name)


FLIGHT_FAILURES = [*CORRUPTIONS, *MALFORMED, "stall after the first batch"]


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("name", FLIGHT_FAILURES)
def test_a_hostile_flight_stream_fails_every_reader(service, tmp_path, name, reader):
    flights, timeout = flight_case(name)
    with RawFlightPeer(flights, SCHEMA) as peer:
        script(service, success_after_start(service, peer))
        o = run_reader(reader, tmp_path, timeout=timeout, hard=timeout + 20)
    assert_failed_after_the_first_batch(o, reader, NAMES.get(name))
    if name.startswith("stall"):
        # The wait for the next batch is bounded by the time-out, not more.
        assert timeout - 0.5 <= o.waited <= timeout + 3, o.waited
    # The result was not read to its end: no shutdown.
    assert peer.actions == []


def big_batch(rows: int) -> pa.RecordBatch:
    n = list(range(rows))
    return pa.record_batch(
        [pa.array(n, pa.int64()), pa.array([f"value {i:08d}" for i in n]),
         pa.DictionaryArray.from_arrays(pa.array([i % 2 for i in n], pa.int32()), DICTIONARY)],
        schema=SCHEMA)


# 300k rows: 2.4 MB of integers, 3.6 MB of text and its offsets, 1.2 MB of
# indices in one message, more than gRPC's 4 MB default receive limit.
BIG = big_batch(300_000)


def valid_flight_case(name):
    if name == "a message over 4 MB":
        messages = ipc_messages(SCHEMA, [BIG, BATCHES[0]])
        assert len(flight_frames(messages)[2]) > 6 << 20
        return [[RawEndpoint(flight_frames(messages))]], pa.Table.from_batches([BIG, BATCHES[0]])
    if name == "a message with app_metadata only":
        # Flight lets a server send metadata without data; it is no batch
        # and ends nothing.
        frames = flight_frames([*HEAD, FIRST]) + [flight_data(app_metadata=b"progress")] + flight_frames([SECOND])
        return [[RawEndpoint(frames)]], pa.Table.from_batches(BATCHES[:2])
    raise KeyError(name)


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("name", ["a message over 4 MB", "a message with app_metadata only"])
def test_a_valid_flight_stream_arrives_whole(service, tmp_path, name, reader):
    flights, expected = valid_flight_case(name)
    with RawFlightPeer(flights, SCHEMA) as peer:
        script(service, success_after_start(service, peer))
        o = run_reader(reader, tmp_path)
    assert_whole(o, reader, expected)
    assert peer.actions == ["shutdown"]


REORDERED = pa.schema([SCHEMA.field("s"), SCHEMA.field("n"), SCHEMA.field("d")])


@pytest.mark.parametrize("reader", READERS)
def test_an_endpoint_with_its_columns_in_another_order(service, tmp_path, reader):
    # The second endpoint answers later, so the first one's batches are
    # delivered (and written) first whatever order the DoGets end in.
    turned = BATCHES[2].select(["s", "n", "d"])
    flights = [[RawEndpoint(flight_frames([*HEAD, FIRST, SECOND])),
                RawEndpoint(flight_frames(ipc_messages(REORDERED, [turned])), delay=0.3)]]
    with RawFlightPeer(flights, SCHEMA) as peer:
        script(service, success_after_start(service, peer))
        o = run_reader(reader, tmp_path)
    if reader == "generator":
        # Rows are keyed by name: the order of the columns changes nothing.
        assert o.error is None and o.rows == pa.Table.from_batches(BATCHES).to_pylist()
        return
    assert o.error is not None, f"{reader}: the changed column order was taken: {o.file or o.table!r}"
    kind, is_query_error, text, _ = o.error
    if reader == "query":
        # The table cannot hold both orders; pyarrow refuses to build it.
        assert (kind, text) == ("TypeError", "All batches must have same schema")
        return
    assert is_query_error and re.search("schema", text, re.I), f"{reader}: {kind}: {text}"
    # What was written before the refusal stays.
    kept = {"csv": KEPT_CSV + b"3,v3,green\n4,v4,red\n5,v5,green\n",
            "json": KEPT_JSON + b',{"n":3,"s":"v3","d":"green"},{"n":4,"s":"v4","d":"red"},{"n":5,"s":"v5","d":"green"}',
            "jsonl": KEPT_JSONL + b'{"n":3,"s":"v3","d":"green"}\n{"n":4,"s":"v4","d":"red"}\n{"n":5,"s":"v5","d":"green"}\n'}
    if reader in kept:
        assert o.file == kept[reader]
