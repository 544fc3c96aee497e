"""Runs the C++ helper korvane_query_writers_tool (tests/cpp/exports), found as
tests/built_tools.py says. It writes an Arrow IPC stream file through one of
the result writers."""
import pathlib
import resource
import signal
import subprocess

import pyarrow as pa

from built_tools import needs_tool as _needs_tool, tool_path

needs_tool = _needs_tool("korvane_query_writers_tool")
TOOL = tool_path("korvane_query_writers_tool")


def write_stream(path: pathlib.Path, schema: pa.Schema, batches) -> None:
    with pa.OSFile(str(path), "wb") as sink, pa.ipc.new_stream(sink, schema) as writer:
        for batch in batches:
            writer.write_batch(batch)


def _limit_file_size(size: int):
    def limit():
        # A write past the limit fails with EFBIG instead of killing the tool.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return limit


def run_tool(file_format: str, source: pathlib.Path, out: pathlib.Path, serial: bool = False,
             file_size_limit: int | None = None) -> subprocess.CompletedProcess:
    """serial: the rows formatted on the tool's own thread alone; file_size_limit: the bytes
    the tool may put in a file, the disk failing past them."""
    command = [str(TOOL), file_format, str(source), str(out)] + (["serial"] if serial else [])
    limit = None if file_size_limit is None else _limit_file_size(file_size_limit)
    return subprocess.run(command, capture_output=True, text=True, timeout=600, preexec_fn=limit,
                          restore_signals=limit is None)
