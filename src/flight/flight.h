// Query results over Arrow Flight: open the result the runner serves, read
// its endpoints in listing order, cut the batches to the caller's row limit.
// The calls run on grpc's own threads; the reader decodes and validates
// small batches itself, large ones are decoded and validated on the
// runtime's workers ahead of it. A reader's call waits, without touching
// Python, for the next item.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/transport_settings.h"
#include "ipc/result_stream.h"

namespace korvane::flight {

// A result that could not be opened. Once open, its stream's failures are
// ipc::ResultError items.
struct Error {
  enum class Kind {
    InvalidEndpoint,  // "invalid flight endpoint: {url}"
    Fetch,            // "failed to fetch query results": the result could not be opened
  };
  Kind kind;
  std::string message;
};

struct FetchOptions {
  std::string endpoint;  // the flight start's endpoint: a URL, or host:port taken as https
  std::string token;     // sent as "authorization: Bearer {token}" on every call
  std::optional<std::uint64_t> max_rows;
  // Bounds the opening (the listing's first item, each DoGet until its
  // answer begins, the shutdown) and each wait of a reader for its next
  // item; the time between a reader's calls never counts.
  std::chrono::milliseconds timeout{1'800'000};
  std::string tls_roots;          // PEM; empty: the roots of `transport`
  transport::Settings transport;  // the Client's
};

// "https://" in front unless the text starts with "http://" or "https://".
std::string flight_endpoint_url(std::string_view endpoint);

// {"max_rows":N} or {"max_rows":null}
std::string list_criteria(std::optional<std::uint64_t> max_rows);

// Lists the flights and reads the first one's schema, awaiting the first
// FlightInfo; DoGet starts with the first read, and at most two are open:
// the endpoint being read and the next one. The Flight server is told to
// shut down once the result is read to its end.
asio::awaitable<Result<ipc::QueryResult, Error>> fetch_query_results(FetchOptions options);

}  // namespace korvane::flight
