"""Project files that cost far more than their text once read: alias
fan-outs (an anchor of ten aliases of an anchor of ten aliases ...), long
scalars aliased many times, and plain size. Each is given to `Client.run` in
a child process under RLIMIT_AS and must be read or refused within +50 MB and
well within a second of CPU. PyYAML, which shares an aliased value instead of
copying it, reads the same files beside ours: what it reads and we refuse is
the price of bounding the expansion."""

import json
import os
import subprocess
import sys
import textwrap

import pytest
import yaml

from memory_limit import needs_address_space_bound

PROJECT_ID = "0b9c5f1e-3a4d-4e2f-9a8b-7c6d5e4f3a2b"
HEAD = f"project:\n  id: {PROJECT_ID}\n"
# What any rendering of a value in an error message is cut to.
TEXT_LIMIT = 1024
MIB = 1024 * 1024


def fanout(levels, width, name="a", leaf="x"):
    """Anchors a0 .. a{levels-1}: a0 holds `width` leaves, each later one
    `width` aliases of the one before."""
    lines = [f"  {name}0: &{name}0 [" + ", ".join([leaf] * width) + "]"]
    for i in range(1, levels):
        lines.append(f"  {name}{i}: &{name}{i} [" + ", ".join([f"*{name}{i - 1}"] * width) + "]")
    return "anchors:\n" + "\n".join(lines) + "\n"


def int_default(value_text):
    return f"parameters:\n  p:\n    type: int\n    default: {value_text}\n"


def keyed(levels, width, keys):
    """A default mapping whose keys are fan-outs of the top anchor."""
    top = f"*a{levels - 1}"
    entries = ", ".join(f"? [{top}, {i}] : {i}" for i in range(keys))
    return fanout(levels, width) + int_default("{" + entries + "}")


LONG = "q" * 40_000 + ".sql"

# (id, project file body after the identity, ours: "read" or "refused",
#  PyYAML: "loads" or the start of its error)
CASES = [
    ("wide-4-levels", fanout(4, 10) + int_default("*a3"), "read", "loads"),
    ("wide-5-levels", fanout(5, 10) + int_default("*a4"), "refused", "loads"),
    ("wide-7-levels", fanout(7, 10) + int_default("*a6"), "refused", "loads"),
    ("wide-9-levels", fanout(9, 10) + int_default("*a8"), "refused", "loads"),
    ("deep-12-levels-of-2", fanout(12, 2) + int_default("*a11"), "read", "loads"),
    ("deep-16-levels-of-2", fanout(16, 2) + int_default("*a15"), "refused", "loads"),
    ("in-an-unread-key", fanout(6, 10) + int_default("nope"), "refused", "loads"),
    ("in-a-list-in-the-default", fanout(3, 10) + int_default("[[*a2, *a2], [*a2]]"), "read", "loads"),
    ("in-a-list-deeply", fanout(4, 10) + int_default("[" + ", ".join(["*a3"] * 10) + "]"), "refused", "loads"),
    ("as-mapping-keys", keyed(3, 10, 60), "read", "while constructing a mapping"),
    ("as-mapping-keys-wide", keyed(4, 10, 60), "refused", "while constructing a mapping"),
    ("as-a-duplicate-mapping-key", fanout(3, 10) + int_default("{? *a2 : 1, ? *a2 : 2}"), "refused",
     "while constructing a mapping"),
    ("long-scalar-once", f"  description: &s {LONG}\n" + int_default("nope"), "read", "loads"),
    ("long-scalar-in-include-paths", f"long: &s {LONG}\ninclude_paths: [" + ", ".join(["*s"] * 2000) + "]\n"
     + int_default("nope"), "refused", "loads"),
    ("flat-list-of-90000", int_default("[" + ", ".join(["x"] * 90_000) + "]"), "read", "loads"),
    ("flat-mapping-of-45000-keys", int_default("{" + ", ".join(f"k{i}: {i}" for i in range(45_000)) + "}"),
     "read", "loads"),
    # Nearly all of both bounds: the most a file that is read can cost.
    ("both-bounds-nearly-reached", f"long: &s {'w' * 38_000}\n"
     + int_default("[" + ", ".join(["*s"] * 90 + ["abcdefg"] * 99_800) + "]"), "read", "loads"),
    ("flat-list-near-1-mib", int_default("[" + ", ".join(["x"] * 340_000) + "]"), "refused", "loads"),
]

# What both children begin with: a call that reports how it ended.
CHILD_PRELUDE = textwrap.dedent(
    """
    import json, resource, sys, time
    import korvane

    def vm_size():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    def run(directory):
        try:
            client.run(directory)
        except BaseException as e:
            return [type(e).__name__, str(e)]
        return [None, ""]
    """
)

CHILD = CHILD_PRELUDE + textwrap.dedent(
    """
    warm, target = sys.argv[1], sys.argv[2]
    client = korvane.Client(api_key="k")
    run(warm)  # the call's one-time costs, counted out below
    # A copy of every alias would take gigabytes: stop it well before the
    # machine's memory runs out.
    limit = vm_size() + 1024 * 1024 * 1024
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    cpu = time.process_time()
    kind, text = run(target)
    cpu = time.process_time() - cpu
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"kind": kind, "text": text, "cpu": cpu, "grew_mb": (after - before) / 1024}))
    """
)


def write_project(directory, body):
    directory.mkdir(parents=True)
    (directory / "korvane_project.yml").write_text(HEAD + body)
    (directory / "main.py").write_text("print(1)\n")
    return directory


def run_child(script, home, *args):
    # Nothing listens on port 9: every call here ends before anything is sent.
    env = dict(os.environ, HOME=str(home), KORVANE_API_ENDPOINT="http://127.0.0.1:9")
    done = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True, env=env,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def run_in_child(tmp_path, body):
    warm = write_project(tmp_path / "warm", int_default("nope"))
    target = write_project(tmp_path / "target", body)
    return run_child(CHILD, tmp_path, warm, target)


def notation(value):
    """Our debugging notation of a value, written from PyYAML's reading."""
    if isinstance(value, bool):
        return f"Bool({str(value).lower()})"
    if isinstance(value, int):
        return f"Number({value})"
    if isinstance(value, str):
        return 'String("' + value.replace("\\", "\\\\").replace('"', '\\"') + '")'
    if isinstance(value, list):
        return "Sequence [" + ", ".join(notation(v) for v in value) + "]"
    if isinstance(value, dict):
        return "Mapping {" + ", ".join(f"{notation(k)}: {notation(v)}" for k, v in value.items()) + "}"
    raise AssertionError(type(value))


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


# libyaml's parser under PyYAML's own construction: the same reading, faster.
LOADER = getattr(yaml, "CSafeLoader", yaml.SafeLoader)


def pyyaml_reading(text):
    try:
        return yaml.load(text, Loader=LOADER), "loads"
    except yaml.YAMLError as e:
        return None, str(e)


@pytest.mark.parametrize("body, ours, theirs", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_costly_project_files_are_read_or_refused_within_bounds(tmp_path, body, ours, theirs):
    text = HEAD + body
    assert len(text.encode()) < MIB
    value, pyyaml = pyyaml_reading(text)
    assert pyyaml.startswith(theirs), pyyaml

    got = run_in_child(tmp_path, body)
    assert got["kind"] == "KorvaneJobError", got
    assert got["grew_mb"] < 50, got
    # Comparing each key with every earlier one took six seconds of CPU on
    # the flat mapping below; the work asked for takes a tenth of one.
    assert got["cpu"] < 2, got
    if ours == "refused":
        assert got["text"] == "failed to parse project file"
        return
    default = value["parameters"]["p"]["default"] if value is not None else None
    if default == "nope" or default is None:
        # Read whole; the run stops at the default that is no int.
        if default == "nope":
            assert got["text"] == 'invalid value "String(\\"nope\\")" of type int'
        else:
            assert got["text"].startswith('invalid value "Mapping {Sequence [') and got["text"].endswith(
                '...(cut)" of type int'), got["text"][:200]
        return
    full = notation(default)
    shown = full if len(full) <= TEXT_LIMIT else full[:TEXT_LIMIT] + "...(cut)"
    assert got["text"] == f"invalid value {quoted(shown)} of type int"


def test_a_value_rendered_whole_below_the_cut(tmp_path):
    # The cut only shortens: a rendering just within it is shown whole.
    items = ", ".join(["abcdefghi"] * 40)
    body = int_default(f"[{items}]")
    full = notation(yaml.load(HEAD + body, Loader=LOADER)["parameters"]["p"]["default"])
    assert len(full) <= TEXT_LIMIT
    got = run_in_child(tmp_path, body)
    assert got["text"] == f"invalid value {quoted(full)} of type int"


@pytest.mark.parametrize(
    "name, size, message",
    [
        ("korvane_project.yml", MIB, 'invalid value "String(\\"nope\\")" of type int'),
        ("korvane_project.yml", MIB + 1, "failed to read project file"),
        (".ignore", 4 * MIB, 'invalid value "String(\\"nope\\")" of type int'),
        (".ignore", 4 * MIB + 1, "failed to resolve include paths"),
    ],
    ids=["project-file-at-the-bound", "project-file-past-it", "ignore-file-at-the-bound", "ignore-file-past-it"],
)
def test_files_read_whole_are_read_up_to_their_bound(tmp_path, monkeypatch, name, size, message):
    import korvane

    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("KORVANE_API_ENDPOINT", "http://127.0.0.1:9")
    directory = tmp_path / "p"
    write_project(directory, int_default("nope"))
    path = directory / name
    text = path.read_text() if path.exists() else ""
    # Padded with a comment, which both formats skip.
    padding = size - len(text.encode()) - 2
    path.write_text(text + "#" + "c" * padding + "\n")
    assert path.stat().st_size == size
    client = korvane.Client(api_key="k", client_timeout=7)
    with pytest.raises(korvane.exceptions.KorvaneJobError) as caught:
        client.run(str(directory))
    assert str(caught.value) == message


TIGHT_CHILD = CHILD_PRELUDE + textwrap.dedent(
    """
    target, margins = sys.argv[1], json.loads(sys.argv[2])
    client = korvane.Client(api_key="k")
    run(target)
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    out = []
    for margin in margins:
        limit = vm_size() + margin
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
        tight = run(target)
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        after = run(target)
        out.append([[tight[0], tight[1][:60]], [after[0], after[1][:60]]])
    print(json.dumps(out))
    """
)


@needs_address_space_bound
def test_running_out_of_memory_reading_the_project_file_is_the_calls_error(tmp_path):
    # A file near the read bound: its read buffer alone is larger than the
    # smallest margins leave, its tree larger than the others.
    body = int_default("[" + ", ".join(["abcdefg"] * 99_000) + "]") + "#" + "c" * 100_000 + "\n"
    target = write_project(tmp_path / "target", body)
    assert (target / "korvane_project.yml").stat().st_size < MIB
    margins = [64 * 1024, 512 * 1024, 2 * MIB, 8 * MIB, 32 * MIB, 256 * MIB]
    outcomes = run_child(TIGHT_CHILD, tmp_path, target, json.dumps(margins))
    normal = ["KorvaneJobError", 'invalid value "Sequence [String(\\"abcdefg\\"), String(\\"abcde']
    allowed = [normal, ["KorvaneJobError", "failed to read project file"],
               ["KorvaneJobError", "failed to parse project file"]]
    for margin, (tight, after) in zip(margins, outcomes):
        assert tight in allowed, (margin, tight)
        # Nothing is left behind: with memory back, the same call reads the file.
        assert after == normal, (margin, after)
    assert any(tight != normal for tight, _ in outcomes), outcomes


@pytest.mark.parametrize("name, message", [("korvane_project.yml", "failed to read project file"),
                                           (".ignore", "failed to resolve include paths")])
def test_a_file_read_whole_that_is_a_fifo_is_refused_at_once(tmp_path, name, message):
    # Opening it for a whole read would wait for a writer that never comes.
    directory = tmp_path / "p"
    write_project(directory, int_default("nope"))
    (directory / name).unlink(missing_ok=True)
    os.mkfifo(directory / name)
    script = CHILD_PRELUDE + "client = korvane.Client(api_key='k')\nprint(json.dumps(run(sys.argv[1])))\n"
    assert run_child(script, tmp_path, directory) == ["KorvaneJobError", message]
