"""Every Python block under the README's "Use", run as written against the
stand-in services, and held to what its text says it does: the merged
namespace on main, the rows and files a query gives, the run's state."""

import contextlib
import io
import pathlib
import re

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import korvane
from peers.catalog import CatalogPeer, clean_client_environment
from peers.flight import Endpoint, FlightPeer
from peers.job_service import JobService, Reply

pytestmark = pytest.mark.no_build_tree

ROOT = pathlib.Path(__file__).resolve().parents[1]


def use_section() -> tuple[list[str], list[str]]:
    """The section's Python blocks and its YAML blocks, in order."""
    text = (ROOT / "README.md").read_text()
    section = text[text.index("\n## Use\n"):text.index("\n### What it does not do\n")]
    return (re.findall(r"^```python\n(.*?)^```", section, re.M | re.S),
            re.findall(r"^```yaml\n(.*?)^```", section, re.M | re.S))


PYTHON, YAML = use_section()


def block(what: str) -> str:
    """The one Python block that holds `what`."""
    (found,) = [b for b in PYTHON if what in b]
    return found


def run(code: str) -> str:
    """Runs a block as a script of its own; gives what it printed."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, "README.md", "exec"), {"__name__": "__main__"})
    return out.getvalue()


@pytest.fixture
def home(monkeypatch, tmp_path):
    """A home whose profile file is the README's, and the block's working
    directory."""
    clean_client_environment(monkeypatch, tmp_path)
    (tmp_path / ".korvane").mkdir()
    (tmp_path / ".korvane" / "config.yaml").write_text(YAML[0])
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_every_block_is_checked_here():
    checked = ["korvane.Client(profile=", "merge_branch", "query_to_generator", "query_to_parquet_file", "client.run("]
    assert len(PYTHON) == len(checked)
    for what in checked:
        block(what)


def test_clients_from_profiles_the_environment_and_a_file_of_their_own(home, monkeypatch):
    with JobService() as jobs:
        jobs.reply(jobs.pb.GetKorvaneInfoResponse(client_version="9.9.9"), method="GetKorvaneInfo")
        monkeypatch.setenv("KORVANE_API_ENDPOINT", jobs.endpoint)
        # As pasted: the block makes the file its last client reads.
        assert run(block("korvane.Client(profile=")) == "9.9.9\n"
        assert (home / "ci-config.yaml").is_file()
        # The default profile's key went with the call.
        assert jobs.calls[-1].metadata["authorization"] == "Bearer krvn_live_1234"


def test_the_branch_example_merges_its_namespace_into_main(home, monkeypatch):
    with CatalogPeer() as catalog:
        monkeypatch.setenv("SSL_CERT_FILE", catalog.ca_path)
        monkeypatch.setenv("KORVANE_API_ENDPOINT", catalog.url)
        out = run(block("merge_branch"))
        assert out == "on main: sales\ngone: 404\n"
        c = catalog.catalog
        assert "sales" in c.contents[c.branches["main"]]["namespaces"]
        assert set(c.branches) == {"main"}
        assert catalog.requests[-1].headers["authorization"] == "Bearer krvn_live_1234"


ORDERS = pa.table({
    "customer": ["ann", "bob", "cy", "dee"],
    "total": [42.75, 27.0, 4.75, 60.5],
    "id": pa.array([1, 2, 3, 4], pa.int64()),
    "amount": [12.5, 8.0, 30.25, 19.0],
})


@contextlib.contextmanager
def query_service(monkeypatch):
    """A job service that plans every query and serves ORDERS over Flight."""
    with JobService() as jobs, FlightPeer(flights=[[Endpoint(ORDERS)]]) as results:
        jobs.serve_flight_result(results.http)
        monkeypatch.setenv("KORVANE_API_ENDPOINT", jobs.endpoint)
        yield jobs


def sent_queries(jobs) -> list:
    pb = jobs.pb
    return [pb.QueryRunRequest.FromString(c.request) for c in jobs.calls if c.method == "QueryRun"]


def test_queries_give_a_table_and_rows(home, monkeypatch):
    with query_service(monkeypatch) as jobs:
        out = run(block("query_to_generator")).splitlines()
        top = sorted(ORDERS.to_pylist(), key=lambda r: -r["total"])[:3]
        assert out[0] == repr(top)
        assert out[1:] == [f"{r['customer']} {r['amount']}" for r in ORDERS.to_pylist()]
        queries = sent_queries(jobs)
        assert [q.sql_query for q in queries[:2]] == [
            "SELECT customer, sum(amount) AS total FROM sales.orders GROUP BY customer", "SELECT * FROM sales.orders"]
        assert queries[2].sql_query == "SELECT id, amount FROM sales.orders WHERE amount > 10 LIMIT 100"


def test_queries_to_files_write_them_and_give_their_paths(home, monkeypatch):
    with query_service(monkeypatch) as jobs:
        assert run(block("query_to_parquet_file")) == ""
        assert pq.read_table(home / "orders.parquet").equals(ORDERS)
        assert (home / "orders.csv").read_text().splitlines()[0] == "customer,total,id,amount"
        assert len((home / "orders.csv").read_text().splitlines()) == 1 + ORDERS.num_rows
        lines = (home / "orders.jsonl").read_text().splitlines()
        assert [__import__("json").loads(line)["customer"] for line in lines] == ORDERS["customer"].to_pylist()
        assert {q.sql_query for q in sent_queries(jobs)} == {"SELECT * FROM sales.orders WHERE day = '2024-01-02'"}


def test_the_pipeline_run_sends_the_project_and_gives_the_state(home, monkeypatch):
    project = home / "orders"
    (project / "models").mkdir(parents=True)
    (project / "korvane_project.yml").write_text(YAML[1])
    (project / "models" / "daily.sql").write_text("select day, count(*) from orders group by day\n")
    with JobService() as jobs:
        pb = jobs.pb
        monkeypatch.setenv("KORVANE_API_ENDPOINT", jobs.endpoint)
        jobs.reply(pb.CodeSnapshotRunResponse(job_response_common=pb.JobResponseCommon(job_id="run-1")),
                   method="CodeSnapshotRun")

        def event(**kw):
            return pb.SubscribeLogsResponse(runner_event=pb.RunnerEvent(**kw))

        jobs.reply(Reply(stream=[
            event(task_start=pb.TaskStartEvent(task_id="daily", timestamp={"seconds": 1_767_225_600})),
            event(runtime_user_log=pb.RuntimeLogEvent(level=4, output_stream=1, type=2, msg="orders by day")),
            event(job_completion=pb.JobCompleteEvent(job_id="run-1", success=pb.JobSuccess())),
        ]), method="SubscribeLogs")
        out = run(block("client.run("))
        assert out.splitlines() == ["daily 2026-01-01T00:00:00+00:00", "JobLogLevel.INFO orders by day"]
        request = pb.CodeSnapshotRunRequest.FromString(jobs.calls[0].request)
        assert request.ref == "dev"
        assert {p.name: p.WhichOneof("value") for p in request.parameters} == {"day": "str_value",
                                                                               "limit": "int_value"}
        assert {p.name: getattr(p, p.WhichOneof("value")).value for p in request.parameters} == {
            "day": "2024-01-02", "limit": 500}
        assert 590 <= jobs.calls[-1].seconds_left <= 600


def test_a_failed_run_is_a_state_the_example_reports(home, monkeypatch):
    project = home / "orders"
    (project / "models").mkdir(parents=True)
    (project / "korvane_project.yml").write_text(YAML[1])
    (project / "models" / "daily.sql").write_text("select 1\n")
    with JobService() as jobs:
        pb = jobs.pb
        monkeypatch.setenv("KORVANE_API_ENDPOINT", jobs.endpoint)
        jobs.reply(pb.CodeSnapshotRunResponse(job_response_common=pb.JobResponseCommon(job_id="run-2")),
                   method="CodeSnapshotRun")
        failure = pb.JobFailure(error_message="boom", error_code=1)
        completion = pb.JobCompleteEvent(job_id="run-2", failure=failure)
        jobs.reply(Reply(stream=[pb.SubscribeLogsResponse(runner_event=pb.RunnerEvent(job_completion=completion))]),
                   method="SubscribeLogs")
        with pytest.raises(SystemExit) as raised:
            run(block("client.run("))
        assert str(raised.value) == "run run-2 FAILED: job failed: boom (RuntimeTaskUserError)"
