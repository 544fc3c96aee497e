#include "exports/parquet_column_chains_internal.h"

#include <asio/post.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/io/interfaces.h>
#include <arrow/record_batch.h>
#include <arrow/type_traits.h>
#include <arrow/util/bit_util.h>
#include <parquet/arrow/writer.h>
#include <parquet/column_writer.h>

#include "core/process.h"
#include "core/runtime.h"
#include "core/thread_exit.h"
#include "exports/parquet_dictionaries_internal.h"
#include "exports/parquet_pools_internal.h"
#include "exports/parquet_properties_internal.h"

namespace korvane::exports {

namespace {

// How far the slowest column may trail the batches handed over, in rows:
// enough that the other columns, and the transfer, go on while one column
// is slow for a while (early in each row group a column whose dictionary
// outgrows its page writes it and turns to plain values), and half a row
// group at most beside the row group the file keeps in memory.
constexpr int64_t kMaxLagRows = 524288;

// How many rows of the next row group the exporter reads while a row group
// closes: the transfer goes on meanwhile, and the columns start on them as
// soon as it is closed.
constexpr int64_t kMaxEarlyRows = kMaxLagRows;

// How much of the closed chunks the exporter copies to the file per batch,
// and at a time while it waits for the columns.
constexpr int64_t kCopyStep = int64_t{8} << 20;
constexpr int64_t kWaitCopyStep = int64_t{1} << 20;

// What the library writes to the file while the column chunks are closed on
// the workers: each closed chunk is handed over here whole, and the exporting
// thread copies what has come to the file, in order. The position is the
// file's as it will be.
class ClosedChunks final : public arrow::io::OutputStream {
 public:
  arrow::Status Close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const override {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  arrow::Result<int64_t> Tell() const override {
    std::lock_guard lock(mutex_);
    return position_;
  }
  arrow::Status Write(const void* data, int64_t nbytes) override {
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> copy, arrow::AllocateBuffer(nbytes));
    std::memcpy(copy->mutable_data(), data, static_cast<size_t>(nbytes));
    return hold(std::move(copy));
  }
  arrow::Status Write(const std::shared_ptr<arrow::Buffer>& data) override { return hold(data); }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return held_.empty();
  }

  // The first `most` bytes held, in order.
  std::vector<std::shared_ptr<arrow::Buffer>> take(int64_t most = std::numeric_limits<int64_t>::max()) {
    std::vector<std::shared_ptr<arrow::Buffer>> taken;
    std::lock_guard lock(mutex_);
    while (!held_.empty() && most > 0) {
      auto& first = held_.front();
      if (first->size() <= most) {
        most -= first->size();
        taken.push_back(std::move(first));
        held_.pop_front();
      } else {
        taken.push_back(arrow::SliceBuffer(first, 0, most));
        first = arrow::SliceBuffer(first, most, first->size() - most);
        most = 0;
      }
    }
    return taken;
  }

 private:
  arrow::Status hold(std::shared_ptr<arrow::Buffer> data) {
    std::lock_guard lock(mutex_);
    if (closed_) return arrow::Status::Invalid("Operation on closed file");
    position_ += data->size();
    held_.push_back(std::move(data));
    return arrow::Status::OK();
  }

  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<arrow::Buffer>> held_;  // under mutex_
  int64_t position_ = 0;                             // under mutex_
  bool closed_ = false;                              // under mutex_
};

// Parallel, every column flat: each column's chunk is fed by a chain of its
// own on the runtime's workers, which takes that column's slices of the
// batches in order, one at a time, and passes them to its column writer in
// the open row group. The columns never wait for each other within a row
// group, so the slowest column sets the pace and the exporter reads the next
// batches meanwhile. At the row group's end each column writer is closed (its
// last pages and its dictionary page put in order after the others) on the
// workers too, as soon as its own slices and the column before it are done,
// and the exporter copies the closed chunks to the file. Each column writer
// gets the calls the one-thread writer makes for the same input: the
// batches' slices, cut where a row group ends, with the definition levels of
// their nulls, then its close, the chunks in column order; the file is the
// same.
class ChunkWriter final : public ResultWriter {
 public:
  ChunkWriter(OpenFile open, std::shared_ptr<ClosedChunks> held)
      : pool_(std::move(open.pool)),
        arrow_properties_(std::move(open.arrow_properties)),
        file_(std::move(open.file)),
        held_(std::move(held)),
        writer_(std::move(open.writer)),
        schema_(std::move(open.schema)),
        shared_(std::make_shared<ColumnQueues>()) {
    for (int c = 0; c < schema_->num_fields(); ++c) {
      chains_.push_back(
          std::make_unique<ColumnQueue>(schema_->field(c)->nullable(), open.pool_in_use, arrow_properties_.get()));
      shared_->chains.push_back(chains_.back().get());
    }
  }

  ~ChunkWriter() override {
    // A row group that has begun to close is closed whole, as the exporter
    // would have waited for it; then the chains, which write into the row
    // group, stop before it goes.
    if (closing_ && !failed_) wait_until([&] { return idle(); });
    {
      std::lock_guard lock(shared_->mutex);
      shared_->abandoned = true;
    }
    wait_until([&] { return idle(); });
    if (closed_) return;
    // Dropped after a failure: the file keeps the chunks closed before it
    // and gets no footer, so that no reader takes it for a whole result.
    if (!failed_) (void)copy_held();
    (void)held_->Close();
    (void)file_->Close();
    attempt_in_destructor([&] { writer_.reset(); });
  }

  Status<ExportError> write(const arrow::RecordBatch& batch) override {
    if (failed_) return err(*failed_);
    // The chains write the dictionaries as their values, each its own.
    auto taken = taken_batch(batch, *schema_, nullptr, nullptr);
    if (!taken.ok()) return failed(parquet_error(taken.status()));
    KORVANE_CHECK(next_row_group_if_closed());
    int64_t offset = 0;
    while (offset < batch.num_rows()) {
      // A batch longer than the rows read ahead waits for the row group.
      if (closing_ && early_rows_ >= kMaxEarlyRows) KORVANE_CHECK(next_row_group());
      if (!closing_ && group_rows_ == kRowGroupRows) KORVANE_CHECK(close_row_group());
      int64_t& rows = closing_ ? early_rows_ : group_rows_;
      const int64_t take = std::min(batch.num_rows() - offset, kRowGroupRows - rows);
      KORVANE_CHECK(hand_over((*taken)->Slice(offset, take)));
      rows += take;
      offset += take;
    }
    // The chunks closed so far go to the file while the workers encode, a
    // step at a time: a whole row group's copy would keep the next batches
    // from them.
    KORVANE_CHECK(copy_held(kCopyStep));
    // While a row group closes, the next batches are read into the next one
    // until it holds as many rows as a column may trail by.
    if (closing_) {
      KORVANE_CHECK(wait_copying([&] { return idle() || early_rows_ < kMaxEarlyRows; }));
      KORVANE_CHECK(next_row_group_if_closed());
    }
    // A column's failure waits for the row group's end: a column before it
    // may still fail further on, and that is the failure the one-thread
    // writer, which writes a row group column by column, reports.
    if (!closing_) KORVANE_CHECK(wait_copying([&] { return lag() <= kMaxLagRows; }));
    return {};
  }

  Status<ExportError> drain() override {
    if (failed_) return err(*failed_);
    if (closing_) KORVANE_CHECK(next_row_group());
    wait_until([&] { return idle(); });
    KORVANE_CHECK(copy_held());
    return chain_failure();
  }

  // Closed only once the footer is in the file: after a failure here the
  // destructor still keeps the footer out, whichever step failed.
  Status<ExportError> close() override {
    if (failed_) return err(*failed_);
    if (closing_) KORVANE_CHECK(next_row_group());
    if (row_group_ != nullptr) {
      KORVANE_CHECK(close_row_group());
      KORVANE_CHECK(next_row_group());
    }
    if (auto s = caught([&] { writer_->Close(); }); !s.ok()) return failed(parquet_error(s));
    KORVANE_CHECK(copy_held());
    closed_ = true;
    return {};
  }

 private:
  struct ColumnQueue {
    ColumnQueue(bool nullable, arrow::MemoryPool* pool, parquet::ArrowWriterProperties* properties)
        : nullable(nullable), context(pool, properties) {}
    const bool nullable;
    parquet::ArrowWriteContext context;              // the chain's own
    std::shared_ptr<arrow::ResizableBuffer> levels;  // the chain's own
    parquet::ColumnWriter* writer = nullptr;         // set while the chain is idle
    // Slices in order; a null one ends the row group.
    std::deque<std::shared_ptr<arrow::Array>> queued;  // under ColumnQueues::mutex
    int64_t queued_rows = 0;                           // under ColumnQueues::mutex
    bool running = false;                              // under ColumnQueues::mutex
    bool ended = false;                                // under ColumnQueues::mutex: its slices are all in
    arrow::Status failure;                             // under ColumnQueues::mutex
  };

  struct ColumnQueues {
    std::mutex mutex;
    std::condition_variable changed;
    // The writer's: once no chain runs, a task that is still ending touches
    // only this.
    std::vector<ColumnQueue*> chains;
    size_t next_close = 0;   // under mutex: the first column writer not closed
    bool closing = false;    // under mutex: a worker is closing column writers
    bool abandoned = false;  // under mutex: the chains drop what is queued
  };

  static arrow::Status encode(ColumnQueue& chain, const arrow::Array& slice) {
    std::shared_ptr<arrow::Array> decoded;
    if (slice.type_id() == arrow::Type::DICTIONARY) {
      ARROW_ASSIGN_OR_RAISE(auto data, as_values(slice.data(), chain.context.memory_pool));
      decoded = arrow::MakeArray(std::move(data));
    }
    const arrow::Array& values = decoded ? *decoded : slice;
    const int16_t* levels = nullptr;
    if (chain.nullable) {
      if (!chain.levels) {
        ARROW_ASSIGN_OR_RAISE(chain.levels, arrow::AllocateResizableBuffer(0, chain.context.memory_pool));
      }
      ARROW_RETURN_NOT_OK(chain.levels->Resize(values.length() * static_cast<int64_t>(sizeof(int16_t)), false));
      auto* out = reinterpret_cast<int16_t*>(chain.levels->mutable_data());
      const int64_t nulls = values.null_count();
      if (nulls == 0 || nulls == values.length()) {
        std::fill_n(out, values.length(), static_cast<int16_t>(nulls == 0));
      } else {
        const uint8_t* valid = values.null_bitmap_data();
        for (int64_t i = 0; i < values.length(); ++i) {
          out[i] = static_cast<int16_t>(arrow::bit_util::GetBit(valid, values.offset() + i));
        }
      }
      levels = out;
    }
    arrow::Status written;
    auto s = caught([&] {
      written = chain.writer->WriteArrow(levels, nullptr, values.length(), values, &chain.context, chain.nullable);
    });
    return s.ok() ? written : s;
  }

  // Closes the column writers in column order, from the first not closed,
  // while each one's slices are all in; one worker at a time does it, and a
  // column that ends while it does is closed by that worker. A failed column
  // stops it: the row group is lost.
  static void close_in_order(ColumnQueues& shared, std::unique_lock<std::mutex>& lock) {
    if (shared.closing) return;
    shared.closing = true;
    while (!shared.abandoned && shared.next_close < shared.chains.size()) {
      ColumnQueue& chain = *shared.chains[shared.next_close];
      if (!chain.ended || !chain.failure.ok()) break;
      lock.unlock();
      auto s = caught([&] { chain.writer->Close(); });
      lock.lock();
      if (!s.ok()) {
        chain.failure = std::move(s);
        break;
      }
      ++shared.next_close;
      shared.changed.notify_all();  // its chunk is held
    }
    shared.closing = false;
  }

  // On a worker: the chain's slices in order until none is left. A chain
  // that failed takes no more of them.
  static void run(const std::shared_ptr<ColumnQueues>& shared, ColumnQueue& chain) {
    std::unique_lock lock(shared->mutex);
    try {
      run_locked(shared, chain, lock);
    } catch (const std::bad_alloc&) {
      // On a worker nothing may be left with an exception: the chain fails,
      // and the export that waits on it ends with that.
      if (!lock.owns_lock()) lock.lock();
      chain.failure = arrow::Status::OutOfMemory("out of memory");
      chain.queued.clear();  // a failed chain would only skip them
      chain.queued_rows = 0;
      chain.running = false;
      shared->changed.notify_all();
    }
  }

  static void run_locked(const std::shared_ptr<ColumnQueues>& shared, ColumnQueue& chain,
                         std::unique_lock<std::mutex>& lock) {
    while (!shared->abandoned && !chain.queued.empty()) {
      std::shared_ptr<arrow::Array> values = std::move(chain.queued.front());
      chain.queued.pop_front();
      if (!values) {
        chain.ended = true;
        close_in_order(*shared, lock);
        continue;
      }
      const bool skip = !chain.failure.ok();
      lock.unlock();
      const int64_t rows = values->length();
      arrow::Status s = skip ? arrow::Status::OK() : encode(chain, *values);
      values.reset();
      lock.lock();
      chain.queued_rows -= rows;
      if (!s.ok()) chain.failure = std::move(s);
      shared->changed.notify_all();
    }
    chain.running = false;
    shared->changed.notify_all();
  }

  // `slice` null: the end of the row group.
  void queue(const std::shared_ptr<arrow::RecordBatch>& slice) {
    std::vector<ColumnQueue*> start;
    {
      std::lock_guard lock(shared_->mutex);
      for (size_t c = 0; c < shared_->chains.size(); ++c) {
        ColumnQueue& chain = *shared_->chains[c];
        chain.queued.push_back(slice ? slice->column(static_cast<int>(c)) : nullptr);
        if (slice) chain.queued_rows += slice->num_rows();
        if (!chain.running) {
          chain.running = true;
          start.push_back(&chain);
        }
      }
    }
    for (ColumnQueue* chain : start) {
      asio::post(runtime::executor(), [shared = shared_, chain] { run(shared, *chain); });
    }
  }

  // Under ColumnQueues::mutex.
  bool idle() const {
    return std::ranges::none_of(shared_->chains, [](const auto& chain) { return chain->running; });
  }
  int64_t lag() const {
    int64_t most = 0;
    for (const auto& chain : shared_->chains) most = std::max(most, chain->queued_rows);
    return most;
  }

  template <typename Done>
  void wait_until(Done done) {
    process::LibraryWait waiting;  // outside the lock: a thread that the exit parks holds none
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(lock, done);
  }

  // Until `done`, the chunks closed meanwhile go to the file a little at a
  // time, so that the exporter goes back to the batches soon after.
  template <typename Done>
  Status<ExportError> wait_copying(Done done) {
    for (;;) {
      {
        process::LibraryWait waiting;
        std::unique_lock lock(shared_->mutex);
        shared_->changed.wait(lock, [&] { return done() || !held_->empty(); });
        if (done()) return {};
      }
      KORVANE_CHECK(copy_held(kWaitCopyStep));
    }
  }

  // The first failed column's failure.
  Status<ExportError> chain_failure() {
    arrow::Status first;
    {
      std::lock_guard lock(shared_->mutex);
      for (const auto& chain : shared_->chains) {
        if (!chain->failure.ok()) {
          first = chain->failure;
          break;
        }
      }
    }
    if (first.ok()) return {};
    return failed(parquet_error(first));
  }

  Status<ExportError> failed(ExportError error) {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->abandoned = true;
    }
    failed_ = error;
    return err(std::move(error));
  }

  // The closed chunks, and whatever else the library wrote, into the file.
  Status<ExportError> copy_held(int64_t most = std::numeric_limits<int64_t>::max()) {
    for (const auto& buffer : held_->take(most)) {
      if (auto s = file_->Write(buffer->data(), buffer->size()); !s.ok()) return failed(parquet_error(s));
    }
    return {};
  }

  Status<ExportError> start_row_group() {
    if (auto s = caught([&] { row_group_ = writer_->AppendBufferedRowGroup(); }); !s.ok()) {
      return failed(parquet_error(s));
    }
    for (size_t c = 0; c < shared_->chains.size(); ++c) {
      ColumnQueue& chain = *shared_->chains[c];
      auto s = caught([&] { chain.writer = row_group_->column(static_cast<int>(c)); });
      if (!s.ok()) return failed(parquet_error(s));
      chain.ended = false;
    }
    shared_->next_close = 0;
    group_rows_ = 0;
    return {};
  }

  // Ends the open row group: its columns close on the workers, in column
  // order, once each has its slices in, while the exporter goes on reading
  // the next batches into the next row group (`early_`).
  Status<ExportError> close_row_group() {
    queue(nullptr);
    closing_ = true;
    // What is left of the row group before goes while the columns close, so
    // that no more than one row group's chunks are ever held.
    return copy_held();
  }

  // Waits until every column writer of the closing row group is closed, or
  // one failed; the closing of the row group itself then only finishes its
  // metadata, and the next row group takes the slices read meanwhile. Its
  // chunks stay held until the next row group is under way.
  Status<ExportError> next_row_group() {
    KORVANE_CHECK(wait_copying([&] { return idle(); }));
    KORVANE_CHECK(chain_failure());
    if (auto s = caught([&] { row_group_->Close(); }); !s.ok()) return failed(parquet_error(s));
    row_group_ = nullptr;
    closing_ = false;
    group_rows_ = 0;
    if (early_.empty()) return {};
    KORVANE_CHECK(start_row_group());
    for (const auto& slice : early_) queue(slice);
    group_rows_ = early_rows_;
    early_.clear();
    early_rows_ = 0;
    return {};
  }

  // Into the open row group, or kept for the next one while it closes.
  Status<ExportError> hand_over(std::shared_ptr<arrow::RecordBatch> slice) {
    if (closing_) {
      early_.push_back(std::move(slice));
      return {};
    }
    if (row_group_ == nullptr) KORVANE_CHECK(start_row_group());
    queue(slice);
    return {};
  }

  Status<ExportError> next_row_group_if_closed() {
    if (!closing_) return {};
    {
      std::lock_guard lock(shared_->mutex);
      if (!idle()) return {};
    }
    return next_row_group();
  }

  OwnPool pool_;                                                      // outlives everything the writer allocated
  std::shared_ptr<parquet::ArrowWriterProperties> arrow_properties_;  // the chains' contexts point to it
  std::shared_ptr<arrow::io::OutputStream> file_;
  std::shared_ptr<ClosedChunks> held_;
  std::unique_ptr<parquet::ParquetFileWriter> writer_;
  std::shared_ptr<arrow::Schema> schema_;
  std::shared_ptr<ColumnQueues> shared_;
  // After the pool's, before it goes: their buffers are the pool's.
  std::vector<std::unique_ptr<ColumnQueue>> chains_;
  parquet::RowGroupWriter* row_group_ = nullptr;
  int64_t group_rows_ = 0;
  bool closing_ = false;  // row_group_'s columns are closing
  // The next row group's slices while row_group_ closes.
  std::vector<std::shared_ptr<arrow::RecordBatch>> early_;
  int64_t early_rows_ = 0;
  std::optional<ExportError> failed_;
  bool closed_ = false;
};

}  // namespace

// A column without parts of its own: one leaf, whose levels are its nulls.
bool is_flat(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::NA:
    case arrow::Type::EXTENSION: return false;
    case arrow::Type::DICTIONARY: return is_flat(*static_cast<const arrow::DictionaryType&>(type).value_type());
    default: return !arrow::is_nested(type.id());
  }
}

arrow::Result<std::unique_ptr<ResultWriter>> open_chunk_writer(int fd, const std::shared_ptr<arrow::Schema>& schema) {
  auto held = std::make_shared<ClosedChunks>();
  ARROW_ASSIGN_OR_RAISE(auto open, open_file(fd, schema, true, held));
  for (const auto& magic : held->take()) ARROW_RETURN_NOT_OK(open.file->Write(magic->data(), magic->size()));
  return std::unique_ptr<ResultWriter>(std::make_unique<ChunkWriter>(std::move(open), std::move(held)));
}

}  // namespace korvane::exports
