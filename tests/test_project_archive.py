"""The code-snapshot archive read back with zipfile: through the C++ helper
korvane_project_tool (tests/project_tool.py finds it), and as Client.run
sends it to the job service."""
import io
import os
import zipfile

import pytest

import korvane.exceptions as E
from project_tool import needs_tool, run_tool

PROJECT = "project:\n  id: 0b9c5f1e-3a4d-4e2f-9a8b-7c6d5e4f3a2b\n"


def make_tree(root, files):
    for rel, content in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)


def archive(tmp_path, project_dir):
    out = tmp_path / "out.zip"
    result = run_tool("archive", str(project_dir), str(out))
    assert result.returncode == 0, result.stderr
    return zipfile.ZipFile(out)


BASE = {
    "main.py": b"print('hello')\n" * 50,
    "models/a.py": b"a = 1\n",
    "models/x.sql": b"select 2\n",
    "q.sql": b"select 1\n",
    "requirements.txt": b"pyarrow\n",
    "README.md": b"# readme\n",
    "empty.py": b"",
    "bin.py": bytes(range(256)) * 40,
    ".hidden.py": b"hidden\n",
}


@needs_tool
@pytest.mark.parametrize(
    "include_paths, extra, git_repo, expected",
    [
        ([], {}, False, {"main.py", "q.sql", "requirements.txt", "empty.py", "bin.py"}),
        (["models/*.sql"], {}, False, {"main.py", "q.sql", "requirements.txt", "empty.py", "bin.py", "models/x.sql"}),
        (["./models\\x.sql"], {".ignore": b"bin.py\n"}, False, {"main.py", "q.sql", "requirements.txt", "empty.py", "models/x.sql"}),
        ([], {".gitignore": b"*.sql\n"}, False, {"main.py", "q.sql", "requirements.txt", "empty.py", "bin.py"}),
        ([], {".gitignore": b"*.sql\n"}, True, {"main.py", "requirements.txt", "empty.py", "bin.py"}),
    ],
)
def test_archive_holds_the_selected_files_with_their_bytes(tmp_path, include_paths, extra, git_repo, expected):
    project_dir = tmp_path / "p"
    files = dict(BASE, **extra)
    yaml = PROJECT + ("include_paths:\n" if include_paths else "")
    yaml += "".join(f"  - '{p}'\n" for p in include_paths)
    files["korvane_project.yml"] = yaml.encode()
    make_tree(project_dir, files)
    if git_repo:
        (tmp_path / ".git").mkdir()

    with archive(tmp_path, project_dir) as zf:
        assert zf.testzip() is None
        names = {info.filename for info in zf.infolist()}
        assert names == expected | {"korvane_project.yml"}
        assert len(zf.infolist()) == len(names)  # each file once
        for info in zf.infolist():
            assert zf.read(info) == files[info.filename]
            assert not info.is_dir()
            assert info.compress_type == zipfile.ZIP_DEFLATED
            assert info.date_time == (1980, 1, 1, 0, 0, 0)
            assert info.create_system == 3
            assert info.external_attr >> 16 == 0o100644
            assert info.flag_bits & 0x1 == 0  # not encrypted


@needs_tool
def test_links_inside_count_as_their_target_and_links_out_are_refused(tmp_path):
    project_dir = tmp_path / "p"
    make_tree(project_dir, {"korvane_project.yml": PROJECT.encode(), "real.py": b"real\n"})
    make_tree(tmp_path / "outside", {"secret.py": b"secret\n"})
    os.symlink("real.py", project_dir / "a.py")
    os.symlink(project_dir / "real.py", project_dir / "b.py")
    os.symlink(tmp_path / "outside", project_dir / "outdir")
    with archive(tmp_path, project_dir) as zf:
        assert {i.filename for i in zf.infolist()} == {"real.py", "korvane_project.yml"}
        assert zf.read("real.py") == b"real\n"

    os.symlink(tmp_path / "outside" / "secret.py", project_dir / "link.py")
    result = run_tool("archive", str(project_dir), str(tmp_path / "out.zip"))
    assert result.returncode == 1
    assert result.stderr.strip() == (
        f"symlink not allowed: {project_dir.resolve() / 'link.py'} points to {(tmp_path / 'outside' / 'secret.py').resolve()}"
    )


@needs_tool
def test_nothing_to_archive_gives_an_empty_archive(tmp_path):
    project_dir = tmp_path / "p"
    make_tree(project_dir, {"korvane_project.yml": PROJECT.encode(), ".ignore": b"*\n"})
    with archive(tmp_path, project_dir) as zf:
        assert zf.infolist() == []


# (case, files below tmp_path, links below tmp_path -> their targets, the
# directory given to run, the entries sent; or the link and the file the
# refusal names). "@" stands for tmp_path in a link's target.
PROJECT_FILE_LINKS = [
    ("project file linked from another directory",
     {"other/korvane_project.yml": PROJECT, "other/theirs.py": "theirs", "d/mine.py": "mine"},
     {"d/korvane_project.yml": "@/other/korvane_project.yml"}, "d",
     None, ("d/korvane_project.yml", "other/korvane_project.yml")),
    ("relative link to the parent directory's project file",
     {"korvane_project.yml": PROJECT, "parent.py": "parent", "d/mine.py": "mine"},
     {"d/korvane_project.yml": "../korvane_project.yml"}, "d",
     None, ("d/korvane_project.yml", "korvane_project.yml")),
    ("chain of links that ends outside",
     {"other/p.yml": PROJECT, "d/mine.py": "mine"},
     {"d/korvane_project.yml": "hop.yml", "d/hop.yml": "../other/p.yml"}, "d",
     None, ("d/korvane_project.yml", "other/p.yml")),
    ("project file linked from a subdirectory of the project",
     {"d/conf/korvane_project.yml": PROJECT, "d/conf/deep.py": "deep", "d/mine.py": "mine"},
     {"d/korvane_project.yml": "conf/korvane_project.yml"}, "d",
     {"mine.py"}, None),
    ("project directory named through a link",
     {"real/korvane_project.yml": PROJECT, "real/mine.py": "mine"},
     {"d": "real"}, "d",
     {"mine.py", "korvane_project.yml"}, None),
]


@pytest.mark.parametrize("files, links, project_dir, entries, refused", [row[1:] for row in PROJECT_FILE_LINKS],
                         ids=[row[0] for row in PROJECT_FILE_LINKS])
def test_run_archives_the_named_directory_and_refuses_a_project_file_linked_from_outside(
        service, client, tmp_path, files, links, project_dir, entries, refused):
    for rel, content in files.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(content)
    for rel, target in links.items():
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        os.symlink(target.replace("@", str(tmp_path)), tmp_path / rel)
    pb = service.pb
    service.reply(pb.CodeSnapshotRunResponse(job_response_common=pb.JobResponseCommon(job_id="j1")),
                  method="CodeSnapshotRun")
    if refused:
        link, target = refused
        with pytest.raises(E.KorvaneJobError) as info:
            client.run(str(tmp_path / project_dir), detach=True)
        assert str(info.value) == f"symlink not allowed: {tmp_path.resolve() / link} points to {tmp_path.resolve() / target}"
        assert service.calls == []
        return
    client.run(str(tmp_path / project_dir), detach=True)
    [call] = service.calls
    request = pb.CodeSnapshotRunRequest.FromString(call.request)
    with zipfile.ZipFile(io.BytesIO(request.code_snapshot)) as zf:
        assert {info.filename for info in zf.infolist()} == entries


# libzip's first open in a process was a race: of two threads opening their
# first archives at once, one could take its buffer for a read-only one
# ("failed to create archive"). Each process here is fresh; the long hunt,
# with Client.run, is tests/hunt_first_runs.py.
FIRST_ARCHIVES_AT_ONCE = [("2 threads", 2, 1000), ("8 threads", 8, 400)]


@needs_tool
@pytest.mark.parametrize("threads, processes", [row[1:] for row in FIRST_ARCHIVES_AT_ONCE],
                         ids=[row[0] for row in FIRST_ARCHIVES_AT_ONCE])
def test_first_archives_of_a_process_built_side_by_side_all_succeed(tmp_path, threads, processes):
    from concurrent.futures import ThreadPoolExecutor

    make_tree(tmp_path, {**BASE, "korvane_project.yml": PROJECT.encode()})
    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(lambda _: run_tool("archives", str(tmp_path), str(threads)), range(processes)))
    failed = [r.stderr.strip() for r in results if r.returncode != 0]
    assert failed == [], f"{len(failed)} of {processes} processes: {failed[:3]}"
