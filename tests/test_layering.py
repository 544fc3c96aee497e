"""The arrows between the areas point down: every `#include "area/..."`
under src/ and korvane-vantrel/ and every area a CMake DEPS list names must
be an edge of the table below. A new edge is a new row, with its reason.
The two shared libraries are kept apart too: nothing built into the core
library includes or links what is built into the query library."""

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
    ("flight", "ipc"): "Flight batches are decoded by the shared IPC decoder and read through the shared result stream",
    ("flight", "grpc"): "Flight rides the one gRPC set-up: the message codec, status texts and the kept callback queue",
    ("ipc", "core"): "Result and logging",
    ("vantrel", "core"): "the runtime, logging and Result",
    ("vantrel", "ipc"): "vantrel result batches are decoded by the shared IPC decoder and read through the shared "
                        "result stream",
    ("jobs", "core"): "the runtime, logging and Result",
    ("jobs", "grpc"): "the job service's calls and SubscribeLogs",
    ("jobs", "project"): "project archives and code snapshots",
    ("jobs", "vantrel"): "task output read from the nodes that run the tasks",
    ("sql", "core"): "Result, logging and the quoted form of texts",
    ("exports", "core"): "the runtime's workers format and encode, Result and logging",
    ("exports", "ipc"): "a result file is written from the result stream",
    ("query", "core"): "the runtime, logging and Result",
    ("query", "grpc"): "QueryRun and the job-service messages",
    ("query", "jobs"): "a query is a job: it waits on the job event stream",
    ("query", "flight"): "results read from a Flight server",
    ("query", "vantrel"): "results read from a vantrel node",
    ("query", "sql"): "a scan is the query of the statement built from its arguments",
    ("query", "ipc"): "the result stream every query hands its reader, whichever source fills it",
    ("python", "core"): "the runtime, logging and Result",
    ("python", "api"): "the catalog methods",
    ("python", "config"): "the Client's configuration",
    ("python", "project"): "project errors raised as KorvaneJobError",
    ("python", "grpc"): "the Client's job-service channel and status texts",
    ("python", "jobs"): "the job flows and the job records",
    ("python", "query"): "the query flow",
    ("python", "exports"): "the result files a query's stream is written to",
    ("python", "flight"): "a Flight result that could not be opened, raised as its exception",
    ("python", "ipc"): "the result stream handed to pyarrow and to the result files",
    ("python", "vantrel"): "the Client's vantrel endpoint",
}

AREAS = {"core", "api", "config", "project", "grpc", "flight", "ipc", "sql", "exports", "query", "jobs", "python", "vantrel"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.M)
QUOTED_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
LIBRARY = re.compile(r"korvane_add_library\(\s*(\w+)(.*?)\)", re.S)
TARGET_LINKS = re.compile(r"target_link_libraries\(\s*korvane_(\w+)(.*?)\)", re.S)
AREA_TARGET = re.compile(r"\bkorvane_(\w+)\b")
# Targets that are a part of an area: the Arrow half of vantrel, and the
# query library beside the core Python library.
TARGET_AREA = {"shared": "python", "arrow": "python", "vantrel_result": "vantrel"}


# The query library, libkorvane_arrow.so, holds everything that needs Arrow
# and is loaded on the first query; the core library, libkorvane.so, holds
# the rest and is loaded with the module. The core reaches the query library
# only through the entries it looks up once loaded: a core file that
# included a query-library header, or a core target that linked a
# query-library one, would map Arrow into every process or give the core a
# second copy of the query code with state of its own.
QUERY_LIBRARY_ROOMS = ("src/query/", "src/sql/", "src/exports/", "src/flight/", "src/ipc/", "src/python/query/",
                       "korvane-vantrel/src/vantrel/fetch_stream.", "korvane-vantrel/src/vantrel/query_result.")
# In a query-library room but built into the core: the loader, and the
# entries' table, its stamp (made by the build) and the records its entries
# pass, that both sides compile against.
CORE_FILES_IN_QUERY_ROOMS = {"src/python/query/entries.cpp", "src/python/query/query.h",
                             "src/python/query/entries_stamp.h", "src/exports/result_file_format.h",
                             "src/query/query_request.h"}
# The targets whose code ends up in the query library, Arrow's own included.
QUERY_LIBRARY_TARGETS = {"korvane_arrow", "korvane_query", "korvane_sql", "korvane_exports", "korvane_flight", "korvane_ipc", "korvane_vantrel_result",
                         "korvane_arrow_core", "korvane_parquet"}
TARGET_NAME = re.compile(r"\bkorvane_\w+\b")
FOREACH = re.compile(r"foreach\(\s*(\w+)\s+([^)]*)\)(.*?)endforeach\(\s*\)", re.S)


def area_of(path: Path, root: Path = ROOT) -> str:
    parts = path.relative_to(root).parts
    if parts[0] == "korvane-vantrel":
        return "vantrel"
    return parts[1]


def library_of(rel: str) -> str:
    if rel not in CORE_FILES_IN_QUERY_ROOMS and rel.startswith(QUERY_LIBRARY_ROOMS):
        return "query"
    return "core"


def header_path(include: str) -> str:
    # Where an include names a file (generated ones included, which are not in the tree).
    return ("korvane-vantrel/src/" if include.startswith("vantrel/") else "src/") + include


def source_files(root: Path = ROOT):
    for top in ("src", "korvane-vantrel"):
        yield from (p for p in (root / top).rglob("*") if p.suffix in {".h", ".cpp"})


def cmake_text(path: Path) -> str:
    # A foreach over areas, written out once for each of them, so that the
    # links it makes are seen like any other.
    def expand(m):
        var, items, body = m.group(1), m.group(2).split(), m.group(3)
        return "\n".join(body.replace("${%s}" % var, item) for item in items)

    return FOREACH.sub(expand, path.read_text(encoding="utf-8"))


def cmake_links(root: Path = ROOT):
    """(file, target, what it names in its DEPS or link list)"""
    lists = list((root / "src").rglob("CMakeLists.txt")) + list((root / "korvane-vantrel").rglob("CMakeLists.txt"))
    for path in lists:
        text = cmake_text(path)
        declared = [("korvane_" + m.group(1), m.group(2).split("DEPS", 1)[1])
                    for m in LIBRARY.finditer(text) if "DEPS" in m.group(2)]
        declared += [("korvane_" + m.group(1), m.group(2)) for m in TARGET_LINKS.finditer(text)]
        for source, deps in declared:
            yield path.relative_to(root), source, deps


def include_edges():
    for path in source_files():
        source = area_of(path)
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if target in AREAS and target != source:
                yield (source, target), f"{path.relative_to(ROOT)} includes {target}/"


def cmake_edges():
    for where, source, deps in cmake_links():
        source = source.removeprefix("korvane_")
        source = TARGET_AREA.get(source, source)
        for target in AREA_TARGET.findall(deps):
            target = TARGET_AREA.get(target, target)
            if target in AREAS and target != source:
                yield (source, target), f"{where}: korvane_{source} links korvane_{target}"


def core_into_query_library(root: Path = ROOT):
    """Every include and link from the core library into the query library."""
    for path in source_files(root):
        rel = path.relative_to(root).as_posix()
        if library_of(rel) != "core":
            continue
        for include in QUOTED_INCLUDE.findall(path.read_text(encoding="utf-8")):
            if library_of(header_path(include)) == "query":
                yield f"{rel} includes {include}"
    for where, source, deps in cmake_links(root):
        if source in QUERY_LIBRARY_TARGETS:
            continue
        for target in TARGET_NAME.findall(deps):
            if target in QUERY_LIBRARY_TARGETS:
                yield f"{where.as_posix()}: {source} links {target}"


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


def test_the_core_library_reaches_the_query_library_only_through_its_entries():
    assert list(core_into_query_library()) == []


def listed_sources(text, opening):
    block = text[text.index(opening) + len(opening):]
    return [name for name in block[:block.index(")")].split() if name.endswith(".cpp")]


def test_the_library_table_is_the_one_the_build_makes():
    # The rooms above must be what src/python/CMakeLists.txt builds into each
    # library, or the check would guard a split the build does not make.
    text = (ROOT / "src/python/CMakeLists.txt").read_text(encoding="utf-8")
    core = listed_sources(text, "set(KORVANE_PY_SOURCES")
    query = listed_sources(text, "add_library(korvane_arrow SHARED")
    assert core and query
    assert [f for f in core if library_of("src/python/" + f) != "core"] == []
    assert [f for f in query if library_of("src/python/" + f) != "query"] == []
    arrow_links = re.search(r"target_link_libraries\(korvane_arrow\b(.*?)\)", text, re.S).group(1)
    assert set(TARGET_NAME.findall(arrow_links)) - {"korvane_shared"} <= QUERY_LIBRARY_TARGETS


PLANTED = {
    # Refused: the core's areas reaching into the query library.
    "src/jobs/wait.cpp": '#include "jobs/wait.h"\n#include "flight/flight.h"\n',
    "src/python/client/bad.cpp": '#include "python/query/errors.h"\n',
    "korvane-vantrel/src/vantrel/client.cpp": '#include "vantrel/lib.h"\n#include "vantrel/fetch_stream.h"\n',
    "korvane-vantrel/src/vantrel/lib.cpp": '#include "vantrel/lib.h"\n#include "vantrel/query_result.h"\n',
    "src/python/CMakeLists.txt": "foreach(area api flight)\n  target_link_libraries(korvane_shared PUBLIC korvane_${area})\n"
                                 "endforeach()\n",
    "src/grpc/CMakeLists.txt": "korvane_add_library(grpc\n  SOURCES a.cpp\n  DEPS korvane_core korvane_parquet)\n",
    # Allowed: the entries' table from the core, anything from the query side.
    "src/python/client/query.cpp": '#include "python/query/query.h"\n',
    "src/python/query/entries.cpp": '#include "python/query/query.h"\n',
    "src/query/run_query.cpp": '#include "jobs/wait.h"\n#include "flight/flight.h"\n#include "ipc/decoder.h"\n',
    "src/python/query/query.cpp": '#include "query/run_query.h"\n#include "python/capi/args.h"\n',
    "korvane-vantrel/src/vantrel/fetch_stream.cpp": '#include "ipc/decoder.h"\n',
    "korvane-vantrel/src/vantrel/query_result.cpp": '#include "vantrel/fetch_stream.h"\n#include "ipc/result_stream.h"\n',
    "korvane-vantrel/CMakeLists.txt": "target_link_libraries(korvane_vantrel_result PUBLIC korvane_vantrel korvane_ipc)\n",
    "src/flight/CMakeLists.txt": "korvane_add_library(flight\n  SOURCES f.cpp\n  DEPS korvane_core korvane_ipc)\n",
}


def test_planted_edges_into_the_query_library_are_refused(tmp_path):
    for rel, text in PLANTED.items():
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text(text, encoding="utf-8")
    assert sorted(core_into_query_library(tmp_path)) == [
        "korvane-vantrel/src/vantrel/client.cpp includes vantrel/fetch_stream.h",
        "korvane-vantrel/src/vantrel/lib.cpp includes vantrel/query_result.h",
        "src/grpc/CMakeLists.txt: korvane_grpc links korvane_parquet",
        "src/jobs/wait.cpp includes flight/flight.h",
        "src/python/CMakeLists.txt: korvane_shared links korvane_flight",
        "src/python/client/bad.cpp includes python/query/errors.h",
    ]


def test_of_the_query_rooms_the_core_sees_only_the_records_the_entries_pass(tmp_path):
    # The entries carry a request and name a file's format; the core that
    # fills them must not reach the flow or the result file, which need
    # Arrow and the transports, through the same door, nor may those records
    # grow such an include of their own.
    planted = {
        "src/python/client/query_methods.cpp": '#include "exports/result_file_format.h"\n'
                                               '#include "query/query_request.h"\n',
        "src/python/query/query.h": '#include "exports/result_file_format.h"\n#include "query/query_request.h"\n',
        "src/python/client/bad.cpp": '#include "exports/result_file.h"\n#include "query/run_query.h"\n',
        "src/exports/result_file_format.h": '#include "exports/result_writer.h"\n',
        "src/query/query_request.h": '#include "flight/flight.h"\n',
    }
    plant(tmp_path, planted)
    assert sorted(core_into_query_library(tmp_path)) == [
        "src/exports/result_file_format.h includes exports/result_writer.h",
        "src/python/client/bad.cpp includes exports/result_file.h",
        "src/python/client/bad.cpp includes query/run_query.h",
        "src/query/query_request.h includes flight/flight.h",
    ]


# The rooms of the SQL code in src/sql/, (from, to): why. The tree is the
# floor; the parser and the renderer stand on the lexer, the one precedence
# table and the words, and the scan statement on the parser and the
# renderer. The room knows nothing of queries: of the other areas it uses
# core only.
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
    ("scan_sql", "ast"): "a scan's filters are trees",
    ("scan_sql", "parser"): "each filter is parsed as an expression",
    ("scan_sql", "render"): "the statement is written from its tree",
    ("scan_sql", "words"): "a name that is not a simple identifier is written quoted",
}
# The rooms of the exports in src/exports/, (from, to): why. The result file
# stands above the writers it picks from; a writer knows the interface it
# implements, never its siblings, and the interface knows no writer.
EXPORTS_ROOMS = {
    ("file_sink", "export_error"): "a failed write is an export error",
    ("format_queue", "export_error"): "a piece that failed hands its error on",
    ("result_writer", "export_error"): "every writer's calls return export errors",
    ("csv_writer", "file_sink"): "it writes into the file it was given",
    ("csv_writer", "result_writer"): "it is a result writer",
    ("csv_writer", "format_queue"): "rows are formatted on the workers, piece by piece",
    ("csv_writer", "value_text"): "the text of each value",
    ("json_writer", "file_sink"): "it writes into the file it was given",
    ("json_writer", "result_writer"): "it is a result writer",
    ("json_writer", "format_queue"): "rows are formatted on the workers, piece by piece",
    ("json_writer", "value_text"): "the text of each value",
    ("temporal_text", "value_text"): "the temporal texts fill the table's cells through its typed loop",
    ("temporal_text", "zone_rules"): "a zoned stamp's offset at its instant",
    ("parquet_writer", "file_sink"): "it writes into the file it was given",
    ("parquet_writer", "result_writer"): "it is a result writer",
    ("parquet_writer", "parquet_properties"): "a file that cannot be opened is an export error",
    ("parquet_writer", "parquet_serial_writer"): "the writer of a result with a struct or list column, or on one thread",
    ("parquet_writer", "parquet_column_chains"): "the parallel writer of a result of flat columns",
    ("parquet_writer", "parquet_rows_only"): "the writer of a result without columns",
    ("parquet_properties", "export_error"): "a library failure is an export error",
    ("parquet_properties", "parquet_pools"): "a parallel file is encoded in its own pool, on the workers' executor",
    ("parquet_serial_writer", "result_writer"): "it is a result writer",
    ("parquet_serial_writer", "parquet_properties"): "it writes into the file opened with the export's settings",
    ("parquet_serial_writer", "parquet_pools"): "it keeps its own pool until it is gone",
    ("parquet_serial_writer", "parquet_dictionaries"): "dictionary columns are written as their values",
    ("parquet_column_chains", "result_writer"): "it is a result writer",
    ("parquet_column_chains", "parquet_properties"): "it writes into the file opened with the export's settings",
    ("parquet_column_chains", "parquet_pools"): "it keeps its own pool until it is gone",
    ("parquet_column_chains", "parquet_dictionaries"): "dictionary columns are written as their values",
    ("parquet_rows_only", "result_writer"): "it is a result writer",
    ("parquet_rows_only", "parquet_properties"): "its footer holds the export's settings and schema",
    ("result_file", "export_error"): "a file that cannot be created is an export error",
    ("result_file", "file_sink"): "it creates the file",
    ("result_file", "result_writer"): "it hands out the interface",
    ("result_file", "result_file_format"): "the formats it opens a writer for",
    ("result_file", "csv_writer"): "the writer of each format",
    ("result_file", "json_writer"): "the writer of each format",
    ("result_file", "parquet_writer"): "the writer of each format",
    ("result_file", "ipc/result_stream"): "it writes the batches of a query's result stream",
}
# The rooms of vantrel's QUIC connection in korvane-vantrel/src/vantrel/quic/,
# (from, to): why. The set-up shared with the native test node is the floor;
# the stream buffers, the TLS session and the relay dial stand beside each
# other on it, and the engine, the connection itself, on all of them.
QUIC_ROOMS = {
    ("connection", "vantrel/lib"): "the endpoint, the node's address and the chunks the interface speaks of",
    ("setup", "vantrel/lib"): "the one ALPN every session offers",
    ("stream_buffers", "vantrel/lib"): "a reader is handed its bytes as chunks",
    ("tls_session", "vantrel/lib"): "the node's key and the connection's errors",
    ("tls_session", "connection"): "tickets are kept in the endpoint's state",
    ("tls_session", "setup"): "the session's priorities and ALPN, the node's too",
    ("relay_dial", "vantrel/lib"): "the relay's address, the node's key and the connection's errors",
    ("relay_dial", "vantrel/relay/frame"): "the relay's hello and its answer are frames",
    ("relay_dial", "vantrel/relay/tls_link"): "it dials the relay's TLS link",
    ("engine", "connection"): "it is the connection the interface names",
    ("engine", "setup"): "ngtcp2's settings and callbacks, the pacer's turns and the relay's path",
    ("engine", "stream_buffers"): "each stream's received and unsent bytes",
    ("engine", "tls_session"): "its TLS session, the node's key check and the tickets",
    ("engine", "relay_dial"): "its packets ride the relay link it dials",
    ("engine", "vantrel/path/direct_internal"): "the direct path moves the connection and sends its packets",
    ("engine", "vantrel/relay/frame"): "the relay link's frames in and out",
    ("engine", "vantrel/relay/tls_link"): "the relay link it reads and writes",
}
ROOM_INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+/[a-z_/]+)\.h"', re.M)
ROOM_TABLES = {"sql": SQL_ROOMS, "exports": EXPORTS_ROOMS, "vantrel/quic": QUIC_ROOMS}
# Where the rooms of each area of the tables are.
ROOM_DIRS = {"sql": "src/sql", "exports": "src/exports", "vantrel/quic": "korvane-vantrel/src/vantrel/quic"}


def room_of(stem):
    # A room's private header (`x_internal.h`) is the room itself.
    return stem.removesuffix("_internal")


def room_edges(area, root: Path = ROOT):
    for path in sorted((root / ROOM_DIRS[area]).glob("*.[hc]*")):
        for included in ROOM_INCLUDE.findall(path.read_text(encoding="utf-8")):
            own = included.removeprefix(area + "/")
            target = room_of(own) if own != included and "/" not in own else included
            if target != room_of(path.stem):
                yield room_of(path.stem), target, path.name


def unexpected_room_edges(area, root: Path = ROOT):
    return sorted(
        f"{where} includes {target}"
        for source, target, where in room_edges(area, root)
        if (source, target) not in ROOM_TABLES[area] and not target.startswith("core/")
    )


@pytest.mark.parametrize("area", sorted(ROOM_TABLES))
def test_the_rooms_of_an_area_use_only_their_table_edges_and_core(area):
    table = ROOM_TABLES[area]
    # A room is a header, or a source of its own that implements another room's declarations.
    rooms = {room_of(p.stem) for p in (ROOT / ROOM_DIRS[area]).glob("*.[hc]*")}
    # A target with a slash is a header of another area, allowed by the table above.
    named = {room for edge in table for room in edge if "/" not in room}
    assert named <= rooms, "the table names a room the area no longer has"
    found = list(room_edges(area))
    assert found, "the scan found no include at all: its pattern no longer matches the tree"
    assert unexpected_room_edges(area) == []


# The Parquet writer's rooms: the settings, the pools and the dictionaries
# know no writer, a writer knows none of its siblings, no other writer of
# the area reaches into them, and nothing outside the area does.
def test_planted_edges_between_the_parquet_rooms_are_refused(tmp_path):
    planted = {
        "src/exports/parquet_pools.cpp": '#include "exports/parquet_pools_internal.h"\n'
                                         '#include "exports/parquet_column_chains_internal.h"\n',
        "src/exports/parquet_properties.cpp": '#include "exports/parquet_serial_writer_internal.h"\n',
        "src/exports/parquet_dictionaries.cpp": '#include "exports/parquet_properties_internal.h"\n',
        "src/exports/parquet_serial_writer.cpp": '#include "exports/parquet_dictionaries_internal.h"\n'
                                                 '#include "exports/parquet_column_chains_internal.h"\n',
        "src/exports/parquet_column_chains.cpp": '#include "exports/parquet_rows_only_internal.h"\n',
        "src/exports/parquet_rows_only.cpp": '#include "exports/parquet_pools_internal.h"\n',
        "src/exports/csv_writer.cpp": '#include "exports/parquet_dictionaries_internal.h"\n',
        "src/exports/parquet_writer.cpp": '#include "exports/parquet_rows_only_internal.h"\n',
        "src/python/query/export.cpp": '#include "exports/parquet_properties_internal.h"\n',
    }
    plant(tmp_path, planted)
    assert unexpected_room_edges("exports", tmp_path) == [
        "csv_writer.cpp includes parquet_dictionaries",
        "parquet_column_chains.cpp includes parquet_rows_only",
        "parquet_dictionaries.cpp includes parquet_properties",
        "parquet_pools.cpp includes parquet_column_chains",
        "parquet_properties.cpp includes parquet_serial_writer",
        "parquet_rows_only.cpp includes parquet_pools",
        "parquet_serial_writer.cpp includes parquet_column_chains",
    ]
    assert list(private_header_uses(tmp_path)) == [
        "src/python/query/export.cpp includes exports/parquet_properties_internal.h",
    ]


# The QUIC connection's rooms: the set-up knows no other room, the stream
# buffers, the TLS session and the relay dial know none of each other nor
# the engine, and nothing outside the QUIC room reaches into the engine's
# private headers; the direct path and the native test node share the set-up.
def plant(root: Path, files: dict):
    for rel, text in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text, encoding="utf-8")


def test_planted_edges_between_the_quic_rooms_are_refused(tmp_path):
    quic = "korvane-vantrel/src/vantrel/quic/"
    planted = {
        quic + "setup.cpp": '#include "vantrel/quic/setup_internal.h"\n#include "vantrel/quic/engine_internal.h"\n',
        quic + "connection_internal.h": '#include "vantrel/quic/tls_session_internal.h"\n',
        quic + "stream_buffers.cpp": '#include "vantrel/quic/stream_buffers_internal.h"\n'
                                     '#include "vantrel/quic/setup_internal.h"\n',
        quic + "tls_session.cpp": '#include "vantrel/quic/setup_internal.h"\n'
                                  '#include "vantrel/quic/relay_dial_internal.h"\n',
        quic + "relay_dial.cpp": '#include "vantrel/relay/tls_link.h"\n#include "vantrel/quic/stream_buffers_internal.h"\n'
                                 '#include "vantrel/path/direct_internal.h"\n',
        quic + "engine.cpp": '#include "vantrel/quic/relay_dial_internal.h"\n#include "vantrel/fetch_stream.h"\n',
        "korvane-vantrel/src/vantrel/path/direct.cpp": '#include "vantrel/quic/setup_internal.h"\n',
        "korvane-vantrel/src/vantrel/client.cpp": '#include "vantrel/quic/connection_internal.h"\n'
                                                  '#include "vantrel/quic/engine_internal.h"\n',
        "korvane-vantrel/src/vantrel/lib.cpp": '#include "vantrel/quic/stream_buffers_internal.h"\n'
                                               '#include "vantrel/quic/tls_session_internal.h"\n',
        "korvane-vantrel/src/vantrel/path/discovery.cpp": '#include "vantrel/quic/relay_dial_internal.h"\n',
    }
    plant(tmp_path, planted)
    assert unexpected_room_edges("vantrel/quic", tmp_path) == [
        "connection_internal.h includes tls_session",
        "engine.cpp includes vantrel/fetch_stream",
        "relay_dial.cpp includes stream_buffers",
        "relay_dial.cpp includes vantrel/path/direct_internal",
        "setup.cpp includes engine",
        "stream_buffers.cpp includes setup",
        "tls_session.cpp includes relay_dial",
    ]
    assert sorted(private_header_uses(tmp_path)) == [
        "korvane-vantrel/src/vantrel/client.cpp includes vantrel/quic/engine_internal.h",
        "korvane-vantrel/src/vantrel/lib.cpp includes vantrel/quic/stream_buffers_internal.h",
        "korvane-vantrel/src/vantrel/lib.cpp includes vantrel/quic/tls_session_internal.h",
        "korvane-vantrel/src/vantrel/path/discovery.cpp includes vantrel/quic/relay_dial_internal.h",
    ]


@pytest.mark.parametrize("area", sorted(ROOM_TABLES))
def test_no_two_rooms_of_an_area_use_each_other(area):
    table = ROOM_TABLES[area]
    assert sorted((a, b) for (a, b) in table if (b, a) in table) == []


# The rooms of src/python, (from, to): why. capi/ is the floor; module/, which
# adds every class to the module, is the roof. An include from a room to one
# above it, or to one beside it that the table does not name, is refused.
PYTHON_ROOMS = {
    ("classes", "capi"): "owned references, class definitions and the argument parser",
    ("exceptions", "capi"): "owned references and class definitions",
    ("exceptions", "classes"): "the exception classes are native classes, and a failed plan carries its state",
    ("query", "capi"): "owned references, the lock bridge and block_on",
    ("query", "classes"): "the Client's record and the row iterator's class",
    ("query", "exceptions"): "the query's failures raised as their exceptions",
    ("jobs", "capi"): "owned references and block_on",
    ("jobs", "classes"): "the Client's record and the state objects",
    ("jobs", "exceptions"): "the flows' failures raised as their exceptions",
    ("client", "capi"): "the entry gates, the argument parser and the class machinery",
    ("client", "classes"): "the records and the argument kinds the methods read",
    ("client", "exceptions"): "catalog and job-service failures raised as their exceptions",
    ("client", "jobs"): "the job methods run the job flows' glue",
    ("client", "query"): "the query methods reach the query library's entries",
    ("module", "capi"): "the module's definition and its entry gate",
    ("module", "classes"): "every class it adds to the module and its submodules",
    ("module", "exceptions"): "the plain exception classes of korvane.exceptions",
}
PYTHON_ROOM_ORDER = ["capi", "classes", "exceptions", "query", "jobs", "client", "module"]
PYTHON_ROOT = ROOT / "src" / "python"
PYTHON_INCLUDE = re.compile(r'^\s*#\s*include\s+"python/([a-z_]+)/', re.M)


def python_room_edges(root: Path = PYTHON_ROOT):
    for path in sorted(root.rglob("*")):
        if path.suffix not in {".h", ".cpp"}:
            continue
        rel = path.relative_to(root)
        source = rel.parts[0] if len(rel.parts) > 1 else ""
        for target in PYTHON_INCLUDE.findall(path.read_text(encoding="utf-8")):
            if target != source:
                yield (source, target), f"src/python/{rel.as_posix()} includes python/{target}/"


def test_the_python_rooms_include_only_their_table_edges():
    rooms = {p.name for p in PYTHON_ROOT.iterdir() if p.is_dir()}
    assert rooms == set(PYTHON_ROOM_ORDER), "a room was added or removed: give it its place and its edges"
    found = list(python_room_edges())
    assert found, "the scan found no include at all: its pattern no longer matches the tree"
    assert sorted({where for edge, where in found if edge not in PYTHON_ROOMS}) == []


def test_the_python_room_table_only_points_down():
    rank = {room: i for i, room in enumerate(PYTHON_ROOM_ORDER)}
    assert sorted((a, b) for (a, b) in PYTHON_ROOMS if rank[a] <= rank[b]) == []


def test_a_planted_climb_between_python_rooms_is_refused(tmp_path):
    planted = {
        "capi/module.cpp": '#include "python/classes/catalogue.h"\n#include "python/capi/args.h"\n',
        "classes/catalogue.h": '#include "python/exceptions/plain_classes.h"\n',
        "query/query.h": '#include "python/client/client.h"\n#include "python/classes/client_record.h"\n',
        "client/catalog.cpp": '#include "python/classes/refs.h"\n',
    }
    plant(tmp_path, planted)
    refused = sorted(where for edge, where in python_room_edges(tmp_path) if edge not in PYTHON_ROOMS)
    assert refused == [
        "src/python/capi/module.cpp includes python/classes/",
        "src/python/classes/catalogue.h includes python/exceptions/",
        "src/python/query/query.h includes python/client/",
    ]


# A private header (`*_internal.h`) serves the files of its own area, and the
# tests of it: outside its area it would be an interface nobody declared.
# The transport's own library types stay behind such headers too, so that a
# public header can be included without them.
PRIVATE_HEADER = re.compile(r'^\s*#\s*include\s+"((?:[a-z_]+/)+[a-z_]+_internal\.h)"', re.M)
LIBRARY_TYPES = re.compile(r"^\s*#\s*include\s+<(ngtcp2|gnutls)/", re.M)


# Rooms inside an area whose private headers serve that room alone: (room of
# the header, as its include names it, a folder or one header of it): why no
# other file of the area needs them.
PRIVATE_ROOMS = {
    "core/json/": "the string grammar's steps and the chunk reader's state serve the JSON readers alone",
    "core/http/": "the exchange's record, its failure texts and the connection pool serve the HTTP agent alone",
    "vantrel/quic/engine_internal.h": "the connection's state machine is the QUIC room's; the rest of vantrel holds a Connection",
    "vantrel/quic/stream_buffers_internal.h": "a stream's chunks are filled and handed over by the engine alone",
    "vantrel/quic/tls_session_internal.h": "the client's session, key check and tickets serve the engine alone",
    "vantrel/quic/relay_dial_internal.h": "the relay's TLS context, dial and greeting serve the engine alone",
}


def private_room_folder(room: str) -> str:
    return room if room.endswith("/") else room.rsplit("/", 1)[0] + "/"


def private_header_uses(root: Path = ROOT):
    for path in source_files(root):
        rel = path.relative_to(root)
        for header in PRIVATE_HEADER.findall(path.read_text(encoding="utf-8")):
            if area_of(path, root) != area_of(root / header_path(header), root):
                yield f"{rel.as_posix()} includes {header}"
            room = next((r for r in PRIVATE_ROOMS if header.startswith(r)), None)
            if room and area_of(path, root) == area_of(root / header_path(header), root) \
                    and not rel.as_posix().startswith(header_path(private_room_folder(room))):
                yield f"{rel.as_posix()} includes {header}"


def test_private_headers_stay_in_their_area():
    assert list(private_header_uses()) == []


def test_no_public_vantrel_header_brings_quic_or_tls_library_types():
    found = [p.relative_to(ROOT).as_posix() for p in (ROOT / "korvane-vantrel").rglob("*.h")
             if not p.name.endswith("_internal.h") and LIBRARY_TYPES.search(p.read_text(encoding="utf-8"))]
    assert found == []


def test_a_planted_use_of_another_area_s_private_header_is_refused(tmp_path):
    planted = {
        "src/api/wire.cpp": '#include "core/json/json_internal.h"\n#include "api/wire_internal.h"\n',
        "src/core/json/json.cpp": '#include "core/json/json_internal.h"\n',
        "korvane-vantrel/src/vantrel/lib.cpp": '#include "vantrel/quic/connection_internal.h"\n',
        "src/query/run_query.cpp": '#include "vantrel/quic/connection_internal.h"\n',
        "src/core/json/chunks.cpp": '#include "core/json/chunks_internal.h"\n#include "core/json/json_internal.h"\n',
        "src/api/envelope.cpp": '#include "core/json/chunks_internal.h"\n',
        "src/core/http.cpp": '#include "core/json/chunks_internal.h"\n',
        "src/core/http/agent.cpp": '#include "core/http/pool_internal.h"\n#include "core/http/exchange_internal.h"\n',
        "src/core/process.cpp": '#include "core/http/pool_internal.h"\n',
    }
    plant(tmp_path, planted)
    assert sorted(private_header_uses(tmp_path)) == [
        "src/api/envelope.cpp includes core/json/chunks_internal.h",
        "src/api/wire.cpp includes core/json/json_internal.h",
        "src/core/http.cpp includes core/json/chunks_internal.h",
        "src/core/process.cpp includes core/http/pool_internal.h",
        "src/query/run_query.cpp includes vantrel/quic/connection_internal.h",
    ]


# Headers the Python glue never reaches, even through other headers: the
# glue takes the records the readers make, never the readers.
BELOW_THE_GLUE = {
    "core/json/chunks.h": "the piece-by-piece JSON reader is the catalog readers' own",
    "api/envelope.h": "the envelope's readers serve the catalog calls in src/api",
}


def includes_reached(path: Path, root: Path = ROOT):
    seen, todo = set(), [path]
    while todo:
        for include in QUOTED_INCLUDE.findall(todo.pop().read_text(encoding="utf-8")):
            header = root / header_path(include)
            if include not in seen and header.is_file():
                seen.add(include)
                todo.append(header)
    return seen


def glue_reaching_readers(root: Path = ROOT):
    for path in sorted((root / "src" / "python").rglob("*")):
        if path.suffix in {".h", ".cpp"}:
            for header in sorted(includes_reached(path, root) & BELOW_THE_GLUE.keys()):
                yield f"{path.relative_to(root).as_posix()} reaches {header}"


def test_the_python_glue_never_reaches_the_readers():
    assert list(glue_reaching_readers()) == []


def test_a_planted_glue_file_reaching_a_reader_through_another_header_is_refused(tmp_path):
    planted = {
        "src/api/error.h": '#include "api/envelope.h"\n',
        "src/api/envelope.h": '#include "core/json/chunks.h"\n',
        "src/core/json/chunks.h": '#include "core/json/json.h"\n',
        "src/python/exceptions/convert.h": '#include "api/error.h"\n',
        "src/python/client/paginate.cpp": '#include "core/json/json.h"\n',
    }
    plant(tmp_path, planted)
    assert list(glue_reaching_readers(tmp_path)) == [
        "src/python/exceptions/convert.h reaches api/envelope.h",
        "src/python/exceptions/convert.h reaches core/json/chunks.h",
    ]


# A `detail` namespace (or an `x_detail` one) is its area's own: the names in
# it are not part of what the area offers, and a file of another area that
# used them would build on what its owner may change at will. A mechanism
# that other areas build on gets a header of its own and plain names.
DETAIL_BLOCK = re.compile(r"^namespace ((?:\w+::)*(\w*detail)) \{\n(.*?)^\}  // namespace \1$", re.S | re.M)
DETAIL_NAME = re.compile(r"\b(?:class|struct|using|enum)\s+(\w+)|\b(\w+)\s*\(")
DETAIL_USE = re.compile(r"\b(\w*detail)::(\w+)")


def detail_homes(root: Path = ROOT):
    """(namespace, name): the areas whose headers declare that name in that namespace"""
    homes = {}
    for path in source_files(root):
        if path.suffix == ".h":
            for _, ns, body in DETAIL_BLOCK.findall(path.read_text(encoding="utf-8")):
                for m in DETAIL_NAME.finditer(body):
                    homes.setdefault((ns, m.group(1) or m.group(2)), set()).add(area_of(path, root))
    return homes


def detail_uses_across_areas(root: Path = ROOT):
    homes = detail_homes(root)
    for path in sorted(source_files(root)):
        for ns, name in sorted(set(DETAIL_USE.findall(path.read_text(encoding="utf-8")))):
            where = homes.get((ns, name), set())
            if where and area_of(path, root) not in where:
                yield f"{path.relative_to(root).as_posix()} uses {ns}::{name} of {', '.join(sorted(where))}"


def test_no_area_uses_another_area_s_detail_names():
    assert detail_homes(), "the scan found no detail namespace at all: its pattern no longer matches the tree"
    assert list(detail_uses_across_areas()) == []


def test_a_planted_use_of_another_area_s_detail_names_is_refused(tmp_path):
    planted = {
        "src/core/runtime.h": "namespace korvane::runtime {\nnamespace detail {\n\nclass PolledWait;\n"
                              "PolledWait*& polled_wait();\n\n}  // namespace detail\n}  // namespace korvane::runtime\n",
        "src/core/runtime.cpp": "PolledWait*& detail::polled_wait() { return p; }\n",
        "src/grpc/channel_internal.h": "namespace korvane::grpc::channel_detail {\nbool callback_calls_ready();\n"
                                       "}  // namespace korvane::grpc::channel_detail\n",
        "src/grpc/unary.cpp": "class DrivenCall : public runtime::detail::PolledWait {};\n"
                              "bool ready() { return channel_detail::callback_calls_ready(); }\n",
        "korvane-vantrel/src/vantrel/lib.cpp": "void f() { runtime::detail::polled_wait() = nullptr; }\n",
    }
    plant(tmp_path, planted)
    assert list(detail_uses_across_areas(tmp_path)) == [
        "korvane-vantrel/src/vantrel/lib.cpp uses detail::polled_wait of core",
        "src/grpc/unary.cpp uses detail::PolledWait of core",
    ]


# Headers that reach no transport's header, even through other headers: the
# query flow's interface hands its callers the request, the result stream and
# the settings, and names the transports only in the record of its failures.
TRANSPORT_FREE = {
    "src/query/run_query.h": "what runs a query: the request in, the result stream out",
    "src/query/query_request.h": "the request the core fills across the entries",
}
TRANSPORT_HEADER = re.compile(r"^(grpc|flight|api|vantrel)/")


def transport_headers_reached(root: Path = ROOT):
    for rel in sorted(TRANSPORT_FREE):
        for header in sorted(includes_reached(root / rel, root)):
            if TRANSPORT_HEADER.match(header):
                yield f"{rel} reaches {header}"


def test_the_query_flow_s_interface_reaches_no_transport():
    assert list(transport_headers_reached()) == []


def test_a_planted_transport_behind_the_query_flow_s_interface_is_refused(tmp_path):
    planted = {
        "src/query/run_query.h": '#include "query/query_request.h"\n#include "ipc/result_stream.h"\n',
        "src/ipc/result_stream.h": '#include "vantrel/lib.h"\n',
        "korvane-vantrel/src/vantrel/lib.h": '#include "core/result.h"\n',
        "src/query/query_request.h": '#include "core/result.h"\n',
        "src/query/query_error.h": '#include "flight/flight.h"\n',
    }
    plant(tmp_path, planted)
    assert list(transport_headers_reached(tmp_path)) == ["src/query/run_query.h reaches vantrel/lib.h"]


# The environment's transport knobs (the roots SSL_CERT_FILE and SSL_CERT_DIR
# name, the proxy variables) are read where a Client's one settings record is
# made, core/transport_settings.h, so that every transport of a Client sees
# the same ones. (file): why it reads them.
ENVIRONMENT_KNOB_READERS = {
    "src/core/transport_settings.h": "the record's roots, read as a Client makes it",
    "src/core/transport_settings.cpp": "the record's proxy variables",
    "src/core/tls/roots.cpp": "what the roots variables name",
}
KNOB_READ = re.compile(r'RootsSetting::from_environment\(|"(?:ALL|HTTPS?|NO)_PROXY"|"(?:all|https?|no)_proxy"')


def environment_knob_readers(root: Path = ROOT):
    for path in source_files(root):
        rel = path.relative_to(root).as_posix()
        if rel not in ENVIRONMENT_KNOB_READERS and KNOB_READ.search(path.read_text(encoding="utf-8")):
            yield rel


def test_only_the_settings_record_reads_the_environment_s_transport_knobs():
    assert sorted(environment_knob_readers()) == []
    # The scan still sees the readers it lets through.
    assert all(KNOB_READ.search((ROOT / rel).read_text(encoding="utf-8")) for rel in ENVIRONMENT_KNOB_READERS)


def test_a_planted_transport_reading_the_environment_s_knobs_is_refused(tmp_path):
    planted = {
        "src/grpc/channel.cpp": "auto roots = tls::trusted_roots(tls::RootsSetting::from_environment());\n",
        "src/core/http/agent.cpp": 'const char* proxy = std::getenv("HTTPS_PROXY");\n',
        "korvane-vantrel/src/vantrel/quic/relay_dial.cpp": 'for (auto* name : {"no_proxy"}) {}\n',
        "src/flight/flight.cpp": "options.tls_roots = tls::trusted_roots(settings.roots)->pem();\n",
        "src/core/transport_settings.cpp": 'first_set({"ALL_PROXY", "all_proxy"});\n',
    }
    plant(tmp_path, planted)
    assert sorted(environment_knob_readers(tmp_path)) == [
        "korvane-vantrel/src/vantrel/quic/relay_dial.cpp",
        "src/core/http/agent.cpp",
        "src/grpc/channel.cpp",
    ]


# Day numbers and civil dates are reckoned in core/civil_date.h alone: the
# 400-year eras, the day numbers of 0000-03-01 and of 0001-01-01 from
# 1970-01-01, and the leap-year rule. Private copies drifted before (32-bit
# and 64-bit steps, an ordinal check written twice); a new one is refused.
CIVIL_DATE_HOME = "src/core/civil_date.h"
CIVIL_ARITHMETIC = re.compile(r"\b(?:719468|719163|146097|146096|36524)\b|%\s*400\b|\(\s*153\s*\*|/\s*153\b")


def civil_date_copies(root: Path = ROOT):
    for path in sorted(source_files(root)):
        rel = path.relative_to(root).as_posix()
        found = CIVIL_ARITHMETIC.search(path.read_text(encoding="utf-8"))
        if rel != CIVIL_DATE_HOME and found:
            yield f"{rel}: {found.group(0)}"


def test_civil_dates_are_reckoned_in_one_header():
    assert list(civil_date_copies()) == []
    # The scan still sees the arithmetic where it lives.
    assert CIVIL_ARITHMETIC.search((ROOT / CIVIL_DATE_HOME).read_text(encoding="utf-8"))


def test_a_planted_private_civil_date_routine_is_refused(tmp_path):
    planted = {
        CIVIL_DATE_HOME: "const int64_t era = (z >= 0 ? z : z - 146096) / 146097;\n",
        "src/api/wire.cpp": "const std::int64_t era = (y >= 0 ? y : y - 399) / 400;\n"
                            "return era * 146097 + doe - 719468;\n",
        "src/api/commit.cpp": "bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;\n",
        "src/jobs/job.cpp": "std::int64_t days_from_ce = day + 719163;\n",
        "src/exports/value_text.cpp": "const uint64_t mp = (5 * doy + 2) / 153;\n",
        "korvane-vantrel/src/vantrel/lib.cpp": "const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;\n",
        # Numbers that only look alike: an HTTP status, a width, a count.
        "src/core/http.cpp": "if (status == 400 || status % 4000 == 1) return;\nint w = 1530 / 2; // 1460 rows\n",
    }
    plant(tmp_path, planted)
    assert list(civil_date_copies(tmp_path)) == [
        "korvane-vantrel/src/vantrel/lib.cpp: (153 *",
        "src/api/commit.cpp: % 400",
        "src/api/wire.cpp: 146097",
        "src/exports/value_text.cpp: / 153",
        "src/jobs/job.cpp: 719163",
    ]


# Character classes and case folds of protocol texts go through core/ascii.h
# alone: `<cctype>` answers by the process's locale (under tr_TR `toupper('i')`
# is not 'I'), and a dozen hand-written ranges and folds beside it each had
# their own edge (a hex value that was right only behind its own check).
# Seen here: the locale's classes and folds, `strcasecmp`, a range test on a
# letter or digit, and the arithmetic or bit folds.
ASCII_HOME = "src/core/ascii.h"
ASCII_COPY = re.compile(
    r"<cctype>|<ctype\.h>|<strings\.h>"
    r"|\b(?:is(?:alpha|digit|space|alnum|xdigit|upper|lower|print|punct|cntrl|graph|blank)|to(?:lower|upper)"
    r"|str(?:n?casecmp|casestr))\s*\("
    r"|[<>]=?\s*'[0-9A-Za-z]'|'[0-9A-Za-z]'\s*[<>]"
    r"|[-+]\s*'[Aa]'\s*[-+]\s*'[Aa]'|'[Aa]'\s*-\s*'[Aa]'"
    r"|[|^]=?\s*0x20\b|&=?\s*~\s*0x20\b|&=?\s*0x[dD][fF]\b"
)


def ascii_copies(root: Path = ROOT):
    for path in sorted(source_files(root)):
        rel = path.relative_to(root).as_posix()
        found = ASCII_COPY.search(path.read_text(encoding="utf-8"))
        if rel != ASCII_HOME and found:
            yield f"{rel}: {found.group(0)}"


def test_ascii_classes_and_folds_live_in_one_header():
    assert list(ascii_copies()) == []
    assert ASCII_COPY.search((ROOT / ASCII_HOME).read_text(encoding="utf-8"))


def test_a_planted_private_ascii_test_is_refused(tmp_path):
    planted = {
        ASCII_HOME: "constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }\n",
        "src/api/table.cpp": "#include <cctype>\nbool hex(char c) { return std::isxdigit(c); }\n",
        "src/core/json/chunks.cpp": "return (c >= '0' && c <= '9') || c == '-';\n",
        "src/sql/words.cpp": "if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');\n",
        "src/exports/zone_rules.cpp": "return c < 'A' || c > 'Z';\n",
        "src/project/project_file.cpp": "if (strncasecmp(a, b, n) == 0) return true;\n",
        "src/api/catalog.cpp": "out += static_cast<char>(c | 0x20);\n",
        "src/config/yaml.cpp": "char up = c & 0xDF;\n",
        "korvane-vantrel/src/vantrel/lib.cpp": "const char lower = tolower(ch);\n",
        "src/grpc/target.cpp": "bool digit(char c) { return '0' <= c && c <= '9'; }\n",
        # Tests that only look alike: an equality, a code point range, a width,
        # a digit rendered, a name holding a class's word.
        "src/core/quoted.cpp": "if (c == 'a' || cp >= 0xDC00 || n < 0x20) out += static_cast<char>('0' + d);\n"
                               "bool printable_ascii_only(std::string_view v);\nint w = k * 0x20;\n",
    }
    plant(tmp_path, planted)
    assert list(ascii_copies(tmp_path)) == [
        "korvane-vantrel/src/vantrel/lib.cpp: tolower(",
        "src/api/catalog.cpp: | 0x20",
        "src/api/table.cpp: <cctype>",
        "src/config/yaml.cpp: & 0xDF",
        "src/core/json/chunks.cpp: >= '0'",
        "src/exports/zone_rules.cpp: < 'A'",
        "src/grpc/target.cpp: '0' <",
        "src/project/project_file.cpp: strncasecmp(",
        "src/sql/words.cpp: >= 'a'",
    ]


# Small files are read by core/file_read alone: opened close-on-exec and
# without blocking, refused unless regular, bounded in the bytes read. The
# private readers before it each missed one of those (a FIFO waited on, a
# procfs file cut at its bound, no bound at all); a new one is refused. Seen
# here: the streams and stdio opens, the system's open (qualified, or with a
# reading mode), and the libraries' own file readers.
FILE_READ_HOME = "src/core/file_read.cpp"
FILE_READER = re.compile(
    r"(?<!<)\b(?:std::)?(?:basic_|w)?i?fstream\b|\b(?:std::)?(?:basic_)?filebuf\b"
    r"|\bf(?:re|d)?open(?:64)?\s*\("
    r"|(?<![\w>.])::open(?:at)?(?:64)?\s*\("
    r"|(?<![\w>.:])open(?:at)?(?:64)?\s*\([^;{]*\bO_(?:RDONLY|RDWR|PATH)\b"
    r"|\bReadableFile\b|\bMemoryMappedFile\b|\bzip_open\s*\(|\bzip_source_file(?:_create)?\s*\("
)
# What opens a file for another end than reading it.
FILE_OPENERS = {
    "src/exports/file_sink.cpp": "creates the result file an export writes (write-only, truncated)",
}


def file_readers(root: Path = ROOT):
    for path in sorted(source_files(root)):
        rel = path.relative_to(root).as_posix()
        found = FILE_READER.search(path.read_text(encoding="utf-8"))
        if rel != FILE_READ_HOME and rel not in FILE_OPENERS and found:
            yield f"{rel}: {found.group(0)}"


def test_small_files_are_read_in_one_place():
    assert list(file_readers()) == []
    assert FILE_READER.search((ROOT / FILE_READ_HOME).read_text(encoding="utf-8"))
    for rel in FILE_OPENERS:
        assert FILE_READER.search((ROOT / rel).read_text(encoding="utf-8")), f"{rel} opens no file any more"


def test_a_planted_private_file_reader_is_refused(tmp_path):
    planted = {
        FILE_READ_HOME: "const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);\n",
        "src/exports/file_sink.cpp": "fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);\n",
        "src/config/config.cpp": "#include <fstream>\nstd::ifstream in(path);\n",
        "src/core/runtime.cpp": "int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);\n",
        "src/project/walk.cpp": "int fd = open(path.c_str(), O_RDONLY);\n",
        "src/project/archive.cpp": "FILE* f = fopen(path.c_str(), \"rb\");\n",
        "src/core/tls/roots.cpp": "int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);\n",
        "src/exports/zone_rules.cpp": "auto file = arrow::io::ReadableFile::Open(path);\n",
        "src/project/zip_reader.cpp": "zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);\n",
        "korvane-vantrel/src/vantrel/lib.cpp": "std::fstream keys(path, std::ios::in);\n",
        # Opens that read no file: a method of our own, a library loaded, a
        # directory scanned, a file written with a stream.
        "src/project/project_file.cpp": "Status<ProjectError> open() { return zip.open(); }\n"
                                        "auto r = FieldReader::open(fields, cls, 2);\n",
        "src/python/query/entries.cpp": "void* h = dlopen(path.c_str(), RTLD_NOW);\n",
        "src/core/http/pool.cpp": "DIR* dir = ::opendir(\"/proc/self/fd\");\n",
        "src/jobs/job.cpp": "#include <fstream>\nstd::ofstream(out, std::ios::binary).write(p, n);\n",
    }
    plant(tmp_path, planted)
    assert list(file_readers(tmp_path)) == [
        "korvane-vantrel/src/vantrel/lib.cpp: std::fstream",
        "src/config/config.cpp: std::ifstream",
        "src/core/runtime.cpp: ::open(",
        "src/core/tls/roots.cpp: openat(dir, name, O_RDONLY",
        "src/exports/zone_rules.cpp: ReadableFile",
        "src/project/archive.cpp: fopen(",
        "src/project/walk.cpp: open(path.c_str(), O_RDONLY",
        "src/project/zip_reader.cpp: zip_open(",
    ]
