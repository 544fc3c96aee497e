// Arrow IPC messages to record batches that are safe to read: every batch
// has passed Arrow's full validation (offsets, dictionary indices, UTF-8,
// nested lengths) before it leaves here. One decoder serves whole messages
// (a Flight endpoint's stream), one serves IPC stream bytes in chunks of any
// size (the peer channel). Bodies that must be copied come from one pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace arrow {
class Buffer;
class MemoryPool;
class RecordBatch;
class Schema;
}  // namespace arrow

namespace korvane::ipc {

struct Error {
  enum class Kind : std::uint8_t {
    Malformed,     // the bytes are not the messages they claim to be
    InvalidBatch,  // a batch decoded but does not hold what its schema says
  };
  std::string message;  // says what was wrong with the bytes
  Kind kind = Kind::Malformed;
};

using Batch = std::shared_ptr<arrow::RecordBatch>;

// Memory for message bodies. While a PoolUse lives, a large block given
// back is kept for the next body of its size (fresh pages cost more to
// clear than to fill): one idle block of each size, 64 MiB in all. When the
// last PoolUse ends, what its batches give back within the idle grace is
// kept too, up to what they held, for the next stream; a block that no
// body of its size wants for the grace goes back to the system.
arrow::MemoryPool* body_pool();
class PoolUse {
 public:
  PoolUse();
  ~PoolUse();
  PoolUse(const PoolUse&) = delete;
  PoolUse& operator=(const PoolUse&) = delete;
};

// An aligned block of `size` bytes from the body pool.
Result<std::shared_ptr<arrow::Buffer>, Error> allocate_body(std::int64_t size);

// Readies a block for a body of about `size` bytes, its pages already
// given by the system, unless the pool holds one: the body copied into it
// then takes no page faults. Meant to run beside the decoder, for the body
// that comes next. Only while a PoolUse lives; nothing for small bodies.
void prepare_body(std::int64_t size);

// The idle grace, 1 s unless a test sets it; 0 gives every idle block back
// when the last PoolUse ends, and any given back later at once. Returns the
// grace it replaces.
std::chrono::milliseconds set_idle_grace(std::chrono::milliseconds grace);

// "invalid record batch: ..." of kind InvalidBatch when the batch does not
// hold what its schema says.
Status<Error> validate(const arrow::RecordBatch& batch);

// A schema as the Flight listing carries it: one encapsulated IPC message.
Result<std::shared_ptr<arrow::Schema>, Error> decode_schema(std::string_view encapsulated);

// A decoded batch that nobody may read before check() has passed it: the
// decoding of a stream is sequential, the checks of its batches are not.
class Unchecked {
 public:
  std::int64_t num_rows() const;
  std::int64_t buffer_bytes() const;                       // what its buffers hold
  std::int64_t body_bytes() const { return body_bytes_; }  // its message's body

 private:
  friend class MessageDecoder;
  friend Result<Batch, Error> check(Unchecked unchecked);
  Unchecked(Batch batch, std::int64_t body_bytes) : batch_(std::move(batch)), body_bytes_(body_bytes) {}
  Batch batch_;
  std::int64_t body_bytes_;
};

// The batch once validate() has passed it.
Result<Batch, Error> check(Unchecked unchecked);

// Batches without rows are dropped where they are decoded, so that a peer
// sending nothing else costs nothing; a stream made only of them still ends
// with one, so that its reader tells it from a stream of no batches at all
// (a CSV file of the result then holds its header).
class RowlessBatches {
 public:
  void saw(const arrow::RecordBatch& checked);  // a checked batch without rows
  void saw_rows();
  // At the stream's end: a batch of no rows, once, when batches without
  // rows were all the stream held; else null.
  Batch at_end();

 private:
  bool rows_ = false;
  std::shared_ptr<arrow::Schema> schema_;
};

// The messages of one IPC stream, one at a time: the schema first, then
// dictionaries and record batches.
class MessageDecoder {
 public:
  MessageDecoder();
  ~MessageDecoder();
  MessageDecoder(MessageDecoder&&) noexcept;
  MessageDecoder& operator=(MessageDecoder&&) noexcept;

  // The message's flatbuffer metadata and its body (empty when it has
  // none). A validated batch for a record batch, null for a schema or a
  // dictionary. After an error the decoder is of no further use.
  Result<Batch, Error> decode(std::shared_ptr<arrow::Buffer> metadata, std::shared_ptr<arrow::Buffer> body);
  // The same, the batch still to be checked.
  Result<std::optional<Unchecked>, Error> decode_unchecked(std::shared_ptr<arrow::Buffer> metadata,
                                                           std::shared_ptr<arrow::Buffer> body);

  std::shared_ptr<arrow::Schema> schema() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The bytes of one IPC stream as they come, cut anywhere. The decoder
// gathers a message that spans chunks itself.
class StreamDecoder {
 public:
  StreamDecoder();
  ~StreamDecoder();
  StreamDecoder(StreamDecoder&&) noexcept;
  StreamDecoder& operator=(StreamDecoder&&) noexcept;

  // The chunk is kept by the batches that point into it. The batches
  // decoded before a bad message stay for take().
  Status<Error> consume(std::shared_ptr<arrow::Buffer> chunk);
  // The next validated batch, in stream order.
  std::optional<Batch> take();
  // Once the stream has ended whole: what RowlessBatches::at_end() gives.
  Batch at_end();
  std::shared_ptr<arrow::Schema> schema() const;
  // True when the bytes so far end where a message ends (or after the
  // end-of-stream marker): a stream that stops elsewhere was cut.
  bool on_boundary() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvane::ipc
