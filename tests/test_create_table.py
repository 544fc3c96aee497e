"""create_table end to end: the plan and apply jobs on the job service, then
the new table read from the catalog, both behind the one endpoint a Client
is given."""

import pytest

import korvane
from korvane import exceptions as E
from peers.catalog import CatalogPeer, table_record
from peers.job_service import JobService, Reply
from peers.one_port import OnePort

pytestmark = pytest.mark.no_build_tree


@pytest.fixture
def site(monkeypatch, tmp_path):
    with CatalogPeer(tls=False) as catalog, JobService() as jobs, OnePort(catalog.url, jobs.endpoint) as front:
        monkeypatch.setenv("HOME", str(tmp_path))
        monkeypatch.setenv("KORVANE_API_ENDPOINT", front.url)
        yield catalog, jobs


def script_jobs(jobs, branch_name="main", table_name="t"):
    pb = jobs.pb

    def done(job_id):
        return pb.SubscribeLogsResponse(runner_event=pb.RunnerEvent(
            job_completion=pb.JobCompleteEvent(job_id=job_id, success=pb.JobSuccess())))

    jobs.reply(pb.TableCreatePlanResponse(job_response_common=pb.JobResponseCommon(job_id="j1"),
                                          branch_name=branch_name, table_name=table_name, namespace="inferred", search_string="s3://x"),
               method="TableCreatePlan")
    jobs.reply(pb.TableCreatePlanApplyResponse(job_response_common=pb.JobResponseCommon(job_id="j2")),
               method="TableCreatePlanApply")
    plan = pb.SubscribeLogsResponse(runner_event=pb.RunnerEvent(table_create_plan_done_event=pb.TableCreatePlanDoneEvent(
        plan_as_yaml="schema_info: {}\n", can_auto_apply=True)))
    # Both waits read this stream; each ends at its own job's completion.
    jobs.reply(Reply(stream=[plan, done("j1"), done("j2")]), method="SubscribeLogs")


def add_table(catalog, namespace, name):
    record = table_record(name, namespace, f"s3://x/{name}/metadata.json")
    catalog.catalog.commit("main", "create", lambda s: s["tables"].__setitem__((namespace, name), record))


def test_the_created_table_is_read_from_the_catalog(site):
    catalog, jobs = site
    script_jobs(jobs)
    add_table(catalog, "inferred", "t")
    table = korvane.Client(api_key="k", client_timeout=7).create_table("t", "s3://x")
    assert (table.name, table.namespace, table.metadata_location) == ("t", "inferred", "s3://x/t/metadata.json")
    assert [c.method for c in jobs.calls] == ["TableCreatePlan", "SubscribeLogs", "TableCreatePlanApply",
                                              "SubscribeLogs"]
    [read] = catalog.requests
    assert (read.method, read.target) == ("GET", "/catalog/v0/refs/main/tables/t?namespace=inferred")
    assert read.headers["authorization"] == "Bearer k"


def test_a_table_missing_after_the_apply_raises_the_catalog_error(site):
    catalog, jobs = site
    script_jobs(jobs)
    with pytest.raises(E.TableNotFoundError):
        korvane.Client(api_key="k", client_timeout=7).create_table("t", "s3://x")
    assert [c.method for c in jobs.calls][-2:] == ["TableCreatePlanApply", "SubscribeLogs"]


@pytest.mark.parametrize("branch_name, table_name, message", [
    ("..", "t", "the service answered the branch_name '..', which cannot name the table to read"),
    ("", "t", "the service answered the branch_name as the empty text, which cannot name the table to read"),
    ("main", ".", "the service answered the table_name '.', which cannot name the table to read"),
])
def test_names_the_service_answers_that_would_name_another_resource_are_not_read(site, branch_name, table_name,
                                                                                 message):
    catalog, jobs = site
    script_jobs(jobs, branch_name, table_name)
    with pytest.raises(E.KorvaneJobError) as raised:
        korvane.Client(api_key="k", client_timeout=7).create_table("t", "s3://x")
    assert str(raised.value) == message
    assert catalog.requests == []
