#include "exports/parquet_writer.h"

#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <arrow/array/concatenate.h>
#include <arrow/array.h>
#include <arrow/array/data.h>
#include <arrow/buffer.h>
#include <arrow/io/file.h>
#include <arrow/memory_pool.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>
#include <arrow/util/base64.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/key_value_metadata.h>
#include <arrow/util/thread_pool.h>
#include <parquet/arrow/schema.h>
#include <parquet/arrow/writer.h>
#include <parquet/exception.h>
#include <parquet/file_writer.h>
#include <parquet/properties.h>
#include <parquet/schema.h>

#include "core/runtime.h"
#include "core/thread_exit.h"

namespace korvane::exports {

namespace {

constexpr int64_t kRowGroupRows = 1048576;

// The library's text, and the system's where an I/O call failed.
ExportError parquet_error(const arrow::Status& status) {
  std::string text = status.message();
  if (status.detail()) text += ": " + status.detail()->ToString();
  return ExportError{ExportErrorKind::parquet, std::move(text)};
}

// A statistics value may be at most this long. The library cannot cut a
// value short; it leaves out a minimum or maximum that is longer, and a
// page without both leaves its column chunk without a column index.
constexpr size_t kMaxStatisticsValue = 64;

std::shared_ptr<parquet::WriterProperties> writer_properties(arrow::MemoryPool* pool) {
  // Bloom filters stay off: the builder enables them only per column, and
  // no column is named.
  return parquet::WriterProperties::Builder()
      .memory_pool(pool)
      ->compression(parquet::Compression::UNCOMPRESSED)
      ->max_row_group_length(kRowGroupRows)
      ->data_pagesize(1048576)
      ->dictionary_pagesize_limit(1048576)
      ->max_rows_per_page(20000)
      ->write_batch_size(1024)
      ->enable_dictionary()
      ->enable_statistics()
      ->max_statistics_size(kMaxStatisticsValue)
      ->enable_write_page_index()
      ->version(parquet::ParquetVersion::PARQUET_1_0)
      ->data_page_version(parquet::ParquetDataPageVersion::V1)
      ->disable_page_checksum()
      ->created_by(parquet::DEFAULT_CREATED_BY)
      ->build();
}

// The memory of one export's encoding. Each row group makes its column
// writers anew, and with them their dictionaries' hash tables and their pages'
// buffers, up to the size of a row group. Blocks of a retained size that the
// writer frees are kept for the next row group, so that it writes into pages
// that are already mapped instead of having the system clear fresh ones; the
// rest goes to the system allocator, which the workers share better than the
// default pool (its heaps are each thread's own, and memory freed on another
// thread came back to them too late to be used again).
class RetainingPool final : public arrow::MemoryPool {
 public:
  RetainingPool() : base_(arrow::system_memory_pool()) {}
  ~RetainingPool() override {
    for (auto& [size, blocks] : free_) {
      for (uint8_t* block : blocks) base_->Free(block, size, kAlignment);
    }
  }

  arrow::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override {
    if (!retained(size, alignment)) {
      ARROW_RETURN_NOT_OK(base_->Allocate(size, alignment, out));
    } else {
      const int64_t block = block_of(size);
      if (!take(block, out)) ARROW_RETURN_NOT_OK(base_->Allocate(block, kAlignment, out));
    }
    counted(size);
    ++allocations_;
    return arrow::Status::OK();
  }

  arrow::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment, uint8_t** ptr) override {
    const bool was = retained(old_size, alignment), will = retained(new_size, alignment);
    if (!was && !will) {
      ARROW_RETURN_NOT_OK(base_->Reallocate(old_size, new_size, alignment, ptr));
    } else if (was && will && block_of(new_size) == block_of(old_size)) {
      // Still fits its block.
    } else {
      uint8_t* moved = nullptr;
      ARROW_RETURN_NOT_OK(Allocate(new_size, alignment, &moved));
      std::memcpy(moved, *ptr, static_cast<size_t>(std::min(old_size, new_size)));
      Free(*ptr, old_size, alignment);
      *ptr = moved;
      return arrow::Status::OK();
    }
    counted(new_size - old_size);
    return arrow::Status::OK();
  }

  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override {
    bytes_ -= size;
    if (!retained(size, alignment)) return base_->Free(buffer, size, alignment);
    const int64_t block = block_of(size);
    {
      std::lock_guard lock(mutex_);
      if (kept_ + block <= kMaxKept) {
        free_[block].push_back(buffer);
        kept_ += block;
        return;
      }
    }
    base_->Free(buffer, block, kAlignment);
  }

  int64_t bytes_allocated() const override { return bytes_; }
  int64_t max_memory() const override { return max_; }
  int64_t total_bytes_allocated() const override { return total_; }
  int64_t num_allocations() const override { return allocations_; }
  std::string backend_name() const override { return base_->backend_name(); }

 private:
  static constexpr int64_t kAlignment = 64;
  static constexpr int64_t kSmallest = int64_t{1} << 18;
  static constexpr int64_t kMaxKept = int64_t{256} << 20;

  static bool retained(int64_t size, int64_t alignment) { return size >= kSmallest && alignment <= kAlignment; }
  static int64_t block_of(int64_t size) {
    return int64_t{1} << (64 - std::countl_zero(static_cast<uint64_t>(size - 1)));
  }

  bool take(int64_t block, uint8_t** out) {
    std::lock_guard lock(mutex_);
    auto found = free_.find(block);
    if (found == free_.end() || found->second.empty()) return false;
    *out = found->second.back();
    found->second.pop_back();
    kept_ -= block;
    return true;
  }

  void counted(int64_t change) {
    int64_t now = bytes_ += change;
    if (change > 0) total_ += change;
    int64_t seen = max_.load(std::memory_order_relaxed);
    while (now > seen && !max_.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {}
  }

  arrow::MemoryPool* base_;
  std::mutex mutex_;
  std::map<int64_t, std::vector<uint8_t*>> free_;  // under mutex_
  int64_t kept_ = 0;                               // under mutex_
  std::atomic<int64_t> bytes_{0}, max_{0}, total_{0}, allocations_{0};
};

// The column chunks of a row group are encoded on the runtime's workers. The
// tasks never wait for anything, and the threads that wait for them are the
// exporters', never a worker, so any number of exports share the workers
// without the deadlock of writers that wait inside the pool they feed.
class WorkerExecutor final : public arrow::internal::Executor {
 public:
  int GetCapacity() override { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

 protected:
  arrow::Status SpawnReal(arrow::internal::TaskHints, arrow::internal::FnOnce<void()> task, arrow::StopToken,
                          StopCallback&&) override {
    try {
      asio::post(runtime::executor(), [task = std::move(task)]() mutable { std::move(task)(); });
    } catch (const std::exception& e) {
      return arrow::Status::ExecutionError(e.what());
    }
    return arrow::Status::OK();
  }
};

arrow::internal::Executor* worker_executor() {
  static auto* executor = new WorkerExecutor;  // never destroyed: a late task may still name it
  return executor;
}

// How the work is shared out changes no byte of the file.
std::shared_ptr<parquet::ArrowWriterProperties> arrow_properties(bool parallel) {
  parquet::ArrowWriterProperties::Builder builder;
  builder.store_schema();
  if (parallel) builder.set_use_threads(true)->set_executor(worker_executor());
  return builder.build();
}

bool has_dictionary(const arrow::DataType& type) {
  if (type.id() == arrow::Type::DICTIONARY) return true;
  return std::ranges::any_of(type.fields(), [](const auto& field) { return has_dictionary(*field->type()); });
}

template <typename Index>
arrow::Result<std::shared_ptr<arrow::Buffer>> remapped_indices(const arrow::ArrayData& data,
                                                               const std::vector<int64_t>& to, uint8_t* validity,
                                                               int64_t& nulls) {
  ARROW_ASSIGN_OR_RAISE(auto buffer, arrow::AllocateBuffer(data.length * static_cast<int64_t>(sizeof(Index))));
  auto* out = reinterpret_cast<Index*>(buffer->mutable_data());
  const Index* in = data.GetValues<Index>(1);
  const uint8_t* valid = data.buffers[0] ? data.buffers[0]->data() : nullptr;
  for (int64_t i = 0; i < data.length; ++i) {
    int64_t target = -1;
    if (valid == nullptr || arrow::bit_util::GetBit(valid, data.offset + i)) target = to[static_cast<size_t>(in[i])];
    out[i] = static_cast<Index>(target < 0 ? 0 : target);
    arrow::bit_util::SetBitTo(validity, i, target >= 0);
    nulls += target < 0;
  }
  return std::shared_ptr<arrow::Buffer>(std::move(buffer));
}

// The Parquet writer refuses a dictionary that holds a null. A row that
// points at such an entry is a null row either way, so its index becomes
// null and the null entries leave the dictionary; the values read back are
// those of the result. Shares what it does not change.
arrow::Result<std::shared_ptr<arrow::ArrayData>> without_null_entries(const std::shared_ptr<arrow::ArrayData>& data) {
  std::shared_ptr<arrow::ArrayData> out;
  auto changed = [&] -> arrow::ArrayData& {
    if (!out) out = data->Copy();
    return *out;
  };
  for (size_t i = 0; i < data->child_data.size(); ++i) {
    ARROW_ASSIGN_OR_RAISE(auto child, without_null_entries(data->child_data[i]));
    if (child != data->child_data[i]) changed().child_data[i] = std::move(child);
  }
  if (data->type->id() != arrow::Type::DICTIONARY) return out ? out : data;
  ARROW_ASSIGN_OR_RAISE(auto dictionary, without_null_entries(data->dictionary));
  if (dictionary->GetNullCount() == 0) {
    if (dictionary != data->dictionary) changed().dictionary = std::move(dictionary);
    return out ? out : data;
  }
  // Each entry's place among the entries that are kept, or -1.
  auto entries = arrow::MakeArray(dictionary);
  std::vector<int64_t> to(static_cast<size_t>(entries->length()), -1);
  arrow::ArrayVector kept;
  int64_t next = 0;
  for (int64_t k = 0; k < entries->length();) {
    if (entries->IsNull(k)) {
      ++k;
      continue;
    }
    int64_t start = k;
    while (k < entries->length() && entries->IsValid(k)) to[static_cast<size_t>(k++)] = next++;
    kept.push_back(entries->Slice(start, k - start));
  }
  std::shared_ptr<arrow::Array> values = entries->Slice(0, 0);
  if (!kept.empty()) {
    ARROW_ASSIGN_OR_RAISE(values, arrow::Concatenate(kept));
  }

  ARROW_ASSIGN_OR_RAISE(auto validity, arrow::AllocateBitmap(data->length));
  int64_t nulls = 0;
  uint8_t* bits = validity->mutable_data();
  arrow::Result<std::shared_ptr<arrow::Buffer>> indices;
  switch (static_cast<const arrow::DictionaryType&>(*data->type).index_type()->id()) {
    case arrow::Type::INT8: indices = remapped_indices<int8_t>(*data, to, bits, nulls); break;
    case arrow::Type::UINT8: indices = remapped_indices<uint8_t>(*data, to, bits, nulls); break;
    case arrow::Type::INT16: indices = remapped_indices<int16_t>(*data, to, bits, nulls); break;
    case arrow::Type::UINT16: indices = remapped_indices<uint16_t>(*data, to, bits, nulls); break;
    case arrow::Type::INT32: indices = remapped_indices<int32_t>(*data, to, bits, nulls); break;
    case arrow::Type::UINT32: indices = remapped_indices<uint32_t>(*data, to, bits, nulls); break;
    case arrow::Type::INT64: indices = remapped_indices<int64_t>(*data, to, bits, nulls); break;
    case arrow::Type::UINT64: indices = remapped_indices<uint64_t>(*data, to, bits, nulls); break;
    default: return arrow::Status::Invalid("dictionary index type ", data->type->ToString());
  }
  ARROW_RETURN_NOT_OK(indices.status());
  auto moved = arrow::ArrayData::Make(
      data->type, data->length,
      {std::shared_ptr<arrow::Buffer>(std::move(validity)), std::move(indices).MoveValueUnsafe()}, nulls);
  moved->dictionary = values->data();
  return moved;
}

arrow::Result<std::shared_ptr<arrow::RecordBatch>> without_null_entries(const arrow::RecordBatch& batch) {
  std::vector<std::shared_ptr<arrow::ArrayData>> columns;
  columns.reserve(static_cast<size_t>(batch.num_columns()));
  for (int c = 0; c < batch.num_columns(); ++c) {
    ARROW_ASSIGN_OR_RAISE(auto column, without_null_entries(batch.column_data(c)));
    columns.push_back(std::move(column));
  }
  return arrow::RecordBatch::Make(batch.schema(), batch.num_rows(), std::move(columns));
}

// Only the Arrow schema, so that a reader gets the exact Arrow types back.
arrow::Result<std::shared_ptr<const arrow::KeyValueMetadata>> schema_metadata(const arrow::Schema& schema) {
  ARROW_ASSIGN_OR_RAISE(auto serialized, arrow::ipc::SerializeSchema(schema));
  return arrow::key_value_metadata({"ARROW:schema"}, {arrow::util::base64_encode(serialized->ToString())});
}

struct OpenWriter {
  std::shared_ptr<arrow::MemoryPool> pool;  // the writer's own, or null
  std::unique_ptr<parquet::arrow::FileWriter> writer;
  std::shared_ptr<arrow::io::OutputStream> file;
};

// Serial: batches are kept until they make a whole row group, which is then
// written column by column; the library encodes a column chunk in one go
// much faster than it interleaves many small batches. Parallel: each batch
// is encoded as it comes, its column chunks side by side, into the open row
// group, which the library keeps in memory until it is full; the batch is
// then released. Either way memory stays at one row group, and the two write
// the same bytes: each column gets the same runs of values in the same order.
class ParquetWriter final : public ResultWriter {
 public:
  ParquetWriter(OpenWriter open, bool parallel)
      : pool_(std::move(open.pool)),
        writer_(std::move(open.writer)),
        file_(std::move(open.file)),
        parallel_(parallel),
        has_dictionary_(std::ranges::any_of(writer_->schema()->fields(),
                                            [](const auto& field) { return has_dictionary(*field->type()); })) {}

  KORVANE_CATCHES_FORCED_UNWIND ~ParquetWriter() override {
    if (closed_) return;
    // Dropped after a failure: the file keeps the row groups written so
    // far and gets no footer, so that no reader takes it for a whole result.
    (void)file_->Close();
    try {
      writer_.reset();
    } catch (const abi::__forced_unwind&) {
      park_exiting_thread();  // a destructor: nowhere to rethrow it to
    } catch (...) {}
  }

  Status<ExportError> write(const arrow::RecordBatch& batch) override {
    if (!batch.schema()->Equals(*writer_->schema(), false)) {
      return err(
          parquet_error(arrow::Status::Invalid("Record batch schema ", batch.schema()->ToString(),
                                               " does not match the file's schema ", writer_->schema()->ToString())));
    }
    if (batch.num_rows() == 0) return {};
    auto taken = has_dictionary_ ? without_null_entries(batch)
                                 : arrow::RecordBatch::Make(batch.schema(), batch.num_rows(), batch.columns());
    if (!taken.ok()) return err(parquet_error(taken.status()));
    if (parallel_) {
      if (auto s = writer_->WriteRecordBatch(**taken); !s.ok()) return err(parquet_error(s));
      return {};
    }
    int64_t offset = 0;
    while (offset < batch.num_rows()) {
      int64_t take = std::min(batch.num_rows() - offset, kRowGroupRows - pending_rows_);
      pending_.push_back((*taken)->Slice(offset, take));
      pending_rows_ += take;
      offset += take;
      if (pending_rows_ == kRowGroupRows) KORVANE_CHECK(write_row_group());
    }
    return {};
  }

  // Closed only once the footer is in the file: after a failure here the
  // destructor still keeps the footer out, whichever step failed.
  Status<ExportError> close() override {
    if (pending_rows_ > 0) KORVANE_CHECK(write_row_group());
    if (auto s = writer_->Close(); !s.ok()) return err(parquet_error(s));
    closed_ = true;
    return {};
  }

 private:
  Status<ExportError> write_row_group() {
    auto table = arrow::Table::FromRecordBatches(writer_->schema(), pending_);
    pending_.clear();
    pending_rows_ = 0;
    if (!table.ok()) return err(parquet_error(table.status()));
    // Column by column, not through WriteTable: after a failed row group
    // that closes the file, footer and all.
    if (auto s = writer_->NewRowGroup(); !s.ok()) return err(parquet_error(s));
    for (const auto& column : (*table)->columns()) {
      if (auto s = writer_->WriteColumnChunk(column); !s.ok()) return err(parquet_error(s));
    }
    return {};
  }

  std::shared_ptr<arrow::MemoryPool> pool_;  // outlives everything the writer allocated
  std::unique_ptr<parquet::arrow::FileWriter> writer_;
  std::shared_ptr<arrow::io::OutputStream> file_;
  const bool parallel_;
  const bool has_dictionary_;
  std::vector<std::shared_ptr<arrow::RecordBatch>> pending_;
  int64_t pending_rows_ = 0;
  bool closed_ = false;
};

arrow::Result<OpenWriter> open_writer(int fd, const std::shared_ptr<arrow::Schema>& schema, bool parallel) {
  ARROW_ASSIGN_OR_RAISE(auto file, arrow::io::FileOutputStream::Open(fd));
  std::shared_ptr<RetainingPool> own_pool = parallel ? std::make_shared<RetainingPool>() : nullptr;
  arrow::MemoryPool* pool = parallel ? own_pool.get() : arrow::default_memory_pool();
  auto properties = writer_properties(pool);
  auto arrow_props = arrow_properties(parallel);
  std::shared_ptr<parquet::SchemaDescriptor> descriptor;
  ARROW_RETURN_NOT_OK(parquet::arrow::ToParquetSchema(schema.get(), *properties, *arrow_props, &descriptor));
  // The Arrow writer names the root "schema"; ours is "arrow_schema".
  const auto& converted = static_cast<const parquet::schema::GroupNode&>(*descriptor->schema_root());
  parquet::schema::NodeVector fields;
  for (int i = 0; i < converted.field_count(); ++i) fields.push_back(converted.field(i));
  auto root = std::static_pointer_cast<parquet::schema::GroupNode>(
      parquet::schema::GroupNode::Make("arrow_schema", parquet::Repetition::REQUIRED, fields));
  ARROW_ASSIGN_OR_RAISE(auto metadata, schema_metadata(*schema));
  std::unique_ptr<parquet::ParquetFileWriter> file_writer;
  try {
    file_writer = parquet::ParquetFileWriter::Open(file, root, properties, metadata);
  } catch (const parquet::ParquetStatusException& e) {
    return e.status();
  } catch (const parquet::ParquetException& e) {
    return arrow::Status::IOError(e.what());
  }
  std::unique_ptr<parquet::arrow::FileWriter> writer;
  ARROW_RETURN_NOT_OK(parquet::arrow::FileWriter::Make(pool, std::move(file_writer), schema, arrow_props, &writer));
  return OpenWriter{std::move(own_pool), std::move(writer), std::move(file)};
}

}  // namespace

Result<std::unique_ptr<ResultWriter>, ExportError> make_parquet_writer(FileSink sink,
                                                                       const std::shared_ptr<arrow::Schema>& schema,
                                                                       bool parallel) {
  // A worker waiting for workers could wait for itself; a result without
  // columns has no chunk to share out.
  parallel = parallel && !runtime::is_driving_thread() && schema->num_fields() > 0;
  auto writer = open_writer(sink.release(), schema, parallel);
  if (!writer.ok()) return err(parquet_error(writer.status()));
  return std::unique_ptr<ResultWriter>(std::make_unique<ParquetWriter>(std::move(*writer), parallel));
}

}  // namespace korvane::exports
