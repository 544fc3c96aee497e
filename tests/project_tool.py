"""Finds the C++ helper korvane_project_tool: $KORVANE_PROJECT_TOOL, else the
development build at build/dev/tests/cpp/project/korvane_project_tool (see
tests/cpp/project/CMakeLists.txt)."""
import os
import pathlib
import subprocess

import pytest

_DEFAULT = pathlib.Path(__file__).resolve().parent.parent / "build/dev/tests/cpp/project/korvane_project_tool"
TOOL = pathlib.Path(os.environ.get("KORVANE_PROJECT_TOOL", _DEFAULT))

needs_tool = pytest.mark.skipif(not TOOL.exists(), reason=f"{TOOL} not built (KORVANE_TESTING=ON)")


def run_tool(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([str(TOOL), *args], capture_output=True, text=True, timeout=120)
