"""Job-context snapshots from a hostile job service: an archive that inflates
far past its size is read as no snapshot, within a bounded memory, and one
that fits is read whole."""

import io
import random
import struct
import zipfile
import zlib

import pytest

from memory_limit import BASE, needs_address_space_bound, run_limited

pytestmark = pytest.mark.no_build_tree

MAX_BYTES = 256 << 20  # what a snapshot may inflate to in all
MAX_RATIO = 100  # and times its archive's size

CHILD = """
    import json, logging
    import korvane

    records = []
    class Keep(logging.Handler):
        def emit(self, r):
            if r.levelno >= logging.WARNING:
                records.append([r.name, r.levelname, r.getMessage()])
    logging.getLogger("korvane").addHandler(Keep())
    client = korvane.Client(api_key="k", client_timeout=60)
    out = []
    for c in client.get_job_contexts(["bomb", "fits"], include_snapshot=True):
        out.append({"id": c.id, "project_name": c.project_name, "sql_query": c.sql_query, "ref": c.ref,
                    "files": {k: [len(v), v[:20]] for k, v in c.snapshot_dict.items()}})
    one = client.get_job_context("bomb", include_snapshot=True)
    print(json.dumps({"contexts": out, "one": [one.id, len(one.snapshot_dict)], "records": records}))
"""


def zip_entry(name: str, data_crc: int, size: int, deflated: bytes) -> bytes:
    """A one-entry zip archive whose headers declare `size` and `data_crc`
    for the raw deflate stream `deflated`."""
    n = name.encode()
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0x21, data_crc, len(deflated), size, len(n), 0) + n
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0x21, data_crc, len(deflated), size,
                          len(n), 0, 0, 0, 0, 0, 0) + n
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local) + len(deflated), 0)
    return local + deflated + central + end


@pytest.fixture(scope="module")
def bomb_stream():
    """3 GiB of zeros as a raw deflate stream of about 3 MB, and its CRC-32:
    one flushed block repeated, each the same bytes since a full flush
    resets the history."""
    chunk = bytes(16 << 20)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    piece = c.compress(chunk) + c.flush(zlib.Z_FULL_FLUSH)
    count = 192
    crc = 0
    for _ in range(count):
        crc = zlib.crc32(chunk, crc)
    return piece * count + c.flush(), crc, count * len(chunk)


def honest(files: dict[str, str]) -> bytes:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in files.items():
            z.writestr(name, text)
    return buf.getvalue()


def large_project() -> dict[str, str]:
    rnd = random.Random(7)
    return {f"models/m{i}.sql": "".join(
        f"select col_{rnd.randrange(12)}, col_{rnd.randrange(12)} from t{rnd.randrange(8)} "
        f"where id = {rnd.randrange(100)};\n" for _ in range(1500)) for i in range(500)}


# (name, snapshot of the job "bomb", read whole?)
CASES = [
    ("declared honestly", lambda s: zip_entry("a.sql", s[1], s[2], s[0]), False),
    ("declares a kilobyte", lambda s: zip_entry("a.sql", s[1], 1000, s[0]), False),
    ("declares nothing", lambda s: zip_entry("a.sql", 0, 0, s[0]), False),
    ("declares 4 GB for 8 bytes",
     lambda s: zip_entry("a.py", zlib.crc32(b"print(1)"), 0xFFFFFFF0, zlib.compress(b"print(1)")[2:-4]), True),
]


@needs_address_space_bound
@pytest.mark.parametrize("name, snapshot, whole", CASES, ids=[c[0] for c in CASES])
def test_a_snapshot_is_read_within_its_bound(service, bomb_stream, name, snapshot, whole):
    pb = service.pb
    bomb = snapshot(bomb_stream)
    assert len(bomb) < 4 << 20
    good = honest({"main.py": "print('é')\n", "models/a.sql": "select 1\n"})
    service.reply(pb.GetJobContextResponse(job_contexts=[
        pb.JobContext(job_id="bomb", project_name="p", sql_query="select 2", ref="main", code_snapshot=bomb),
        pb.JobContext(job_id="fits", project_name="q", code_snapshot=good),
    ]))
    got = run_limited(CHILD, BASE + (1 << 30), {"KORVANE_API_ENDPOINT": service.endpoint})
    first, second = got["contexts"]
    assert (first["id"], first["project_name"], first["sql_query"], first["ref"]) == ("bomb", "p", "select 2", "main")
    assert second == {"id": "fits", "project_name": "q", "sql_query": None, "ref": None,
                      "files": {"main.py": [11, "print('é')\n"], "models/a.sql": [9, "select 1\n"]}}
    warnings = [r for r in got["records"] if r[0] == "korvane.grpc.job"]
    if whole:
        assert first["files"] == {"a.py": [8, "print(1)"]}
        assert got["one"] == ["bomb", 1]
        assert warnings == []
    else:
        assert first["files"] == {}
        assert got["one"] == ["bomb", 0]
        # One for each reading, naming the job and the bound.
        assert len(warnings) == 2
        for _, level, text in warnings:
            assert level == "WARNING"
            assert "job_id=bomb" in text and "256 MiB" in text and f"{MAX_RATIO} times" in text


def test_a_large_honest_snapshot_is_read_whole(service, client):
    files = large_project()
    archive = honest(files)
    inflated = sum(len(v) for v in files.values())
    # Large, yet within both bounds and the reply's 4 MiB.
    assert len(archive) < 4 << 20 and 20 << 20 < inflated < min(MAX_BYTES, MAX_RATIO * len(archive))
    pb = service.pb
    service.reply(pb.GetJobContextResponse(job_contexts=[pb.JobContext(job_id="j", code_snapshot=archive)]))
    assert client.get_job_context("j", include_snapshot=True).snapshot_dict == files
