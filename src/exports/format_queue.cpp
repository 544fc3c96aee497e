#include "exports/format_queue.h"

#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "core/process.h"
#include "core/runtime.h"

namespace korvane::exports {

struct FormatQueue::PiecesOnWorkers {
  std::mutex mutex;
  std::condition_variable done;
  // Set once nothing queued will be written any more: workers skip the rest.
  std::atomic<bool> abandoned{false};
  // Pieces handed to the workers and not yet done with; under mutex.
  std::size_t on_workers = 0;
};

struct FormatQueue::Slot {
  Piece piece;
  bool ends_batch = false;
  bool done = false;  // under PiecesOnWorkers::mutex
};

namespace {

// Two pieces per worker keep every worker busy while the oldest is written;
// the cap bounds the memory of rows waiting for the file.
std::size_t in_flight_limit() {
  std::size_t workers = runtime::cpu_count();
  return std::clamp<std::size_t>(2 * workers, 4, 16);
}

void run_format(const FormatQueue::Format& format, Piece& piece) {
  try {
    format(piece);
  } catch (const std::exception& e) {
    // Only an allocation can fail here; the export ends with it.
    piece.bytes.clear();
    piece.error = ExportError{ExportErrorKind::io, e.what()};
  }
}

}  // namespace

FormatQueue::FormatQueue(bool parallel, Consume consume)
    : parallel_(parallel),
      in_flight_limit_(in_flight_limit()),
      consume_(std::move(consume)),
      shared_(std::make_shared<PiecesOnWorkers>()) {}

FormatQueue::~FormatQueue() { abandon(); }

Status<ExportError> FormatQueue::refuse(ExportError error) {
  KORVANE_CHECK(push_done(Piece{{}, std::move(error)}, true));
  return drain();
}

Status<ExportError> FormatQueue::push_rows(int64_t rows, const FormatRows& format) {
  for (int64_t begin = 0; begin < rows; begin += kPieceRows) {
    const int64_t end = std::min(rows, begin + kPieceRows);
    KORVANE_CHECK(push([format, begin, end](Piece& piece) { format(begin, end, piece); }, end == rows));
  }
  return {};
}

Status<ExportError> FormatQueue::push(Format format, bool ends_batch) {
  if (failed_) return err(*failed_);
  auto slot = std::make_shared<Slot>();
  slot->ends_batch = ends_batch;
  if (!spare_.empty()) {
    slot->piece.bytes = std::move(spare_.back());
    spare_.pop_back();
  }
  if (!parallel_ || runtime::is_driving_thread()) {
    run_format(format, slot->piece);
    slot->done = true;
    return enqueue(std::move(slot));
  }
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->on_workers;
  }
  try {
    asio::post(runtime::executor(), [shared = shared_, slot, format = std::move(format)] {
      if (!shared->abandoned.load(std::memory_order_relaxed)) run_format(format, slot->piece);
      {
        std::lock_guard lock(shared->mutex);
        slot->done = true;
        --shared->on_workers;
      }
      shared->done.notify_all();
    });
  } catch (const std::exception&) {
    std::lock_guard lock(shared_->mutex);
    --shared_->on_workers;
    throw;
  }
  return enqueue(std::move(slot));
}

Status<ExportError> FormatQueue::push_done(Piece piece, bool ends_batch) {
  if (failed_) return err(*failed_);
  auto slot = std::make_shared<Slot>();
  slot->piece = std::move(piece);
  slot->ends_batch = ends_batch;
  slot->done = true;
  return enqueue(std::move(slot));
}

Status<ExportError> FormatQueue::enqueue(std::shared_ptr<Slot> slot) {
  slots_.push_back(std::move(slot));
  while (!failed_ && !slots_.empty() && write_oldest(slots_.size() > in_flight_limit_)) {}
  if (failed_) return err(*failed_);
  return {};
}

Status<ExportError> FormatQueue::drain() {
  while (!failed_ && !slots_.empty()) write_oldest(true);
  if (failed_) return err(*failed_);
  return {};
}

bool FormatQueue::write_oldest(bool wait) {
  std::shared_ptr<Slot> slot = slots_.front();
  {
    process::LibraryWait waiting;  // outside the lock: a thread that the exit parks holds none
    std::unique_lock lock(shared_->mutex);
    if (!slot->done) {
      if (!wait) return false;
      shared_->done.wait(lock, [&] { return slot->done; });
    }
  }
  slots_.pop_front();
  auto consumed = consume_(slot->piece, slot->ends_batch);
  if (spare_.size() <= in_flight_limit_) {
    slot->piece.bytes.clear();
    spare_.push_back(std::move(slot->piece.bytes));
  }
  if (!consumed.ok()) {
    failed_ = std::move(consumed).error();
    abandon();
  }
  return true;
}

void FormatQueue::abandon() {
  shared_->abandoned.store(true, std::memory_order_relaxed);
  slots_.clear();
  // The pieces not begun are skipped; those a worker is formatting are waited
  // for, so that no worker still reads the batches (or the libraries' static
  // state, which the process's exit tears down) once the export has returned.
  process::LibraryWait waiting;  // outside the lock: a thread that the exit parks holds none
  std::unique_lock lock(shared_->mutex);
  shared_->done.wait(lock, [&] { return shared_->on_workers == 0; });
}

}  // namespace korvane::exports
