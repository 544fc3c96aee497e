"""What our libraries leave to the process's exit. A forked child runs the
exit's handlers too, with one thread and the locks the parent's other
threads held at the fork, so no object of ours that the exit destroys may
run grpc or absl code (grpc's call teardown spins on absl's global lock):
such objects are kept in storage that is never freed.

The check reads the built libraries themselves: every registration of a
destructor with the C++ runtime (`__cxa_atexit`, `__cxa_thread_atexit`, the
main thread's run at exit too), with the destructor it registers, is listed,
and a destructor is refused when it is a grpc or absl type's, names one (a
smart pointer or a container of it), or calls into grpc or absl itself or
through functions of the same library."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

REGISTERS = ("__cxa_atexit", "__cxa_thread_atexit", "__cxa_thread_atexit_impl")
# A grpc, grpc core, absl or gpr name, as a whole namespace: not our own
# korvane::grpc.
FOREIGN_NAMESPACE = re.compile(r"(?<![\w:])(grpc|grpc_core|grpc_event_engine|absl)::")
FOREIGN_FUNCTION = re.compile(r"^(grpc|gpr|grpc_core|absl)_\w*")
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*([^#]*?)\s*(?:#\s*([0-9a-f]+)\s*<(.*)>)?\s*$")
FUNCTION = re.compile(r"^([0-9a-f]+) <(.*)>:$")
TARGET = re.compile(r"^([0-9a-f]+) <(.*)>$")
CALL_DEPTH = 6
CALLEE_SAVED = {"rbx", "rbp", "r12", "r13", "r14", "r15"}

pytestmark = pytest.mark.skipif(shutil.which("objdump") is None, reason="objdump (binutils) reads the libraries")


def plain(name: str) -> str:
    return name.split("@")[0]


def foreign(name: str) -> bool:
    return bool(FOREIGN_NAMESPACE.search(plain(name)) or FOREIGN_FUNCTION.match(plain(name)))


class Library:
    """One shared object's code, by function, with the symbols its global
    offset table's slots are bound to."""

    def __init__(self, path: Path):
        self.path = path
        self.slots = {}
        for line in run(["objdump", "-R", "-C", str(path)]).splitlines():
            parts = line.split(None, 2)
            if len(parts) == 3 and parts[1].startswith("R_X86_64_") and re.fullmatch(r"[0-9a-f]+", parts[0]):
                self.slots[int(parts[0], 16)] = parts[2].rsplit("+", 1)[0] if "+" in parts[2] else parts[2]
        # start address: [name, its lines of code, read into steps when first needed]
        self.functions = {}
        current = None
        for line in run(["objdump", "-d", "-C", "-w", "--no-show-raw-insn", str(path)]).splitlines():
            if line[:1] in " \t":
                if current is not None:
                    current[1].append(line)
                continue
            head = FUNCTION.match(line)
            if head:
                current = [head.group(2), [], None]
                self.functions[int(head.group(1), 16)] = current
        self.named = {start: name for start, (name, _, _) in self.functions.items()}
        self.by_name = {plain(name): start for start, name in self.named.items()}

    def steps(self, start: int):
        """The function's instructions: (address, mnemonic, operands, target, target name)."""
        function = self.functions[start]
        if function[2] is None:
            function[2] = []
            for line in function[1]:
                step = INSTRUCTION.match(line)
                if not step:
                    continue
                address, mnemonic, operands, target, target_name = step.groups()
                if target is None and mnemonic.startswith(("call", "jmp")):
                    direct = TARGET.match(operands)
                    if direct:
                        target, target_name = direct.groups()
                        operands = ""
                function[2].append((int(address, 16), mnemonic, operands,
                                    int(target, 16) if target else None, target_name))
        return function[2]

    def symbol_at(self, target: int, target_name: str) -> str:
        """What a rip-relative operand names: the symbol a slot of the
        global offset table is bound to, else the code or data there."""
        return self.slots.get(target) or self.named.get(target) or target_name

    def registrations(self):
        """(registering function, object, destructor) for each registration."""
        for start, (name, lines, _) in self.functions.items():
            if name.endswith("@plt") or not any("atexit" in line for line in lines):
                continue
            steps = self.steps(start)
            for i, (_, mnemonic, _, _, target_name) in enumerate(steps):
                if mnemonic.startswith(("call", "jmp")) and target_name and \
                        target_name.split("@")[0] in REGISTERS:
                    yield name, self.value_of(steps, i, "rsi"), self.value_of(steps, i, "rdi")

    def value_of(self, steps, before: int, register: str):
        """What `register` holds at steps[before]: (address, name) of the code
        or data a rip-relative load names, or None when it cannot be told."""
        for _, mnemonic, operands, target, target_name in reversed(steps[:before]):
            if mnemonic.startswith("call") and register not in CALLEE_SAVED:
                return None  # the register does not survive a call
            written = operands.rsplit(",", 1)[-1].strip() if "," in operands else None
            if written not in (f"%{register}", f"%e{register[1:]}"):
                continue
            source = operands.rsplit(",", 1)[0].strip()
            if mnemonic == "lea" and target is not None:
                return target, self.named.get(target, target_name)
            if mnemonic == "mov" and target is not None and "(%rip)" in source:
                # A slot of the global offset table: the function it is
                # bound to, in this library when it is defined here.
                name = self.symbol_at(target, target_name)
                return self.by_name.get(plain(name), target), name
            if mnemonic == "mov" and re.fullmatch(r"%r\w+", source):
                register = source[1:]
                continue
            return None
        return None

    def reaches_foreign(self, start: int, seen=None, depth: int = 0) -> str | None:
        """The grpc or absl name the function at `start` calls or loads,
        itself or through the functions of this library it calls."""
        seen = set() if seen is None else seen
        if start in seen or start not in self.functions or depth > CALL_DEPTH:
            return None
        seen.add(start)
        for _, mnemonic, operands, target, target_name in self.steps(start):
            if target is None:
                continue
            name = self.symbol_at(target, target_name)
            if foreign(name):
                return name
            if mnemonic.startswith(("call", "jmp")) and name and name.endswith("@plt"):
                continue
            if mnemonic.startswith(("call", "jmp")):
                found = self.reaches_foreign(target, seen, depth + 1)
                if found:
                    return found
        return None

    def pointees(self, dtor_name: str):
        """What a smart pointer's destructor reaches only through an
        indirect call (a shared pointer's control block, a deleter): the
        functions of this library that destroy the type it points to."""
        pointer = SMART_POINTER.match(plain(dtor_name))
        if not pointer:
            return []
        held = first_template_argument(pointer.group(2))
        last = re.sub(r"<.*>", "", held.rsplit("::", 1)[-1])
        wanted = (f"{held}::~{last}()", f"std::default_delete<{held}>::operator()({held}*) const")
        return [start for start, name in self.named.items()
                if plain(name) in wanted or (f"<{held}," in name and "::_M_dispose()" in name)]

    def exit_time_owners(self):
        """The registrations whose destructor runs grpc or absl code, and
        those whose destructor could not be told, each as
        (object, destructor, text)."""
        refused, unknown = [], []
        for where, obj, dtor in self.registrations():
            object_name, dtor_name = obj[1] if obj else "?", dtor[1] if dtor else "?"
            text = f"{self.path.name}: {object_name} (destroyed by {dtor_name}, registered in {where})"
            if dtor is None:
                unknown.append((object_name, dtor_name, text))
                continue
            reached = dtor_name if foreign(dtor_name) else self.reaches_foreign(dtor[0])
            for held in [] if reached else self.pointees(dtor_name):
                reached = reached or self.reaches_foreign(held)
            if reached:
                refused.append((object_name, dtor_name, f"{text}: reaches {reached}"))
        return refused, unknown


SMART_POINTER = re.compile(r"^std::(shared_ptr|unique_ptr)<(.*)>::~(shared_ptr|unique_ptr)\(\)$")


def first_template_argument(arguments: str) -> str:
    depth = 0
    for i, ch in enumerate(arguments):
        depth += {"<": 1, ">": -1}.get(ch, 0)
        if ch == "," and depth == 0:
            return arguments[:i].strip()
    return arguments.strip()


def run(argv) -> str:
    return subprocess.run(argv, capture_output=True, text=True, check=True).stdout


def our_libraries():
    """The build tree's libraries: the installed ones have no symbols but
    those they export, and the check names the registering code."""
    tool = os.environ.get("KORVANE_PROJECT_TOOL")
    build = Path(tool).parents[3] if tool else Path(__file__).resolve().parent.parent / "build" / "cp313"
    here = build / "src" / "python"
    if not here.is_dir():
        pytest.skip(f"no build tree at {build}")
    return sorted(p for p in here.iterdir() if p.suffix == ".so")


def test_no_object_the_exit_destroys_runs_grpc_or_absl_code():
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizers' build holds the same objects; its instrumented code is not read")
    libraries = our_libraries()
    assert any(p.name.startswith("libkorvane.so") for p in libraries), libraries
    refused, unknown, registered = [], [], 0
    for path in libraries:
        library = Library(path)
        registered += sum(1 for _ in library.registrations())
        r, u = library.exit_time_owners()
        refused += [text for _, _, text in r]
        unknown += [text for _, _, text in u]
    assert registered > 0  # the reading found the registrations at all
    assert refused == [] and unknown == [], "\n".join(refused + unknown)


PLANTED = r"""
#include <memory>
#include <string>
namespace grpc {
class ClientContext { public: ClientContext(); ~ClientContext(); };
class ByteBuffer { public: ByteBuffer(); ~ByteBuffer(); };
}
extern "C" void grpc_shutdown();
namespace korvane::grpc {
struct Keeper { ::grpc::ClientContext context; int calls = 0; };
struct Shutdown { ~Shutdown() { grpc_shutdown(); } };
void uses(void*);
void planted() {
  static ::grpc::ClientContext context;                                     // refused: grpc's own type
  static Keeper keeper;                                                     // refused: ours, owning one
  static std::shared_ptr<::grpc::ByteBuffer> shared;                        // refused: names one
  static auto held = std::make_shared<Keeper>();                            // refused: points to an owner
  thread_local Shutdown shutdown;                                           // refused: calls grpc itself
  static auto* const kept = new ::grpc::ClientContext;                      // never freed: allowed
  static std::string text = "no grpc here";                                 // allowed
  uses(&context); uses(&keeper); uses(&shared); uses(&held); uses(&shutdown); uses(kept); uses(&text);
}
}  // namespace korvane::grpc
"""


def test_a_planted_exit_time_grpc_owner_is_refused(tmp_path):
    compiler = shutil.which(os.environ.get("CXX", "c++")) or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler to build the planted library")
    (tmp_path / "planted.cpp").write_text(PLANTED)
    library = tmp_path / "libplanted.so"
    subprocess.run([compiler, "-std=c++20", "-O2", "-fPIC", "-shared", "-o", str(library),
                    str(tmp_path / "planted.cpp")], check=True)
    refused, unknown = Library(library).exit_time_owners()
    assert unknown == []
    # A thread_local's object is an offset into the thread's block: it is
    # known by its destructor.
    refused_names = sorted(plain(obj if obj != "?" else dtor) for obj, dtor, _ in refused)
    assert refused_names == ["korvane::grpc::Shutdown::~Shutdown()", "korvane::grpc::planted()::context",
                             "korvane::grpc::planted()::held", "korvane::grpc::planted()::keeper",
                             "korvane::grpc::planted()::shared"], refused
