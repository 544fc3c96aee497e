"""docs/adding.md is followed step by step by someone who does not know the
tree yet: each numbered step of a recipe is one file, named first in the
step, and the count in the recipe's heading is what following it costs. A
step that names a function, a table or a test names one that is in the files
the step names, so a rename in the code or a miscount on the page shows here
rather than to the next contributor."""

import re
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "scripts"))
import gen_stubs  # noqa: E402
from test_layering import plant  # noqa: E402

# The files gen_stubs.py writes from the method records.
GENERATED = {str(p.relative_to(gen_stubs.ROOT)) for p in (gen_stubs.STUB, gen_stubs.DOC_DUMP)}

HEADING = re.compile(r"^## (?P<title>.+) \((?P<files>\d+) files(?:: (?P<by_hand>\d+) by hand, "
                     r"(?P<generated>\d+) generated)?\)$")
STEP = re.compile(r"^(\d+)\. (.*)$")
PATH = re.compile(r"`([\w.-]+(?:/[\w.-]+)+)`")
FILE_NAME = re.compile(r"[\w.-]+\.(?:cpp|h|py|pyi|txt|md|sh)")
CODE = re.compile(r"`([^`]+)`")
# An identifier, qualified (`AgentState::ready`) or reached through a member
# (`endpoint_->state().transport`), with its template arguments left out.
NAME = re.compile(r"[A-Za-z_]\w*(?:\(\))?(?:(?:::|\.|->)[A-Za-z_]\w*(?:\(\))?)*")


def recipes(text: str):
    """(heading match, [(number, step text)]) for every heading with a count."""
    found = []
    steps = None
    for line in text.splitlines():
        if line.startswith("## "):
            heading = HEADING.match(line)
            steps = [] if heading else None
            if heading:
                found.append((heading, steps))
        elif steps is None:
            continue
        elif m := STEP.match(line):
            steps.append((int(m[1]), m[2]))
        elif line.startswith("   ") and steps and line.strip():
            number, step = steps[-1]
            steps[-1] = (number, f"{step} {line.strip()}")
        elif line.strip() and steps:
            # The paragraph after the steps ends the list and the recipe.
            steps = None
    return found


def names_in(step: str):
    """The code names a step gives, as the identifiers each is made of."""
    out = []
    for code in CODE.findall(step):
        if PATH.fullmatch(f"`{code}`") or FILE_NAME.fullmatch(code):
            continue
        bare = re.sub(r"<[^<>]*>", "", code)
        if NAME.fullmatch(bare):
            out.append((code, re.findall(r"[A-Za-z_]\w*", bare)))
    return out


def faults(page: Path, root: Path):
    """What on the page does not hold for the tree at `root`, one line each."""
    text = page.read_text(encoding="utf-8")
    found = recipes(text)
    assert found, "the page has no recipe heading with a count: the pattern no longer matches it"
    out = []
    for heading, steps in found:
        title = heading["title"]
        numbers = [n for n, _ in steps]
        if numbers != list(range(1, len(steps) + 1)):
            out.append(f"{title}: steps numbered {numbers}")
        files = []
        for number, step in steps:
            first = PATH.match(step)
            if not first:
                out.append(f"{title}: step {number} does not begin with its file")
                continue
            files.append(first[1])
            if not (root / first[1]).is_file():
                out.append(f"{title}: step {number} names {first[1]}, which is not a file")
                continue
            generated = step[first.end():].startswith(": generated")
            if generated != (first[1] in GENERATED):
                out.append(f"{title}: step {number} ({first[1]}) is {'' if generated else 'not '}marked generated")
            texts = [(root / p).read_text(encoding="utf-8", errors="replace")
                     for p in PATH.findall(step) if (root / p).is_file()]
            # A call shown as it is written (`.path("/catalog/v0/tags/{}", ...)`)
            # is written so in one of them.
            for code in CODE.findall(step):
                if code.startswith(".") and "(" in code and not any(code in t for t in texts):
                    out.append(f"{title}: step {number} shows `{code}`, which none of its files holds")
            for code, words in names_in(step):
                patterns = [rf"\b{w}\b" for w in words]
                if "::" in code:
                    # The member of a qualified name is one the code declares
                    # or calls, not any word of that spelling.
                    last = re.escape(words[-1])
                    patterns[-1] = rf"\b{last}\s*\(|\b(?:struct|class|enum class|namespace)\s+{last}\b|::{last}\b"
                # All the parts of one name in one file: a qualifier in one
                # and a member of that spelling in another is no such name.
                if not any(all(re.search(p, t) for p in patterns) for t in texts):
                    out.append(f"{title}: step {number} names `{code}`, which none of its files holds")
        if len(set(files)) != len(files):
            out.append(f"{title}: a file is counted twice")
        if int(heading["files"]) != len(steps):
            out.append(f"{title}: the heading counts {heading['files']} files, the steps {len(steps)}")
        if heading["generated"] is not None:
            generated = sum(f in GENERATED for f in files)
            if (int(heading["by_hand"]), int(heading["generated"])) != (len(files) - generated, generated):
                out.append(f"{title}: {heading['by_hand']} by hand and {heading['generated']} generated, "
                           f"the steps {len(files) - generated} and {generated}")
        elif any(f in GENERATED for f in files):
            out.append(f"{title}: the heading does not say which files are generated")
    return out


def test_the_page_holds_for_the_tree():
    assert faults(ROOT / "docs/adding.md", ROOT) == []


def test_every_recipe_is_read():
    titles = [h["title"] for h, _ in recipes((ROOT / "docs/adding.md").read_text(encoding="utf-8"))]
    assert titles == ["A catalog call", "An export format", "A setting for every transport"]


# A copy of the page itself with one fault: what it draws is read from the
# page's own form, against the real tree.
PAGE_FAULTS = [
    ("(8 files: 6 by hand, 2 generated)", "(7 files: 5 by hand, 2 generated)",
     ["A catalog call: the heading counts 7 files, the steps 8",
      "A catalog call: 5 by hand and 2 generated, the steps 6 and 2"]),
    ("sends with `send_catalog_request`", "sends with `send_request`",
     ["A catalog call: step 3 names `send_request`, which none of its files holds"]),
    ("`RequestBuilder::path` takes", "`RequestBuilder::segments` takes",
     ["A catalog call: step 2 names `RequestBuilder::segments`, which none of its files holds"]),
    ('{{"tag", tag}}', '{{"name", tag}}',
     ['A catalog call: step 2 shows `.path("/catalog/v0/tags/{}", {{"name", tag}})`, which none of its files holds']),
    ("its case in `open_result_file`", "its case in `open_result_writer`",
     ["An export format: step 2 names `open_result_writer`, which none of its files holds"]),
    ("in `AgentState::ready`", "in `AgentState::prepare`",
     ["A setting for every transport: step 2 names `AgentState::prepare`, which none of its files holds"]),
    ("`new_job_service_client`", "`make_job_service_client`",
     ["A setting for every transport: step 3 names `make_job_service_client`, which none of its files holds"]),
    ("9. `tests/test_query_vantrel.py`: as vantrel shows it.\n", "",
     ["A setting for every transport: the heading counts 9 files, the steps 8"]),
]


@pytest.mark.parametrize("old, new, expected", PAGE_FAULTS, ids=[f[1] for f in PAGE_FAULTS])
def test_a_planted_copy_of_the_page_is_refused(tmp_path, old, new, expected):
    text = (ROOT / "docs/adding.md").read_text(encoding="utf-8")
    assert text.count(old) == 1
    (tmp_path / "adding.md").write_text(text.replace(old, new), encoding="utf-8")
    assert faults(tmp_path / "adding.md", ROOT) == expected


TREE = {
    "src/flight/flight.cpp": "FlightChannel make_channel(const FetchOptions& options) { use(options.transport); }\n",
    "src/core/http/agent.cpp": "struct AgentState {\n  bool ready(Pool& pool);\n  Settings settings;\n};\n",
    "tests/doc_dump.txt": "",
    "tests/test_arguments.py": "def test_method_table():\n    assert len(methods) == 44\n",
}
PAGE = """\
## A knob (4 files: 3 by hand, 1 generated)

1. `src/core/http/agent.cpp`: in `AgentState::ready`, from
   `settings`.
2. `src/flight/flight.cpp`: in `make_channel<...>`, from `options.transport`.
3. `tests/doc_dump.txt`: generated.
4. `tests/test_arguments.py`: the count of `test_method_table`.

Prose after the steps names `nothing_checked` and ends the list.
"""

# (what is changed in the planted page or tree, the fault it must draw)
PLANTED = [
    ("the page as written", {}, {}, []),
    ("a heading one short", {"(4 files: 3 by hand": "(3 files: 2 by hand"}, {},
     ["A knob: the heading counts 3 files, the steps 4", "A knob: 2 by hand and 1 generated, the steps 3 and 1"]),
    ("the split of the count", {"3 by hand, 1 generated": "4 by hand, 0 generated"}, {},
     ["A knob: 4 by hand and 0 generated, the steps 3 and 1"]),
    ("a function renamed in the code", {},
     {"src/flight/flight.cpp": "FlightChannel make_flight_channel(const FetchOptions& options) {\n"
                               "  use(options.transport);\n}\n"},
     ["A knob: step 2 names `make_channel<...>`, which none of its files holds"]),
    ("a member of a qualified name renamed", {}, {"src/core/http/agent.cpp": "struct AgentState {\n  bool prepare();\n"
                                                                             "  Settings settings;\n};\n"},
     ["A knob: step 1 names `AgentState::ready`, which none of its files holds"]),
    ("a name on a step's second line renamed on the page", {"`settings`.": "`setting`."}, {},
     ["A knob: step 1 names `setting`, which none of its files holds"]),
    ("a step without its file", {"4. `tests/test_arguments.py`: the count": "4. The count"}, {},
     ["A knob: step 4 does not begin with its file", "A knob: 3 by hand and 1 generated, the steps 2 and 1"]),
    ("a file that moved", {"`src/flight/flight.cpp`": "`src/flight/channel.cpp`"}, {},
     ["A knob: step 2 names src/flight/channel.cpp, which is not a file"]),
    ("a step skipped in the numbering", {"4. `tests": "5. `tests"}, {}, ["A knob: steps numbered [1, 2, 3, 5]"]),
    ("a generated file not marked", {": generated.": ": by the records."}, {},
     ["A knob: step 3 (tests/doc_dump.txt) is not marked generated"]),
    ("a hand-edited file marked generated", {": the count of": ": generated, the count of"}, {},
     ["A knob: step 4 (tests/test_arguments.py) is marked generated"]),
    ("a file counted twice", {"`tests/test_arguments.py`": "`src/flight/flight.cpp`"}, {},
     ["A knob: step 4 names `test_method_table`, which none of its files holds",
      "A knob: a file is counted twice"]),
]


@pytest.mark.parametrize("what, page_edits, tree_edits, expected", PLANTED, ids=[p[0] for p in PLANTED])
def test_a_planted_page_or_tree_is_refused(tmp_path, what, page_edits, tree_edits, expected):
    page = PAGE
    for old, new in page_edits.items():
        assert old in page
        page = page.replace(old, new)
    plant(tmp_path, {**TREE, **tree_edits, "page.md": page})
    assert faults(tmp_path / "page.md", tmp_path) == expected
