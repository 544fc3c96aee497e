"""Runs the C++ helper korvane_query_writers_tool (tests/cpp/query), found as
tests/built_tools.py says. It writes an Arrow IPC stream file through one of
the result writers."""
import pathlib
import subprocess

import pyarrow as pa

from built_tools import needs_tool as _needs_tool, tool_path

needs_tool = _needs_tool("korvane_query_writers_tool")
TOOL = tool_path("korvane_query_writers_tool")


def write_stream(path: pathlib.Path, schema: pa.Schema, batches) -> None:
    with pa.OSFile(str(path), "wb") as sink, pa.ipc.new_stream(sink, schema) as writer:
        for batch in batches:
            writer.write_batch(batch)


def run_tool(file_format: str, source: pathlib.Path, out: pathlib.Path, serial: bool = False) -> subprocess.CompletedProcess:
    """serial: the rows formatted on the tool's own thread alone."""
    command = [str(TOOL), file_format, str(source), str(out)] + (["serial"] if serial else [])
    return subprocess.run(command, capture_output=True, text=True, timeout=600)
