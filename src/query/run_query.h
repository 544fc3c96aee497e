// A query job from the call's values to an open result: the values checked
// and the common job request built, QueryRun, the wait on the job's events
// (cancelling the job when the time-out runs out), the choice of where the
// result is read, and the opened result stream.
#pragma once

#include <asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>

#include "core/result.h"
#include "core/transport_settings.h"
#include "ipc/result_stream.h"
#include "query/query_request.h"

namespace korvane::grpc {
class JobServiceClient;
}
namespace korvane::vantrel {
class EndpointSlot;
}

namespace korvane::query {

// How a query fails: query/query_error.h, the one header of the room that
// names the transports, for the code that reads a failure.
struct QueryError;

// What one query call sends: the Client's channels and the profile's
// defaults beside the caller's request.
struct QueryArgs {
  std::shared_ptr<const grpc::JobServiceClient> client;  // the Client's job-service channel
  std::shared_ptr<vantrel::EndpointSlot> vantrel;        // the Client's endpoint slot
  std::map<std::string, std::string> default_args;       // the profile's
  transport::Settings transport;                         // the Client's
  QueryRequest request;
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
