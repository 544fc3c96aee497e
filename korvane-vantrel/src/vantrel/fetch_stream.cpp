#include "vantrel/fetch_stream.h"

#include <arrow/buffer.h>

#include "ipc/decoder.h"
#include "vantrel/quic/connection_internal.h"

namespace korvane::vantrel::client {

namespace {

// A chunk seen by Arrow's decoder as a buffer of its own; the batches it
// decodes point into the chunk, which they keep alive.
class HeldChunk final : public arrow::Buffer {
 public:
  explicit HeldChunk(ChunkBytes chunk)
      : arrow::Buffer(chunk.data(), static_cast<std::int64_t>(chunk.size())), chunk_(std::move(chunk)) {}

 private:
  ChunkBytes chunk_;
};

}  // namespace

struct ResultStream::State {
  ipc::PoolUse pool_use;  // first, so the decoder's buffers go back before it ends
  ConnectionHandle connection;
  RecvStream stream;
  // Every batch it gives has passed Arrow's full validation.
  ipc::StreamDecoder decoder;
  bool ended = false;
  std::optional<Error> failed;  // given once the batches before it are out
  std::size_t consumed = 0;     // bytes decoded since the last item

  State(ConnectionHandle c, RecvStream s) : connection(std::move(c)), stream(std::move(s)) {}

  // The chunk is handed over as it came; the batches decoded before a bad
  // message in it still count.
  std::optional<Error> consume(ChunkBytes chunk) {
    consumed += chunk.size();
    auto taken = decoder.consume(std::make_shared<HeldChunk>(std::move(chunk)));
    if (!taken.ok()) {
      auto refused = std::move(taken).error();
      const bool invalid = refused.kind == ipc::Error::Kind::InvalidBatch;
      return Error{invalid ? ErrorKind::InvalidBatch : ErrorKind::ArrowDecode, std::move(refused.message)};
    }
    return std::nullopt;
  }

  // At the stream's end: anything but a message boundary is a cut stream.
  bool on_boundary() const { return decoder.on_boundary(); }
};

ResultStream::ResultStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ResultStream::ResultStream(ResultStream&&) noexcept = default;
ResultStream& ResultStream::operator=(ResultStream&&) noexcept = default;

ResultStream::~ResultStream() {
  if (state_) close_done(std::move(state_->connection));
}

asio::awaitable<ResultItem> ResultStream::next(std::stop_token stop) {
  State& s = *state_;
  auto item = [&s](std::shared_ptr<arrow::RecordBatch> batch, std::optional<Error> error = std::nullopt) {
    return ResultItem{std::move(batch), std::move(error), std::exchange(s.consumed, 0)};
  };
  for (;;) {
    if (auto batch = s.decoder.take()) co_return item(std::move(*batch));
    if (s.failed) co_return item(nullptr, *std::exchange(s.failed, std::nullopt));
    if (s.ended) co_return item(nullptr);
    if (stop.stop_requested()) {
      s.ended = true;
      co_return item(nullptr, Error{ErrorKind::ReadFailed, "the reader stopped"});
    }
    auto chunk = co_await s.stream.read(stop);
    if (!chunk.ok()) {
      s.ended = true;
      co_return item(nullptr, Error{ErrorKind::ReadFailed, chunk.error().cause});
    }
    if (chunk->end) {
      s.ended = true;
      if (!s.on_boundary()) co_return item(nullptr, Error{ErrorKind::ArrowDecode, "stream ends inside a message"});
      co_return item(s.decoder.at_end());
    }
    if (auto failed = s.consume(std::move(chunk->data))) {
      s.ended = true;
      s.failed = std::move(failed);
    }
  }
}

asio::awaitable<Result<Fetched, Error>> fetch_stream(std::shared_ptr<Endpoint> endpoint, PeerAddress address,
                                                     std::stop_token stop) {
  KORVANE_CO_TRY(Connected connected,
                 co_await connect(std::move(endpoint), std::move(address), StreamKind::QueryResult, std::move(stop)));
  if (!connected.stream) {
    KORVANE_CO_TRY(RecvStream stream,
                   co_await open_request(connected.connection, StreamKind::QueryResult, ErrorKind::WriteFailed));
    connected.stream.emplace(std::move(stream));
  }
  auto state = std::make_unique<ResultStream::State>(std::move(connected.connection), std::move(*connected.stream));
  // Until the schema is known the fetch owns the state and, on failure,
  // drops the connection without the "done" close.
  for (;;) {
    auto chunk = co_await state->stream.read();
    if (!chunk.ok()) co_return err(Error{ErrorKind::ReadFailed, chunk.error().cause});
    if (chunk->end) {
      if (!state->on_boundary()) co_return err(Error{ErrorKind::ArrowDecode, "stream ends inside the schema"});
      co_return err(Error{ErrorKind::StreamClosed, "stream ended before the schema"});
    }
    if (auto failed = state->consume(std::move(chunk->data))) {
      if (!state->decoder.schema()) co_return err(std::move(*failed));
      state->ended = true;
      state->failed = std::move(failed);
    }
    if (auto schema = state->decoder.schema()) {
      co_return Fetched{std::move(schema), ResultStream(std::move(state))};
    }
  }
}

}  // namespace korvane::vantrel::client
