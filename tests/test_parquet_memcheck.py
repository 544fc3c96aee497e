"""The Parquet export under valgrind's memcheck: no byte written to the file
is one the writer never set. Dictionaries that repeat their entries are the
case where the library sized a page by every entry and filled it with the
distinct ones. MemorySanitizer cannot see into pyarrow's libraries, which
are not built for it; memcheck sees every byte. Runs korvane_query_writers_tool
on each of the writer's three paths: column chains on the workers, one
thread, and a result with a struct column on the workers."""
import os
import shutil
import subprocess

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from built_tools import UNDER_CI
from query_writers_tool import TOOL, needs_tool, write_stream

pytestmark = [
    needs_tool,
    pytest.mark.skipif(shutil.which("valgrind") is None and not UNDER_CI,
                       reason="valgrind is not installed (scripts/setup.sh installs it)"),
    # scripts/sanitize.sh's tools are AddressSanitizer builds, which memcheck
    # cannot run; scripts/test.sh runs this on the plain build.
    pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                       reason="memcheck cannot run an AddressSanitizer build"),
]


def repeated_dictionaries():
    rows = 3000
    return {
        "dup": pa.DictionaryArray.from_arrays(pa.array([i % 3 for i in range(rows)], pa.int32()),
                                              pa.array([b"dup"] * 20000)),
        "short": pa.DictionaryArray.from_arrays(pa.array([i % 3 for i in range(rows)], pa.int8()),
                                                pa.array([b"\x0c", b"", b""])),
        "x": pa.DictionaryArray.from_arrays(pa.array([0] * rows, pa.int16()), pa.array(["x"] * 5000)),
    }


@pytest.mark.parametrize("shape, serial", [("flat", False), ("flat", True), ("struct", False)],
                         ids=["column chains", "one thread", "struct column"])
def test_every_byte_of_the_file_is_set(tmp_path, shape, serial):
    columns = repeated_dictionaries()
    if shape == "struct":
        columns = {"s": pa.StructArray.from_arrays(list(columns.values()), list(columns))}
    batch = pa.record_batch(list(columns.values()), list(columns))
    source, out = tmp_path / "in.arrows", tmp_path / "out.parquet"
    write_stream(source, batch.schema, [batch.slice(0, 1000), batch.slice(1000)])
    command = ["valgrind", "--tool=memcheck", "--error-exitcode=99", str(TOOL), "parquet", str(source), str(out)]
    done = subprocess.run(command + (["serial"] if serial else []), capture_output=True, text=True, timeout=600)
    assert "ERROR SUMMARY" in done.stderr, done.stderr
    assert "points to uninitialised byte(s)" not in done.stderr, done.stderr
    assert done.returncode == 0, done.stderr
    back = pq.read_table(out)
    assert back.schema == batch.schema
    assert back.to_pylist() == batch.to_pylist()
