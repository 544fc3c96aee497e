"""Minimum and maximum values longer than 64 bytes stay out of a Parquet
result file: out of the column chunk's statistics and, with them, out of its
column index. Shorter ones are kept whole."""
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from query_writers_tool import needs_tool, run_tool, write_stream

pytestmark = needs_tool

COLUMNS = [
    # name, type, values, min and max kept
    ("one byte", pa.string(), ["b", "a"], True),
    ("64 bytes", pa.string(), ["x" * 64, "w" * 64], True),
    ("65 bytes", pa.string(), ["x" * 65, "w" * 65], False),
    ("100 bytes", pa.string(), ["x" * 100, "y" * 100], False),
    # The bound counts bytes, not characters: "é" takes two.
    ("32 two-byte characters", pa.string(), ["\u00e9" * 32, "a"], True),
    ("33 two-byte characters", pa.string(), ["\u00e9" * 33, "\u00e9" * 33], False),
    # A long maximum takes the short minimum with it.
    ("short min, 100-byte max", pa.string(), ["a", "z" * 100], False),
    ("100-byte min, short max", pa.string(), ["a" * 100, "b"], False),
    ("nulls and 100 bytes", pa.string(), [None, "x" * 100], False),
    ("100-byte binary", pa.binary(), [b"\x01" * 100, b"\x02" * 100], False),
    ("100-byte large string", pa.large_string(), ["x" * 100, "y" * 100], False),
    ("integers", pa.int64(), [7, -3], True),
]


@pytest.fixture(scope="module")
def metadata(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("stats")
    schema = pa.schema([(name, type_) for name, type_, _, _ in COLUMNS])
    batch = pa.record_batch([pa.array(values, type_) for _, type_, values, _ in COLUMNS], schema=schema)
    write_stream(tmp / "source.arrows", schema, [batch])
    done = run_tool("parquet", tmp / "source.arrows", tmp / "out.parquet")
    assert done.returncode == 0, done.stderr
    meta = pq.ParquetFile(tmp / "out.parquet").metadata
    return {meta.row_group(0).column(i).path_in_schema: meta.row_group(0).column(i) for i in range(meta.num_columns)}


@pytest.mark.parametrize("name, type_, values, kept", COLUMNS, ids=[c[0] for c in COLUMNS])
def test_statistics_values_over_64_bytes_are_left_out(metadata, name, type_, values, kept):
    chunk = metadata[name]
    stats = chunk.statistics
    present = [v for v in values if v is not None]
    assert chunk.is_stats_set
    # The counts are kept either way.
    assert (stats.null_count, stats.num_values) == (len(values) - len(present), len(present))
    assert stats.has_min_max == kept
    if kept:
        assert (stats.min, stats.max) == (min(present), max(present))
    assert chunk.has_column_index == kept
    assert chunk.has_offset_index


def dictionary(indices, entries, index_type=pa.int32(), value_type=pa.string()):
    return pa.DictionaryArray.from_arrays(pa.array(indices, index_type), pa.array(entries, value_type))


# name, column: statistics of the rows' values only, on each path of the writer.
ROW_STATISTICS = [
    ("all null, an unused entry", dictionary([None, None, None], ["m"])),
    ("all null, no entry", dictionary([None, None], [])),
    ("unused entries on both sides", dictionary([1, None, 1, 2], ["a", "m", "n", "z"])),
    # A null and one entry used of two: as many distinct indices as entries.
    ("a null and all entries but one used", dictionary([0, None, 0], ["b", "zz"])),
    ("the same past a write batch of 1024 rows", dictionary([0] * 1500 + [None] * 600, ["b", "zz"])),
    ("repeated entries", dictionary([2, 0, 2], ["k"] * 5000)),
    ("a null entry", dictionary([0, 1, 0], ["q", None, "a"])),
    ("repeated binary entries", dictionary([0, 1, 2, 0], [b"\x0c", b"", b""], pa.int8(), pa.binary())),
    ("integers, unused extremes", dictionary([1, 1], [-5, 3, 99], value_type=pa.int64())),
    ("plain column, all null", pa.array([None, None], pa.string())),
]


@pytest.mark.parametrize("serial", [False, True], ids=["workers", "one thread"])
@pytest.mark.parametrize("name, column", ROW_STATISTICS, ids=[r[0] for r in ROW_STATISTICS])
def test_statistics_are_those_of_the_rows(tmp_path, name, column, serial):
    import duckdb

    # Beside a struct column, the writer takes its other path.
    for shape in ("flat", "struct"):
        c = column if shape == "flat" else pa.StructArray.from_arrays([column], ["v"])
        schema = pa.schema([("c", c.type)])
        source, out = tmp_path / f"{shape}.arrows", tmp_path / f"{shape}.parquet"
        write_stream(source, schema, [pa.record_batch([c], schema=schema)])
        done = run_tool("parquet", source, out, serial=serial)
        assert done.returncode == 0, done.stderr
        values = [v for v in column.to_pylist() if v is not None]
        stats = pq.ParquetFile(out).metadata.row_group(0).column(0).statistics
        assert (stats.null_count, stats.num_values) == (len(column) - len(values), len(values))
        if not values:
            assert not stats.has_min_max
        else:
            assert (stats.has_min_max, stats.min, stats.max) == (True, min(values), max(values))
        field = "c" if shape == "flat" else "c.v"
        answer = duckdb.sql(f"SELECT min({field}), max({field}) FROM read_parquet('{out}')").fetchall()[0]
        assert answer == ((min(values), max(values)) if values else (None, None))
        assert pq.read_table(out).column(0).to_pylist() == c.to_pylist()
