"""Writes what is derived from the Client's method records: the Client's
methods in python/korvane/_internal/__init__.pyi (between the two marker
lines; the rest of the file is written by hand) and tests/doc_dump.txt.

    .venv/bin/python scripts/gen_stubs.py           # rewrite both
    .venv/bin/python scripts/gen_stubs.py --check   # fail if either differs

It reads the records from the installed build, through the test extension
(`_korvane_testing.client_method_records()`), so run scripts/setup.sh after
changing a record. tests/test_generated_stubs.py runs the check."""

import difflib
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
STUB = ROOT / "python" / "korvane" / "_internal" / "__init__.pyi"
DOC_DUMP = ROOT / "tests" / "doc_dump.txt"
BEGIN = "    # Generated from the method records by scripts/gen_stubs.py: change the records, not these lines.\n"
END = "    # End of the generated methods.\n"
COMMAND = ".venv/bin/python scripts/gen_stubs.py"
LINE_LENGTH = 120
INDENT = "    "


def return_type(record):
    if record["stub_returns"] is not None:
        return record["stub_returns"]
    if record["yields"]:
        return f"PyPaginator[{record['returns']}]"
    return record["returns"]


def parameters(record):
    """The parameter texts in order, `*` and `/` included, after `self`."""
    out = ["self"]
    params = record["params"]
    star = False
    for i, p in enumerate(params):
        if p["passing"] == "keyword_only" and not star:
            out.append("*")
            star = True
        text = f"{p['name']}: {p['type']}"
        if p["default"] == "None":
            text += " | None = None"
        elif p["default"] is not None:
            text += f" = {p['default']}"
        out.append(text)
        last_positional_only = p["passing"] == "positional_only" and (
            i + 1 == len(params) or params[i + 1]["passing"] != "positional_only")
        if last_positional_only:
            out.append("/")
    return out


def render_method(record):
    """The def as the project's formatter lays it out: on one line when it
    fits, else its parameters on one line of their own, else one a line."""
    head = f"{INDENT}def {record['name']}("
    tail = f") -> {return_type(record)}: ..."
    params = parameters(record)
    one_line = head + ", ".join(params) + tail
    if len(one_line) <= LINE_LENGTH:
        return one_line + "\n"
    inner = INDENT * 2 + ", ".join(params)
    if len(inner) <= LINE_LENGTH and len(INDENT + tail) <= LINE_LENGTH:
        return f"{head}\n{inner}\n{INDENT}{tail}\n"
    lines = "".join(f"{INDENT * 2}{p},\n" for p in params)
    return f"{head}\n{lines}{INDENT}{tail}\n"


def client_block(records):
    return "".join(render_method(r) for r in records)


def generated_stub(text, records):
    begin, end = text.find(BEGIN), text.find(END)
    if begin < 0 or end < begin:
        raise SystemExit(f"{STUB.relative_to(ROOT)}: the marker lines of the generated methods are missing")
    return text[: begin + len(BEGIN)] + client_block(records) + text[end:]


def generated_files():
    """{path: the text it should hold}"""
    import _korvane_testing

    sys.path.insert(0, str(ROOT / "tests"))
    import doc_dump

    records = _korvane_testing.client_method_records()
    return {
        STUB: generated_stub(STUB.read_text(encoding="utf-8"), records),
        DOC_DUMP: doc_dump.dump(),
    }


def stale(files=None):
    """The unified diffs of the files whose text differs from what is generated."""
    files = generated_files() if files is None else files
    diffs = []
    for path, wanted in files.items():
        held = path.read_text(encoding="utf-8")
        if held != wanted:
            name = str(path.relative_to(ROOT))
            diffs.append("".join(difflib.unified_diff(held.splitlines(True), wanted.splitlines(True), name, name)))
    return diffs


def main(argv):
    files = generated_files()
    if "--check" in argv:
        diffs = stale(files)
        if diffs:
            sys.stderr.write("".join(diffs))
            sys.stderr.write(f"generated files differ from the method records; run: {COMMAND}\n")
            return 1
        return 0
    for path, wanted in files.items():
        if path.read_text(encoding="utf-8") != wanted:
            path.write_text(wanted, encoding="utf-8")
            print(f"wrote {path.relative_to(ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
