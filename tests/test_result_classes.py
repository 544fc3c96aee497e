import datetime
import operator
import pathlib
import uuid
import warnings

import pytest

import _korvane_testing as t
from korvane._internal import InfoState, OrganizationInfo, RunnerNodeInfo, UserInfo
from korvane._internal.schema import (
    Actor, Branch, Commit, DAGEdge, DAGNode, DetachedRef, Job, JobContext, JobKind, JobLogEvent, JobLogLevel,
    JobLogStream, JobState, Namespace, PartitionField, Ref, RefType, Table, TableField, TableKind, Tag,
)
from korvane._internal.state import (
    ExternalTableCreateContext, ExternalTableCreateState, RunExecutionContext, RunState, TableDataImportContext,
    TableDataImportState,
)

UTC = datetime.timezone.utc

# ---------------------------------------------------------------- enums

# (member, int(), repr(), str())
ENUMS = [
    (RefType.BRANCH, 0, "RefType.BRANCH", "BRANCH"),
    (RefType.TAG, 1, "RefType.TAG", "TAG"),
    (RefType.DETACHED, 2, "RefType.DETACHED", "DETACHED"),
    (TableKind.Table, 0, "TableKind.Table", "TableKind.Table"),
    (TableKind.ExternalTable, 1, "TableKind.ExternalTable", "TableKind.ExternalTable"),
    (JobKind.UNSPECIFIED, 0, "JobKind.UNSPECIFIED", "Unknown"),
    (JobKind.RUN, 1, "JobKind.RUN", "Run"),
    (JobKind.QUERY, 2, "JobKind.QUERY", "Query"),
    (JobKind.IMPORT_PLAN_CREATE, 3, "JobKind.IMPORT_PLAN_CREATE", "ImportPlanCreate"),
    (JobKind.IMPORT_PLAN_APPLY, 4, "JobKind.IMPORT_PLAN_APPLY", "ImportPlanApply"),
    (JobKind.TABLE_PLAN_CREATE, 5, "JobKind.TABLE_PLAN_CREATE", "TablePlanCreate"),
    (JobKind.TABLE_PLAN_CREATE_APPLY, 6, "JobKind.TABLE_PLAN_CREATE_APPLY", "TablePlanCreateApply"),
    (JobKind.TABLE_IMPORT, 7, "JobKind.TABLE_IMPORT", "TableImport"),
    (JobState.UNSPECIFIED, 0, "JobState.UNSPECIFIED", "Unspecified"),
    (JobState.NOT_STARTED, 1, "JobState.NOT_STARTED", "Not Started"),
    (JobState.RUNNING, 2, "JobState.RUNNING", "Running"),
    (JobState.COMPLETE, 3, "JobState.COMPLETE", "Complete"),
    (JobState.ABORT, 4, "JobState.ABORT", "Abort"),
    (JobState.FAIL, 5, "JobState.FAIL", "Fail"),
    (JobState.OTHER, 6, "JobState.OTHER", "Other"),
    (JobLogLevel.ERROR, 0, "JobLogLevel.ERROR", "JobLogLevel.ERROR"),
    (JobLogLevel.WARN, 1, "JobLogLevel.WARN", "JobLogLevel.WARN"),
    (JobLogLevel.DEBUG, 2, "JobLogLevel.DEBUG", "JobLogLevel.DEBUG"),
    (JobLogLevel.INFO, 3, "JobLogLevel.INFO", "JobLogLevel.INFO"),
    (JobLogLevel.TRACE, 4, "JobLogLevel.TRACE", "JobLogLevel.TRACE"),
    (JobLogStream.STDOUT, 0, "JobLogStream.STDOUT", "JobLogStream.STDOUT"),
    (JobLogStream.STDERR, 1, "JobLogStream.STDERR", "JobLogStream.STDERR"),
]


@pytest.mark.parametrize("member, number, text_repr, text_str", ENUMS, ids=[e[2] for e in ENUMS])
def test_enum_member(member, number, text_repr, text_str):
    assert int(member) == number
    assert repr(member) == text_repr
    assert str(member) == text_str
    assert member == member and not (member != member)
    with pytest.raises(TypeError):
        hash(member)
    with pytest.raises(TypeError):
        operator.index(member)
    with pytest.raises(TypeError):
        member < member
    with pytest.raises(TypeError):
        type(member)()


# (left, right, ==)
COMPARISONS = [
    (RefType.BRANCH, RefType.TAG, False),
    (RefType.BRANCH, 0, False),
    (JobKind.RUN, JobState.NOT_STARTED, False),
    (JobKind.RUN, 1, False),
    (TableKind.Table, 0, True),
    (0, TableKind.Table, True),
    (TableKind.ExternalTable, True, True),
    (TableKind.Table, 0.0, False),
    (TableKind.Table, "Table", False),
    (TableKind.Table, 5, False),
    (TableKind.Table, 2**70, False),
    (TableKind.Table, JobKind.UNSPECIFIED, False),
    (TableKind.Table, None, False),
]


@pytest.mark.parametrize("left, right, equal", COMPARISONS, ids=[f"{c[0]!r}=={c[1]!r}" for c in COMPARISONS])
def test_enum_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


def test_members_are_shared_and_rebinding_leaves_the_cache():
    job = t.make_job({"kind": 1})
    assert job.kind is JobKind.RUN
    a = t.make_job_log_event({"level": 3})
    b = t.make_job_log_event({"level": 3})
    assert a.level is b.level is JobLogLevel.INFO
    with pytest.raises(TypeError):
        {JobState.FAIL: 1}
    saved = RefType.BRANCH
    try:
        RefType.BRANCH = "rebound"
        assert t.make_branch({"name": "b", "hash": "h"}).type is saved
    finally:
        RefType.BRANCH = saved


# ---------------------------------------------------------------- refs

# (record for make_ref, class, repr, str)
REFS = [
    ({"type": 0, "name": "main", "hash": "abc"}, Branch, 'Branch(name="main", hash="abc")', "main@abc"),
    ({"type": 1, "name": "v1", "hash": "def"}, Tag, 'Tag(name="v1", hash="def")', "v1@def"),
    ({"type": 2, "name": "ignored", "hash": "123"}, DetachedRef, 'DetachedRef(name="", hash="123")', "@123"),
    ({"type": 0, "name": 'a"b\\c\nd', "hash": "h"}, Branch, 'Branch(name="a\\"b\\\\c\\nd", hash="h")', 'a"b\\c\nd@h'),
    ({"type": 0, "name": "caf\u00e9 it's", "hash": "h"}, Branch, 'Branch(name="caf\u00e9 it\'s", hash="h")', "caf\u00e9 it's@h"),
    ({"type": 0, "name": "\x07\u200b\u00a0 ", "hash": "e\u0301"}, Branch,
     'Branch(name="\\u{7}\\u{200b}\\u{a0} ", hash="e\\u{301}")', "\x07\u200b\u00a0 @e\u0301"),
]


@pytest.mark.parametrize("record, cls, text_repr, text_str", REFS, ids=[r[2] for r in REFS])
def test_ref_objects(record, cls, text_repr, text_str):
    ref = t.make_ref(record)
    assert type(ref) is cls and isinstance(ref, Ref)
    assert repr(ref) == text_repr
    assert str(ref) == text_str
    assert ref.type is [RefType.BRANCH, RefType.TAG, RefType.DETACHED][record["type"]]
    assert ref.hash == record["hash"]
    assert ref.name == ("" if cls is DetachedRef else record["name"])
    assert t.extract_catalog_ref(ref) == (record["type"], ref.name, record["hash"])


def test_refs_compare_by_identity():
    a = t.make_branch({"name": "b", "hash": "h"})
    b = t.make_branch({"name": "b", "hash": "h"})
    assert a != b and a == a
    assert hash(a) != hash(b)


class TextSub(str):
    pass


BRANCH = {"type": 0, "name": "dev", "hash": "h1"}
TAG = {"type": 1, "name": "v2", "hash": "h2"}
DETACHED = {"type": 2, "hash": "h3"}

# (hook, argument, result or the TypeError text)
REF_RULES = [
    ("extract_ref_or_str", "main@x", "main@x"),
    ("extract_ref_or_str", TextSub("sub"), "sub"),
    ("extract_ref_or_str", BRANCH, "dev@h1"),
    ("extract_ref_or_str", TAG, "v2@h2"),
    ("extract_ref_or_str", DETACHED, "@h3"),
    ("extract_ref_or_str", 1, TypeError("expected str or Ref")),
    ("extract_ref_or_str", "\udc80", TypeError("expected str or Ref")),
    ("extract_branch_or_str", "b", "b"),
    ("extract_branch_or_str", BRANCH, "dev"),
    ("extract_branch_or_str", TAG, TypeError("expected str or Branch")),
    ("extract_branch_or_str", DETACHED, TypeError("expected str or Branch")),
    ("extract_branch_or_str", None, TypeError("expected str or Branch")),
    ("extract_tag_or_str", "t", "t"),
    ("extract_tag_or_str", TAG, "v2"),
    ("extract_tag_or_str", BRANCH, TypeError("expected str or Tag")),
    ("extract_tag_or_str", DETACHED, TypeError("expected str or Tag")),
]


def as_argument(value):
    return t.make_ref(value) if isinstance(value, dict) else value


def check_rule(hook, argument, expected):
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as info:
            getattr(t, hook)(argument)
        assert type(info.value) is type(expected) and str(info.value) == str(expected)
    else:
        assert getattr(t, hook)(argument) == expected


@pytest.mark.parametrize("hook, argument, expected", REF_RULES, ids=[f"{r[0]}-{r[1]!r}" for r in REF_RULES])
def test_ref_argument_rules(hook, argument, expected):
    check_rule(hook, as_argument(argument), expected)


def test_extract_catalog_ref_refuses_other_objects():
    with pytest.raises(TypeError, match=r"^'int' object is not an instance of 'Ref'$"):
        t.extract_catalog_ref(5)
    detached = t.extract_catalog_ref(t.make_ref(DETACHED))
    assert detached == (2, "", "h3")


@pytest.mark.parametrize("start, target", [(TAG, Branch), (DETACHED, Branch), (BRANCH, Tag)])
def test_a_reassigned_class_is_not_read_as_the_siblings_record(start, target):
    ref = t.make_ref(start)
    ref.__class__ = target
    with pytest.raises(TypeError, match=r"^expected str or (Branch|Tag)$"):
        t.extract_branch_or_str(ref) if target is Branch else t.extract_tag_or_str(ref)
    # The record still speaks for itself.
    assert repr(ref).startswith({0: "Branch(", 1: "Tag(", 2: "DetachedRef("}[start["type"]])


# ---------------------------------------------------------------- tables

ID = bytes.fromhex("00112233445566778899aabbccddeeff")
TABLE = {
    "id": ID, "name": "orders", "namespace": "sales", "kind": 0, "records": 2**64 - 1, "size": 0,
    "last_updated_at": (1704067200, 123456789), "snapshots": 2**32 - 1,
    "fields": [{"id": -7, "name": "a\"b", "required": True, "type": "long"}, {"id": 2, "name": "c", "type": "string"}],
    "partitions": [{"name": "day", "transform": "day"}], "metadata_location": "s3://m.json",
    "current_snapshot_id": -(2**63), "current_schema_id": -(2**31), "properties": {"b": "2", "a": "1"},
}


def test_table_attributes():
    table = t.make_table(TABLE)
    assert repr(table) == 'Table(name="orders", namespace="sales", kind=TABLE)'
    assert table.id == uuid.UUID(int=int.from_bytes(ID, "big"))
    assert str(table.id) == "00112233-4455-6677-8899-aabbccddeeff"
    assert (table.name, table.namespace, table.fqn) == ("orders", "sales", "sales.orders")
    assert table.kind is TableKind.Table and table.is_managed() is True and table.is_external() is False
    assert (table.records, table.size, table.snapshots) == (18446744073709551615, 0, 4294967295)
    assert (table.current_snapshot_id, table.current_schema_id) == (-(2**63), -(2**31))
    assert table.last_updated_at == datetime.datetime(2024, 1, 1, 0, 0, 0, 123456, tzinfo=UTC)
    assert table.last_updated_at.tzinfo is UTC
    assert list(table.properties) == ["a", "b"]
    assert table.metadata_location == "s3://m.json"
    assert [repr(f) for f in table.fields] == [
        'TableField(name="a\\"b", type="long", required=true)', 'TableField(name="c", type="string", required=false)']
    field = table.fields[0]
    assert (field.id, field.name, field.required, field.type) == (-7, 'a"b', True, "long")
    assert [repr(p) for p in table.partitions] == ['PartitionField(name="day", transform="day")']
    assert (table.partitions[0].name, table.partitions[0].transform) == ("day", "day")


def test_table_method_signatures():
    assert Table.is_managed.__text_signature__ == "($self)"
    assert Table.is_external.__doc__ == "Whether this is an external table."
    assert Table.fqn.__doc__ == "The fully qualified name: `namespace.name`."


def test_table_absent_counts_and_external_kind():
    table = t.make_table({"name": "ext.x", "namespace": "n.s", "kind": 1})
    assert [table.records, table.size, table.snapshots, table.current_snapshot_id, table.current_schema_id] == [None] * 5
    assert table.kind is TableKind.ExternalTable and table.is_external() and not table.is_managed()
    assert repr(table) == 'Table(name="ext.x", namespace="n.s", kind=EXTERNAL_TABLE)'
    assert table.fqn == "n.s.ext.x"
    assert table.fields == [] and table.partitions == [] and table.properties == {}


def test_reads_build_new_objects():
    table = t.make_table(TABLE)
    first, second = table.fields, table.fields
    assert first is not second and first[0] is not second[0]
    first.append("x")
    assert len(table.fields) == 2
    table.properties["z"] = "z"
    assert "z" not in table.properties


def test_namespace_and_table_rules():
    ns = t.make_namespace('a"b')
    assert repr(ns) == 'Namespace(name="a\\"b")' and ns.name == 'a"b'
    table = t.make_table(TABLE)
    # A Table names its own namespace too; a str is a name alone.
    assert t.extract_table_or_str(table) == ("orders", "sales")
    assert t.extract_table_or_str("t") == ("t", None)
    assert t.extract_namespace_or_str(ns) == 'a"b'
    for hook, text in [("extract_table_or_str", "expected str or Table"), ("extract_namespace_or_str", "expected str or Namespace")]:
        with pytest.raises(TypeError, match=rf"^{text}$"):
            getattr(t, hook)(ns if hook == "extract_table_or_str" else table)


def test_foreign_object_in_a_slot_is_refused():
    with pytest.raises(TypeError):
        Table.__repr__(1)
    with pytest.raises(TypeError):
        Table.fqn.__get__(t.make_namespace("n"))


# ---------------------------------------------------------------- commits

MAIN = {"type": 0, "name": "main", "hash": "0123456789abcdef"}

# (message, subject, body, repr message)
MESSAGES = [
    (None, None, None, ""),
    (" \t\n \u3000", None, None, ""),
    ("  one line  ", "one line", None, "one line"),
    ("first\r\n\nsecond\nthird\n", "first", "second\nthird", "first"),
    ("\n\n  lead\nrest", "lead", "rest", "lead"),
    ("\u00a0subj\u2028\nbody\u0085", "subj", "body", "subj"),
    ("subj\n \n", "subj", None, "subj"),
]


@pytest.mark.parametrize("message, subject, body, shown", MESSAGES, ids=[repr(m[0]) for m in MESSAGES])
def test_commit_subject_and_body(message, subject, body, shown):
    commit = t.make_commit({"ref": MAIN, "message": message, "authors": [{"name": "Ann"}]})
    assert commit.message == message
    assert commit.subject == subject
    assert commit.body == body
    assert repr(commit) == f'Commit(hash="01234567", author="Ann", message="{shown}")'


# (ref hash, repr hash): cut to 8 bytes, never inside a character
HASHES = [("abc", "abc"), ("12345678", "12345678"), ("123456789", "12345678"), ("1234567\u00e9x", "1234567"),
          ("123456\u00e9x", "123456\u00e9")]


@pytest.mark.parametrize("hash_, shown", HASHES)
def test_commit_short_hash(hash_, shown):
    commit = t.make_commit({"ref": {"type": 2, "hash": hash_}})
    assert repr(commit) == f'Commit(hash="{shown}", author="", message="")'
    assert type(commit.ref) is DetachedRef and commit.ref.name == ""


def test_commit_attributes():
    commit = t.make_commit({
        "ref": MAIN, "message": "m", "authors": [{"name": "A", "email": "a@x"}, {"name": "B"}],
        "authored_date": (0, 999), "committer": {"name": "C"}, "committed_date": (-1, 0),
        "parent_ref": {"type": 0, "name": "dev", "hash": "p1"}, "parent_hashes": ["p1", "p2"],
        "properties": {"z": "1", "k": "2"}, "signed_off_by": [{"name": "S", "email": "s@x"}],
    })
    assert type(commit.ref) is Branch and commit.ref is not commit.ref and commit.ref.type is commit.ref.type
    assert [repr(a) for a in commit.authors] == ['Actor(name="A", email="a@x")', 'Actor(name="B")']
    assert commit.author.name == "A" and commit.author.email == "a@x"
    assert commit.committer.email is None and commit.committer is not commit.committer
    assert commit.authored_date == datetime.datetime(1970, 1, 1, tzinfo=UTC)
    assert commit.committed_date == datetime.datetime(1969, 12, 31, 23, 59, 59, tzinfo=UTC)
    assert commit.parent_hashes == ["p1", "p2"]
    assert list(commit.properties) == ["k", "z"]
    assert [a.name for a in commit.signed_off_by] == ["S"]
    merge = commit.parent_merge_ref
    assert type(merge) is Branch and (merge.name, merge.hash) == ("dev", "p2")


@pytest.mark.parametrize("parent, hashes", [({"type": 1, "name": "v", "hash": "p"}, ["a", "b"]),
                                            ({"type": 0, "name": "d", "hash": "p"}, ["a"])])
def test_parent_merge_ref_absent(parent, hashes):
    commit = t.make_commit({"parent_ref": parent, "parent_hashes": hashes})
    assert commit.parent_merge_ref is None
    assert commit.author is None


def test_commit_page_in_order():
    page = t.make_commit_page([{"message": "1"}, {"message": "2"}])
    assert [c.message for c in page] == ["1", "2"] and all(type(c) is Commit for c in page)


# ---------------------------------------------------------------- jobs

def test_job_attributes_and_repr():
    job = t.make_job({"id": "j-1", "kind": 1, "status": 3, "user": "alice", "runner": "r",
                      "created_at": (1700000000, 5000), "human_readable_status": "complete", "error_message": "e"})
    assert repr(job) == 'Job(id="j-1", kind=Run, status=Complete, user="alice")'
    assert job.status is JobState.COMPLETE and job.kind is JobKind.RUN
    assert job.created_at == datetime.datetime(2023, 11, 14, 22, 13, 20, 5, tzinfo=UTC)
    assert job.started_at is None and job.finished_at is None
    assert (job.runner, job.human_readable_status, job.error_message) == ("r", "complete", "e")
    unknown = t.make_job({"id": 'q"', "kind": 0, "status": 1, "user": "\n"})
    assert repr(unknown) == 'Job(id="q\\"", kind=Unspecified, status=Not Started, user="\\n")'
    assert str(unknown.kind) == "Unknown"


def test_job_log_event():
    event = t.make_job_log_event({"level": 3, "stream": 1, "message": 'say "hi"\nnow'})
    assert repr(event) == 'JobLogEvent(level=Info, message="say \\"hi\\"\\nnow")'
    assert event.stream is JobLogStream.STDERR and event.message == 'say "hi"\nnow'


def test_job_context():
    ctx = t.make_job_context({
        "id": "j", "ref": "main", "logs": [{"level": 0, "message": "x"}],
        "dag_nodes": [{"id": "n1", "name": "model"}], "dag_edges": [{"destination_model": "n1"},
                                                                  {"source_model": "n0", "destination_model": "n1"}],
        "snapshot_dict": {"a.py": "print()"}, "sql_query": "select 1",
    })
    assert (ctx.id, ctx.project_id, ctx.project_name, ctx.ref, ctx.tx_ref) == ("j", None, None, "main", None)
    assert (ctx.error_message, ctx.sql_query) == (None, "select 1")
    logs = ctx.logs
    assert logs is not ctx.logs and logs[0] is not ctx.logs[0] and logs[0].level is JobLogLevel.ERROR
    logs.append(1)
    assert len(ctx.logs) == 1
    node = ctx.dag_nodes[0]
    assert type(node) is DAGNode and (node.id, node.name) == ("n1", "model")
    assert [(e.source_model, e.destination_model) for e in ctx.dag_edges] == [(None, "n1"), ("n0", "n1")]
    assert ctx.snapshot_dict == {"a.py": "print()"}
    assert repr(ctx).startswith("<korvane.schema.JobContext object at ")
    many = t.make_job_contexts([{"id": "a"}, {"id": "b"}])
    assert [c.id for c in many] == ["a", "b"]


def job(i):
    return t.make_job({"id": i})


# (hook, argument, result or error)
JOB_RULES = [
    ("extract_job_id", "j-1", "j-1"),
    ("extract_job_id", lambda: job("j-2"), "j-2"),
    ("extract_job_id", 1, TypeError("expected str or Job")),
    ("extract_job_ids", "j", ["j"]),
    ("extract_job_ids", [], []),
    ("extract_job_ids", ("a", "b"), ["a", "b"]),
    ("extract_job_ids", lambda: (job("x"), job("y")), ["x", "y"]),
    ("extract_job_ids", lambda: ["a", job("x")], TypeError("expected str, list[str], or list[Job]")),
    ("extract_job_ids", {"a"}, TypeError("expected str, list[str], or list[Job]")),
    ("extract_job_ids", 5, TypeError("expected str, list[str], or list[Job]")),
    ("extract_job_kinds", JobKind.TABLE_IMPORT, [7]),
    ("extract_job_kinds", "table_import", [7]),
    ("extract_job_kinds", "TABLE-IMPORT", [7]),
    ("extract_job_kinds", "TableImport", [7]),
    ("extract_job_kinds", "Unknown", [0]),
    ("extract_job_kinds", "nope", ValueError("invalid job kind: nope")),
    ("extract_job_kinds", ["run", "bad", "worse"], ValueError("invalid job kind: bad")),
    ("extract_job_kinds", ["run", 1], TypeError("expected str, JobKind, list[str], or list[JobKind]")),
    ("extract_job_kinds", ["bad", 1], TypeError("expected str, JobKind, list[str], or list[JobKind]")),
    ("extract_job_kinds", [JobKind.RUN, "query"], TypeError("expected str, JobKind, list[str], or list[JobKind]")),
    ("extract_job_kinds", (JobKind.QUERY, JobKind.RUN), [2, 1]),
    ("extract_job_kinds", JobState.FAIL, TypeError("expected str, JobKind, list[str], or list[JobKind]")),
    ("extract_job_states", JobState.FAIL, [5]),
    ("extract_job_states", ["not started", "running"], [1, 2]),
    ("extract_job_states", "Not_Started", [1]),
    ("extract_job_states", {"fail"}, TypeError("expected str, JobState, list[str], or list[JobState]")),
    ("extract_job_states", "x", ValueError("invalid job state: x")),
]


@pytest.mark.parametrize("hook, argument, expected", JOB_RULES, ids=[f"{r[0]}-{i}" for i, r in enumerate(JOB_RULES)])
def test_job_argument_rules(hook, argument, expected):
    check_rule(hook, argument() if callable(argument) else argument, expected)


# ---------------------------------------------------------------- states

CTX = {"snapshot_id": "s", "snapshot_uri": "u", "project_dir": "/p", "ref": "main", "namespace": "default",
       "dry_run": True, "transaction": "on", "strict": "off", "cache": "on", "preview": "head", "debug": False,
       "detach": True}


def test_run_state():
    state = t.make_run_state({"job_id": "j-2", "ctx": CTX, "job_status": "FAILED", "error": "job failed: x (y)",
                              "started_at_ns": 1000000000, "ended_at_ns": 3500000000,
                              "user_logs": [{"level": 2, "message": "m"}],
                              "tasks_started": {"t1": (60, 0)}, "tasks_stopped": {"t1": (61, 500)}})
    assert repr(state) == 'RunState(job_id=Some("j-2"), status=Some("FAILED"), error=Some("job failed: x (y)"))'
    assert (state.duration_ns, state.duration) == (2500000000, 2.5)
    assert state.tasks_started == {"t1": datetime.datetime(1970, 1, 1, 0, 1, tzinfo=UTC)}
    assert state.tasks_started is not state.tasks_started
    assert state.tasks_stopped["t1"].tzinfo is UTC
    assert [repr(e) for e in state.user_logs] == ['JobLogEvent(level=Debug, message="m")']
    ctx = state.ctx
    assert type(ctx) is RunExecutionContext and ctx is not state.ctx
    assert repr(ctx) == 'RunExecutionContext(ref="main", namespace="default")'
    assert [getattr(ctx, k) for k in CTX] == list(CTX.values())


# (started, ended, duration_ns, duration)
DURATIONS = [
    (5, None, None, None),
    (3500000000, 1000000000, -2500000000, -2.5),
    (0, 2**63 - 1, 2**63 - 1, (2**63 - 1) / 1e9),
    (-(2**63), 2**63 - 1, None, None),  # does not fit in 64 bits
    (1, -(2**63), None, None),
]


@pytest.mark.parametrize("started, ended, ns, seconds", DURATIONS)
def test_run_duration(started, ended, ns, seconds):
    state = t.make_run_state({"started_at_ns": started, "ended_at_ns": ended})
    assert (state.started_at_ns, state.ended_at_ns) == (started, ended)
    assert state.duration_ns == ns and state.duration == seconds


def test_state_reprs():
    state = t.make_run_state({})
    assert repr(state) == "RunState(job_id=None, status=None, error=None)"
    imp = t.make_table_data_import_state({"job_id": "j", "job_status": "SUCCESS", "ctx": {
        "branch_name": "b", "table_name": "t", "namespace": "n", "search_string": "s3://x/*.parquet",
        "import_duplicate_files": True, "best_effort": False, "continue_on_error": True, "preview": "off"}})
    assert repr(imp) == 'TableDataImportState(job_id=Some("j"), status=Some("SUCCESS"))'
    ctx = imp.ctx
    assert type(ctx) is TableDataImportContext and ctx.transformation_query is None
    assert (ctx.branch_name, ctx.table_name, ctx.namespace, ctx.search_string, ctx.preview) == (
        "b", "t", "n", "s3://x/*.parquet", "off")
    assert (ctx.import_duplicate_files, ctx.best_effort, ctx.continue_on_error) == (True, False, True)
    ext = t.make_external_table_create_state({"error": "e", "ctx": {"branch_name": "b", "table_name": "t", "namespace": "n"}})
    assert repr(ext) == "ExternalTableCreateState(job_id=None, status=None)" and ext.error == "e"
    assert type(ext.ctx) is ExternalTableCreateContext and (ext.ctx.branch_name, ext.ctx.table_name, ext.ctx.namespace) == ("b", "t", "n")
    assert repr(ext.ctx).startswith("<korvane.state.ExternalTableCreateContext object at ")


# ---------------------------------------------------------------- service information

def test_info_state():
    info = t.make_info_state({
        "client_version": "1.2", "user_text": "dropped", "server_version": "9",
        "organization": {"id": "o", "name": 'Org "X"', "slug": "x"},
        "user": {"id": "u", "username": "ann", "first_name": "A", "last_name": "B"},
        "runners": [{"hostname": "h1", "public_key": "k1"}, {"hostname": "h2", "public_key": "k2"}],
    })
    assert repr(info) == 'InfoState(user="ann", organization="Org \\"X\\"")'
    assert info.client_version == "1.2"
    org = info.organization
    assert type(org) is OrganizationInfo and repr(org) == 'OrganizationInfo(id="o", name="Org \\"X\\"")'
    assert (org.slug, org.default_parameter_secret_key, org.default_parameter_secret_public_key) == ("x", None, None)
    user = info.user
    assert type(user) is UserInfo and user is not info.user
    assert (user.full_name, repr(user)) == ("A B", 'UserInfo(username="ann", name="A B")')
    assert [type(r) for r in info.runners] == [RunnerNodeInfo, RunnerNodeInfo]
    assert [r.hostname for r in info.runners] == ["h1", "h2"]
    assert not hasattr(info.runners[0], "public_key")
    assert repr(info.runners[0]) == 'RunnerNodeInfo(hostname="h1")'


def test_info_state_without_parts():
    info = t.make_info_state({"user": {"first_name": "A"}})
    assert (info.client_version, info.organization, info.runners) == ("", None, [])
    assert repr(info) == 'InfoState(user="", organization="")'
    assert info.user.full_name == "A "
    assert t.make_info_state({"user": {}}).user.full_name == " "
    assert t.make_info_state({}).user is None


# ---------------------------------------------------------------- value conversions

# ((seconds, nanos), datetime); nanos from 1e9 are a leap second
TIMESTAMPS = [
    ((1704067200, 123456789), datetime.datetime(2024, 1, 1, 0, 0, 0, 123456, tzinfo=UTC)),
    ((1704067200, 999999999), datetime.datetime(2024, 1, 1, 0, 0, 0, 999999, tzinfo=UTC)),
    ((-62135596800, 0), datetime.datetime(1, 1, 1, tzinfo=UTC)),
    ((253402300799, 999999000), datetime.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)),
    ((951782400, 0), datetime.datetime(2000, 2, 29, tzinfo=UTC)),
    ((-1, 0), datetime.datetime(1969, 12, 31, 23, 59, 59, tzinfo=UTC)),
]


@pytest.mark.parametrize("instant, expected", TIMESTAMPS, ids=[str(e) for _, e in TIMESTAMPS])
def test_timestamp_to_datetime(instant, expected):
    value = t.timestamp(instant)
    assert value == expected and value.tzinfo is UTC and type(value) is datetime.datetime


@pytest.mark.parametrize("instant", [(-62135596801, 0), (253402300800, 0), (2**62, 0), (-(2**63), 0)])
def test_timestamp_outside_the_years_of_datetime(instant):
    with pytest.raises(ValueError, match=r"year .* is out of range"):
        t.timestamp(instant)


LEAP = (1483228799, 1500000000)  # 2016-12-31T23:59:60.5Z


def test_leap_second_warns():
    with pytest.warns(UserWarning, match=r"^ignored leap-second, `datetime` does not support leap-seconds$"):
        value = t.timestamp(LEAP)
    assert value == datetime.datetime(2016, 12, 31, 23, 59, 59, 500000, tzinfo=UTC)


def test_leap_second_with_warnings_as_errors_still_returns(monkeypatch):
    seen = []
    monkeypatch.setattr("sys.unraisablehook", seen.append)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        value = t.timestamp(LEAP)
    assert value.second == 59 and value.microsecond == 500000
    assert len(seen) == 1 and type(seen[0].exc_value) is UserWarning and seen[0].object == value


# (16 bytes, hyphenated form)
UUIDS = [
    (bytes(16), "00000000-0000-0000-0000-000000000000"),
    (b"\xff" * 16, "ffffffff-ffff-ffff-ffff-ffffffffffff"),
    (bytes(range(16)), "00010203-0405-0607-0809-0a0b0c0d0e0f"),
    (b"\x80" + bytes(15), "80000000-0000-0000-0000-000000000000"),
]


@pytest.mark.parametrize("raw, text", UUIDS, ids=[u[1] for u in UUIDS])
def test_uuid(raw, text):
    value = t.uuid(raw)
    assert type(value) is uuid.UUID and str(value) == text and value.int == int.from_bytes(raw, "big")


def test_path_to_pathlib():
    assert t.path(b"/tmp/out.csv") == pathlib.Path("/tmp/out.csv")
    odd = t.path(b"/tmp/\xff.csv")
    assert isinstance(odd, pathlib.Path) and bytes(odd) == b"/tmp/\xff.csv"


class Registered:
    pass


# (argument, result or error)
TEXT_LISTS = [
    (["a", "b"], ["a", "b"]),
    (("a",), ["a"]),
    ([], []),
    ("ab", TypeError("a str is not accepted as a list of str")),
    ({"a": 1}, TypeError("'dict' object is not an instance of 'Sequence'")),
    ({"a"}, TypeError("'set' object is not an instance of 'Sequence'")),
    (["a", 1], TypeError("'int' object is not an instance of 'str'")),
    (["\udc80"], UnicodeEncodeError),
]


@pytest.mark.parametrize("argument, expected", TEXT_LISTS, ids=[repr(a) for a, _ in TEXT_LISTS])
def test_texts_from_sequence(argument, expected):
    if expected is UnicodeEncodeError:
        with pytest.raises(UnicodeEncodeError):
            t.texts_from_sequence(argument)
    else:
        check_rule("texts_from_sequence", argument, expected)


class Equal:
    def __eq__(self, other):
        return True


class Raises(datetime.tzinfo):
    def __eq__(self, other):
        raise KeyError("compare")

    __hash__ = None

    def utcoffset(self, dt):
        return datetime.timedelta(0)


# (argument, (seconds, nanos) or error)
DATETIMES = [
    (datetime.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=UTC), (1704164645, 6000)),
    (datetime.datetime(1, 1, 1, tzinfo=UTC), (-62135596800, 0)),
    (datetime.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC), (253402300799, 999999000)),
    (datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone(datetime.timedelta(0))), (1704153600, 0)),
    (datetime.datetime(2024, 1, 2, fold=1, tzinfo=UTC), (1704153600, 0)),
    (datetime.datetime(2024, 1, 2), TypeError("expected a datetime with non-None tzinfo")),
    (datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone(datetime.timedelta(hours=1))),
     ValueError("expected datetime.timezone.utc")),
    (datetime.date(2024, 1, 2), TypeError("'date' object is not an instance of 'datetime'")),
    ("2024-01-02", TypeError("'str' object is not an instance of 'datetime'")),
    (datetime.datetime(2024, 1, 2, tzinfo=Raises()), KeyError("compare")),
]


@pytest.mark.parametrize("argument, expected", DATETIMES, ids=[repr(a) for a, _ in DATETIMES])
def test_timestamp_from_datetime(argument, expected):
    check_rule("timestamp_from_datetime", argument, expected)
