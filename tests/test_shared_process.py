"""korvane in one process with other users of gRPC, protobuf, Arrow and
OpenSSL, each imported before and after it, with traffic on both sides.

Each case runs in a fresh interpreter: what breaks here breaks at load time
(a library binding another copy's symbols), and only once per process.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import tomllib
from pathlib import Path

import pytest
from packaging.requirements import Requirement
from packaging.version import Version

from built_tools import needs_tool, tool_path
from conftest import run_python
from peers.job_service import JobService

TESTS = Path(__file__).resolve().parent

# A job-service call of korvane's, over TLS so that its OpenSSL is in use.
KORVANE_CALL = """
def korvane_call():
    import korvane
    job = korvane.Client(api_key="k", client_timeout=20).get_job("j1")
    assert job.id == "j1", job
"""

NEIGHBOURS = {
    # grpc_tools carries its own protobuf and abseil.
    "grpc_tools compiler": """
def neighbour():
    import tempfile
    from grpc_tools import protoc
    d = tempfile.mkdtemp()
    with open(os.path.join(d, "a.proto"), "w") as f:
        f.write('syntax = "proto3"; package t; message A { string x = 1; repeated int32 n = 2; }')
    assert protoc.main(["protoc", "-I" + d, "--python_out=" + d, os.path.join(d, "a.proto")]) == 0
    sys.path.insert(0, d)
    import importlib
    a = importlib.import_module("a_pb2")
    assert a.A.FromString(a.A(x="y", n=[1, 2]).SerializeToString()).n == [1, 2]
""",
    "grpcio streaming": """
def neighbour():
    from concurrent import futures
    import grpc
    def stream(request, context):
        for i in range(3):
            yield request + bytes([i])
    def bidi(requests, context):
        for r in requests:
            yield r[::-1]
    handlers = {
        "Stream": grpc.unary_stream_rpc_method_handler(stream),
        "Bidi": grpc.stream_stream_rpc_method_handler(bidi),
    }
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("t.S", handlers),))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        assert list(channel.unary_stream("/t.S/Stream")(b"a", timeout=20)) == [b"a\\x00", b"a\\x01", b"a\\x02"]
        assert list(channel.stream_stream("/t.S/Bidi")(iter([b"ab", b"cd"]), timeout=20)) == [b"ba", b"dc"]
    server.stop(None)
""",
    "protobuf package": """
def neighbour():
    from google.protobuf import descriptor_pb2, descriptor_pool, message_factory, timestamp_pb2
    from google.protobuf.internal import api_implementation
    ts = timestamp_pb2.Timestamp.FromString(timestamp_pb2.Timestamp(seconds=5, nanos=7).SerializeToString())
    assert (ts.seconds, ts.nanos) == (5, 7)
    f = descriptor_pb2.FileDescriptorProto(name="n_%d.proto" % os.getpid(), package="n", syntax="proto3")
    m = f.message_type.add(name="M")
    m.field.add(name="s", number=1, type=descriptor_pb2.FieldDescriptorProto.TYPE_STRING,
                label=descriptor_pb2.FieldDescriptorProto.LABEL_OPTIONAL)
    pool = descriptor_pool.DescriptorPool()
    pool.Add(f)
    M = message_factory.GetMessageClass(pool.FindMessageTypeByName("n.M"))
    assert M.FromString(b"\\x0a\\x02hi").s == "hi"
    print("backend", api_implementation.Type())
""",
    "pyarrow.flight": """
def neighbour():
    import pyarrow as pa
    import pyarrow.flight as flight
    from peers.flight import FlightPeer
    table = pa.table({"x": list(range(100))})
    with FlightPeer(table) as peer:
        client = flight.connect(peer.location_uri)
        info = next(iter(client.list_flights()))
        assert client.do_get(info.endpoints[0].ticket).read_all().num_rows == 100
        client.close()
""",
    "ssl": """
def neighbour():
    import ssl, urllib.error, urllib.request
    from peers.catalog import CatalogPeer
    with CatalogPeer(tls=True) as peer:
        context = ssl.create_default_context(cafile=peer.ca_path)
        try:
            with urllib.request.urlopen(peer.url + "/api/v1/trees", context=context, timeout=20) as r:
                r.read()
                status = r.status
        except urllib.error.HTTPError as e:  # an answer all the same, over the verified connection
            status = e.code
        assert 200 <= status < 500, status
""",
}

ORDERS = {
    "neighbour first": "neighbour()\nkorvane_call()\nneighbour()\n",
    "korvane first": "korvane_call()\nneighbour()\nkorvane_call()\n",
}


@pytest.fixture(scope="module")
def job_service():
    with JobService(tls=True) as svc:
        svc.reply(svc.pb.GetJobsResponse(jobs=[svc.pb.JobInfo(id="j1")]))
        yield svc


# Each line of the dynamic loader's binding trace: which file's reference was
# bound to which file's definition, and the name.
BINDING = re.compile(r"binding file (\S+) \[\d+\] to (\S+) \[\d+\]: \S+ symbol `([^']+)'")


def crossed_bindings(trace: str) -> list[str]:
    """The bindings between the package's libraries (with the ones a wheel
    carries in korvane.libs) and a neighbour's, either way. Allowed are the
    query library's to Arrow's and Parquet's own names in pyarrow's
    libraries, which it is built against, and the statics of the standard
    library's inline functions (a table of digits), which the loader makes
    one per process whatever the scope (GNU unique symbols)."""
    import grpc
    import google.protobuf
    import pyarrow

    import korvane

    package = Path(korvane.__file__).resolve().parent
    ours = (str(package) + "/", str(package.parent / "korvane.libs") + "/")
    neighbours = tuple(str(Path(m.__file__).resolve().parent) + "/" for m in (grpc, google.protobuf, pyarrow)) + (
        str(package.parent / "grpc_tools") + "/", str(package.parent / "google") + "/")
    query_library = str(package / "libkorvane_arrow.so")
    arrow_libraries = tuple(str(Path(pyarrow.__file__).resolve().parent / n) for n in ("libarrow.so.", "libparquet.so."))
    crossed, to_arrow = [], []
    for source, target, name in set(BINDING.findall(trace)):
        if name.startswith(("_ZZNSt", "_ZGVZNSt")):
            continue
        source, target = os.path.realpath(source), os.path.realpath(target)
        if source.startswith(neighbours) and target.startswith(ours):
            crossed.append(f"{source} -> {target}: {name}")
        elif source.startswith(ours) and target.startswith(neighbours):
            if source == query_library and target.startswith(arrow_libraries):
                to_arrow.append((source, target, name))
            else:
                crossed.append(f"{source} -> {target}: {name}")
    if to_arrow:
        names = subprocess.run(["c++filt"], input="\n".join(n for _, _, n in to_arrow), capture_output=True, text=True,
                               check=True).stdout.splitlines()
        for (source, target, name), plain in zip(to_arrow, names):
            plain = re.sub(r"^(typeinfo name|typeinfo|vtable|VTT|guard variable) for ", "", plain)
            if not re.match(r"(\S+ )?(arrow|parquet|arrow_vendored)::", plain):
                crossed.append(f"{source} -> {target}: {plain}")
    return crossed


@pytest.mark.no_build_tree
@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("neighbour", NEIGHBOURS)
def test_korvane_shares_the_process(job_service, tmp_path, neighbour, order):
    code = "import os, sys\nsys.path.insert(0, %r)\n" % str(TESTS)
    code += KORVANE_CALL + textwrap.dedent(NEIGHBOURS[neighbour]) + ORDERS[order] + "print('done')\n"
    env = {"HOME": str(tmp_path), "KORVANE_API_ENDPOINT": job_service.endpoint, "SSL_CERT_FILE": job_service.ca_path,
           "LD_DEBUG": "bindings", "LD_DEBUG_OUTPUT": str(tmp_path / "bindings")}
    result = run_python(code, env=env)
    assert result.returncode == 0 and result.stdout.endswith("done\n"), (
        f"exit {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}")
    (log,) = tmp_path.glob("bindings.*")
    crossed = crossed_bindings(log.read_text(errors="replace"))
    assert not crossed, "\n".join(crossed[:20])
    if neighbour == "protobuf package":
        # Its default backend, not the pure-Python fallback.
        assert "backend upb" in result.stdout


def _needed(path: Path) -> list[str]:
    out = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True, check=True).stdout
    return [line.split("[")[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]


@pytest.mark.no_build_tree
@pytest.mark.skipif(shutil.which("readelf") is None or shutil.which("nm") is None, reason="needs binutils")
def test_library_needs_no_protobuf_and_exports_only_its_own_names():
    import korvane

    package = Path(korvane.__file__).parent
    lib, arrow_lib = package / "libkorvane.so", package / "libkorvane_arrow.so"
    for path in [lib, arrow_lib, *package.glob("_internal*.so")]:
        needed = _needed(path)
        assert not [n for n in needed if "protobuf" in n], (path.name, needed)
        # OpenSSL is found before any Arrow library, which exports a copy of it.
        arrow = [i for i, n in enumerate(needed) if n.startswith(("libarrow", "libparquet"))]
        crypto = [i for i, n in enumerate(needed) if n.startswith("libcrypto")]
        assert crypto and (not arrow or crypto[0] < min(arrow)), (path.name, needed)
        if path != arrow_lib:
            # Arrow comes only with the query library, loaded on first use.
            assert not arrow, (path.name, needed)
    # The query library uses the core's one copy of what the core exports.
    arrow_needed = _needed(arrow_lib)
    assert "libkorvane.so" in arrow_needed
    assert arrow_needed.index("libkorvane.so") < min(i for i, n in enumerate(arrow_needed) if n.startswith("libarrow"))
    for path, own in [(lib, set()), (arrow_lib, {"korvane_query_entries"})]:
        exported = subprocess.run(["nm", "-D", "--defined-only", "-C", str(path)],
                                  capture_output=True, text=True, check=True).stdout.splitlines()
        names = [re.sub(r"^(typeinfo name|typeinfo|vtable|VTT|guard variable) for ", "", line.split(" ", 2)[2])
                 for line in exported]
        foreign = [n for n in names if not n.startswith("korvane::") and n not in own]
        assert not foreign, (path.name, foreign[:20])


def _pyarrow_requirements() -> dict[str, Requirement]:
    project = tomllib.loads((TESTS.parent / "pyproject.toml").read_text())
    places = {"build": project["build-system"]["requires"], "install": project["project"]["dependencies"]}
    return {place: next(r for r in map(Requirement, reqs) if r.name == "pyarrow") for place, reqs in places.items()}


@pytest.mark.no_build_tree
@pytest.mark.skipif(shutil.which("readelf") is None, reason="needs binutils")
@pytest.mark.parametrize("place", ["build", "install"])
def test_pyarrow_range_is_the_series_of_the_libraries_linked(place):
    # libarrow.so.MMmm: an Arrow release of another major or minor version
    # has other libraries, which the installed module would not load.
    import pyarrow

    import korvane

    soname = next(n for n in _needed(Path(korvane.__file__).parent / "libkorvane_arrow.so")
                  if n.startswith("libarrow.so."))
    major, minor = divmod(int(soname.rsplit(".", 1)[1]), 100)
    installed = Version(pyarrow.__version__)
    specifier = _pyarrow_requirements()[place].specifier
    assert installed in specifier
    assert Version(f"{installed.major}.{installed.minor}.{installed.micro + 1}") in specifier  # not one exact version
    assert (installed.major, installed.minor) == (major, minor)
    for other in [f"{major}.{minor + 1}.0", f"{major + 1}.0.0"]:
        assert Version(other) not in specifier, other


# ---- Arrow is mapped by the first query, and not before ----

# Prints, after each step, the Arrow libraries mapped (by file name) and how
# many distinct files of libarrow there are. Only the public module is
# imported: the test extension links Arrow itself.
ARROW_STEPS = """
import json, os, sys, warnings
sys.path.insert(0, %(tests)r)
import forked
forked.dump_later(100)

def mapped():
    with open("/proc/self/maps") as f:
        paths = {line.split()[-1] for line in f if "/" in line}
    names = sorted(os.path.basename(p) for p in paths
                   if os.path.basename(p).startswith(("libarrow", "libparquet", "libkorvane_arrow")))
    return {"names": names, "libarrow_files": len({p for p in paths if os.path.basename(p).startswith("libarrow.so")})}

steps = {}
%(before)s
import korvane
steps["import"] = mapped()
client = korvane.Client(api_key="k", client_timeout=20)
%(calls)s
print(json.dumps(steps))
"""

CATALOG_CALL = """
assert client.get_branch("main").name == "main"
steps["get_branch"] = mapped()
"""

JOB_AND_QUERY_CALLS = """
assert client.get_job("j1").id == "j1"
steps["get_job"] = mapped()
assert client.query("q").num_rows == 3
steps["query"] = mapped()
# The child sees the one runtime of the parent's, through the query library
# too: its query gets the fork panic rather than hanging, and the parent
# goes on querying.
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)  # threads of the runtime and of grpcio
    pid = os.fork()
if pid == 0:
    forked.dump_later(20)
    try:
        client.query("q")
        outcome = "no panic"
    except BaseException as error:
        outcome = f"{type(error).__name__}: {error}"
    ok = outcome.startswith("PanicException: Forked process detected")
    if not ok:
        print("in the forked child:", outcome, file=sys.stderr, flush=True)
    os._exit(0 if ok else 1)
steps["fork"] = forked.wait_for(pid, 30)
assert client.query("q").num_rows == 3
%(after)s
"""

NEIGHBOUR_GRPCIO = """
def neighbour():
    from concurrent import futures
    import grpc
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(
        "t.S", {"Echo": grpc.unary_unary_rpc_method_handler(lambda r, c: r[::-1])}),))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        assert channel.unary_unary("/t.S/Echo")(b"ab", timeout=20) == b"ba"
    server.stop(None)
"""

NEIGHBOUR_PYARROW = """
def neighbour():
    import pyarrow as pa
    import pyarrow.compute as pc
    assert pc.sum(pa.array([1, 2, 3])).as_py() == 6
"""

# (neighbour, where it runs: before korvane is imported, or after the query)
ARROW_ORDERS = {
    "alone": ("", "none"),
    "grpcio first": (NEIGHBOUR_GRPCIO, "before"),
    "grpcio after": (NEIGHBOUR_GRPCIO, "after"),
    "pyarrow first": (NEIGHBOUR_PYARROW, "before"),
    "pyarrow after": (NEIGHBOUR_PYARROW, "after"),
}


def run_arrow_steps(calls: str, env: dict, neighbour: str = "", where: str = "none") -> dict:
    before = neighbour + ("neighbour()\n" if where == "before" else "")
    after = "neighbour()\nsteps['neighbour'] = mapped()\n" if where == "after" else ""
    code = ARROW_STEPS % {"tests": str(TESTS), "before": before, "calls": calls % {"after": after}}
    result = run_python(code, env=env)
    assert result.returncode == 0, f"exit {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}"
    steps = json.loads(result.stdout.splitlines()[-1])
    steps["stderr"] = result.stderr
    return steps


def assert_arrow_loaded(step: dict):
    names = step["names"]
    assert "libkorvane_arrow.so" in names, names
    assert any(n.startswith("libarrow.so.") for n in names) and any(n.startswith("libparquet.so.") for n in names)
    assert step["libarrow_files"] == 1, step


@pytest.mark.no_build_tree
def test_a_catalog_call_maps_no_arrow_library(tmp_path):
    from peers.catalog import CatalogPeer
    with CatalogPeer() as peer:
        peer.script(200, {"data": {"name": "main", "hash": "abc"}, "metadata": {}})
        env = {"HOME": str(tmp_path), "KORVANE_API_ENDPOINT": peer.url, "SSL_CERT_FILE": peer.ca_path}
        steps = run_arrow_steps(CATALOG_CALL, env)
    assert steps["import"]["names"] == [] and steps["get_branch"]["names"] == []


@pytest.fixture(scope="module")
def query_service():
    import pyarrow as pa
    from peers.flight import FlightPeer
    from test_query import script, success_after_start
    with JobService(tls=True) as svc, FlightPeer(pa.table({"x": [1, 2, 3]})) as peer:
        svc.reply(svc.pb.GetJobsResponse(jobs=[svc.pb.JobInfo(id="j1")]), method="GetJobs")
        script(svc, success_after_start(svc, peer))
        yield svc


@pytest.mark.no_build_tree
@pytest.mark.parametrize("order", ARROW_ORDERS)
def test_arrow_is_mapped_by_the_first_query_only(query_service, tmp_path, order):
    neighbour, where = ARROW_ORDERS[order]
    env = {"HOME": str(tmp_path), "KORVANE_API_ENDPOINT": query_service.endpoint,
           "SSL_CERT_FILE": query_service.ca_path}
    steps = run_arrow_steps(JOB_AND_QUERY_CALLS, env, textwrap.dedent(neighbour), where)
    if order == "pyarrow first":
        # pyarrow's own libarrow, which the query library then shares.
        assert "libkorvane_arrow.so" not in steps["get_job"]["names"]
    else:
        assert steps["import"]["names"] == [] and steps["get_job"]["names"] == [], steps
    assert_arrow_loaded(steps["query"])
    assert steps["fork"] == 0, steps["stderr"]
    if where == "after":
        assert_arrow_loaded(steps["neighbour"])


@pytest.mark.parametrize("planted, same_stamp", [
    pytest.param(name, same, marks=needs_tool(name))
    for name, same in [("korvane_planted_stamp", False), ("korvane_planted_size", True)]])
def test_a_query_library_built_from_another_table_is_refused(tmp_path, planted, same_stamp):
    # The package as installed, with a query library whose entry table was
    # stamped by another version of its header (or sized otherwise) in place
    # of its own: the first query raises ImportError, before any entry of
    # that table is called (each of them aborts), and so does the next.
    import korvane

    library = tool_path(planted)
    package = tmp_path / "korvane"
    shutil.copytree(Path(korvane.__file__).parent, package, ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copyfile(library, package / "libkorvane_arrow.so")
    code = """
        import korvane
        assert korvane.__file__.startswith(%r), korvane.__file__
        client = korvane.Client(api_key="k")
        for attempt in range(2):
            try:
                client.query("select 1")
            except ImportError as e:
                print(e)
        """ % str(package)
    result = run_python(code, env={"PYTHONPATH": str(tmp_path), "HOME": str(tmp_path)})
    assert result.returncode == 0 and result.stderr == "", result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 2 and lines[0] == lines[1], result.stdout
    text = lines[0]
    assert str(package / "libkorvane_arrow.so") in text and str(package / "libkorvane.so") in text, text
    stamps = re.findall(r"stamped ([0-9a-f]{16}), (\d+) bytes|expects ([0-9a-f]{16}), (\d+) bytes", text)
    (found, found_size, _, _), (_, _, expected, expected_size) = stamps
    assert (found == expected) == same_stamp and (found_size == expected_size) != same_stamp, text


@pytest.mark.no_build_tree
@pytest.mark.parametrize("beside", ["no pyarrow", "pyarrow of another series"])
def test_a_query_without_the_arrow_it_was_built_for_names_the_pyarrow_it_needs(tmp_path, beside):
    # The package as installed, copied where the pyarrow its query library
    # looks for ($ORIGIN/../pyarrow) is missing, or holds only the libraries
    # of another Arrow release. Importing and the catalog need no Arrow; the
    # first query raises ImportError naming the series, and so does the next.
    import korvane

    package = tmp_path / "korvane"
    shutil.copytree(Path(korvane.__file__).parent, package, ignore=shutil.ignore_patterns("__pycache__"))
    libs = Path(korvane.__file__).parent.parent / "korvane.libs"
    if libs.is_dir():
        shutil.copytree(libs, tmp_path / "korvane.libs")
    if beside == "pyarrow of another series":
        (tmp_path / "pyarrow").mkdir()
        for name in ("libarrow.so.2500", "libparquet.so.2500"):
            (tmp_path / "pyarrow" / name).write_bytes(b"")
    code = """
        import sys
        import korvane
        assert korvane.__file__.startswith(%r), korvane.__file__
        client = korvane.Client(api_key="k")
        for attempt in range(2):
            try:
                client.query("select 1")
            except ImportError as e:
                print(e)
        assert "pyarrow" not in sys.modules
        """ % str(package)
    result = run_python(code, env={"PYTHONPATH": str(tmp_path), "HOME": str(tmp_path)})
    assert result.returncode == 0 and result.stderr == "", result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 2 and lines[0] == lines[1], result.stdout
    import pyarrow

    series = "%d.%d" % Version(pyarrow.__version__).release[:2]
    assert re.match(r"cannot load the query library: lib(arrow|parquet)\.so\.\d+: ", lines[0]), lines[0]
    assert lines[0].endswith(f"queries need pyarrow {series}.x installed beside korvane"), lines[0]
