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

from memory_limit import needs_address_space_bound, run_limited

pytestmark = [pytest.mark.no_build_tree, needs_address_space_bound]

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
            return ["no error", None]
        except BaseException as e:
            return [type(e).__name__, isinstance(e, Exception), str(e)[:200]]
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

    client = korvane.Client(api_key="test-key", client_timeout=60)
    call = lambda: {call}
    {warm}
    first = tight(call)
    then = lambda: {then}
    print(json.dumps({{"first": first, "then": repr(then())[:200]}}))
"""


def child(call: str, env: dict, warm: str = "call()", headroom: int = HEADROOM, then: str | None = None) -> dict:
    """`warm` and then the call bounded, then `then` (the call again when
    None) unbounded. The call itself is the default warm-up: every thread
    it needs is started, its thread-local data made (the C library aborts
    the process when it cannot make that later), and what it allocated
    for its answer given back, so that the bounded call runs out again."""
    return run_limited(CHILD.format(headroom=headroom, call=call, warm=warm, then=then or call), 8 << 30, env)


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


def result_of(batches: int):
    """`batches` messages of half a megabyte of rows, the same batch over
    and over, so that the peer holds only one."""
    import pyarrow as pa

    one = pa.record_batch({"x": pa.array(range(1 << 16), pa.int64())})
    return pa.Table.from_batches([one] * batches)


# The first batch only, unbounded: the query library loaded, the threads
# started and the allocators' reserves mapped, so that with no address space
# beyond them the bounded call runs out where it handles its rows. pathlib
# is imported first: the interpreter's own import crashes where it runs out
# of memory, which is not ours to test.
FIRST_ROWS = 'next(iter(client.query_to_generator("select x")))["x"]'
WARM = "import pathlib; " + FIRST_ROWS

# (name, the call, what runs unbounded first, headroom, batches served,
# the bounded call's outcomes allowed, the next call and its answer)
DATA_CALLS = [
    # 1.5 GB: past what the allocators hold in reserve, so the rows run out
    # of memory before they become a table.
    ("query", 'client.query("select x").num_rows', WARM, 0, 3000, {"KorvaneQueryError", "MemoryError"},
     FIRST_ROWS, "0"),
    # The export streams its rows through those reserves and may well finish.
    ("export", '(client.query_to_csv_file({path!r}, "select x"), sum(1 for _ in open({path!r})))[1]', WARM, 0,
     400, {"KorvaneQueryError", "MemoryError", "no error"}, None, str((400 << 16) + 1)),
    ("run", "client.run({project!r}).job_status", "call()", HEADROOM, 1, {"KorvaneJobError", "MemoryError"},
     None, "'SUCCESS'"),
]


@pytest.mark.parametrize("name, call, warm, headroom, batches, allowed, then, answer", DATA_CALLS,
                         ids=[c[0] for c in DATA_CALLS])
def test_data_call(service, tmp_path, name, call, warm, headroom, batches, allowed, then, answer):
    from peers.flight import FlightPeer
    from peers.job_service import Reply

    pb = service.pb
    project = tmp_path / "proj"
    project.mkdir()
    (project / "korvane_project.yml").write_text(
        "project:\n  id: 8a3c1e0e-3c1b-4a8e-9c57-5d7b6c1f2a10\n  name: demo\n")
    (project / "main.py").write_text("#" * (150 << 20))
    service.reply(pb.CodeSnapshotRunResponse(job_response_common=pb.JobResponseCommon(job_id="j1")),
                  method="CodeSnapshotRun")
    service.reply(pb.QueryRunResponse(job_response_common=pb.JobResponseCommon(job_id="j1")), method="QueryRun")
    service.reply(pb.GetKorvaneInfoResponse(), method="GetKorvaneInfo")
    with FlightPeer(result_of(batches)) as peer:
        service.reply(Reply(stream=[
            pb.SubscribeLogsResponse(runner_event=pb.RunnerEvent(flight_server_start=pb.FlightServerStartEvent(
                endpoint=peer.http, magic_token="t", job_id="j1"))),
            pb.SubscribeLogsResponse(runner_event=pb.RunnerEvent(job_completion=pb.JobCompleteEvent(
                job_id="j1", success=pb.JobSuccess(msg="ok")))),
        ]), method="SubscribeLogs")
        fill = {"path": str(tmp_path / "out.csv"), "project": str(project)}
        got = child(call.format(**fill), {"KORVANE_API_ENDPOINT": service.endpoint}, warm, headroom,
                    then and then.format(**fill))
    assert got["first"][0] in allowed and got["first"][1] is not False, got
    assert got["then"] == answer


def test_catalog_answer(tmp_path):
    from peers.catalog import Answer, CatalogPeer

    # A branch whose hash is 300 MB long, 300 kB on the wire: once for the
    # warm-up, once for the bounded call; the next is the catalog's own.
    body = gzip.compress(json.dumps({"data": {"name": "main", "hash": "0" * (300 << 20)}, "metadata": {}}).encode(), 9)
    with CatalogPeer() as peer:
        peer.script(Answer(200, body, headers={"content-encoding": "gzip"}), times=2)
        env = {"HOME": str(tmp_path), "SSL_CERT_FILE": peer.ca_path, "KORVANE_API_ENDPOINT": peer.url}
        env.update({k: "" for k in ("KORVANE_PROFILE", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy")})
        got = child('client.get_branch("main").name', env)
    assert got["first"][0] in ("MemoryError", "KorvaneError", "KorvaneHTTPError") and got["first"][1], got
    assert got["then"] == "'main'"
