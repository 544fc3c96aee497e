"""Finds the C++ helper korvane_query_writers_tool: $KORVANE_QUERY_WRITERS_TOOL,
else build/cp313/tests/cpp/query/korvane_query_writers_tool (see
tests/cpp/query/CMakeLists.txt). It writes an Arrow IPC stream file through one
of the result writers."""
import os
import pathlib
import subprocess

import pyarrow as pa
import pytest

_DEFAULT = pathlib.Path(__file__).resolve().parent.parent / "build/cp313/tests/cpp/query/korvane_query_writers_tool"
TOOL = pathlib.Path(os.environ.get("KORVANE_QUERY_WRITERS_TOOL", _DEFAULT))

needs_tool = pytest.mark.skipif(not TOOL.exists(), reason=f"{TOOL} not built (KORVANE_TESTING=ON)")


def write_stream(path: pathlib.Path, schema: pa.Schema, batches) -> None:
    with pa.OSFile(str(path), "wb") as sink, pa.ipc.new_stream(sink, schema) as writer:
        for batch in batches:
            writer.write_batch(batch)


def run_tool(file_format: str, source: pathlib.Path, out: pathlib.Path, serial: bool = False) -> subprocess.CompletedProcess:
    """serial: the rows formatted on the tool's own thread alone."""
    command = [str(TOOL), file_format, str(source), str(out)] + (["serial"] if serial else [])
    return subprocess.run(command, capture_output=True, text=True, timeout=600)
