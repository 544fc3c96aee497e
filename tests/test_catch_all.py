"""Every catch-all handler in the native sources lets a thread that the
exiting interpreter ends finish its unwinding: the same try names
abi::__forced_unwind before `catch (...)` and either rethrows it or parks the
thread. A catch-all without it turns CPython's pthread_exit() at exit into
std::terminate or "FATAL: exception not rethrown"."""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SOURCES = [ROOT / "src", ROOT / "korvane-vantrel" / "src"]

_CODE_NOISE = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def _blank(match: re.Match) -> str:
    return re.sub(r"[^\n]", " ", match.group(0))


def _matching_open(text: str, close: int) -> int:
    depth = 0
    for i in range(close, -1, -1):
        if text[i] == "}":
            depth += 1
        elif text[i] == "{":
            depth -= 1
            if depth == 0:
                return i
    raise ValueError("unbalanced braces")


def _matching_close(text: str, open_: int) -> int:
    depth = 0
    for i in range(open_, len(text)):
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                return i
    raise ValueError("unbalanced braces")


def _earlier_handlers(text: str, catch_at: int) -> list[tuple[str, str]]:
    """The (declaration, body) of each handler before the one at `catch_at`
    in its try, back to the `try`."""
    found = []
    at = catch_at
    while True:
        head = text[:at].rstrip()
        if not head.endswith("}"):
            raise ValueError("a catch that follows no block")
        open_ = _matching_open(text, len(head) - 1)
        before = text[:open_].rstrip()
        if re.search(r"\btry$", before):
            return found
        handler = re.search(r"\bcatch\s*\(([^()]*)\)$", before)
        if handler is None:
            raise ValueError("a catch that follows neither a try nor a handler")
        found.append((handler.group(1).strip(), text[open_ + 1:len(head) - 1]))
        at = handler.start()


def catch_all_faults(source: str) -> list[str]:
    """One line for each catch-all whose try does not pass a forced unwind on."""
    text = _CODE_NOISE.sub(_blank, source)
    faults = []
    for m in re.finditer(r"\bcatch\s*\(\s*\.\.\.\s*\)", text):
        line = text.count("\n", 0, m.start()) + 1
        clause = [body for decl, body in _earlier_handlers(text, m.start())
                  if re.fullmatch(r"(const\s+)?abi::__forced_unwind\s*&", decl)]
        if not clause:
            faults.append(f"line {line}: no abi::__forced_unwind handler before it")
        elif not re.search(r"\bthrow\s*;|\bpark_exiting_thread\s*\(\s*\)", clause[0]):
            faults.append(f"line {line}: the abi::__forced_unwind handler neither rethrows nor parks")
    return faults


CHECKER_CASES = [
    ("rethrown", "try { f(); } catch (const abi::__forced_unwind&) { throw; } catch (...) { g(); }", []),
    ("parked", "try { f(); } catch (abi::__forced_unwind&) { park_exiting_thread(); } catch (...) {}", []),
    ("after other handlers", "try { f(); } catch (const abi::__forced_unwind&) { throw; }\n"
     "catch (const std::exception& e) { h(e); } catch (...) {}", []),
    ("missing", "void f() {\n  try { f(); } catch (...) {}\n}", ["line 2: no abi::__forced_unwind handler before it"]),
    ("only std::exception first", "try { f(); } catch (const std::exception&) {} catch (...) {}",
     ["line 1: no abi::__forced_unwind handler before it"]),
    ("swallowed", "try { f(); } catch (const abi::__forced_unwind&) { log(); } catch (...) {}",
     ["line 1: the abi::__forced_unwind handler neither rethrows nor parks"]),
    ("one try's clause does not cover the next", "try { a(); } catch (const abi::__forced_unwind&) { throw; }\n"
     "try { b(); } catch (...) {}", ["line 2: no abi::__forced_unwind handler before it"]),
    ("in a comment or a text", '// catch (...) {}\nauto s = "catch (...)";', []),
]


@pytest.mark.parametrize("source, faults", [c[1:] for c in CHECKER_CASES], ids=[c[0] for c in CHECKER_CASES])
def test_the_check_finds_what_it_must(source, faults):
    assert catch_all_faults(source) == faults


def test_every_catch_all_passes_a_forced_unwind_on():
    faults = []
    for root in SOURCES:
        for path in sorted(root.rglob("*")):
            if path.suffix in {".cpp", ".h", ".hpp", ".cc"}:
                faults += [f"{path.relative_to(ROOT)} {f}" for f in catch_all_faults(path.read_text())]
    assert faults == []
