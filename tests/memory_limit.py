"""A Python child with a bound on its address space (RLIMIT_AS): what a
call does when memory runs out, without starving the machine."""

import json
import os
import resource
import subprocess
import sys
import textwrap

import pytest

# AddressSanitizer reserves terabytes of address space for its shadow as a
# process starts, so a child under such a bound cannot start at all.
needs_address_space_bound = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizers' shadow memory does not fit under an address-space bound")

# What the interpreter, the module and the runtime's threads map before any
# call; the bound given to a child is this much and what the test grants.
BASE = 1 << 30


def run_limited(code: str, limit: int, env: dict | None = None, timeout: float = 120) -> dict:
    """Runs `code` in a child whose address space is at most `limit` bytes;
    the code's last line prints one JSON object, which is returned."""

    def bound():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    full_env = dict(os.environ)
    full_env.update(env or {})
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env, preexec_fn=bound,
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, (proc.returncode, proc.stdout[-2000:], proc.stderr[-2000:])
    return json.loads(proc.stdout.strip().splitlines()[-1])
