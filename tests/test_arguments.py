import datetime

import pytest

import korvane
from korvane.exceptions import ApiErrorKind

pytestmark = pytest.mark.no_build_tree


@pytest.fixture(scope="module")
def client():
    return korvane.Client(api_key="test-key")


class NotAList:
    """A sequence only by registration with collections.abc.Sequence."""


# (call, exception class, exact message)
CASES = [
    (lambda c: c.query(), TypeError, "Client.query() missing 1 required positional argument: 'query'"),
    (lambda c: c.get_table(), TypeError, "Client.get_table() missing 2 required positional arguments: 'table' and 'ref'"),
    (lambda c: c.query_to_csv_file(), TypeError,
     "Client.query_to_csv_file() missing 2 required positional arguments: 'path' and 'query'"),
    (lambda c: c.create_external_table_from_metadata(), TypeError,
     "Client.create_external_table_from_metadata() missing 2 required positional arguments: 'table' and 'metadata_json_uri'"),
    (lambda c: c.create_external_table_from_metadata("t", "u"), TypeError,
     "Client.create_external_table_from_metadata() missing 1 required keyword-only argument: 'namespace'"),
    (lambda c: c.revert_table("t"), TypeError,
     "Client.revert_table() missing 2 required keyword-only arguments: 'source_ref' and 'into_branch'"),
    (lambda c: c.revert_table("t", source_ref="a"), TypeError,
     "Client.revert_table() missing 1 required keyword-only argument: 'into_branch'"),
    (lambda c: c.get_job(job_id="j"), TypeError,
     "Client.get_job() got some positional-only arguments passed as keyword arguments: 'job_id'"),
    (lambda c: c.query("q", x=1), TypeError, "Client.query() got an unexpected keyword argument 'x'"),
    (lambda c: c.query("q", query="q"), TypeError, "Client.query() got multiple values for argument 'query'"),
    (lambda c: c.get_branch("a", "b"), TypeError, "Client.get_branch() takes 1 positional argument but 2 were given"),
    (lambda c: c.get_tags("a"), TypeError, "Client.get_tags() takes 0 positional arguments but 1 was given"),
    (lambda c: c.query("q", "main"), TypeError, "Client.query() takes 1 positional argument but 2 were given"),
    (lambda c: c.query("q", ref=1), TypeError, "argument 'ref': expected str or Ref"),
    (lambda c: c.query(1), TypeError, "argument 'query': 'int' object is not an instance of 'str'"),
    (lambda c: c.query("q", priority=-1), OverflowError, "out of range integral type conversion attempted"),
    (lambda c: c.query("q", priority=2**32), OverflowError, "out of range integral type conversion attempted"),
    (lambda c: c.query("q", max_rows=-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda c: c.query("q", max_rows="5"), TypeError, "argument 'max_rows': 'str' object cannot be interpreted as an integer"),
    (lambda c: c.query_to_json_file("p", "q", file_format=None), TypeError,
     "argument 'file_format': 'None' is not an instance of 'str'"),
    (lambda c: c.scan("t", columns="a"), TypeError, "argument 'columns': a str is not accepted as a list of str"),
    (lambda c: c.scan("t", columns=["a", 1]), TypeError, "argument 'columns': 'int' object is not an instance of 'str'"),
    (lambda c: c.scan("t", columns=NotAList()), TypeError, "argument 'columns': 'NotAList' object is not an instance of 'Sequence'"),
    (lambda c: c.get_commits("main", filter_by_authored_date=5), TypeError, "argument 'filter_by_authored_date': expected str or datetime"),
    (lambda c: c.delete_branch("b", if_exists=None), TypeError, "argument 'if_exists': 'None' is not an instance of 'bool'"),
    (lambda c: c.get_branch(korvane.Client), TypeError, "argument 'branch': expected str or Branch"),
    (lambda c: c.get_tag(1), TypeError, "argument 'tag': expected str or Tag"),
    (lambda c: c.get_table(1, "main"), TypeError, "argument 'table': expected str or Table"),
    (lambda c: c.get_namespace(1, "main"), TypeError, "argument 'namespace': expected str or Namespace"),
    (lambda c: c.merge_branch("a", "b", commit_properties={"k": 1}), TypeError,
     "argument 'commit_properties': 'int' object is not an instance of 'str'"),
    (lambda c: c.get_job_logs(1), TypeError, "argument 'job': expected str or Job"),
    (lambda c: c.get_job_contexts([1]), TypeError, "argument 'jobs': expected str, list[str], or list[Job]"),
    (lambda c: c.get_jobs(filter_by_kinds="nope"), ValueError, "invalid job kind: nope"),
    (lambda c: c.get_jobs(filter_by_statuses=[3]), TypeError,
     "argument 'filter_by_statuses': expected str, JobState, list[str], or list[JobState]"),
    (lambda c: c.get_jobs(filter_by_created_after=datetime.datetime(2024, 1, 2)), TypeError,
     "argument 'filter_by_created_after': expected a datetime with non-None tzinfo"),
    (lambda c: c.get_jobs(filter_by_current_user=None), TypeError,
     "argument 'filter_by_current_user': 'None' is not an instance of 'bool'"),
    (lambda c: c.apply_table_creation_plan(1), TypeError,
     "argument 'plan': expected str or TableCreatePlanState"),
    (lambda c: c.run("dir", parameters={"p": [1]}), TypeError,
     "argument 'parameters': failed to convert to RawParameterValue (Bool, Int, Float or Str): "
     "Bool: TypeError: 'list' object is not an instance of 'bool'; "
     "Int: TypeError: 'list' object cannot be interpreted as an integer; "
     "Float: TypeError: must be real number, not list; Str: TypeError: 'list' object is not an instance of 'str'"),
    (lambda c: korvane.Client(client_timeout="5"), TypeError,
     "argument 'client_timeout': 'str' object cannot be interpreted as an integer"),
    (lambda c: korvane.Client(1, 2, 3, 4, 5), TypeError, "Client() takes from 0 to 4 positional arguments but 5 were given"),
    (lambda c: korvane.Client(nope=1), TypeError, "Client() got an unexpected keyword argument 'nope'"),
]


@pytest.mark.parametrize("call, error, message", CASES, ids=[c[2][:60] for c in CASES])
def test_argument_errors(client, call, error, message):
    with pytest.raises(error) as info:
        call(client)
    assert type(info.value) is error
    assert str(info.value) == message


def test_prefixed_error_keeps_the_converter_error_as_cause(client):
    with pytest.raises(TypeError) as info:
        client.query(1)
    cause = info.value.__cause__
    assert type(cause) is TypeError and str(cause) == "'int' object is not an instance of 'str'"


# Calls whose arguments all convert: the body runs (the query bodies refuse
# the priority before anything is sent).
ACCEPTED = [
    ("query", lambda c: c.query("q", max_rows=None, ref=None, priority=11), ValueError,
     "priority must be between 1 and 10"),
    ("scan", lambda c: c.scan("t", columns=("a", "b"), priority=11), ValueError, "priority must be between 1 and 10"),
    ("query_to_json_file", lambda c: c.query_to_json_file(b"/tmp/out.json", "q", priority=11), ValueError,
     "priority must be between 1 and 10"),
    ("query_to_csv_file", lambda c: c.query_to_csv_file("/tmp/out.csv", "q", priority=11), ValueError,
     "priority must be between 1 and 10"),
    ("query_to_parquet_file", lambda c: c.query_to_parquet_file("/tmp/out.parquet", "q", priority=11), ValueError,
     "priority must be between 1 and 10"),
]


@pytest.mark.parametrize("method, call, error, message", ACCEPTED, ids=[a[0] for a in ACCEPTED])
def test_accepted_arguments_reach_the_body(client, method, call, error, message):
    with pytest.raises(error) as info:
        call(client)
    assert type(info.value) is error and str(info.value) == message


def test_method_table():
    methods = [name for name, value in vars(korvane.Client).items() if callable(value) and not name.startswith("__")]
    assert len(methods) == 44
    assert korvane.Client.query_to_json_file.__text_signature__ == (
        '($self, path, query, *, file_format="json", ref=None, max_rows=None, cache=None, namespace=None, '
        "args=None, priority=None, client_timeout=None)"
    )
    assert korvane.Client.get_job.__text_signature__ == "($self, job_id, /)"
    assert korvane.Client.info.__doc__.startswith("Fetch organization & account information.")
    assert korvane.Client.run.__doc__.startswith(
        "Run a Korvane project and return the state of the run. This is the equivalent of"
    )
    assert ApiErrorKind.SameRef.__match_args__ == ("input_ref", "catalog_ref")


# One row per shape of parameter list: none positional, positional-only,
# required keyword-only after an optional one, True and False defaults.
SIGNATURES = [
    ("info", "($self, *, client_timeout=None)"),
    ("cancel_job", "($self, job_id, /)"),
    ("get_namespace", "($self, namespace, ref)"),
    ("create_external_table_from_metadata", "($self, table, metadata_json_uri, *, namespace, branch=None, overwrite=False)"),
    ("revert_table",
     "($self, table, *, namespace=None, source_ref, into_branch, replace=None, commit_body=None, commit_properties=None)"),
    ("get_jobs",
     "($self, *, filter_by_current_user=True, filter_by_ids=None, filter_by_users=None, filter_by_kinds=None, "
     "filter_by_statuses=None, filter_by_created_after=None, filter_by_created_before=None, limit=None)"),
]


@pytest.mark.parametrize("method, signature", SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_text_signature(method, signature):
    assert getattr(korvane.Client, method).__text_signature__ == signature


def test_methods_in_registration_order():
    # The registry walks the ten blocks from the last registered to the first,
    # so the queries come first; __new__ is a slot, which the type adds ahead
    # of every method.
    assert list(vars(korvane.Client)) == [
        "__new__",
        "query", "query_to_generator", "query_to_parquet_file", "query_to_csv_file", "query_to_json_file", "scan",
        "get_branches", "get_branch", "has_branch", "create_branch", "rename_branch", "merge_branch", "delete_branch",
        "get_tags", "get_tag", "has_tag", "create_tag", "rename_tag", "delete_tag",
        "get_job", "get_jobs", "get_job_logs", "get_job_context", "get_job_contexts", "cancel_job",
        "get_namespaces", "get_namespace", "create_namespace", "delete_namespace", "has_namespace",
        "get_commits",
        "create_table", "plan_table_creation", "apply_table_creation_plan", "import_data",
        "create_external_table_from_parquet", "get_tables", "get_table", "has_table", "delete_table",
        "create_external_table_from_metadata", "revert_table",
        "run",
        "info",
        "__doc__", "__module__",
    ]
