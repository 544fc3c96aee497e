// What every query hands its reader, whichever transport brings the
// batches (a Flight server, a vantrel node): the result's schema and one
// stream of validated record batches, cut to the caller's row limit. The
// sources implement ResultSource; nothing above them knows which one it
// reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "ipc/decoder.h"

namespace korvane::ipc {

// A failure while a result's batches are read, in the source's own words.
struct ResultError {
  std::string message;
};

// A batch, or null for the end of the stream.
using ResultItem = Result<Batch, ResultError>;

class ResultSource {
 public:
  virtual ~ResultSource() = default;
  virtual ResultItem next() = 0;
  // Every batch still to come, in order, until they hold at least `rows`
  // rows, or the first error. A reader that keeps the whole result has no
  // use for the order while the batches arrive, only for the order it
  // keeps them in: a source may take them from all its open transfers.
  virtual Result<std::vector<Batch>, ResultError> collect(std::uint64_t rows);
};

// The batches of one result, never more rows than the limit, and never a
// batch without rows: the sources drop those where they decode them, so a
// reader's wait for its next row is one wait, bounded by the time-out,
// however many messages without rows arrive meanwhile. Once it has
// reported its end or an error, the source is released and every further
// call reports the end. Dropping it ends the transfers it has open.
class ResultStream {
 public:
  ResultStream(std::unique_ptr<ResultSource> source, std::optional<std::uint64_t> max_rows);
  ResultItem next();
  // The rest of the stream at once, in order; the stream is over after it.
  Result<std::vector<Batch>, ResultError> collect();

 private:
  std::unique_ptr<ResultSource> source_;
  std::uint64_t remaining_;
};

struct QueryResult {
  std::shared_ptr<arrow::Schema> schema;  // set even without batches
  ResultStream stream;
};

// Every batch in order, or the first error.
Result<std::vector<Batch>, ResultError> collect_batches(ResultStream& stream);

}  // namespace korvane::ipc
