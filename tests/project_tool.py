"""Runs the C++ helper korvane_project_tool (tests/cpp/project), found as
tests/built_tools.py says."""
import subprocess

from built_tools import needs_tool as _needs_tool, tool_path

needs_tool = _needs_tool("korvane_project_tool")


def run_tool(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([str(tool_path("korvane_project_tool")), *args], capture_output=True, text=True,
                          timeout=120)
