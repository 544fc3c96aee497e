"""A path with a NUL byte is refused as open() refuses it, before anything is
sent or opened: the system would otherwise take the path cut at the NUL for
the whole path (report.csv for report.csv\\0.txt)."""
import os
import pathlib

import pytest

import korvane
from peers.flight import Endpoint, FlightPeer
from test_job_flows import write_project
from test_query import batch, methods, script, success_after_start
from test_query import SCHEMA as ONE_COLUMN

pytestmark = pytest.mark.no_build_tree

NUL = "embedded null byte"


def as_str(path):
    return str(path)


def as_bytes(path):
    return os.fsencode(path)


def as_path(path):
    return pathlib.Path(path)


EXPORTS = {
    "csv": lambda c, p: c.query_to_csv_file(p, "q"),
    "json": lambda c, p: c.query_to_json_file(p, "q"),
    "jsonl": lambda c, p: c.query_to_json_file(p, "q", file_format="jsonl"),
    "parquet": lambda c, p: c.query_to_parquet_file(p, "q"),
}


@pytest.mark.parametrize("form", [as_str, as_bytes, as_path])
@pytest.mark.parametrize("export", EXPORTS.values(), ids=EXPORTS.keys())
def test_an_export_path_with_a_nul_is_refused(service, client, tmp_path, export, form):
    out = tmp_path / "out"
    out.mkdir()
    # A query that would succeed, so that a path let through is written.
    with FlightPeer(flights=[[Endpoint([batch(1)])]], schema=ONE_COLUMN) as peer:
        script(service, success_after_start(service, peer))
        with pytest.raises(ValueError) as info:
            export(client, form(f"{out}/report.csv\x00.txt"))
    assert (type(info.value), str(info.value)) == (ValueError, NUL)
    assert list(out.iterdir()) == []
    assert methods(service) == []


def test_an_export_path_without_a_nul_is_still_written(service, client, tmp_path):
    with FlightPeer(flights=[[Endpoint([batch(1)])]], schema=ONE_COLUMN) as peer:
        script(service, success_after_start(service, peer))
        assert client.query_to_csv_file(f"{tmp_path}/report.csv", "q") == tmp_path / "report.csv"
    assert (tmp_path / "report.csv").read_bytes() == b"x\n1\n"


# A project directory and a profile file are taken as a str only; any other
# type is refused before its bytes are looked at.
TEXT_PATHS = [
    # name, form, exception type, text
    ("str", as_str, ValueError, NUL),
    ("Path", as_path, TypeError, "'PosixPath' object is not an instance of 'str'"),
]


@pytest.mark.parametrize("name, form, error, text", TEXT_PATHS, ids=[c[0] for c in TEXT_PATHS])
def test_a_project_dir_with_a_nul_is_refused(service, client, tmp_path, name, form, error, text):
    pb = service.pb
    project = write_project(tmp_path / "proj")
    service.reply(pb.CodeSnapshotRunResponse(job_response_common=pb.JobResponseCommon(job_id="j1")),
                  method="CodeSnapshotRun")
    with pytest.raises(error) as info:
        client.run(form(project + "\x00/elsewhere"), detach=True)
    prefix = "argument 'project_dir': " if error is TypeError else ""
    assert (type(info.value), str(info.value)) == (error, prefix + text)
    assert methods(service) == []


@pytest.mark.parametrize("name, form, error, text", TEXT_PATHS, ids=[c[0] for c in TEXT_PATHS])
def test_a_config_file_path_with_a_nul_is_refused(service, tmp_path, name, form, error, text):
    config = tmp_path / "config.yaml"
    config.write_text(f"profiles:\n  default:\n    api_key: file-key\n    api_endpoint: {service.endpoint}\n")
    with pytest.raises(error) as info:
        korvane.Client(config_file_path=form(f"{config}\x00.bak"))
    prefix = "argument 'config_file_path': " if error is TypeError else ""
    assert (type(info.value), str(info.value)) == (error, prefix + text)
    assert methods(service) == []
    korvane.Client(config_file_path=str(config))  # the same path without the NUL loads
