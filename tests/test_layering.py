"""The arrows between the areas point down: every `#include "area/..."`
under src/ and korvane-vantrel/ and every area a CMake DEPS list names must
be an edge of the table below. A new edge is a new row, with its reason."""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

# (from, to): why `from` may use `to`.
ALLOWED = {
    ("api", "core"): "the HTTP agent, JSON and Result",
    ("api", "config"): "the client configuration names the catalog endpoint",
    ("config", "core"): "JSON, logging and Result",
    ("project", "core"): "JSON, logging and Result",
    ("project", "config"): "project files read with the YAML reader",
    ("grpc", "core"): "the runtime, logging, time-outs and Result",
    ("flight", "core"): "the runtime, TLS roots and Result",
    ("flight", "ipc"): "Flight batches are decoded by the shared IPC decoder",
    ("flight", "grpc"): "Flight rides the one gRPC set-up: the message codec, status texts and the kept callback queue",
    ("ipc", "core"): "Result and logging",
    ("vantrel", "core"): "the runtime, logging and Result",
    ("vantrel", "ipc"): "vantrel result batches are decoded by the shared IPC decoder",
    ("jobs", "core"): "the runtime, logging and Result",
    ("jobs", "grpc"): "the job service's calls and SubscribeLogs",
    ("jobs", "project"): "project archives and code snapshots",
    ("jobs", "vantrel"): "task output read from the nodes that run the tasks",
    ("query", "core"): "the runtime, logging and Result",
    ("query", "grpc"): "QueryRun and the job-service messages",
    ("query", "jobs"): "a query is a job: it waits on the job event stream",
    ("query", "flight"): "results read from a Flight server",
    ("query", "vantrel"): "results read from a vantrel node",
    ("query", "ipc"): "the refused-batch errors of the shared decoder, named in the query's result items",
    ("python", "core"): "the runtime, logging and Result",
    ("python", "api"): "the catalog methods",
    ("python", "config"): "the Client's configuration",
    ("python", "project"): "project errors raised as KorvaneJobError",
    ("python", "grpc"): "the Client's job-service channel and status texts",
    ("python", "jobs"): "the job flows and the job records",
    ("python", "query"): "the query flow and the result writers",
    ("python", "flight"): "the result stream handed to pyarrow",
    ("python", "ipc"): "the query library links the shared IPC decoder its result streams use",
    ("python", "vantrel"): "the Client's vantrel endpoint",
}

AREAS = {"core", "api", "config", "project", "grpc", "flight", "ipc", "query", "jobs", "python", "vantrel"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.M)
LIBRARY = re.compile(r"korvane_add_library\(\s*(\w+)(.*?)\)", re.S)
TARGET_LINKS = re.compile(r"target_link_libraries\(\s*korvane_(\w+)(.*?)\)", re.S)
AREA_TARGET = re.compile(r"\bkorvane_(\w+)\b")
# Targets that are a part of an area: the Arrow half of vantrel, and the
# query library beside the core Python library.
TARGET_AREA = {"shared": "python", "arrow": "python", "vantrel_result": "vantrel"}


def area_of(path: Path) -> str:
    parts = path.relative_to(ROOT).parts
    if parts[0] == "korvane-vantrel":
        return "vantrel"
    return parts[1]


def include_edges():
    sources = [p for p in (ROOT / "src").rglob("*") if p.suffix in {".h", ".cpp"}]
    sources += [p for p in (ROOT / "korvane-vantrel").rglob("*") if p.suffix in {".h", ".cpp"}]
    for path in sources:
        source = area_of(path)
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if target in AREAS and target != source:
                yield (source, target), f"{path.relative_to(ROOT)} includes {target}/"


def cmake_edges():
    lists = list((ROOT / "src").rglob("CMakeLists.txt")) + list((ROOT / "korvane-vantrel").rglob("CMakeLists.txt"))
    for path in lists:
        text = path.read_text(encoding="utf-8")
        declared = [(m.group(1), m.group(2).split("DEPS", 1)[1]) for m in LIBRARY.finditer(text) if "DEPS" in m.group(2)]
        declared += [(m.group(1), m.group(2)) for m in TARGET_LINKS.finditer(text)]
        for source, deps in declared:
            source = TARGET_AREA.get(source, source)
            for target in AREA_TARGET.findall(deps):
                target = TARGET_AREA.get(target, target)
                if target in AREAS and target != source:
                    yield (source, target), f"{path.relative_to(ROOT)}: korvane_{source} links korvane_{target}"


def test_every_include_and_link_is_an_allowed_edge():
    found = list(include_edges()) + list(cmake_edges())
    assert found, "the scan found no edge at all: its patterns no longer match the tree"
    unexpected = sorted({where for edge, where in found if edge not in ALLOWED})
    assert unexpected == []


def test_the_table_has_no_edge_that_points_back_up():
    # An edge both ways is a cycle, whatever each reason says.
    cycles = sorted((a, b) for (a, b) in ALLOWED if (b, a) in ALLOWED)
    assert cycles == []


# Flight is a gRPC protocol too: it reuses the job service's gRPC plumbing
# rather than bring up a second one. Nothing else crosses between transports.
SHARED_GRPC = {("flight", "grpc")}


@pytest.mark.parametrize("transport", ["grpc", "flight", "api", "vantrel"])
def test_no_transport_reaches_up_or_sideways(transport):
    # Transports build requests and read answers; what combines them lives above.
    forbidden = {"jobs", "query", "python", "project", "grpc", "flight", "api", "vantrel"} - {transport}
    assert sorted(b for (a, b) in ALLOWED if a == transport and b in forbidden and (a, b) not in SHARED_GRPC) == []


# The rooms of the SQL code in src/query/sql/, (from, to): why. The tree is the
# floor; the parser and the renderer stand on the lexer, the one precedence
# table and the words. The room knows nothing of scans or queries: of the
# other areas it uses core only.
SQL_ROOMS = {
    ("lexer", "ast"): "a token carries the kind of string literal the tree keeps",
    ("lexer", "words"): "the characters a word is made of",
    ("precedence", "ast"): "the level of each form of the tree",
    ("parser", "ast"): "it builds the tree",
    ("parser", "lexer"): "it reads tokens",
    ("parser", "precedence"): "it climbs the table",
    ("parser", "words"): "reserved words are never names",
    ("render", "ast"): "it writes the tree",
    ("render", "precedence"): "operands in parentheses where the table needs them",
    ("render", "words"): "reserved words are written quoted",
}
SQL_ROOM = ROOT / "src" / "query" / "sql"
SQL_INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/([a-z_/]+)\.h"', re.M)


def sql_room_edges():
    for path in sorted(SQL_ROOM.glob("*.[hc]*")):
        for area, rest in SQL_INCLUDE.findall(path.read_text(encoding="utf-8")):
            target = rest.split("/", 1)[1] if area == "query" and rest.startswith("sql/") else f"{area}/{rest}"
            if target != path.stem:
                yield path.stem, target, path.name


def test_the_sql_rooms_use_only_their_table_edges_and_core():
    rooms = {p.stem for p in SQL_ROOM.glob("*.h")}
    assert {"ast", "lexer", "precedence", "parser", "render"} <= rooms
    found = list(sql_room_edges())
    assert found, "the scan found no include at all: its pattern no longer matches the tree"
    unexpected = sorted(
        f"{where} includes {target}"
        for source, target, where in found
        if (source, target) not in SQL_ROOMS and not target.startswith("core/")
    )
    assert unexpected == []
