"""Time stamps with a zone in the CSV and JSON exports, read as RFC 3339
strictly (datetime.fromisoformat takes offsets with seconds and years past
9999 in some forms, so it cannot judge them), parsed back to the instant they
came from, and their offsets compared with zoneinfo's. Where a local time has
no RFC 3339 text (years outside 0000 to 9999) the export is refused."""
import datetime
import json
import random
import re
from zoneinfo import ZoneInfo

import pyarrow as pa
import pytest

from query_writers_tool import needs_tool, run_tool, write_stream

pytestmark = needs_tool

UTC = datetime.timezone.utc
NS = 10**9
INT64_MAX = 2**63 - 1
INT64_MIN = -2**63

# RFC 3339, section 5.6: date-time = full-date "T" full-time; the offset is
# "Z" or a sign, two digits of hours, ":" and two of minutes; nothing else.
RFC3339 = re.compile(r"(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|([+-])(\d{2}):(\d{2}))")


def days_from_civil(y: int, m: int, d: int) -> int:
    """Days since 1970-01-01 of a proleptic Gregorian date, for any year."""
    y -= m <= 2
    era = y // 400
    yoe = y - era * 400
    doy = (153 * (m + (-3 if m > 2 else 9)) + 2) // 5 + d - 1
    doe = yoe * 365 + yoe // 4 - yoe // 100 + doy
    return era * 146097 + doe - 719468


def days_in_month(y: int, m: int) -> int:
    if m == 2:
        return 29 if y % 4 == 0 and (y % 100 != 0 or y % 400 == 0) else 28
    return 30 if m in (4, 6, 9, 11) else 31


def rfc3339_instant(text: str) -> tuple[int, int]:
    """The instant (nanoseconds since the epoch) and the offset (seconds)
    of a text that must be RFC 3339."""
    m = RFC3339.fullmatch(text)
    assert m, f"not RFC 3339: {text!r}"
    y, mo, d, h, mi, s = (int(g) for g in m.groups()[:6])
    assert 1 <= mo <= 12 and 1 <= d <= days_in_month(y, mo), text
    assert h <= 23 and mi <= 59 and s <= 59, text  # the exports write no leap second
    offset = 0
    if m.group(8) not in ("Z", "z"):
        oh, om = int(m.group(10)), int(m.group(11))
        assert oh <= 23 and om <= 59, text
        offset = (oh * 3600 + om * 60) * (-1 if m.group(9) == "-" else 1)
    fraction = m.group(7) or "."
    nanos = int((fraction[1:] + "000000000")[:9])
    local = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s
    return (local - offset) * NS + nanos, offset


def rounded(offset: datetime.timedelta) -> int:
    """An offset in whole minutes: the nearest, half a minute away from zero."""
    seconds = int(offset.total_seconds())
    minutes = (abs(seconds) + 30) // 60
    return minutes * 60 if seconds >= 0 else -minutes * 60


def zoneinfo_offset(zone: str, instant_ns: int) -> int | None:
    """zoneinfo's offset at the instant, rounded; None outside its years."""
    try:
        at = datetime.datetime(1970, 1, 1, tzinfo=UTC) + datetime.timedelta(microseconds=instant_ns // 1000)
        if zone.startswith(("+", "-")):
            sign = -1 if zone[0] == "-" else 1
            return sign * (int(zone[1:3]) * 3600 + int(zone[4:6]) * 60)
        return rounded(at.astimezone(ZoneInfo(zone)).utcoffset())
    except OverflowError:
        return None


def at(y, mo, d, h=0, mi=0, s=0, ns=0) -> int:
    return (days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s) * NS + ns


PER_NS = {"s": NS, "ms": 10**6, "us": 1000, "ns": 1}

# zone, unit, instants in nanoseconds (whole units of the column), written.
WRITTEN = [
    ("UTC at the ends of RFC 3339's years", "UTC", "ns",
     [at(1970, 1, 1), at(2262, 4, 11, 23, 47, 16, 854775807), at(1677, 9, 21, 0, 12, 43, 145224192)]),
    ("UTC, the first and last seconds", "UTC", "s", [at(0, 1, 1), at(9999, 12, 31, 23, 59, 59)]),
    ("+05:45 up to the last local second", "+05:45", "s",
     [at(9999, 12, 31, 18, 14, 59), at(0, 1, 1, 0, 0, 0) - 5 * 3600 * NS - 45 * 60 * NS + 0, at(2024, 2, 29, 12)]),
    ("New York: local mean time, standard and summer time", "America/New_York", "us",
     [at(1850, 6, 1, 12), at(1883, 11, 18, 16, 59, 59), at(1883, 11, 18, 17), at(2024, 3, 10, 6, 59, 59),
      at(2024, 3, 10, 7), at(2024, 11, 3, 5, 59, 59), at(2024, 11, 3, 6), at(9999, 12, 31, 12)]),
    ("New York before year 1", "America/New_York", "s", [at(0, 1, 1, 4, 56), at(0, 6, 1)]),
    ("Monrovia's offset of -00:44:30, half a minute", "Africa/Monrovia", "ms",
     [at(1950, 1, 1, 12, 0, 0, 250000000), at(1850, 1, 1), at(1972, 1, 7), at(2000, 1, 1)]),
    ("Kathmandu: +05:41:16, +05:30, +05:45", "Asia/Kathmandu", "s",
     [at(1900, 1, 1), at(1950, 1, 1), at(1986, 1, 1), at(2024, 1, 1), at(9999, 12, 31, 18, 14, 59)]),
    ("Paris: +00:09:21 and summer time", "Europe/Paris", "ns",
     [at(1880, 1, 1, 0, 0, 0, 1), at(1980, 7, 1), at(2024, 10, 27, 0, 59, 59, 999999999), at(2024, 10, 27, 1)]),
]

# zone, unit, the column's value: a local time outside 0000 to 9999.
REFUSED = [
    ("UTC, year 10000", "UTC", "s", at(10000, 1, 1) // NS),
    ("UTC, before year 0", "UTC", "ms", (at(0, 1, 1) - NS) // 10**6),
    ("+05:45 into year 10000", "+05:45", "s", at(9999, 12, 31, 18, 15) // NS),
    ("Kathmandu into year 10000", "Asia/Kathmandu", "us", at(9999, 12, 31, 18, 15) // 1000),
    ("New York back into year -1", "America/New_York", "s", at(0, 1, 1, 4, 55) // NS),
    ("the largest seconds in UTC", "UTC", "s", INT64_MAX),
    ("the smallest seconds in UTC", "UTC", "s", INT64_MIN),
    ("the largest seconds in New York", "America/New_York", "s", INT64_MAX),
    ("the smallest seconds in Kathmandu", "Asia/Kathmandu", "s", INT64_MIN),
    ("the largest milliseconds at +05:45", "+05:45", "ms", INT64_MAX),
]


def export(tmp_path, file_format, zone, unit, values):
    t = pa.timestamp(unit, tz=zone)
    schema = pa.schema([("t", t)])
    source, out = tmp_path / "in.arrows", tmp_path / f"out.{file_format}"
    write_stream(source, schema, [pa.record_batch([pa.array(values, pa.int64()).cast(t)], schema=schema)])
    return run_tool(file_format, source, out), out


def texts(file_format, out) -> list[str]:
    if file_format == "csv":
        return out.read_text().splitlines()[1:]
    return [json.loads(line)["t"] for line in out.read_text().splitlines()]


@pytest.mark.parametrize("file_format", ["csv", "jsonl"])
@pytest.mark.parametrize("zone, unit, instants", [r[1:] for r in WRITTEN], ids=[r[0] for r in WRITTEN])
def test_each_text_is_rfc3339_of_the_same_instant_at_zoneinfos_offset(tmp_path, file_format, zone, unit, instants):
    done, out = export(tmp_path, file_format, zone, unit, [v // PER_NS[unit] for v in instants])
    assert done.returncode == 0, done.stderr
    written = texts(file_format, out)
    assert len(written) == len(instants)
    for instant, text in zip(instants, written):
        parsed, offset = rfc3339_instant(text)
        assert parsed == instant, text
        expected = zoneinfo_offset(zone, instant)
        if expected is not None:
            assert offset == expected, f"{text}: zoneinfo says {expected} s"


@pytest.mark.parametrize("file_format, prefix", [("csv", "Csv error: "), ("jsonl", "Json error: ")])
@pytest.mark.parametrize("zone, unit, value", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_a_local_time_outside_rfc3339s_years_is_refused(tmp_path, file_format, prefix, zone, unit, value):
    done, out = export(tmp_path, file_format, zone, unit, [0, value])
    assert done.returncode != 0
    message = done.stderr.strip().splitlines()[-1]
    assert message.startswith(prefix), message
    assert f'Timestamp {value}{unit} in zone "{zone}" is outside the years 0000 to 9999 of RFC 3339' in message
    if file_format == "csv":
        assert "Error processing row 2, col 1: " in message
        # The row before it is in the file, and is RFC 3339.
        assert [rfc3339_instant(t)[0] for t in texts(file_format, out)] == [0]


def test_a_dictionary_of_zoned_values_fails_only_at_the_value_without_a_text(tmp_path):
    t = pa.timestamp("s", tz="UTC")
    values = pa.array([0, at(10000, 1, 1) // NS, 86400], pa.int64()).cast(t)
    column = pa.DictionaryArray.from_arrays(pa.array([2, 0, 2, 1, 0], pa.int32()), values)
    schema = pa.schema([("t", column.type)])
    source, out = tmp_path / "in.arrows", tmp_path / "out.csv"
    write_stream(source, schema, [pa.record_batch([column], schema=schema)])
    done = run_tool("csv", source, out)
    assert done.returncode != 0
    assert "Error processing row 4, col 1: Timestamp 253402300800s" in done.stderr
    assert out.read_text().splitlines()[1:] == ["1970-01-02T00:00:00+00:00", "1970-01-01T00:00:00+00:00",
                                                "1970-01-02T00:00:00+00:00"]


# Zones with summer time, each past the last change its file lists (most
# list them up to 2037, then give the rule that goes on), and one whose
# listed changes run to 2087; Dublin's rule has its "daylight" time in
# winter, Troll's two hours of it, Gaza's changes at 50:00.
RULED_ZONES = ["Europe/Paris", "America/New_York", "Australia/Sydney", "Asia/Jerusalem", "America/Nuuk",
               "Pacific/Chatham", "America/Santiago", "Africa/Casablanca", "Europe/Dublin", "Antarctica/Troll",
               "Asia/Gaza"]


def ruled_instants(seed: int) -> list[int]:
    """Seconds: every 61 hours and 7 minutes through 2030 to 2045, the hours
    around the spring and autumn of a few far years, and random ones of
    1900 to 9998."""
    rng = random.Random(seed)
    out = list(range(at(2030, 1, 1) // NS, at(2046, 1, 1) // NS, 61 * 3600 + 7 * 60))
    for year in (2100, 2401, 5000, 9998):
        for month in (3, 4, 9, 10, 11):
            start = at(year, month, 1) // NS
            out += range(start, start + 31 * 86400, 1800 * 17)
    out += [rng.randrange(at(1900, 1, 1) // NS, at(9998, 1, 1) // NS) for _ in range(2000)]
    return out


def zoned_texts(tmp_path, file_format, zone, seconds, shape):
    """The texts of `seconds` in `zone`: a flat column, or each value alone in
    a struct or a list (JSON only)."""
    t = pa.timestamp("s", tz=zone)
    values = pa.array(seconds, pa.int64()).cast(t)
    if shape == "struct":
        column = pa.StructArray.from_arrays([values], ["t"])
    elif shape == "list":
        column = pa.ListArray.from_arrays(pa.array(range(len(seconds) + 1), pa.int32()), values)
    else:
        column = values
    schema = pa.schema([("c", column.type)])
    source, out = tmp_path / "in.arrows", tmp_path / f"out.{file_format}"
    write_stream(source, schema, [pa.record_batch([column], schema=schema)])
    done = run_tool(file_format, source, out)
    assert done.returncode == 0, done.stderr
    if file_format == "csv":
        return out.read_text().splitlines()[1:]
    cells = [json.loads(line)["c"] for line in out.read_text().splitlines()]
    return [c["t"] if shape == "struct" else c[0] if shape == "list" else c for c in cells]


@pytest.mark.parametrize("file_format, shape", [("csv", "flat"), ("jsonl", "flat"), ("jsonl", "struct"),
                                                ("jsonl", "list")])
@pytest.mark.parametrize("zone", RULED_ZONES)
def test_zone_rules_hold_past_the_last_listed_change(tmp_path, zone, file_format, shape):
    seconds = ruled_instants(RULED_ZONES.index(zone))
    written = zoned_texts(tmp_path, file_format, zone, seconds, shape)
    assert len(written) == len(seconds)
    wrong = []
    for s, text in zip(seconds, written):
        parsed, offset = rfc3339_instant(text)
        assert parsed == s * NS, text
        if offset != zoneinfo_offset(zone, s * NS):
            wrong.append(text)
    assert not wrong, f"{len(wrong)} texts off zoneinfo's offsets, first {wrong[:3]}"


def test_paris_and_new_york_in_2040_summer(tmp_path):
    noon = at(2040, 7, 1, 12) // NS
    assert zoned_texts(tmp_path, "csv", "Europe/Paris", [noon], "flat") == ["2040-07-01T14:00:00+02:00"]
    assert zoned_texts(tmp_path, "csv", "America/New_York", [noon], "flat") == ["2040-07-01T08:00:00-04:00"]


BAD = at(10000, 1, 1) // NS  # no RFC 3339 text in UTC


def nested(shape: str, values: pa.Array, valid=None) -> pa.Array:
    """Row i holds values[i] inside `shape`; `valid` marks the rows that are not null."""
    n = len(values)
    mask = None if valid is None else pa.array([not v for v in valid])
    offsets = pa.array(range(n + 1), pa.int32())
    if shape == "flat":
        return values if valid is None else pa.array([v if ok else None for v, ok in zip(values.to_pylist(), valid)],
                                                     values.type)
    if shape == "struct":
        return pa.StructArray.from_arrays([pa.array(range(n)), values], ["n", "t"], mask=mask)
    if shape == "list":
        return pa.ListArray.from_arrays(offsets, values, mask=mask)
    if shape == "large list":
        return pa.LargeListArray.from_arrays(pa.array(range(n + 1), pa.int64()), values, mask=mask)
    if shape == "fixed-size list":
        return pa.FixedSizeListArray.from_arrays(values, 1, mask=mask)
    if shape == "list view":
        return pa.ListViewArray.from_arrays(pa.array(range(n), pa.int32()), pa.array([1] * n, pa.int32()), values,
                                            mask=mask)
    if shape == "list of structs":
        return pa.ListArray.from_arrays(offsets, nested("struct", values), mask=mask)
    if shape == "struct of lists":
        return pa.StructArray.from_arrays([nested("list", values)], ["l"], mask=mask)
    raise AssertionError(shape)


SHAPES = ["flat", "struct", "list", "large list", "fixed-size list", "list view", "list of structs", "struct of lists"]


def export_column(tmp_path, file_format, column, name="out", batches=None):
    schema = pa.schema([("c", column.type)])
    source, out = tmp_path / "in.arrows", tmp_path / f"{name}.{file_format}"
    write_stream(source, schema, batches or [pa.record_batch([column], schema=schema)])
    return run_tool(file_format, source, out), out


@pytest.mark.parametrize("file_format", ["json", "jsonl"])
@pytest.mark.parametrize("shape", SHAPES)
def test_a_nested_value_without_a_text_fails_as_the_flat_one_does(tmp_path, file_format, shape):
    t = pa.timestamp("s", tz="UTC")
    # 40 rows before the bad value and 2000 after it, in one batch and in the next.
    values = pa.array([0] * 40 + [BAD] + [86400] * 2000, pa.int64()).cast(t)
    done_flat, _ = export_column(tmp_path, file_format, values, "flat")
    files = set()
    for run in range(3):
        done, out = export_column(tmp_path, file_format, nested(shape, values), f"run{run}")
        assert done.returncode != 0
        assert done.stderr.strip().splitlines()[-1] == done_flat.stderr.strip().splitlines()[-1]
        files.add(out.read_bytes())
    # The same partial file every time: the rows before the bad one, each
    # a whole JSON value.
    assert len(files) == 1
    text = files.pop().decode()
    if file_format == "jsonl":
        rows = [json.loads(line) for line in text.splitlines()]
    else:
        rows = json.loads(text + "]")  # the array is left open
    assert len(rows) == 40 and "1970-01-01T00:00:00+00:00" in json.dumps(rows[-1])


@pytest.mark.parametrize("file_format", ["json", "jsonl"])
@pytest.mark.parametrize("shape", SHAPES[1:])
def test_a_value_without_a_text_under_a_null_row_fails_nothing(tmp_path, file_format, shape):
    t = pa.timestamp("s", tz="Europe/Paris")
    values = pa.array([0, BAD, 86400], pa.int64()).cast(t)
    done, out = export_column(tmp_path, file_format, nested(shape, values, valid=[True, False, True]))
    assert done.returncode == 0, done.stderr
    rows = json.loads(out.read_text()) if file_format == "json" else [json.loads(x) for x in out.read_text().splitlines()]
    assert len(rows) == 3 and rows[1] == {}
    assert "1970-01-01T01:00:00+01:00" in json.dumps(rows[0]) and "1970-01-02T01:00:00+01:00" in json.dumps(rows[2])
