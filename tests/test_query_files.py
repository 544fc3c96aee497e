"""Client.query_to_csv_file, query_to_json_file and query_to_parquet_file end
to end: the grpcio job service and the pyarrow.flight server of
test_query.py, the file read back from disk."""
import os
import pathlib
import threading

import duckdb
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from korvane import exceptions as E
from peers.flight import Endpoint, FlightPeer
from test_query import SCHEMA, batch, completion, dictionary_batches, methods, script, success_after_start

pytestmark = pytest.mark.no_build_tree

TWO_COLUMNS = pa.schema([("a", pa.int64()), ("b", pa.string())])
TWO_ROWS = pa.record_batch({"a": [1, None], "b": ["x", "y,z"]}, schema=TWO_COLUMNS)


def csv(c, path, **kw):
    return c.query_to_csv_file(path, "q", **kw)


def json_array(c, path, **kw):
    return c.query_to_json_file(path, "q", **kw)


def json_lines(c, path, **kw):
    return c.query_to_json_file(path, "q", file_format="jsonl", **kw)


def parquet(c, path, **kw):
    return c.query_to_parquet_file(path, "q", **kw)


def export(service, client, path, call, flights, schema, **kw):
    with FlightPeer(flights=flights, schema=schema) as peer:
        script(service, success_after_start(service, peer))
        return call(client, path, **kw)


# ---- what the text formats write ----

TEXT_CASES = [
    # name, call, flights, schema, max_rows, expected bytes
    ("csv two rows", csv, [[Endpoint([TWO_ROWS])]], TWO_COLUMNS, None, b'a,b\n1,x\n,"y,z"\n'),
    ("json two rows", json_array, [[Endpoint([TWO_ROWS])]], TWO_COLUMNS, None, b'[{"a":1,"b":"x"},{"b":"y,z"}]'),
    ("jsonl two rows", json_lines, [[Endpoint([TWO_ROWS])]], TWO_COLUMNS, None, b'{"a":1,"b":"x"}\n{"b":"y,z"}\n'),
    # Batches from several endpoints and flights end up in one file, in order.
    ("csv across endpoints", csv, [[Endpoint([batch(1, 2)]), Endpoint([batch(3)])], [Endpoint([batch(4)])]],
     SCHEMA, None, b"x\n1\n2\n3\n4\n"),
    ("json across endpoints", json_array, [[Endpoint([batch(1, 2)]), Endpoint([batch(3)])]], SCHEMA, None,
     b'[{"x":1},{"x":2},{"x":3}]'),
    # max_rows cuts the second batch in the middle.
    ("csv max_rows", csv, [[Endpoint([batch(1, 2, 3)]), Endpoint([batch(4, 5)])]], SCHEMA, 4, b"x\n1\n2\n3\n4\n"),
    ("json max_rows", json_array, [[Endpoint([batch(1, 2, 3)]), Endpoint([batch(4, 5)])]], SCHEMA, 4,
     b'[{"x":1},{"x":2},{"x":3},{"x":4}]'),
    ("jsonl max_rows", json_lines, [[Endpoint([batch(1, 2, 3)]), Endpoint([batch(4, 5)])]], SCHEMA, 2,
     b'{"x":1}\n{"x":2}\n'),
    ("csv max_rows 0", csv, [[Endpoint([batch(1, 2, 3)])]], SCHEMA, 0, b""),
    # No batch at all, and only batches without rows.
    ("csv no batch", csv, [[Endpoint([])]], TWO_COLUMNS, None, b""),
    ("json no batch", json_array, [[Endpoint([])]], TWO_COLUMNS, None, b"[]"),
    ("jsonl no batch", json_lines, [[Endpoint([])]], TWO_COLUMNS, None, b""),
    ("csv empty batches", csv, [[Endpoint([batch(), batch()])]], SCHEMA, None, b"x\n"),
    ("json empty batches", json_array, [[Endpoint([batch(), batch()])]], SCHEMA, None, b"[]"),
    ("jsonl empty batches", json_lines, [[Endpoint([batch(), batch()])]], SCHEMA, None, b""),
]


@pytest.mark.parametrize("name, call, flights, schema, max_rows, expected", TEXT_CASES, ids=[c[0] for c in TEXT_CASES])
def test_text_exports_write_the_rows(service, client, tmp_path, name, call, flights, schema, max_rows, expected):
    path = tmp_path / "out"
    returned = export(service, client, str(path), call, flights, schema, max_rows=max_rows)
    assert type(returned) is type(path) and returned == path
    assert path.read_bytes() == expected


PARQUET_TABLE = pa.table({
    "i": pa.array([1, None, 3, 4, 5], pa.int64()),
    "f": pa.array([1.5, float("inf"), None, -0.0, 2.0]),
    "s": pa.array(["a", None, "c,d", "", "e"]),
    "t": pa.array([0, 1_709_214_307_123_456, None, -1, 7], pa.timestamp("us")),
    "l": pa.array([[1, 2], [], None, [3], [None]], pa.list_(pa.int32())),
})


@pytest.mark.parametrize("max_rows, rows", [(None, 5), (3, 3), (0, 0)])
def test_parquet_export_reads_back_as_the_result(service, client, tmp_path, max_rows, rows):
    path = tmp_path / "out.parquet"
    batches = PARQUET_TABLE.to_batches(max_chunksize=2)
    export(service, client, path, parquet, [[Endpoint(batches[:1]), Endpoint(batches[1:])]], PARQUET_TABLE.schema,
           max_rows=max_rows)
    assert pq.read_table(path).equals(PARQUET_TABLE.slice(0, rows))


def test_parquet_export_of_no_batch_keeps_the_schema(service, client, tmp_path):
    path = tmp_path / "out.parquet"
    export(service, client, path, parquet, [[Endpoint([])]], TWO_COLUMNS)
    table = pq.read_table(path)
    assert (table.schema, table.num_rows) == (TWO_COLUMNS, 0)


def test_parquet_export_of_dictionaries_with_null_entries_reads_back_as_the_result(service, client, tmp_path):
    schema, batches = dictionary_batches()
    source = pa.Table.from_batches(batches + batches[1:])
    path = tmp_path / "out.parquet"
    export(service, client, path, parquet, [[Endpoint(batches), Endpoint(batches[1:])]], schema)
    back = pq.read_table(path)
    # pyarrow reads a dictionary of integers back as plain integers.
    assert back.schema.field("tag").type == schema.field("tag").type
    assert back.to_pylist() == source.to_pylist()
    rows = duckdb.sql(f"SELECT tag, code, nested.kind FROM read_parquet('{path}')").fetchall()
    assert rows == [(r["tag"], r["code"], r["nested"]["kind"]) for r in source.to_pylist()]


REPEATED_ENTRIES = pa.record_batch({
    "dup": pa.DictionaryArray.from_arrays(pa.array([i % 3 for i in range(3000)], pa.int32()),
                                          pa.array([b"dup"] * 20000)),
    "x": pa.DictionaryArray.from_arrays(pa.array([0] * 3000, pa.int16()), pa.array(["x"] * 5000)),
    "none": pa.DictionaryArray.from_arrays(pa.array([None] * 3000, pa.int32()), pa.array(["m"])),
})


@pytest.mark.parametrize("call, suffix", [(parquet, "parquet"), (csv, "csv"), (json_lines, "jsonl")])
def test_one_result_exported_forty_times_in_one_process_gives_equal_files(service, client, tmp_path, call, suffix):
    # Memory the writer reuses from one export to the next is where a byte
    # it never set would show; a fresh process's is often zeroed.
    batches = [REPEATED_ENTRIES.slice(0, 1100), REPEATED_ENTRIES.slice(1100)]
    files = set()
    with FlightPeer(flights=[[Endpoint(batches)]], schema=REPEATED_ENTRIES.schema) as peer:
        script(service, success_after_start(service, peer))
        for i in range(40):
            call(client, tmp_path / f"{i}.{suffix}")
            files.add((tmp_path / f"{i}.{suffix}").read_bytes())
    assert len(files) == 1
    if call is parquet:
        back = pq.read_table(tmp_path / "0.parquet")
        assert back.to_pylist() == REPEATED_ENTRIES.to_pylist()
        stats = pq.ParquetFile(tmp_path / "0.parquet").metadata.row_group(0).column(2).statistics
        assert (stats.null_count, stats.has_min_max) == (3000, False)


def test_sixteen_parquet_exports_at_once_each_write_the_file_of_one(service, client, tmp_path):
    # More exports than the workers that encode their columns, each in a thread of its own.
    rows = 300_000
    table = pa.table({
        "i": pa.array(range(rows), pa.int64()),
        "f": pa.array([i / 7 for i in range(rows)]),
        "s": pa.array([f"row {i % 5000}" for i in range(rows)]),
        "t": pa.array(range(0, rows * 1000, 1000), pa.timestamp("us")),
    })
    batches = table.to_batches(max_chunksize=40_000)
    flights = [[Endpoint(batches[:3]), Endpoint(batches[3:])]]
    with FlightPeer(flights=flights, schema=table.schema) as peer:
        alone = tmp_path / "alone.parquet"
        script(service, success_after_start(service, peer))
        parquet(client, alone)
        paths = [tmp_path / f"at-once-{n}.parquet" for n in range(16)]
        for _ in paths:
            script(service, success_after_start(service, peer))
        failures = []

        def one(path):
            try:
                parquet(client, path)
            except BaseException as error:  # reported below, in the test's thread
                failures.append(error)

        threads = [threading.Thread(target=one, args=(path,)) for path in paths]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
        assert not any(thread.is_alive() for thread in threads)
    assert failures == []
    expected = alone.read_bytes()
    assert pq.read_table(alone).equals(table)
    assert [path.read_bytes() == expected for path in paths] == [True] * len(paths)


# ---- the path ----

@pytest.mark.parametrize("call", [csv, json_array, json_lines, parquet])
def test_a_relative_path_comes_back_relative(service, client, tmp_path, monkeypatch, call):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "rel").mkdir()
    returned = export(service, client, "rel/out", call, [[Endpoint([batch(1)])]], SCHEMA)
    assert returned == pathlib.Path("rel/out") and not returned.is_absolute()
    assert (tmp_path / "rel" / "out").stat().st_size > 0


def test_bytes_and_path_objects_are_taken_as_paths(service, client, tmp_path):
    path = tmp_path / "out.csv"
    assert export(service, client, os.fsencode(path), csv, [[Endpoint([batch(1)])]], SCHEMA) == path
    assert export(service, client, path, csv, [[Endpoint([batch(2)])]], SCHEMA) == path
    assert path.read_bytes() == b"x\n2\n"  # truncated, not appended to


def test_the_file_is_created_with_0666_before_the_umask(service, client, tmp_path):
    path = tmp_path / "out.csv"
    old = os.umask(0o027)
    try:
        export(service, client, path, csv, [[Endpoint([batch(1)])]], SCHEMA)
    finally:
        os.umask(old)
    assert path.stat().st_mode & 0o777 == 0o640


# ---- failures ----

@pytest.mark.parametrize("call", [csv, json_array, json_lines, parquet])
def test_a_failed_query_leaves_an_existing_file_untouched(service, client, tmp_path, call):
    pb = service.pb
    path = tmp_path / "out"
    path.write_bytes(b"before")
    script(service, [completion(service, rejected=pb.JobRejected(reason="no"))])
    with pytest.raises(E.KorvaneQueryError, match="^job rejected: no$"):
        call(client, path)
    assert path.read_bytes() == b"before"
    missing = tmp_path / "missing"
    script(service, [completion(service, rejected=pb.JobRejected(reason="no"))])
    with pytest.raises(E.KorvaneQueryError):
        call(client, missing)
    assert not missing.exists()


@pytest.mark.parametrize("file_format", ["JSON", "Jsonl", "json ", "", "csv"])
def test_an_unknown_json_format_is_refused_before_anything_is_sent(service, client, tmp_path, file_format):
    path = tmp_path / "out"
    with pytest.raises(ValueError) as info:
        client.query_to_json_file(path, "q", file_format=file_format)
    assert type(info.value) is ValueError
    assert str(info.value) == f"file_format must be 'json' or 'jsonl', got '{file_format}'"
    assert methods(service) == [] and not path.exists()


NO_DIRECTORY = "Io error: No such file or directory (os error 2)"
A_DIRECTORY = "Io error: Is a directory (os error 21)"
# Writing is refused by the device itself, root or not; the Parquet writer
# reports it in its own words.
DEVICE_FULL = "Io error: No space left on device (os error 28)"
PARQUET_DEVICE_FULL = "Parquet argument error: Error writing bytes to file: [errno 28] No space left on device"

FILE_FAILURES = [
    (f"{name} {call.__name__}", where, call, PARQUET_DEVICE_FULL if (call, text) == (parquet, DEVICE_FULL) else text)
    for name, where, text in [("missing directory", "no/such/dir/out", NO_DIRECTORY),
                              ("a directory", ".", A_DIRECTORY),
                              ("a full device", "/dev/full", DEVICE_FULL)]
    for call in (csv, json_array, json_lines, parquet)
]


@pytest.mark.parametrize("name, where, call, text", FILE_FAILURES, ids=[f[0] for f in FILE_FAILURES])
def test_file_failures_raise_the_io_error(service, client, tmp_path, name, where, call, text):
    path = tmp_path / where
    with pytest.raises(E.KorvaneQueryError) as info:
        export(service, client, path, call, [[Endpoint([batch(1, 2)])]], SCHEMA)
    assert type(info.value) is E.KorvaneQueryError and str(info.value) == text
    if name.startswith("missing"):
        assert not path.parent.exists()


def read_only_file(tmp_path):
    """A file that refuses to be opened for writing, and the errno it gives."""
    path = tmp_path / "out.csv"
    path.write_bytes(b"before")
    path.chmod(0o444)
    if os.geteuid() == 0:
        # Root passes over the mode bits; sysfs still refuses a writer for an
        # attribute without a store.
        path = pathlib.Path("/sys/kernel/uevent_seqnum")
    try:
        os.close(os.open(path, os.O_WRONLY))
    except OSError as error:
        return path, error.errno
    pytest.skip(f"{path} can be opened for writing here")


@pytest.mark.parametrize("call", [csv, json_lines, parquet])
def test_a_read_only_file_is_refused(service, client, tmp_path, call):
    path, errno = read_only_file(tmp_path)
    before = path.read_bytes() if path.is_relative_to(tmp_path) else None
    with pytest.raises(E.KorvaneQueryError) as info:
        export(service, client, path, call, [[Endpoint([batch(1)])]], SCHEMA)
    assert str(info.value) == f"Io error: {os.strerror(errno)} (os error {errno})"
    if before is not None:
        assert path.read_bytes() == before


STREAM_FAILURES = [
    ("csv", csv, b"x\n1\n2\n"),
    ("json", json_array, b'[{"x":1},{"x":2}'),
    ("jsonl", json_lines, b'{"x":1}\n{"x":2}\n'),
]


@pytest.mark.parametrize("name, call, kept", STREAM_FAILURES, ids=[f[0] for f in STREAM_FAILURES])
def test_a_stream_failing_in_the_middle_keeps_what_was_written(service, client, tmp_path, name, call, kept):
    path = tmp_path / "out"
    with pytest.raises(E.KorvaneQueryError, match="lost"):
        export(service, client, path, call, [[Endpoint([batch(1, 2)]), Endpoint(error="lost")]], SCHEMA)
    assert path.read_bytes() == kept


def test_a_nested_column_in_csv_keeps_the_header_only(service, client, tmp_path):
    schema = pa.schema([("a", pa.int64()), ("l", pa.list_(pa.int64()))])
    nested = pa.record_batch({"a": [1], "l": [[1]]}, schema=schema)
    path = tmp_path / "out.csv"
    with pytest.raises(E.KorvaneQueryError) as info:
        export(service, client, path, csv, [[Endpoint([nested])]], schema)
    assert str(info.value) == "Csv error: Nested type list<item: int64> is not supported in CSV"
    assert path.read_bytes() == b"a,l\n"


def test_a_batch_that_fails_before_the_stream_does_is_the_error_reported(service, client, tmp_path):
    # Big enough to be still formatting on the workers when the stream error arrives.
    rows = 40_000
    schema = pa.schema([("t", pa.timestamp("s", tz="Nowhere/Atlantis"))])
    failing = pa.record_batch([pa.array([None] * (rows - 1) + [0], schema.field("t").type)], schema=schema)
    path = tmp_path / "out.csv"
    with pytest.raises(E.KorvaneQueryError) as info:
        export(service, client, path, csv, [[Endpoint([failing]), Endpoint(error="lost")]], schema)
    assert str(info.value) == f'Csv error: Error processing row {rows}, col 1: Invalid timezone "Nowhere/Atlantis"'
    assert path.read_bytes() == b"t\n" + b'""\n' * (rows - 1)


def test_a_parquet_batch_that_fails_before_the_stream_does_is_the_error_reported(service, client, tmp_path):
    # Nanoseconds that the file's microseconds cannot hold, in the middle of
    # a batch big enough to be still encoding on the workers when the stream
    # error arrives; the row group it is in has not ended.
    rows = 200_000
    schema = pa.schema([("i", pa.int64()), ("t", pa.timestamp("ns"))])
    values = [i * 1000 for i in range(rows)]
    values[rows // 2] += 1
    failing = pa.record_batch([pa.array(range(rows), pa.int64()), pa.array(values, pa.timestamp("ns"))], schema=schema)
    path = tmp_path / "out.parquet"
    with pytest.raises(E.KorvaneQueryError) as info:
        export(service, client, path, parquet, [[Endpoint([failing]), Endpoint(error="lost")]], schema)
    assert "would lose data" in str(info.value), str(info.value)
    assert path.read_bytes() == b"PAR1"
