"""How the tests find the C++ tools they drive: the path the installed build
recorded, an environment variable over it, and a missing tool skipped, or
failed under CI."""
import os
import pathlib
import subprocess
import sys

import pytest

import built_tools

TESTS = pathlib.Path(__file__).resolve().parent

SAMPLE = """
from built_tools import needs_tool

@needs_tool("korvane_project_tool")
def test_drives_the_tool():
    pass
"""

# (case, path the build recorded, KORVANE_PROJECT_TOOL, CI, outcome)
LOOKUPS = [
    ("found where the build recorded it", "tool", None, None, "passed"),
    ("found there under CI", "tool", None, "true", "passed"),
    ("the variable wins over the record", "absent", "tool", "true", "passed"),
    ("recorded but not built", "absent", None, None, "skipped"),
    ("recorded but not built, under CI", "absent", None, "true", "error"),
    ("nothing recorded", None, None, None, "skipped"),
    ("nothing recorded, under CI", None, None, "true", "error"),
    ("the variable names a missing file, under CI", "tool", "absent", "true", "error"),
    ("CI set to false", None, None, "false", "skipped"),
]


@pytest.mark.parametrize("recorded, variable, ci, outcome", [row[1:] for row in LOOKUPS], ids=[row[0] for row in LOOKUPS])
def test_a_marked_test_runs_skips_or_fails_as_its_tool_is_found(tmp_path, recorded, variable, ci, outcome):
    tool = tmp_path / "tool"
    tool.write_text("#!/bin/sh\n")
    tool.chmod(0o755)
    where = {"tool": str(tool), "absent": str(tmp_path / "absent")}
    record = tmp_path / "record"
    record.mkdir()
    entries = f'"korvane_project_tool": {where[recorded]!r}' if recorded else ""
    # Ahead of site-packages on the path, so it stands in for the installed record.
    (record / "_korvane_test_tools.py").write_text(f"TOOLS = {{{entries}}}\n")
    (tmp_path / "test_sample.py").write_text(SAMPLE)
    env = {k: v for k, v in os.environ.items() if k not in ("CI", "KORVANE_PROJECT_TOOL")}
    env["PYTHONPATH"] = os.pathsep.join([str(record), str(TESTS)])
    if variable:
        env["KORVANE_PROJECT_TOOL"] = where[variable]
    if ci:
        env["CI"] = ci
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-rs", "-p", "conftest", "-p", "no:cacheprovider",
                             str(tmp_path / "test_sample.py")], capture_output=True, text=True, cwd=tmp_path,
                            env=env, timeout=60)
    assert f"1 {outcome}" in result.stdout, result.stdout + result.stderr
    if outcome != "passed":
        assert "korvane_project_tool" in result.stdout


def test_the_installed_build_records_every_tool_the_tests_drive():
    # What a plain pytest run finds: the set-up installs the record with the
    # test extension, and every tool in it was built.
    from _korvane_test_tools import TOOLS

    assert sorted(TOOLS) == ["korvane_planted_size", "korvane_planted_stamp", "korvane_project_tool",
                             "korvane_query_writers_tool", "korvane_vantrel_peer", "korvane_vantrel_tool"]
    for name, path in TOOLS.items():
        assert os.access(path, os.X_OK), (name, path)
        assert built_tools.missing(name) is None
