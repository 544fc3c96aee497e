// A query's result read from the vantrel node that holds it: the node's key
// checked, the Client's endpoint bound, the result fetched within the
// query's time-out, and its batches handed to the reader through the result
// stream every query hands out. Beside fetch_stream.h, which it builds on,
// and like it built into the query library.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/result.h"
#include "ipc/result_stream.h"

namespace korvane::vantrel {
class EndpointSlot;
}

namespace korvane::vantrel::client {

// Failures before the result is open; the query gives each its own text.
enum class QueryResultFailure {
  InvalidKey,  // the node's key is no Ed25519 public key
  NotBound,    // the endpoint could not be bound; the slot stays empty
  TimedOut,    // no result within the time-out, counted once the endpoint is there
};

// The channel's failures as the reader sees them: the fixed text of their
// kind, and for a batch that failed validation what was invalid.
struct QueryResultError {
  std::variant<QueryResultFailure, ipc::ResultError> source;
};

// The result stream's every wait for the node is bounded by `timeout` too;
// the time between the reader's calls never counts. The reader may be a
// thread that drives the runtime.
asio::awaitable<Result<ipc::QueryResult, QueryResultError>> read_query_result(std::string public_key,
                                                                              std::shared_ptr<EndpointSlot> slot,
                                                                              std::optional<std::uint64_t> max_rows,
                                                                              std::chrono::seconds timeout);

}  // namespace korvane::vantrel::client
