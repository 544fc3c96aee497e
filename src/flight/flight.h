// Query results over Arrow Flight: open the result the runner serves, read
// its endpoints in listing order, cut the batches to the caller's row limit.
// The calls run on grpc's own threads and the batches are decoded and
// validated on the runtime's workers, ahead of the reader; a reader's call
// waits, without touching Python, for the next item.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace arrow {
class RecordBatch;
class Schema;
}  // namespace arrow

namespace korvane::flight {

struct Error {
  enum class Kind {
    InvalidEndpoint,  // "invalid flight endpoint: {url}"
    Fetch,            // "failed to fetch query results": the result could not be opened
    Stream,           // a failure while the batches are read, in words of its own
  };
  Kind kind;
  std::string message;
};

using Batch = std::shared_ptr<arrow::RecordBatch>;
// A batch, or null for the end of the stream.
using Item = Result<Batch, Error>;

// Where a result's batches come from (Flight here; the peer channel too).
class ResultSource {
 public:
  virtual ~ResultSource() = default;
  virtual Item next() = 0;
  // Every batch still to come, in order, until they hold at least `rows`
  // rows, or the first error. A reader that keeps the whole result has no
  // use for the order while the batches arrive, only for the order it
  // keeps them in: a source may take them from all its open transfers.
  virtual Result<std::vector<Batch>, Error> collect(std::uint64_t rows);
};

// The batches of one result, never more rows than the limit. Once it has
// reported its end or an error, the source is released and every further
// call reports the end. Dropping it ends the transfers it has open.
class ResultStream {
 public:
  ResultStream(std::unique_ptr<ResultSource> source, std::optional<std::uint64_t> max_rows);
  // In a forked child the source, the parent's calls, is left alone.
  ~ResultStream();
  ResultStream(ResultStream&&) noexcept = default;
  ResultStream& operator=(ResultStream&&) noexcept = default;
  Item next();
  // The rest of the stream at once, in order; the stream is over after it.
  Result<std::vector<Batch>, Error> collect();

 private:
  std::unique_ptr<ResultSource> source_;
  std::uint64_t remaining_;
};

struct QueryResult {
  std::shared_ptr<arrow::Schema> schema;  // the first listed flight's; set even without batches
  ResultStream stream;
};

struct FetchOptions {
  std::string endpoint;  // the flight start's endpoint: a URL, or host:port taken as https
  std::string token;     // sent as "authorization: Bearer {token}" on every call
  std::optional<std::uint64_t> max_rows;
  // Bounds the opening (the listing's first item, each DoGet until its
  // answer begins, the shutdown) and each wait of a reader for its next
  // item; the time between a reader's calls never counts.
  std::chrono::milliseconds timeout{1'800'000};
  std::string tls_roots;  // PEM; empty: the transport's default roots
};

// "https://" in front unless the text starts with "http://" or "https://".
std::string flight_endpoint_url(std::string_view endpoint);

// {"max_rows":N} or {"max_rows":null}
std::string list_criteria(std::optional<std::uint64_t> max_rows);

// Lists the flights and reads the first one's schema; DoGet starts with the
// first read, and at most two are open: the endpoint being read and the
// next one. The Flight server is told to shut down once the result is read
// to its end.
Result<QueryResult, Error> fetch_query_results(const FetchOptions& options);

// Every batch in order, or the first error.
Result<std::vector<Batch>, Error> collect_batches(ResultStream& stream);

}  // namespace korvane::flight
