// Query results over vantrel: the Arrow IPC stream a node sends back for a
// query request, decoded as the bytes arrive. Apart from the transfer core
// (client.h) because it is the only part of vantrel that needs Arrow.
#pragma once

#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>

#include "vantrel/client.h"

namespace korvane::vantrel::client {

// One item of a result stream: a batch, an error, or (nullptr batch) the end.
struct ResultItem {
  std::shared_ptr<arrow::RecordBatch> batch;
  std::optional<Error> error;
  // The stream's bytes decoded since the item before: about what the
  // batches handed out so far hold of the connection's chunks.
  std::size_t bytes = 0;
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

  // A stop request ends a wait for the node, and a run of chunks that
  // yield no batch, with ReadFailed.
  asio::awaitable<ResultItem> next(std::stop_token stop = {});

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
