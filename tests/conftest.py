import os
import subprocess
import sys
import textwrap

import pytest

import built_tools


def pytest_configure(config):
    config.addinivalue_line("markers", "needs_tool(name): drives the C++ test tool of that name (tests/built_tools.py)")
    config.addinivalue_line(
        "markers",
        "no_build_tree: needs only the installed package and the tests' own peers, so it runs against an installed "
        "wheel as well (scripts/wheel_check.sh)")


def pytest_collection_modifyitems(config, items):
    # A test tool lives in the build tree: a test that drives one cannot also
    # claim to need none, or the wheel's check would fail it for a missing tool.
    both = [item.nodeid for item in items
            if item.get_closest_marker("no_build_tree") and item.get_closest_marker("needs_tool")]
    if both:
        raise pytest.UsageError("marked no_build_tree but needs a built tool: " + ", ".join(both))


def pytest_runtest_setup(item):
    for mark in item.iter_markers("needs_tool"):
        problem = built_tools.missing(mark.args[0])
        if problem is None:
            continue
        if built_tools.UNDER_CI:
            pytest.fail(problem, pytrace=False)
        pytest.skip(problem)


def run_python(code: str, *, env: dict | None = None, cwd: str | None = None) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter; state that is per process (the log
    bridge's cache, which modules are loaded) starts clean there."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        cwd=cwd,
        timeout=120,
    )


@pytest.fixture
def fresh_python():
    def run(code: str, **kwargs) -> str:
        result = run_python(code, **kwargs)
        assert result.returncode == 0, f"stdout:\n{result.stdout}\nstderr:\n{result.stderr}"
        return result.stdout
    return run


@pytest.fixture
def service(monkeypatch, tmp_path):
    """A grpcio job service that Clients made in the test reach."""
    from peers.job_service import JobService

    with JobService() as svc:
        monkeypatch.setenv("HOME", str(tmp_path))
        monkeypatch.setenv("KORVANE_API_ENDPOINT", svc.endpoint)
        yield svc


@pytest.fixture
def client(service):
    import korvane

    return korvane.Client(api_key="test-key", client_timeout=7)
