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
import struct
import subprocess
import sys
import time
from dataclasses import dataclass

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
    encapsulate,
    flight_data,
    flight_frames,
    flight_info,
    ipc_messages,
    ipc_stream,
    refused_by_full_validation,
    replace_bytes,
)
from test_query import completion, planned, script, success_after_start

pytestmark = pytest.mark.no_build_tree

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
    # an index of 2^28, whose offsets would lie 1 GiB past the dictionary's
    "dictionary index far out": hostile(column=2, buffer=1, index=1, value=1 << 28),
    # the first byte of "v4" becomes 0xff, which begins no UTF-8 sequence
    "invalid UTF-8": hostile(column=1, buffer=2, index=2, value=b"\xff"),
}


def bad_replacement_dictionary() -> list[Message]:
    # The second and third batches come with a new dictionary ["red",
    # "blue"], sent as a replacement between the first and second batch;
    # its "blue" begins with 0xff. Only the dictionary's own check sees it.
    blue = pa.array(["red", "blue"])
    later = [pa.record_batch([b.column(0), b.column(1), pa.DictionaryArray.from_arrays(b.column(2).indices, blue)],
                             schema=SCHEMA) for b in BATCHES[1:]]
    messages = ipc_messages(SCHEMA, [BATCHES[0], *later])
    assert [pa.ipc.read_message(pa.py_buffer(encapsulate(m))).type for m in messages] == [
        "schema", "dictionary", "record batch", "dictionary", "record batch", "record batch"]
    messages[3] = replace_bytes(messages[3], b"blue", b"\xfflue")
    assert refused_by_full_validation(messages)
    return messages


CORRUPTIONS["invalid UTF-8 in a replacement dictionary"] = bad_replacement_dictionary()

# What the error names, for each: the client must say what was invalid.
NAMES = {
    "offsets past the data": r"offset",
    "decreasing offsets": r"offset",
    "dictionary index past the end": r"dictionar|index",
    "dictionary index far out": r"dictionar|index",
    "invalid UTF-8": r"utf-?8",
    "invalid UTF-8 in a replacement dictionary": r"utf-?8",
}

SECOND_FRAME = flight_data(SECOND.header, SECOND.body)
assert len(SECOND.body) == 64 and SECOND_FRAME.endswith(SECOND.body)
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
    # the header's buffers span 64 bytes, the body holds 32: a decoder that
    # takes each buffer where the header puts it reads past the body
    "FlightData whose body is shorter than its header says": flight_data(SECOND.header, SECOND.body[:32]),
}

KEPT_CSV = b"n,s,d\n0,v0,red\n1,v1,green\n2,v2,red\n"
KEPT_JSON = b'[{"n":0,"s":"v0","d":"red"},{"n":1,"s":"v1","d":"green"},{"n":2,"s":"v2","d":"red"}'
KEPT_JSONL = b'{"n":0,"s":"v0","d":"red"}\n{"n":1,"s":"v1","d":"green"}\n{"n":2,"s":"v2","d":"red"}\n'
KEPT = {"csv": KEPT_CSV, "json": KEPT_JSON, "jsonl": KEPT_JSONL}

READERS = ["query", "generator", "csv", "json", "jsonl", "parquet"]
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


# ---- the child ----

CHILD = r"""
import gc, os, pickle, sys, threading, time
reader, out, timeout, path, pause = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], float(sys.argv[5])
import korvane
from korvane import exceptions as E

client = korvane.Client(api_key="test-key")
outcome = {"error": None, "rows": None, "table": None, "after": None, "waited": None, "facts": {}, "rss": []}

def status(name):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1]) * 1024

def keep(error):
    outcome["error"] = (type(error).__qualname__, type(error) is E.KorvaneQueryError, str(error), error.args)

def sample():
    # (wall-clock time, resident bytes), every 50 ms while the reader runs
    while True:
        outcome["rss"].append((time.time(), status("VmRSS")))
        time.sleep(0.05)

start = time.monotonic()
threading.Thread(target=sample, daemon=True).start()
try:
    if reader == "query":
        outcome["table"] = client.query("q", client_timeout=timeout)
    elif reader == "generator":
        rows = client.query_to_generator("q", client_timeout=timeout)
        outcome["rows"] = got = []
        while True:
            if got and pause:
                time.sleep(pause)  # a reader slower than the time-out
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
    elif reader == "hold":
        # one row, then the iterator is kept while the peer could send on
        rows = client.query_to_generator("q", client_timeout=timeout)
        outcome["rows"] = [next(rows)]
        time.sleep(pause)
        outcome["facts"] = {"peak": status("VmHWM"), "now": status("VmRSS")}
    elif reader == "drop":
        rows = client.query_to_generator("q", client_timeout=timeout)
        outcome["rows"] = [next(rows)]
        time.sleep(0.5)
        outcome["facts"]["dropped"] = time.time()
        del rows
        gc.collect()
        # Alive well past the drop: what ends the calls is the drop, not the
        # process's exit.
        time.sleep(pause)
    elif reader == "maps":
        outcome["table"] = client.query("q", client_timeout=timeout)
        with open("/proc/self/maps") as f:
            outcome["facts"]["mapped"] = sorted({line.split()[-1] for line in f if "/" in line})
        outcome["facts"]["modules"] = sorted(name for name in sys.modules if name.startswith("pyarrow"))
except Exception as error:
    keep(error)
if outcome["waited"] is None:
    outcome["waited"] = time.monotonic() - start
outcome["facts"]["ended"] = time.time()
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
    facts: dict  # what the child measured of itself
    rss: list  # (wall-clock time, resident bytes), sampled
    file: bytes | None
    path: str


def run_reader(reader: str, tmp_path, *, timeout: int = 10, env: dict | None = None, hard: float = 60,
               pause: float = 0) -> Outcome:
    """One reader in a fresh interpreter; a crash or a hang fails the test
    with what happened."""
    out = tmp_path / f"{reader}.outcome"
    path = tmp_path / f"{reader}.out"
    full_env = dict(os.environ)
    full_env.update(env or {})
    try:
        proc = subprocess.run([sys.executable, "-c", CHILD, reader, str(out), str(timeout), str(path), str(pause)],
                              env=full_env, capture_output=True, text=True, timeout=hard)
    except subprocess.TimeoutExpired as expired:
        err = expired.stderr.decode(errors="replace") if isinstance(expired.stderr, bytes) else expired.stderr or ""
        pytest.fail(f"{reader}: still running after {hard} s (killed)\n{err[-3000:]}")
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
        [pa.array(n, pa.int64()), pa.array([f"value {i:08d} " + "x" * 240 for i in n]),
         pa.DictionaryArray.from_arrays(pa.array([i % 2 for i in n], pa.int32()), DICTIONARY)],
        schema=SCHEMA)


# 20k rows of 255-byte texts: over 5 MB in one message, more than gRPC's
# 4 MB default receive limit; few rows, so that reading them back is quick.
BIG = big_batch(20_000)


def valid_flight_case(name):
    if name == "a message over 4 MB":
        messages = ipc_messages(SCHEMA, [BIG, BATCHES[0]])
        assert len(flight_frames(messages)[2]) > 5 << 20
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


# ---- a gRPC message cut short, then status OK ----

def grpc_messages(frames: list[bytes]) -> bytes:
    return b"".join(struct.pack(">BI", 0, len(f)) + f for f in frames)


# How many bytes the last message's length prefix declares beyond what comes.
CUT_SHORT = {"100 bytes short": 100, "3 GiB short": 3 << 30}


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("name", CUT_SHORT)
def test_a_grpc_message_cut_short_then_ok_is_lost_inside_grpc(service, tmp_path, name, reader):
    """The DoGet's answer: the schema, the dictionary and the first batch,
    then the second batch's frame under a length prefix that declares more
    than it, then the trailers with status OK. grpc core drops the partial
    message without a word when the stream ends inside it (the chttp2
    transport, where it completes a receive: data still framed when the read
    side closes is reset and the receive reports no message), and the call
    ends with the trailers' OK: the client sees a stream that ended after
    the first batch. This pins that; were grpc to report the cut, it would
    be an error item "malformed FlightData: ..." like any cut frame."""
    from peers.raw_h2 import RawJobService

    head = grpc_messages(flight_frames([*HEAD, FIRST]))
    second = flight_data(SECOND.header, SECOND.body)
    with RawJobService() as peer:
        info = flight_info(SCHEMA, [b"t"], peer.endpoint)
        peer.answer(len(info), info, path="/arrow.flight.protocol.FlightService/ListFlights")
        # the prefix of the raw peer's own first message is the schema's
        body = head[5:] + struct.pack(">BI", 0, len(second) + CUT_SHORT[name]) + second
        peer.answer(struct.unpack(">I", head[1:5])[0], body, path="/arrow.flight.protocol.FlightService/DoGet")
        script(service, success_after_start(service, peer))
        o = run_reader(reader, tmp_path)
    assert o.error is None, o.error
    assert_whole(o, reader, pa.Table.from_batches([BATCHES[0]]))


# ---- the same streams from a node over the peer channel ----

@pytest.fixture(scope="module")
def node_peers(tmp_path_factory):
    from peers.vantrel_node import loopback_peers

    with loopback_peers(tmp_path_factory.mktemp("ca")) as p:
        # the child's own settings: the relay's authority and address
        p.env = {"SSL_CERT_FILE": str(p.ca_file), "KORVANE_VANTREL_RELAYS": f"https://localhost:{p.port}"}
        yield p


def node_case(name):
    """What the node answers for one case, and the client's time-out."""
    from peers.vantrel_node import Behaviour

    if name in CORRUPTIONS:
        return Behaviour(answers={3: ipc_stream(CORRUPTIONS[name])}), 10
    if name == "a message whose header is no IPC message":
        # a 16-byte header whose flatbuffer root offset points 4 GiB away,
        # then two good batches
        garbage = CONTINUATION + (16).to_bytes(4, "little") + b"\xff" * 16
        stream = ipc_stream([*HEAD, FIRST], end=False) + garbage + ipc_stream([SECOND, THIRD])
        return Behaviour(answers={3: stream}), 10
    if name == "stall after the first batch":
        # The stream stays open and the connection alive (the node answers
        # every packet), but nothing more comes.
        return Behaviour(answers={3: ipc_stream([*HEAD, FIRST], end=False)}, hold={3}), 1
    raise KeyError(name)


NODE_FAILURES = [*CORRUPTIONS, "a message whose header is no IPC message", "stall after the first batch"]


def served_by_node(service, node):
    script(service, [completion(service)], answer=planned(service, vantrel_public_key=node.public))


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("name", NODE_FAILURES)
def test_a_hostile_node_stream_fails_every_reader(node_peers, service, tmp_path, name, reader):
    behaviour, timeout = node_case(name)
    node = node_peers.node(behaviour)
    served_by_node(service, node)
    o = run_reader(reader, tmp_path, timeout=timeout, env=node_peers.env, hard=timeout + 15)
    assert_failed_after_the_first_batch(o, reader, NAMES.get(name))
    if name.startswith("stall"):
        assert timeout - 0.5 <= o.waited <= timeout + 3, o.waited


@pytest.mark.parametrize("reader", READERS)
def test_a_message_over_4_mb_from_a_node_arrives_whole(node_peers, service, tmp_path, reader):
    from peers.vantrel_node import Behaviour

    node = node_peers.node(Behaviour(answers={3: ipc_stream(ipc_messages(SCHEMA, [BIG, BATCHES[0]]))}))
    served_by_node(service, node)
    o = run_reader(reader, tmp_path, env=node_peers.env)
    assert_whole(o, reader, pa.Table.from_batches([BIG, BATCHES[0]]))


# ---- waits: the reader's pauses never count, the server's stalls do ----

ONE_ROW = [batch(i, 1) for i in range(3)]
ONE_ROW_MESSAGES = ipc_messages(SCHEMA, ONE_ROW)


def test_a_reader_slower_than_the_time_out_reads_the_whole_flight_result(service, tmp_path):
    # Each pause of the server stays within the time-out, the whole answer
    # does not; the reader takes longer than the time-out between rows.
    head, rows = ONE_ROW_MESSAGES[:2], ONE_ROW_MESSAGES[2:]
    frames = flight_frames([*head, rows[0]]) + [Stall(0.6)] + flight_frames([rows[1]]) + [Stall(0.6)] \
        + flight_frames([rows[2]])
    with RawFlightPeer([[RawEndpoint(frames)]], SCHEMA) as peer:
        script(service, success_after_start(service, peer))
        o = run_reader("generator", tmp_path, timeout=1, pause=1.5)
    assert o.error is None, o.error
    assert o.rows == pa.Table.from_batches(ONE_ROW).to_pylist()
    assert peer.actions == ["shutdown"]


# ---- messages that yield no row ----

EMPTY = batch(0, 0)
EMPTY_BATCH = ipc_messages(SCHEMA, [EMPTY])[2]
# What a peer may send for ever without a row; each is legal and none of
# them ends a reader's wait for its next row.
ROWLESS = {
    "0-row batches": EMPTY_BATCH,
    # the same dictionary again, as a replacement: the stream's dictionaries stay one
    "dictionaries never followed by a batch": HEAD[1],
}
ROWLESS_FRAMES = {name: flight_data(m.header, m.body) for name, m in ROWLESS.items()}
ROWLESS_FRAMES["app_metadata only"] = flight_data(app_metadata=b"progress")


def assert_flat(o: Outcome, reader: str, since: float):
    """Resident memory grows by no more than a few MiB from a second after
    the messages without rows began (`since`, wall-clock): nothing of what
    keeps coming is kept. Not under AddressSanitizer, whose quarantine of
    freed blocks the RSS counts."""
    if UNDER_ASAN:
        return
    settled = [rss for t, rss in o.rss if t >= since + 1.0]
    assert settled, o.rss
    grown = max(settled) - settled[0]
    assert grown < 6 << 20, f"{reader}: grew {grown >> 20} MiB while messages without rows kept coming"


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("name", ROWLESS_FRAMES)
def test_an_endless_flight_stream_without_rows_times_out_every_reader(service, tmp_path, name, reader):
    frame = ROWLESS_FRAMES[name]
    first_rowless = []

    def frames():
        yield from flight_frames([*HEAD, FIRST])
        first_rowless.append(time.time())
        while True:
            yield frame

    timeout = 3
    with RawFlightPeer([[RawEndpoint(frames)]], SCHEMA) as peer:
        script(service, success_after_start(service, peer))
        o = run_reader(reader, tmp_path, timeout=timeout, hard=timeout + 20)
        sent = sum(g.frames_sent for g in peer.gets)
    assert_failed_after_the_first_batch(o, reader)
    assert sent > 1000, f"the peer sent only {sent} frames: the case did not run"
    # From the first message without rows, once the reader waits for its next row.
    assert o.facts["ended"] - first_rowless[0] <= timeout + 1, o.facts["ended"] - first_rowless[0]
    assert_flat(o, reader, first_rowless[0])
    assert peer.actions == []


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("name", ROWLESS)
def test_an_endless_node_stream_without_rows_times_out_every_reader(node_peers, service, tmp_path, name, reader):
    from peers.vantrel_node import Behaviour

    rowless = ipc_stream([ROWLESS[name]] * 64, end=False)
    first_rowless = []

    def pieces():
        yield ipc_stream([*HEAD, FIRST], end=False)
        first_rowless.append(time.time())
        while True:
            yield rowless

    timeout = 3
    served_by_node(service, node_peers.node(Behaviour(sources={3: pieces})))
    o = run_reader(reader, tmp_path, timeout=timeout, env=node_peers.env, hard=timeout + 20)
    assert_failed_after_the_first_batch(o, reader)
    assert o.facts["ended"] - first_rowless[0] <= timeout + 1, o.facts["ended"] - first_rowless[0]
    assert_flat(o, reader, first_rowless[0])


VALID_WITHOUT_ROWS = {
    # a batch of no rows before, between and after the others
    "0-row batches between every row": (
        ipc_messages(SCHEMA, [EMPTY, ONE_ROW[0], EMPTY, ONE_ROW[1], EMPTY, ONE_ROW[2], EMPTY]),
        pa.Table.from_batches(ONE_ROW)),
    # still a table, of the schema and no rows
    "only 0-row batches": (ipc_messages(SCHEMA, [EMPTY] * 3), SCHEMA.empty_table()),
}


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("source", ["flight", "node"])
@pytest.mark.parametrize("name", VALID_WITHOUT_ROWS)
def test_batches_without_rows_leave_the_result_whole(request, service, tmp_path, name, source, reader):
    messages, expected = VALID_WITHOUT_ROWS[name]
    if source == "flight":
        with RawFlightPeer([[RawEndpoint(flight_frames(messages))]], SCHEMA) as peer:
            script(service, success_after_start(service, peer))
            o = run_reader(reader, tmp_path)
        assert peer.actions == ["shutdown"]
    else:
        from peers.vantrel_node import Behaviour

        node_peers = request.getfixturevalue("node_peers")
        served_by_node(service, node_peers.node(Behaviour(answers={3: ipc_stream(messages)})))
        o = run_reader(reader, tmp_path, env=node_peers.env)
    assert_whole(o, reader, expected)
    if reader == "query":
        assert o.table.schema == SCHEMA
    if reader == "csv" and expected.num_rows == 0:
        # A result of batches without rows is not a result of no batches:
        # its file holds the header.
        assert o.file == b"n,s,d\n"


# ---- memory and dropped readers ----

X = pa.schema([("x", pa.int64())])
# 2 MiB of integers a batch; 128 of them an endpoint, 4 endpoints: 1 GiB.
X_BATCH = pa.record_batch([pa.array(range(1 << 18), pa.int64())], schema=X)
X_MESSAGES = ipc_messages(X, [X_BATCH])
X_FRAMES = flight_frames(X_MESSAGES)


def endless_endpoint(batches: int | None):
    """An endpoint whose answer is made as it is sent: the schema, then the
    same batch `batches` times (None: until the call ends)."""
    def frames():
        yield X_FRAMES[0]
        sent = 0
        while batches is None or sent < batches:
            yield X_FRAMES[1]
            sent += 1
    return RawEndpoint(frames)


@pytest.mark.skipif(UNDER_ASAN,
                    reason="under AddressSanitizer the RSS counts its shadow memory and the freed blocks it quarantines")
def test_one_row_of_a_1_gib_result_holds_little_memory(service, tmp_path):
    with RawFlightPeer([[endless_endpoint(128) for _ in range(4)]], X) as peer:
        script(service, success_after_start(service, peer))
        o = run_reader("hold", tmp_path, pause=3)
        sent = sum(g.frames_sent for g in peer.gets)
    assert o.error is None and o.rows == [{"x": 0}]
    peak = o.facts["peak"]
    assert peak < 200 << 20, (f"peak RSS {peak >> 20} MiB (now {o.facts['now'] >> 20} MiB) while holding one row; "
                              f"the peer sent {sent} frames of 2 MiB")


DROPPED = {
    # the server waits in its own code, ready to send
    "stalled endpoints": lambda: [[RawEndpoint(X_FRAMES + [Stall()]) for _ in range(3)]],
    # the server is blocked inside gRPC, its window full
    "endpoints blocked on flow control": lambda: [[endless_endpoint(None) for _ in range(3)]],
}


@pytest.mark.parametrize("name", DROPPED)
def test_a_dropped_iterator_ends_its_calls_within_a_second(service, tmp_path, name):
    with RawFlightPeer(DROPPED[name](), X) as peer:
        script(service, success_after_start(service, peer))
        o = run_reader("drop", tmp_path, pause=2.0)
        gets = list(peer.gets)
    assert o.error is None and o.rows == [{"x": 0}]
    dropped = o.facts["dropped"]
    assert gets, "no DoGet was opened"
    late = [(g.ticket, None if g.ended is None else round(g.ended - dropped, 2)) for g in gets
            if g.ended is None or g.ended > dropped + 1.0]
    assert not late, f"DoGets still open 1 s after the drop (ticket, seconds after it): {late}"


# ---- the process ----

def test_a_query_maps_no_flight_library(service, tmp_path):
    with RawFlightPeer([[RawEndpoint(flight_frames(MESSAGES))]], SCHEMA) as peer:
        script(service, success_after_start(service, peer))
        o = run_reader("maps", tmp_path)
    assert o.error is None and o.table.equals(pa.Table.from_batches(BATCHES))
    assert "pyarrow.flight" not in o.facts["modules"] and "pyarrow._flight" not in o.facts["modules"]
    flight_libraries = [path for path in o.facts["mapped"] if "arrow_flight" in os.path.basename(path)]
    assert flight_libraries == []


# ---- a nested column ----

NESTED = pa.schema([("n", pa.int64()), ("l", pa.list_(pa.int64()))])
NESTED_BATCH = pa.record_batch([pa.array([0, 1, 2], pa.int64()), pa.array([[1, 2], [3], [4, 5, None]],
                                                                          pa.list_(pa.int64()))], schema=NESTED)
NESTED_MESSAGES = ipc_messages(NESTED, [NESTED_BATCH] * 3)
# The list offsets [0, 2, 3, 6] of the second batch become [0, 4, 3, 6]:
# the second list has a length of -1 while the last offset still fits.
NESTED_MESSAGES[2] = corrupt(NESTED_MESSAGES[2], NESTED, column=1, buffer=1, index=1, value=4)
assert refused_by_full_validation(NESTED_MESSAGES)
NESTED_KEPT = {"json": b'[{"n":0,"l":[1,2]},{"n":1,"l":[3]},{"n":2,"l":[4,5,null]}',
               "jsonl": b'{"n":0,"l":[1,2]}\n{"n":1,"l":[3]}\n{"n":2,"l":[4,5,null]}\n'}


# The CSV export refuses a nested column at the first batch, before any
# validation could matter.
@pytest.mark.parametrize("reader", [r for r in READERS if r != "csv"])
@pytest.mark.parametrize("source", ["flight", "node"])
def test_a_nested_column_whose_offsets_run_backwards(request, service, tmp_path, source, reader):
    if source == "flight":
        with RawFlightPeer([[RawEndpoint(flight_frames(NESTED_MESSAGES))]], NESTED) as peer:
            script(service, success_after_start(service, peer))
            o = run_reader(reader, tmp_path)
    else:
        from peers.vantrel_node import Behaviour

        node_peers = request.getfixturevalue("node_peers")
        served_by_node(service, node_peers.node(Behaviour(answers={3: ipc_stream(NESTED_MESSAGES)})))
        o = run_reader(reader, tmp_path, env=node_peers.env)
    assert_query_error(o, reader, r"offset")
    if reader == "generator":
        assert (o.rows, o.after) == (NESTED_BATCH.to_pylist(), "end")
    elif reader in NESTED_KEPT:
        assert o.file == NESTED_KEPT[reader]
