"""Typed use of the package, checked and never run. Lines marked `misuse`
must each draw the named error from the checkers; every other line must be
clean, and the assert_type calls pin the types the stubs promise."""

import datetime
import pathlib
from typing import Any, assert_type

import korvane
from korvane.exceptions import ApiErrorKind, KorvaneHTTPError, TableCreatePlanStatusError
from korvane.schema import Branch, DetachedRef, JobState, Namespace, Table, Tag
from korvane.state import RunExecutionContext, RunState, TableCreatePlanState

client = korvane.Client(profile="default", client_timeout=30)
main = client.get_branch("main")
assert_type(main, korvane.schema.Branch)
assert_type(korvane.state.RunState, type[RunState])

for branch in client.get_branches(limit=10):
    assert_type(branch, Branch)
for table in client.get_tables("main", filter_by_namespace=client.get_namespace("sales", main)):
    assert_type(table, Table)
    assert_type(table.last_updated_at, datetime.datetime)
for commit in client.get_commits(main, filter_by_authored_date=datetime.date(2024, 1, 2)):
    assert_type(commit.ref, Branch | Tag | DetachedRef)
    assert_type(commit.parent_merge_ref, Branch | None)
for row in client.query_to_generator("SELECT 1", ref=main, cache="on"):
    assert_type(row, dict[str, Any])

assert_type(client.query_to_csv_file(pathlib.Path("out.csv"), "SELECT 1"), pathlib.Path)
assert_type(client.query_to_json_file("out.jsonl", "SELECT 1", file_format="jsonl"), pathlib.Path)
assert_type(client.get_job_contexts(["a", "b"], include_logs=True)[0].logs[0].message, str)
assert_type(client.get_jobs(filter_by_statuses=[JobState.RUNNING]).__next__().status, JobState)
assert_type(client.create_branch("dev", client.get_tag("v1"), if_not_exists=True), Branch)
assert_type(client.delete_tag("v1", if_exists=True), bool)
assert_type(client.cancel_job("job-1"), None)

run = client.run("./pipeline", parameters={"days": 3, "name": "x"}, transaction="on")
assert_type(run, RunState)
assert_type(run.ctx, RunExecutionContext)
assert_type(run.duration, float | None)
plan = client.plan_table_creation("orders", "s3://bucket/*.parquet", replace=True)
assert_type(plan, TableCreatePlanState)
assert_type(client.apply_table_creation_plan(plan).job_status, str | None)

try:
    client.create_table("orders", "s3://bucket/*.parquet")
except TableCreatePlanStatusError as e:
    assert_type(e.state, TableCreatePlanState)
except KorvaneHTTPError as e:
    match e.kind:
        case ApiErrorKind.TableNotFound(table_name, input_ref, catalog_ref):
            assert_type(table_name, str)
            assert_type(catalog_ref, Branch | Tag | DetachedRef)
        case ApiErrorKind.SameRef(input_ref=ref):
            assert_type(ref, Branch | Tag | DetachedRef)
        case _:
            pass

kind = ApiErrorKind.BranchExists("dev", main)

client.get_branch(42)  # misuse: wrong-argument-type
client.query("SELECT 1", reff="main")  # misuse: misspelled-keyword
client.get_branch("main").hashh  # misuse: wrong-attribute
client.get_job(job_id="job-1")  # misuse: positional-only-by-keyword
client.get_table("orders", "main", "sales")  # misuse: keyword-only-by-position
client.revert_table("orders", source_ref="main")  # misuse: missing-keyword-only
client.query("SELECT 1", cache="ON")  # misuse: not-on-or-off
saved: str = client.query_to_parquet_file("out.parquet", "SELECT 1")  # misuse: wrong-return-use
client.get_branch("main").name = "other"  # misuse: read-only-attribute
JobState.RUNNING < JobState.FAIL  # misuse: enum-ordering
client.get_job("job-1").error_message.upper()  # misuse: optional-not-narrowed
ApiErrorKind.SameRef("main", main)  # misuse: text-for-ref-field


class MyBranch(Branch):  # misuse: final-class
    pass
