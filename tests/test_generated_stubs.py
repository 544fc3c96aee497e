"""The Client's part of the type stubs and the stored doc dump are made from
the method records by scripts/gen_stubs.py; what is checked in must be what
it makes from the installed build."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
import gen_stubs  # noqa: E402


def test_checked_in_files_are_what_the_records_generate():
    diffs = gen_stubs.stale()
    assert not diffs, f"generated files differ from the method records; run: {gen_stubs.COMMAND}\n" + "".join(diffs)


@pytest.fixture
def stub_copy(tmp_path, monkeypatch):
    copy = tmp_path / "__init__.pyi"
    copy.write_text(gen_stubs.STUB.read_text(encoding="utf-8"), encoding="utf-8")
    monkeypatch.setattr(gen_stubs, "STUB", copy)
    monkeypatch.setattr(gen_stubs, "ROOT", tmp_path)
    monkeypatch.setattr(gen_stubs, "DOC_DUMP", tmp_path / "doc_dump.txt")
    gen_stubs.DOC_DUMP.write_text(gen_stubs.generated_files()[gen_stubs.DOC_DUMP], encoding="utf-8")
    return copy


@pytest.mark.parametrize(
    "old, new",
    [
        # A hand edit inside the block: a return type changed.
        ("def has_branch(self, branch: str | Branch) -> bool: ...", "def has_branch(self, branch: str | Branch) -> str: ..."),
        # A method gone from the block.
        ("    def get_tag(self, tag: str | Tag) -> Tag: ...\n", ""),
    ],
)
def test_a_drift_fails_the_check_and_the_generator_mends_it(stub_copy, capsys, old, new):
    text = stub_copy.read_text(encoding="utf-8")
    assert old in text
    stub_copy.write_text(text.replace(old, new, 1), encoding="utf-8")
    assert gen_stubs.main(["--check"]) == 1
    assert f"run: {gen_stubs.COMMAND}" in capsys.readouterr().err
    assert gen_stubs.main([]) == 0
    assert stub_copy.read_text(encoding="utf-8") == text
    assert gen_stubs.main(["--check"]) == 0


def test_text_outside_the_markers_is_left_as_written(stub_copy):
    text = stub_copy.read_text(encoding="utf-8").replace("__version__: str", "__version__: str  # by hand", 1)
    stub_copy.write_text(text, encoding="utf-8")
    assert gen_stubs.main(["--check"]) == 0


def test_a_stub_without_its_markers_is_refused(stub_copy):
    stub_copy.write_text(stub_copy.read_text(encoding="utf-8").replace(gen_stubs.END, ""), encoding="utf-8")
    with pytest.raises(SystemExit, match="marker lines"):
        gen_stubs.main(["--check"])
