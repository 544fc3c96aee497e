"""The thread page names the files it describes by path: each one must be in
the tree, or a reader looking for a thread's code finds nothing, and a
file's move goes unnoticed by the page."""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
# A path in code quotes; those of the native core may leave out src/ (or
# korvane-vantrel/src/) and name a module without its ending.
NAMED = re.compile(r"`([\w.-]+(?:/[\w.-]+)+)`")
BASES = ("", "src/", "korvane-vantrel/src/")
ENDINGS = ("", ".cpp", ".h")


def missing(page: Path, root: Path):
    names = NAMED.findall(page.read_text(encoding="utf-8"))
    assert names, "the page names no path at all: the pattern no longer matches it"
    found = lambda n: any((root / (base + n + end)).exists() for base in BASES for end in ENDINGS)
    return sorted({n for n in names if not found(n)})


@pytest.mark.parametrize("page", ["docs/threading.md"])
def test_every_path_a_page_names_is_in_the_tree(page):
    assert missing(ROOT / page, ROOT) == []


def test_a_moved_file_is_seen(tmp_path):
    (tmp_path / "src/core").mkdir(parents=True)
    (tmp_path / "src/core/runtime.cpp").write_text("")
    page = tmp_path / "page.md"
    page.write_text("`core/runtime.cpp`, `core/runtime`, `src/core`, `vantrel/quic.cpp`, `a::b`, `x/`\n")
    assert missing(page, tmp_path) == ["vantrel/quic.cpp"]
