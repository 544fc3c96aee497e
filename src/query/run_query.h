// A query job from its submission to an open result: QueryRun, the wait on
// the job's events (cancelling the job when the time-out runs out), the
// choice of where the result is read, and the opened result stream.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"
#include "flight/flight.h"
#include "grpc/channel.h"
#include "grpc/helmsward/messages.h"
#include "grpc/status.h"
#include "ipc/result_stream.h"
#include "vantrel/lib.h"

namespace korvane::query {

// What one query call sends; its arguments are checked by the caller.
struct QueryArgs {
  grpc::JobServiceClient client;
  grpc::helmsward::JobRequestCommon common;
  std::string query;
  std::optional<std::string> ref;
  std::optional<std::string> ns;
  std::optional<std::string> cache;  // "on" or "off"
  std::optional<std::uint64_t> max_rows;
  std::optional<std::uint64_t> client_timeout;       // seconds; absent or 0: 1800
  std::shared_ptr<vantrel::SharedEndpoint> vantrel;  // the Client's endpoint slot
};

// Fixed texts of the query path.
enum class QueryFailure {
  MissingJobId,       // "response missing job ID"
  TimedOut,           // "query execution timed out"
  NoResults,          // "query completed, but no results available"
  InvalidVantrelKey,  // "invalid vantrel public key"
  VantrelNotBound,    // "failed to bind vantrel endpoint"
  VantrelTimedOut,    // "timed out fetching query results"
};

std::string_view failure_text(QueryFailure failure);

struct QueryError {
  std::variant<QueryFailure, grpc::GrpcStatus, grpc::JobOutcomeError, grpc::CancelJobError, flight::Error,
               ipc::ResultError>
      source;
};

// A failure of the peer channel while the result is opened comes back as an
// ipc::ResultError with the channel's text, like one met later while its
// batches are read.
//
// Logs "successfully planned query" (INFO), and on a time-out "query timed
// out, cancelling execution" and, when the cancel fails, "failed to cancel
// timed out query" (ERROR), all under korvane::python::query.
asio::awaitable<Result<ipc::QueryResult, QueryError>> run_query(QueryArgs args);

}  // namespace korvane::query
