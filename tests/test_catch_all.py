"""Every catch-all handler in the native sources lets a thread that the
exiting interpreter ends finish its unwinding: the same try names
abi::__forced_unwind before `catch (...)` and either rethrows it or parks the
thread. A catch-all without it turns CPython's pthread_exit() at exit into
std::terminate or "FATAL: exception not rethrown".

The same holds where the interpreter may end a thread: a call that takes the
lock back or gives up a thread state (whose clearing runs finalisers) lies
inside a try whose forced-unwind handler parks the thread or rethrows."""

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


# Calls in which CPython may end the thread with pthread_exit(): taking the
# lock back, and the release or deletion of a thread state, which clears it
# and runs Python code.
LOCK_CALLS = re.compile(r"\b(PyGILState_Ensure|PyGILState_Release|PyEval_RestoreThread|PyEval_AcquireThread|"
                        r"PyEval_AcquireLock|PyThreadState_Clear|PyThreadState_Delete|PyThreadState_DeleteCurrent)"
                        r"\s*\(")


def _handlers_after(text: str, close: int) -> list[tuple[str, str]]:
    """The (declaration, body) of each handler of the try block closing at `close`."""
    found = []
    at = close + 1
    while True:
        m = re.compile(r"\s*catch\s*\(([^()]*)\)\s*\{").match(text, at)
        if m is None:
            return found
        end = _matching_close(text, m.end() - 1)
        found.append((m.group(1).strip(), text[m.end():end]))
        at = end + 1


def _passes_on(handlers: list[tuple[str, str]]) -> bool:
    return any(re.fullmatch(r"(const\s+)?abi::__forced_unwind\s*&", decl)
               and re.search(r"\bthrow\s*;|\bpark_exiting_thread\s*\(\s*\)", body) for decl, body in handlers)


def unguarded_lock_calls(source: str) -> list[str]:
    """One line for each lock or thread-state call outside a try that passes a forced unwind on."""
    text = _CODE_NOISE.sub(_blank, source)
    faults = []
    for m in LOCK_CALLS.finditer(text):
        guarded = False
        depth = 0
        for i in range(m.start(), -1, -1):
            if text[i] == "}":
                depth += 1
            elif text[i] == "{":
                if depth > 0:
                    depth -= 1
                    continue
                if re.search(r"\btry\s*$", text[:i]) and _passes_on(_handlers_after(text, _matching_close(text, i))):
                    guarded = True
                    break
        if not guarded:
            line = text.count("\n", 0, m.start()) + 1
            faults.append(f"line {line}: {m.group(1)} outside a try that parks or rethrows a forced unwind")
    return faults


LOCK_CHECKER_CASES = [
    ("parked", "void f() {\n  try {\n    PyGILState_Release(g);\n  } catch (const abi::__forced_unwind&) {\n"
     "    park_exiting_thread();\n  }\n}", []),
    ("an unguarded release", "void f() {\n  PyGILState_STATE g = ensure_lock();\n  PyGILState_Release(g);\n}",
     ["line 3: PyGILState_Release outside a try that parks or rethrows a forced unwind"]),
    ("inside a block inside the try", "try { if (x) { PyEval_RestoreThread(s); } }\n"
     "catch (const std::exception&) {} catch (abi::__forced_unwind&) { throw; }", []),
    ("in a handler, not the try", "try { f(); } catch (const abi::__forced_unwind&) { PyGILState_Release(g); park_exiting_thread(); }",
     ["line 1: PyGILState_Release outside a try that parks or rethrows a forced unwind"]),
    ("a try whose handler swallows it", "try { PyThreadState_Clear(t); } catch (const abi::__forced_unwind&) { log(); }",
     ["line 1: PyThreadState_Clear outside a try that parks or rethrows a forced unwind"]),
    ("after the try has closed", "try { f(); } catch (const abi::__forced_unwind&) { throw; }\nPyGILState_Ensure();",
     ["line 2: PyGILState_Ensure outside a try that parks or rethrows a forced unwind"]),
    ("named in a comment", "// PyGILState_Release(g) runs finalisers\n", []),
]


@pytest.mark.parametrize("source, faults", [c[1:] for c in LOCK_CHECKER_CASES], ids=[c[0] for c in LOCK_CHECKER_CASES])
def test_the_lock_check_finds_what_it_must(source, faults):
    assert unguarded_lock_calls(source) == faults


def test_every_lock_taken_back_or_state_released_passes_a_forced_unwind_on():
    faults = []
    for root in SOURCES:
        for path in sorted(root.rglob("*")):
            if path.suffix in {".cpp", ".h", ".hpp", ".cc"}:
                faults += [f"{path.relative_to(ROOT)} {f}" for f in unguarded_lock_calls(path.read_text())]
    assert faults == []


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
