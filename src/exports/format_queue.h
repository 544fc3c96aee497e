// The pieces of an export, formatted on the runtime's workers and handed to
// the file in the order they were queued. The file is written by the thread
// that queues, never by a worker, and nothing of a piece after a failed one
// reaches it, so an export fails as it would on one thread: with the error of
// the earliest failing piece, however late that piece finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "exports/export_error.h"

namespace korvane::exports {

// The bytes of some rows, and the failure that stopped the rows after them.
struct Piece {
  std::string bytes;
  std::optional<ExportError> error;
};

// How many rows a worker formats at a time: big enough that handing over
// costs nothing beside the formatting, small enough that a batch spreads
// over several workers.
inline constexpr int64_t kPieceRows = 16384;

class FormatQueue {
 public:
  using Format = std::function<void(Piece&)>;
  // Takes the pieces in order on the queueing thread; `ends_batch` marks the
  // last piece of a batch. Its error stops the queue.
  using Consume = std::function<Status<ExportError>(Piece&, bool ends_batch)>;

  // `parallel` false formats every piece on the queueing thread, as does a
  // thread that drives the runtime itself (its workers may all be waiting).
  FormatQueue(bool parallel, Consume consume);
  ~FormatQueue();
  FormatQueue(const FormatQueue&) = delete;
  FormatQueue& operator=(const FormatQueue&) = delete;

  // Queues a piece; writes those before it that are done and waits for the
  // oldest while too many are in flight. The first error met so far, then
  // the same error on every later call.
  Status<ExportError> push(Format format, bool ends_batch);
  Status<ExportError> push_done(Piece piece, bool ends_batch);
  // Queues rows [0, rows) of a batch, kPieceRows at a time, the last piece
  // ending the batch; `format` makes the piece of rows [begin, end), on a
  // worker maybe, so it holds what it reads.
  using FormatRows = std::function<void(int64_t begin, int64_t end, Piece&)>;
  Status<ExportError> push_rows(int64_t rows, const FormatRows& format);
  // A batch refused before its rows: the pieces before it go out first, and
  // their error, if any, is the one reported; else `error`.
  Status<ExportError> refuse(ExportError error);
  // Waits for every queued piece and writes it; the first error.
  Status<ExportError> drain();

 private:
  struct PiecesOnWorkers;
  struct Slot;

  Status<ExportError> enqueue(std::shared_ptr<Slot> slot);
  // Consumes the oldest piece; false when it is not done and `wait` is off.
  bool write_oldest(bool wait);
  void abandon();

  bool parallel_;
  std::size_t in_flight_limit_;
  Consume consume_;
  std::shared_ptr<PiecesOnWorkers> shared_;
  std::deque<std::shared_ptr<Slot>> slots_;
  // Buffers of written pieces, for the next ones: fresh memory for every
  // piece would have the kernel clear its pages each time.
  std::vector<std::string> spare_;
  std::optional<ExportError> failed_;
};

}  // namespace korvane::exports
