"""Memory running out during a call: the call raises MemoryError or its own
error, never the panic exception, and the next call works once memory is
free again. Each case runs in a child that bounds its own address space
(RLIMIT_AS) around the first call only."""

import gzip
import io
import json
import random
import zipfile

import pytest

from memory_limit import run_limited

pytestmark = pytest.mark.no_build_tree

# The child's call runs with this much address space beyond what it had
# mapped before; each answer below needs far more.
HEADROOM = 96 << 20

CHILD = """
    import json, resource, korvane
    from korvane import exceptions as E

    def tight(call):
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        with open("/proc/self/status") as f:
            mapped = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (mapped + {headroom}, hard))
        try:
            call()
            return ["no error", ""]
        except BaseException as e:
            return [type(e).__name__, isinstance(e, Exception), str(e)[:200]]
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

    client = korvane.Client(api_key="test-key", client_timeout=60)
    call = lambda: {call}
    first = tight(call)
    print(json.dumps({{"first": first, "then": repr(call())[:200]}}))
"""


def child(call: str, env: dict) -> dict:
    return run_limited(CHILD.format(headroom=HEADROOM, call=call), 8 << 30, env)


def snapshot_too_large_for_the_headroom() -> tuple[bytes, int]:
    """An honest snapshot, within its inflation bound, of about 150 MB."""
    rnd = random.Random(3)
    noise = "".join(rnd.choice("0123456789abcdef") for _ in range(3 << 20))
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("noise.txt", noise)
        z.writestr("blank.sql", " " * (150 << 20))
    return buf.getvalue(), 2


def test_job_context(service):
    archive, files = snapshot_too_large_for_the_headroom()
    pb = service.pb
    service.reply(pb.GetJobContextResponse(job_contexts=[pb.JobContext(job_id="j", code_snapshot=archive)]))
    got = child('len(client.get_job_context("j", include_snapshot=True).snapshot_dict)',
                {"KORVANE_API_ENDPOINT": service.endpoint})
    assert got["first"][:2] == ["MemoryError", True], got
    assert got["then"] == str(files)


def test_catalog_answer(tmp_path):
    from peers.catalog import Answer, CatalogPeer

    body = gzip.compress(json.dumps({"name": "main", "hash": "0" * (300 << 20)}).encode(), 9)
    with CatalogPeer() as peer:
        peer.script(Answer(200, body, headers={"content-encoding": "gzip"}))
        env = {"HOME": str(tmp_path), "SSL_CERT_FILE": peer.ca_path, "KORVANE_API_ENDPOINT": peer.url}
        env.update({k: "" for k in ("KORVANE_PROFILE", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy")})
        got = child('client.get_branch("main").name', env)
    kind, is_exception = got["first"][:2]
    assert kind in ("MemoryError", "KorvaneError", "KorvaneHTTPError") and is_exception, got
    assert got["then"] == "'main'"
