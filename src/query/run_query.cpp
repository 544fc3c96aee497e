#include "query/run_query.h"

#include <asio/post.hpp>

#include <atomic>
#include <memory>
#include <span>
#include <system_error>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/runtime.h"
#include "core/timeouts.h"
#include "grpc/channel.h"
#include "grpc/helmsward/messages.h"
#include "grpc/service_calls.h"
#include "grpc/job_request.h"
#include "grpc/target.h"
#include "jobs/event_stream.h"
#include "jobs/requests.h"
#include "jobs/wait.h"
#include "query/query_error.h"
#include "sql/scan_sql.h"
#include "vantrel/query_result.h"

namespace korvane::query {
namespace {

namespace pb = grpc::helmsward;

constexpr std::string_view kTarget = "korvane::python::query";

// How the wait ended when it did not fail.
struct Located {
  std::optional<pb::FlightServerStartEvent> flight_start;
};

asio::awaitable<Result<Located, QueryError>> wait_for_result(const grpc::JobServiceClient& client,
                                                             std::shared_ptr<vantrel::EndpointSlot> slot,
                                                             const std::string& job_id, std::chrono::seconds timeout) {
  auto stream = std::make_shared<jobs::JobEventStream>(jobs::subscribe_logs_stream(
      grpc::clone_job_service_client(client), pb::SubscribeLogsRequest{job_id}, timeout, std::move(slot)));
  Located located;
  // Named, not temporaries: they must outlive every suspension of the wait.
  jobs::NextEvent next = [stream] { return stream->next(); };
  const jobs::EventHandler keep_flight_start = [&located](pb::RunnerEvent&& event) {
    if (auto* start = std::get_if<pb::FlightServerStartEvent>(&event.event)) located.flight_start = std::move(*start);
  };
  auto end = co_await jobs::follow_events(kTarget, job_id, std::move(next), keep_flight_start);
  if (!end.ok()) {
    if (!jobs::deadline_passed(end.error())) co_return err(QueryError{std::move(end).error()});
    KORVANE_ERROR(kTarget, "query timed out, cancelling execution", {"job_id", job_id});
    auto cancelled = co_await grpc::cancel_job(grpc::clone_job_service_client(client), job_id);
    if (!cancelled.ok()) {
      KORVANE_ERROR(kTarget, "failed to cancel timed out query", {"err", cancelled.error().debug_text()});
      co_return err(QueryError{std::move(cancelled).error()});
    }
    co_return err(QueryError{QueryFailure::TimedOut});
  }
  // The end of the stream counts as completion: the runner may close it
  // once its flight server is up.
  if (*end) {
    auto outcome = grpc::job_outcome(**end);
    if (!outcome.ok()) co_return err(QueryError{std::move(outcome).error()});
  }
  co_return located;
}

QueryError from_node(vantrel::client::QueryResultError error) {
  using vantrel::client::QueryResultFailure;
  if (auto* failed = std::get_if<ipc::ResultError>(&error.source)) return QueryError{std::move(*failed)};
  switch (std::get<QueryResultFailure>(error.source)) {
    case QueryResultFailure::InvalidKey: return QueryError{QueryFailure::InvalidVantrelKey};
    case QueryResultFailure::NotBound: return QueryError{QueryFailure::VantrelNotBound};
    case QueryResultFailure::TimedOut: break;
  }
  return QueryError{QueryFailure::VantrelTimedOut};
}

}  // namespace

std::string_view failure_text(QueryFailure failure) {
  switch (failure) {
    case QueryFailure::MissingJobId: return "response missing job ID";
    case QueryFailure::TimedOut: return "query execution timed out";
    case QueryFailure::NoResults: return "query completed, but no results available";
    case QueryFailure::InvalidVantrelKey: return "invalid vantrel public key";
    case QueryFailure::VantrelNotBound: return "failed to bind vantrel endpoint";
    case QueryFailure::VantrelTimedOut: return "timed out fetching query results";
  }
  return {};
}

namespace {

// A result on a vantrel node comes over a relay link first, whose TLS
// checks the relay against the same roots, parsed by our own store; parsed
// while the job runs, they are ready when the link starts.
void ready_roots_for_relay(const tls::RootsSetting& roots) {
  static std::atomic<bool> started{false};
  if (started.exchange(true, std::memory_order_relaxed)) return;
  asio::post(runtime::executor(), [setting = roots] { (void)tls::trusted_roots(setting)->store(); });
}

asio::awaitable<Result<ipc::QueryResult, QueryError>> run_query_steps(QueryArgs args) {
  QueryRequest& asked = args.request;
  auto common = grpc::build_job_request_common(args.default_args, asked.priority,
                                               std::move(asked.args).value_or(std::map<std::string, std::string>{}));
  if (!common.ok()) co_return err(QueryError{QueryArgumentError{std::move(common).error()}});
  if (auto refusal = jobs::parse_on_off_option("cache", asked.cache))
    co_return err(QueryError{QueryArgumentError{*refusal}});
  const auto timeout = jobs::wait_timeout(asked.client_timeout);
  pb::QueryRunRequest request;
  request.job_request_common = std::move(common).value();
  request.ref = std::move(asked.ref);
  request.sql_query = std::move(asked.query);
  request.cache = asked.cache.value_or("");
  request.namespace_ = std::move(asked.ns);
  auto answer = co_await grpc::unary<pb::QueryRunResponse>(grpc::clone_job_service_client(*args.client), "QueryRun",
                                                           std::move(request), std::nullopt);
  if (!answer.ok()) co_return err(QueryError{std::move(answer).error()});
  // A stream for an empty id would wait out the whole time-out and then
  // cancel nothing.
  if (!answer->job_response_common || answer->job_response_common->job_id.empty()) {
    co_return err(QueryError{QueryFailure::MissingJobId});
  }
  const std::string job_id = std::move(answer->job_response_common->job_id);
  KORVANE_INFO(kTarget, "successfully planned query", {"job_id", job_id});
  // A result comes over Flight, by TLS unless its location says otherwise:
  // grpc's shared store is readied while the job runs, once per process,
  // when no Client with a TLS job service began it already. Not before the
  // job service has answered: the warm-up's descriptors would otherwise
  // compete with its first connection, and a connection that fails for want
  // of one holds the channel in grpc's back-off, failing the next query too.
  grpc::ready_shared_roots_soon(args.transport.roots);
  if (!answer->vantrel_public_key.empty()) ready_roots_for_relay(args.transport.roots);

  auto located = co_await wait_for_result(*args.client, args.vantrel, job_id, timeout);
  if (!located.ok()) co_return err(std::move(located).error());

  // The node that holds the result wins over a flight server.
  if (!answer->vantrel_public_key.empty()) {
    auto read = co_await vantrel::client::read_query_result(std::move(answer->vantrel_public_key),
                                                            std::move(args.vantrel), asked.max_rows, timeout);
    if (!read.ok()) co_return err(from_node(std::move(read).error()));
    co_return std::move(read).value();
  }
  if (!located->flight_start) co_return err(QueryError{QueryFailure::NoResults});

  flight::FetchOptions options;
  options.endpoint = std::move(located->flight_start->endpoint);
  options.token = std::move(located->flight_start->magic_token);
  options.max_rows = asked.max_rows;
  options.timeout = timeouts::saturating_cast<std::chrono::milliseconds>(timeout);
  options.transport = std::move(args.transport);
  auto opened = co_await flight::fetch_query_results(std::move(options));
  if (!opened.ok()) co_return err(QueryError{std::move(opened).error()});
  co_return std::move(opened).value();
}

}  // namespace

asio::awaitable<Result<ipc::QueryResult, QueryError>> run_query(QueryArgs args) {
  try {
    co_return co_await run_query_steps(std::move(args));
  } catch (const std::system_error& e) {
    // The system refused what a step needed (no free descriptor for a
    // timer's scheduler or a socket, no thread for a lane): the result
    // could not be fetched, and the process goes on; the next query, once
    // the system has them again, gets them.
    KORVANE_WARN(kTarget, "query could not be run", {"cause", e.what()});
    co_return err(QueryError{flight::Error{flight::Error::Kind::Fetch, "failed to fetch query results"}});
  }
}

asio::awaitable<Result<ipc::QueryResult, QueryError>> run_scan(ScanRequest scan, QueryArgs args) {
  sql::ScanArguments statement{scan.table, std::nullopt, std::nullopt, std::nullopt, scan.limit};
  if (args.request.ns) statement.ns = *args.request.ns;
  if (scan.columns) statement.columns = std::span<const std::string>(*scan.columns);
  if (scan.filters) statement.filters = *scan.filters;
  auto text = sql::build_scan_sql(statement);
  if (!text.ok()) co_return err(QueryError{QueryArgumentError{std::string(text.error().text())}});
  args.request.query = std::move(text).value();
  args.request.max_rows.reset();
  co_return co_await run_query(std::move(args));
}

}  // namespace korvane::query
