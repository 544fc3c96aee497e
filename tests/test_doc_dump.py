from pathlib import Path

import doc_dump

STORED = Path(__file__).with_name("doc_dump.txt")


def test_docs_and_signatures_match_the_stored_dump():
    # The stored file is the reviewed text of every doc and signature; a
    # change to how they are built must leave it byte for byte as it is. A
    # change to a doc's text is a change to that file too, written with the
    # stubs that come from the same records:
    #   .venv/bin/python scripts/gen_stubs.py
    assert doc_dump.dump() == STORED.read_text(encoding="utf-8"), "docs differ from tests/doc_dump.txt"
