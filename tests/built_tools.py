"""The C++ tools that the Python tests drive, where the set-up built them:
the tool's environment variable when it is set (KORVANE_PROJECT_TOOL for
korvane_project_tool and so on; scripts/test_tools.sh sets them), else the
path recorded by the build whose testing component was installed beside the
package (_korvane_test_tools, written by tests/CMakeLists.txt).

A test marked needs_tool(name) is skipped when its tool is missing, except
under CI (CI=true): there a missing tool is a broken set-up, and the test
fails instead of passing by unnoticed."""
import os
import pathlib

import pytest

try:
    from _korvane_test_tools import TOOLS as _BUILT
except ImportError:  # a build without KORVANE_TESTING, or its testing component not installed
    _BUILT = {}

UNDER_CI = os.environ.get("CI", "").lower() in ("true", "1", "yes")


def tool_path(name: str) -> pathlib.Path | None:
    chosen = os.environ.get(name.upper()) or _BUILT.get(name)
    return pathlib.Path(chosen) if chosen else None


def missing(name: str) -> str | None:
    """Why the tool cannot be run, or None when it is there."""
    path = tool_path(name)
    if path is None:
        return (f"{name}: no path for it in ${name.upper()} nor in an installed testing component "
                "(scripts/setup.sh builds and installs it)")
    if not path.is_file():
        return f"{name}: {path} not built (KORVANE_TESTING=ON)"
    return None


def needs_tool(name: str) -> pytest.MarkDecorator:
    return pytest.mark.needs_tool(name)
