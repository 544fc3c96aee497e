// A query job from the call's values to an open result: the values checked
// and the common job request built, QueryRun, the wait on the job's events
// (cancelling the job when the time-out runs out), the choice of where the
// result is read, and the opened result stream.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "flight/flight.h"
#include "grpc/channel.h"
#include "grpc/helmsward/messages.h"
#include "grpc/status.h"
#include "ipc/result_stream.h"
#include "query/query_request.h"
#include "vantrel/lib.h"

namespace korvane::query {

// What one query call sends: the Client's channels and the profile's
// defaults beside the caller's request.
struct QueryArgs {
  grpc::JobServiceClient client;
  std::shared_ptr<vantrel::SharedEndpoint> vantrel;  // the Client's endpoint slot
  std::map<std::string, std::string> default_args;   // the profile's
  QueryRequest request;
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

// A mistake in the call's values, found before anything is sent; raised as
// ValueError with its text.
struct QueryArgumentError {
  std::string text;
};

struct QueryError {
  std::variant<QueryArgumentError, QueryFailure, grpc::GrpcStatus, grpc::JobOutcomeError, grpc::CancelJobError,
               flight::Error, ipc::ResultError>
      source;
};

// Refuses a priority outside 1 to 10, then a cache that is not "on" or
// "off", before anything is sent. A failure of the peer channel while the
// result is opened comes back as an ipc::ResultError with the channel's
// text, like one met later while its batches are read.
//
// Logs "successfully planned query" (INFO), and on a time-out "query timed
// out, cancelling execution" and, when the cancel fails, "failed to cancel
// timed out query" (ERROR), all under korvane::python::query.
asio::awaitable<Result<ipc::QueryResult, QueryError>> run_query(QueryArgs args);

// The scan's statement built from the table, its columns, filters and limit
// (refused as "Empty column list" or "Invalid SQL filter" before anything is
// sent), then run as a query without a row limit.
asio::awaitable<Result<ipc::QueryResult, QueryError>> run_scan(ScanRequest scan, QueryArgs args);

}  // namespace korvane::query
