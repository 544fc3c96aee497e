// Query results over vantrel: the Arrow IPC stream a node sends back for a
// query request, decoded as the bytes arrive. Apart from the transfer core
// (client.h) because it is the only part of vantrel that needs Arrow.
#pragma once

#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "vantrel/client.h"

namespace korvane::vantrel::client {

// One item of a result stream: a batch, an error, or (nullptr batch) the end.
struct ResultItem {
  std::shared_ptr<arrow::RecordBatch> batch;
  std::optional<Error> error;
  bool end() const { return !batch && !error; }
};

// The record batches of a query result, decoded as the bytes arrive.
// Releasing it closes its connection with "done".
class ResultStream {
 public:
  struct State;
  explicit ResultStream(std::unique_ptr<State> state);
  ~ResultStream();
  ResultStream(ResultStream&&) noexcept;
  ResultStream& operator=(ResultStream&&) noexcept;

  asio::awaitable<ResultItem> next();

  // From now on each next() that has to wait for the node gives ReadFailed
  // once `bound` has passed since it was called; the time between calls
  // never counts, so a slow reader is not cut off.
  void bound_each_read(std::chrono::seconds bound);

 private:
  std::unique_ptr<State> state_;
};

struct Fetched {
  std::shared_ptr<arrow::Schema> schema;
  ResultStream stream;
};

// A stop request abandons the fetch: it ends with an error, and its
// connection goes without the "done" close, also when a stream was made
// but not yet taken by the caller.
asio::awaitable<Result<Fetched, Error>> fetch_stream(std::shared_ptr<Endpoint> endpoint, PeerAddress address,
                                                     std::stop_token stop = {});

}  // namespace korvane::vantrel::client
