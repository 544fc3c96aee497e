"""Seeded random results of every column type, in batches of odd lengths
with nulls, dictionaries and nested values, exported by
korvane_query_writers_tool to CSV, JSON, JSON Lines and Parquet and read back
by other readers: Python's csv and json (strict: no NaN tokens), DuckDB,
polars and pyarrow. The CSV and JSON texts are held to the table of value
texts at the top of src/exports/value_text.cpp, written again here from that
table; zoneinfo gives the offsets of zoned stamps. Parquet reads back as the
result, with the statistics of its rows. A few seeds run in the suite;
scripts/export_differential.sh runs many (KORVANE_DIFFERENTIAL_SEEDS,
KORVANE_DIFFERENTIAL_FIRST_SEED)."""
import csv
import datetime
import decimal
import json
import math
import os
import random
import struct
from zoneinfo import ZoneInfo

import duckdb

# polars names zones by the database alone; the fixed offsets (+05:45) of
# these results it is told to take as they are.
os.environ.setdefault("POLARS_IGNORE_TIMEZONE_PARSE_ERROR", "1")
import polars  # noqa: E402
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from query_writers_tool import needs_tool, run_tool, write_stream

pytestmark = needs_tool

FIRST_SEED = int(os.environ.get("KORVANE_DIFFERENTIAL_FIRST_SEED", "0"))
SEEDS = int(os.environ.get("KORVANE_DIFFERENTIAL_SEEDS", "8"))

UTC = datetime.timezone.utc
PER = {"s": 1, "ms": 1000, "us": 10**6, "ns": 10**9}
ZONES = ["UTC", "+05:45", "-03:30", "Europe/Paris", "America/New_York", "Australia/Sydney", "Asia/Kolkata",
         "America/Santiago"]

# ---- the table of value texts ----


def civil(days: int) -> tuple[int, int, int]:
    z = days + 719468
    era = z // 146097
    doe = z - era * 146097
    yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
    doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
    mp = (5 * doy + 2) // 153
    d = doy - (153 * mp + 2) // 5 + 1
    m = mp + 3 if mp < 10 else mp - 9
    return yoe + era * 400 + (m <= 2), m, d


def date_text(days: int) -> str:
    y, m, d = civil(days)
    year = f"-{-y:04d}" if y < 0 else f"{y:04d}"
    return f"{year}-{m:02d}-{d:02d}"


def fraction(nanos: int) -> str:
    if nanos == 0:
        return ""
    if nanos % 10**6 == 0:
        return f".{nanos // 10**6:03d}"
    if nanos % 1000 == 0:
        return f".{nanos // 1000:06d}"
    return f".{nanos:09d}"


def clock(seconds_of_day: int, nanos: int) -> str:
    return f"{seconds_of_day // 3600:02d}:{seconds_of_day // 60 % 60:02d}:{seconds_of_day % 60:02d}{fraction(nanos)}"


def split(value: int, unit: str) -> tuple[int, int]:
    s, r = divmod(value, PER[unit])
    return s, r * (10**9 // PER[unit])


def date_time(seconds: int, nanos: int) -> str:
    days, of_day = divmod(seconds, 86400)
    return f"{date_text(days)}T{clock(of_day, nanos)}"


def zone_offset(zone: str, seconds: int) -> int:
    if zone == "UTC":
        return 0
    if zone[0] in "+-":
        return (-1 if zone[0] == "-" else 1) * (int(zone[1:3]) * 3600 + int(zone[4:6]) * 60)
    at = datetime.datetime(1970, 1, 1, tzinfo=UTC) + datetime.timedelta(seconds=seconds)
    offset = int(at.astimezone(ZoneInfo(zone)).utcoffset().total_seconds())
    minutes = (abs(offset) + 30) // 60
    return minutes * 60 if offset >= 0 else -minutes * 60


def seconds_text(value: int, per: int) -> str:
    sign = "-" if value < 0 else ""
    magnitude = abs(value)
    return f"{sign}{magnitude // per}{fraction(magnitude % per * (10**9 // per))}"


def flat_text(t: pa.DataType, raw):
    """The text of one non-null value and whether JSON writes it as a string."""
    if pa.types.is_dictionary(t):
        return flat_text(t.value_type, raw)
    if pa.types.is_run_end_encoded(t):
        return flat_text(t.value_type, raw)
    if pa.types.is_boolean(t):
        return ("true" if raw else "false"), False
    if pa.types.is_integer(t):
        return str(raw), False
    if pa.types.is_decimal(t):
        return format(raw, "f"), True
    if pa.types.is_string(t) or pa.types.is_large_string(t) or pa.types.is_string_view(t):
        return raw, True
    if pa.types.is_binary(t) or pa.types.is_large_binary(t) or pa.types.is_binary_view(t) \
            or pa.types.is_fixed_size_binary(t):
        return raw.hex(), True
    if pa.types.is_date32(t):
        return date_text(raw), True
    if pa.types.is_date64(t):
        return date_text(raw // 86400000), True
    if pa.types.is_time(t):
        return clock(*split(raw, t.unit)), True
    if pa.types.is_timestamp(t):
        s, nanos = split(raw, t.unit)
        if not t.tz:
            return date_time(s, nanos), True
        offset = zone_offset(t.tz, s)
        sign = "-" if offset < 0 else "+"
        return f"{date_time(s + offset, nanos)}{sign}{abs(offset) // 3600:02d}:{abs(offset) // 60 % 60:02d}", True
    if pa.types.is_duration(t):
        return f"{'-' if raw < 0 else ''}PT{seconds_text(abs(raw), PER[t.unit])}S", True
    if t == pa.month_day_nano_interval():
        months, days, nanos = raw
        return f"P{months}M{days}DT{seconds_text(nanos, 10**9)}S", True
    raise AssertionError(f"no text for {t}")


def is_float(t: pa.DataType) -> bool:
    return pa.types.is_floating(t) or (pa.types.is_dictionary(t) and pa.types.is_floating(t.value_type))


def float_equal(text_or_number, raw: float, t: pa.DataType) -> bool:
    value = float(text_or_number)
    width = t.bit_width if pa.types.is_floating(t) else t.value_type.bit_width
    if width != 64:
        value = struct.unpack("e" if width == 16 else "f", struct.pack("e" if width == 16 else "f", value))[0]
    return (math.isnan(value) and math.isnan(raw)) or value == raw


def float_csv_text_ok(text: str, raw: float, t) -> bool:
    if math.isnan(raw):
        return text == "NaN"
    if math.isinf(raw):
        return text == ("inf" if raw > 0 else "-inf")
    # Integral values keep a point, so that a reader still sees a float.
    return float_equal(text, raw, t) and ("." in text or "e" in text)


def expected_json(t: pa.DataType, raw):
    """The JSON value of a non-null value, as json.loads gives it; floats
    are compared apart."""
    if pa.types.is_struct(t):
        return {t.field(i).name: expected_json(t.field(i).type, v) for i, v in enumerate(raw) if v is not None}
    if pa.types.is_list(t) or pa.types.is_large_list(t) or pa.types.is_fixed_size_list(t):
        return [None if v is None else expected_json(t.value_type, v) for v in raw]
    if is_float(t):
        return raw if math.isfinite(raw) else None
    text, quoted = flat_text(t, raw)
    if quoted:
        return text
    return raw


def json_equal(t: pa.DataType, got, raw) -> bool:
    if pa.types.is_struct(t):
        members = {t.field(i).name: (t.field(i).type, v) for i, v in enumerate(raw) if v is not None}
        return isinstance(got, dict) and got.keys() == members.keys() and all(
            json_equal(mt, got[k], v) for k, (mt, v) in members.items())
    if pa.types.is_list(t) or pa.types.is_large_list(t) or pa.types.is_fixed_size_list(t):
        return isinstance(got, list) and len(got) == len(raw) and all(
            (g is None) if v is None else json_equal(t.value_type, g, v) for g, v in zip(got, raw))
    if is_float(t):
        return got is None if not math.isfinite(raw) else (isinstance(got, (int, float)) and float_equal(got, raw, t))
    return got == expected_json(t, raw)


# ---- random results ----


def pick_ints(rng, n, lo, hi):
    edges = [lo, hi, 0 if lo <= 0 <= hi else lo]
    return [rng.choice(edges) if rng.random() < 0.1 else rng.randint(lo, hi) for _ in range(n)]


def random_float(rng, width):
    r = rng.random()
    if r < 0.05:
        v = rng.choice([math.nan, math.inf, -math.inf, 0.0, -0.0, 1.0, 1e16, 1e-7])
    elif r < 0.3:
        v = float(rng.randint(-10**6, 10**6))
    else:
        v = rng.uniform(-1, 1) * 10 ** rng.randint(-30, 30)
    if width != 64:
        fmt = "e" if width == 16 else "f"
        try:
            v = struct.unpack(fmt, struct.pack(fmt, v))[0]
        except OverflowError:
            v = math.inf
    return v


def stamp_range(unit, zone):
    """Raw values whose local times stay inside the years 0001 to 9998 (zoned)
    or a little past 0000 to 9999 (not zoned), within int64."""
    lo, hi = (-62135596800 + 86400, 253370764800) if zone else (-10**12, 10**12)
    return max(-2**63, lo * PER[unit]), min(2**63 - 1, hi * PER[unit] + PER[unit] - 1)


# name: (type, a function of (rng, n) giving the raw values, how pyarrow makes the array)
def flat_types():
    types = [
        pa.bool_(), pa.int8(), pa.int16(), pa.int32(), pa.int64(), pa.uint8(), pa.uint16(), pa.uint32(), pa.uint64(),
        pa.float16(), pa.float32(), pa.float64(), pa.decimal32(7, 2), pa.decimal64(15, 3), pa.decimal128(20, 4),
        pa.decimal256(40, 5), pa.string(), pa.large_string(), pa.string_view(), pa.binary(), pa.large_binary(),
        pa.binary_view(), pa.binary(3), pa.date32(), pa.date64(), pa.time32("s"), pa.time32("ms"), pa.time64("us"),
        pa.time64("ns"), pa.duration("s"), pa.duration("ms"), pa.duration("us"), pa.duration("ns"),
        pa.month_day_nano_interval(), pa.null(),
    ]
    types += [pa.timestamp(u) for u in PER]
    types += [pa.timestamp(u, tz=z) for u in PER for z in ZONES]
    return types


def raw_values(rng, t: pa.DataType, n: int):
    if pa.types.is_null(t):
        return [None] * n
    if pa.types.is_boolean(t):
        return [rng.random() < 0.5 for _ in range(n)]
    if pa.types.is_integer(t):
        bits = t.bit_width
        signed = pa.types.is_signed_integer(t)
        return pick_ints(rng, n, -2**(bits - 1) if signed else 0, 2**(bits - 1) - 1 if signed else 2**bits - 1)
    if pa.types.is_floating(t):
        return [random_float(rng, t.bit_width) for _ in range(n)]
    if pa.types.is_decimal(t):
        return [decimal.Decimal(rng.randint(-10**t.precision + 1, 10**t.precision - 1)).scaleb(-t.scale, decimal.Context(prec=100))
                for _ in range(n)]
    if pa.types.is_string(t) or pa.types.is_large_string(t) or pa.types.is_string_view(t):
        alphabet = ['a', 'b', ',', '"', '\n', '\r', ' ', 'é', '\u2028', '\\', '\t', '\x01', '😀', 'x' * 20]
        return ["".join(rng.choice(alphabet) for _ in range(rng.randint(0, 6))) for _ in range(n)]
    if pa.types.is_fixed_size_binary(t):
        return [bytes(rng.randrange(256) for _ in range(t.byte_width)) for _ in range(n)]
    if pa.types.is_binary(t) or pa.types.is_large_binary(t) or pa.types.is_binary_view(t):
        return [bytes(rng.randrange(256) for _ in range(rng.randint(0, 5))) for _ in range(n)]
    if pa.types.is_date32(t):
        return pick_ints(rng, n, -1_000_000, 3_000_000)
    if pa.types.is_date64(t):
        return pick_ints(rng, n, -10**14, 10**14)
    if pa.types.is_time(t):
        return pick_ints(rng, n, 0, 86400 * PER[t.unit] - 1)
    if pa.types.is_timestamp(t):
        return pick_ints(rng, n, *stamp_range(t.unit, t.tz))
    if pa.types.is_duration(t):
        # As far as Python's timedelta reaches, which pyarrow reads them into.
        most = min(2**63 - 1, 86_399_999_999_999 * PER[t.unit])
        return pick_ints(rng, n, -most, most)
    if t == pa.month_day_nano_interval():
        return [(rng.randint(-2**31, 2**31 - 1), rng.randint(-2**31, 2**31 - 1), rng.randint(-2**63, 2**63 - 1))
                for _ in range(n)]
    raise AssertionError(t)


def make_array(t: pa.DataType, raws: list):
    if pa.types.is_time32(t) or pa.types.is_date32(t):
        return pa.array(raws, pa.int32()).cast(t)
    if pa.types.is_time64(t) or pa.types.is_date64(t) or pa.types.is_timestamp(t) or pa.types.is_duration(t):
        return pa.array(raws, pa.int64()).cast(t)
    if t == pa.month_day_nano_interval():
        return pa.array([None if r is None else pa.MonthDayNano(r) for r in raws], t)
    return pa.array(raws, t)


def random_column(rng, n, nested_ok):
    """A column: its type, its array and the raw value of each row (None for a null)."""
    kind = rng.random()
    if nested_ok and kind < 0.15:
        inner = rng.choice([pa.int64(), pa.string(), pa.timestamp("ms", tz=rng.choice(ZONES)), pa.float32()])
        raws = raw_values(rng, inner, n)
        nulls = [rng.random() < 0.2 for _ in range(n)]
        if rng.random() < 0.5:
            ints = raw_values(rng, pa.int32(), n)
            a = pa.StructArray.from_arrays([make_array(pa.int32(), ints), make_array(inner, raws)], ["i", "v"],
                                           mask=pa.array(nulls, pa.bool_()))
            return a, [None if z else (i, v) for z, i, v in zip(nulls, ints, raws)]
        lengths = [rng.randint(0, 3) for _ in range(n)]
        items_raw = raw_values(rng, inner, sum(lengths))
        items_raw = [None if rng.random() < 0.15 else v for v in items_raw]
        offsets = [0]
        for length in lengths:
            offsets.append(offsets[-1] + length)
        a = pa.ListArray.from_arrays(pa.array(offsets, pa.int32()), make_array(inner, items_raw), mask=pa.array(nulls, pa.bool_()))
        return a, [None if z else items_raw[offsets[i]:offsets[i + 1]] for i, z in enumerate(nulls)]
    t = rng.choice(flat_types())
    raws = raw_values(rng, t, n)
    null_share = rng.choice([0.0, 0.2, 1.0])
    raws = [None if rng.random() < null_share else v for v in raws]
    values = make_array(t, raws)
    if not pa.types.is_null(t) and kind > 0.8:
        # Dictionaries that repeat entries and hold unused ones.
        entries = make_array(t, raw_values(rng, t, rng.randint(1, 4)))
        entries = pa.concat_arrays([entries, entries, entries.slice(0, 1)])
        picks = [rng.randrange(len(entries)) for _ in range(n)]
        picks = [None if r is None else p for r, p in zip(raws, picks)]
        entry_raws = entries.to_pylist() if not is_raw_temporal(t) else None
        values = pa.DictionaryArray.from_arrays(pa.array(picks, pa.int32()), entries)
        raws = [None if p is None else raw_of(entries, t, p, entry_raws) for p in picks]
    return values, raws


def is_raw_temporal(t):
    return (pa.types.is_temporal(t) and not pa.types.is_interval(t)) or t == pa.month_day_nano_interval()


def raw_of(entries, t, p, entry_raws):
    if entry_raws is not None:
        return entry_raws[p]
    if t == pa.month_day_nano_interval():
        v = entries[p].as_py()
        return (v.months, v.days, v.nanoseconds)
    width = pa.int32() if (pa.types.is_time32(t) or pa.types.is_date32(t)) else pa.int64()
    return entries.slice(p, 1).cast(width)[0].as_py()


def random_result(seed):
    rng = random.Random(seed)
    rows = rng.choice([0, 1, 7, 100, 1000, 3000])
    columns = [random_column(rng, rows, nested_ok=True) for _ in range(rng.randint(1, 5))]
    names = [f"c{i}" for i in range(len(columns))]
    schema = pa.schema([(name, a.type) for name, (a, _) in zip(names, columns)])
    whole = pa.record_batch([a for a, _ in columns], schema=schema)
    cuts = sorted(rng.sample(range(rows + 1), min(rows + 1, rng.randint(0, 4))))
    batches, start = [], 0
    for cut in cuts + [rows]:
        batches.append(whole.slice(start, cut - start))
        start = cut
    return schema, batches, [raws for _, raws in columns]


# ---- the readers ----


def has_nested(schema):
    return any(pa.types.is_nested(f.type) for f in schema)


def check_csv(path, schema, columns, rows):
    if has_nested(schema):
        return
    with open(path, newline="", encoding="utf-8") as f:
        records = list(csv.reader(f))
    assert records[0] == list(schema.names)
    assert len(records) == rows + 1
    for r, record in enumerate(records[1:]):
        assert len(record) == len(schema)
        for c, field in enumerate(schema):
            raw = columns[c][r]
            if raw is None:
                assert record[c] == "", (field, r)
            elif is_float(field.type):
                assert float_csv_text_ok(record[c], raw, field.type), (field, record[c], raw)
            else:
                assert record[c] == flat_text(field.type, raw)[0], (field, r)
    if rows == 0:
        return
    ducks = duckdb.sql(f"SELECT * FROM read_csv('{path}', all_varchar=true, header=true, delim=',', quote='\"', "
                       f"escape='\"', new_line='\\n', strict_mode=true)").fetchall()
    assert [tuple(v or "" for v in row) for row in ducks] == [tuple(r) for r in records[1:]]
    frame = polars.read_csv(path, infer_schema=False, quote_char='"', has_header=True)
    assert [tuple(v or "" for v in row) for row in frame.rows()] == [tuple(r) for r in records[1:]]


def strict_json(text):
    def refuse(token):
        raise ValueError(f"not JSON: {token}")
    return json.loads(text, parse_constant=refuse)


def check_json_rows(objects, schema, columns, rows):
    assert len(objects) == rows
    for r, obj in enumerate(objects):
        present = {f.name: (f.type, columns[c][r]) for c, f in enumerate(schema)
                   if columns[c][r] is not None and not pa.types.is_null(f.type)}
        assert list(obj) == list(present), (r, obj)
        for name, (t, raw) in present.items():
            assert json_equal(t, obj[name], raw), (name, t, obj[name], raw)


def check_jsonl(path, schema, columns, rows):
    lines = path.read_bytes().split(b"\n")
    assert lines[-1] == b""
    objects = [strict_json(line) for line in lines[:-1]]
    check_json_rows(objects, schema, columns, rows)
    if rows:
        ducks = duckdb.sql(f"SELECT json FROM read_ndjson_objects('{path}')").fetchall()
        assert [strict_json(d[0]) for d in ducks] == objects


def check_json(path, schema, columns, rows):
    text = path.read_text(encoding="utf-8")
    objects = strict_json(text)
    assert isinstance(objects, list)
    check_json_rows(objects, schema, columns, rows)
    if rows:
        ducks = duckdb.sql(f"SELECT json FROM read_json_objects('{path}', format='array')").fetchall()
        assert [strict_json(d[0]) for d in ducks] == objects


ORDERED = (pa.types.is_integer, pa.types.is_string)


def comparable(value):
    """NaN made equal to itself."""
    if isinstance(value, float) and math.isnan(value):
        return "NaN"
    if isinstance(value, dict):
        return {k: comparable(v) for k, v in value.items()}
    if isinstance(value, list):
        return [comparable(v) for v in value]
    return value


def plain(table: pa.Table) -> list:
    """Each column's values, dictionaries decoded and flat time values as
    their integers (Python's dates do not reach every year)."""
    out = []
    for column in table.columns:
        if pa.types.is_dictionary(column.type):
            if pa.types.is_binary_view(column.type.value_type) or pa.types.is_string_view(column.type.value_type):
                out.append(column.to_pylist())  # pyarrow casts no dictionary of views
                continue
            column = column.cast(column.type.value_type)
        t = column.type
        if pa.types.is_timestamp(t) or pa.types.is_date64(t) or pa.types.is_duration(t) or pa.types.is_time64(t):
            column = column.cast(pa.int64())
        elif pa.types.is_date32(t) or pa.types.is_time32(t):
            column = column.cast(pa.int32())
        out.append(column.to_pylist())
    return out


def check_parquet(path, reference, schema, batches, columns, rows):
    back = pq.read_table(path)
    # The types read back are those of pyarrow's own writer with the same
    # settings (format 1.0 stores seconds as milliseconds, names list items
    # "element").
    assert back.schema == pq.read_table(reference).schema
    source = pa.Table.from_batches(batches, schema=schema)
    assert comparable(plain(back)) == comparable(plain(pq.read_table(reference)))
    assert duckdb.sql(f"SELECT count(*) FROM read_parquet('{path}')").fetchall() == [(rows,)]
    try:
        frame = polars.read_parquet(path)
    except polars.exceptions.PolarsError:
        # A type polars does not hold (a decimal past 38 digits): the columns it reads.
        frame = polars.read_parquet(path, columns=[f.name for f in schema if any(test(f.type) for test in ORDERED)])
    assert frame.height == rows or frame.width == 0
    meta = pq.ParquetFile(path).metadata
    for c, field in enumerate(schema):
        t = field.type.value_type if pa.types.is_dictionary(field.type) else field.type
        if not any(test(t) for test in ORDERED):
            continue
        present = [v for v in plain(source.select([c]))[0] if v is not None]
        answer = duckdb.sql(f'SELECT min("{field.name}"), max("{field.name}") FROM read_parquet(\'{path}\')').fetchall()
        assert answer == [(min(present), max(present)) if present else (None, None)], field
        if (pa.types.is_integer(t) or pa.types.is_string(t)) and field.name in frame.columns:
            assert frame[field.name].to_list() == source.column(c).to_pylist(), field
        for g in range(meta.num_row_groups):
            group_meta = meta.row_group(g)
            leaf = next(i for i in range(group_meta.num_columns) if group_meta.column(i).path_in_schema == field.name)
            stats = group_meta.column(leaf).statistics
            group = back.slice(sum(meta.row_group(i).num_rows for i in range(g)), meta.row_group(g).num_rows)
            values = [v for v in group.column(c).to_pylist() if v is not None]
            if not values:
                assert stats is None or not stats.has_min_max, field
            elif stats is not None and stats.has_min_max and not pa.types.is_string(t):
                assert (stats.min, stats.max) == (min(values), max(values)), field


def pyarrow_parquet(schema, batches, path):
    """The file of pyarrow's own writer with the export's settings, or None when it refuses the result."""
    try:
        pq.write_table(pa.Table.from_batches(batches, schema=schema), path, version="1.0", compression="none",
                       use_dictionary=True, write_statistics=True, store_schema=True)
    except (pa.ArrowNotImplementedError, pa.ArrowInvalid, pa.ArrowTypeError):
        return None
    return path


@pytest.mark.parametrize("seed", range(FIRST_SEED, FIRST_SEED + SEEDS))
def test_random_results_read_back_as_the_value_text_table_says(tmp_path, seed):
    schema, batches, columns = random_result(seed)
    rows = sum(b.num_rows for b in batches)
    source = tmp_path / "source.arrows"
    write_stream(source, schema, batches)
    for file_format, check in (("csv", check_csv), ("jsonl", check_jsonl), ("json", check_json)):
        for serial in (False, True):
            out = tmp_path / f"out.{file_format}"
            done = run_tool(file_format, source, out, serial=serial)
            if file_format == "csv" and has_nested(schema):
                assert done.returncode == 1 and "Nested type" in done.stderr, done.stderr
                continue
            assert done.returncode == 0, (file_format, done.stderr)
            check(out, schema, columns, rows)
    reference = pyarrow_parquet(schema, batches, tmp_path / "reference.parquet")
    files = set()
    for serial in (False, True):
        out = tmp_path / "out.parquet"
        done = run_tool("parquet", source, out, serial=serial)
        if reference is None:
            # Where pyarrow's writer refuses a result (a dictionary of views),
            # ours refuses it too or writes it whole.
            if done.returncode != 0:
                assert done.returncode == 1 and done.stderr, done.stderr
                continue
            source_table = pa.Table.from_batches(batches, schema=schema)
            # The columns read back in the result's own types (format 1.0
            # keeps seconds as milliseconds), each as the result has it.
            back = pq.read_table(out)
            assert back.num_rows == rows
            for c, f in enumerate(schema):
                theirs = source_table.column(c)
                if back.schema.field(c).type != f.type:
                    try:
                        # date64 reads back as date32, its day kept
                        theirs = theirs.cast(back.schema.field(c).type, safe=False)
                    except pa.ArrowNotImplementedError:
                        pass  # a dictionary of views, read back as a dictionary of texts: the same values
                assert comparable(plain(back.select([c]))) == comparable(plain(pa.table([theirs], ["v"]))), f
            files.add(out.read_bytes())
            continue
        assert done.returncode == 0, done.stderr
        check_parquet(out, reference, schema, batches, columns, rows)
        files.add(out.read_bytes())
    assert len(files) <= 1
