#include "exports/parquet_writer.h"

#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <arrow/array.h>
#include <arrow/array/data.h>
#include <arrow/buffer.h>
#include <arrow/builder.h>
#include <arrow/compute/api_vector.h>
#include <arrow/compute/exec.h>
#include <arrow/io/file.h>
#include <arrow/memory_pool.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>
#include <arrow/type_traits.h>
#include <arrow/util/base64.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/key_value_metadata.h>
#include <arrow/util/thread_pool.h>
#include <parquet/arrow/schema.h>
#include <parquet/arrow/writer.h>
#include <parquet/column_writer.h>
#include <parquet/exception.h>
#include <parquet/file_writer.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>
#include <parquet/schema.h>

#include "core/process.h"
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

// The writer's own pool, given back on a worker once the writer is gone:
// returning the blocks it kept to the system takes a while (a few hundred
// MiB unmapped), and the export is complete by then.
class OwnPool {
 public:
  explicit OwnPool(std::shared_ptr<arrow::MemoryPool> pool) : pool_(std::move(pool)) {}
  OwnPool(const OwnPool&) = delete;
  OwnPool& operator=(const OwnPool&) = delete;
  ~OwnPool() {
    if (!pool_) return;
    // Without a runtime to post to, the pool is given back here.
    attempt_in_destructor([&] { asio::post(runtime::executor(), [pool = std::move(pool_)] {}); });
  }

 private:
  std::shared_ptr<arrow::MemoryPool> pool_;
};

// The column chunks of a row group are encoded on the runtime's workers. The
// tasks never wait for anything, and the threads that wait for them are the
// exporters', never a worker, so any number of exports share the workers
// without the deadlock of writers that wait inside the pool they feed.
class WorkerExecutor final : public arrow::internal::Executor {
 public:
  int GetCapacity() override { return static_cast<int>(runtime::cpu_count()); }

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

// The type with every dictionary inside it replaced by its value type; the
// types the Parquet writer cannot hold (unions) stay as they are.
std::shared_ptr<arrow::DataType> values_type(const std::shared_ptr<arrow::DataType>& type) {
  if (!has_dictionary(*type)) return type;
  auto field_of = [](const std::shared_ptr<arrow::Field>& field) {
    return field->WithType(values_type(field->type()));
  };
  switch (type->id()) {
    case arrow::Type::DICTIONARY: return values_type(static_cast<const arrow::DictionaryType&>(*type).value_type());
    case arrow::Type::STRUCT: {
      arrow::FieldVector fields;
      for (const auto& field : type->fields()) fields.push_back(field_of(field));
      return arrow::struct_(std::move(fields));
    }
    case arrow::Type::LIST: return arrow::list(field_of(type->field(0)));
    case arrow::Type::LARGE_LIST: return arrow::large_list(field_of(type->field(0)));
    case arrow::Type::LIST_VIEW: return arrow::list_view(field_of(type->field(0)));
    case arrow::Type::LARGE_LIST_VIEW: return arrow::large_list_view(field_of(type->field(0)));
    case arrow::Type::FIXED_SIZE_LIST:
      return arrow::fixed_size_list(field_of(type->field(0)),
                                    static_cast<const arrow::FixedSizeListType&>(*type).list_size());
    case arrow::Type::MAP: {
      const auto& map = static_cast<const arrow::MapType&>(*type);
      return std::make_shared<arrow::MapType>(field_of(map.value_field()), map.keys_sorted());
    }
    default: return type;
  }
}

std::shared_ptr<arrow::Schema> values_schema(const std::shared_ptr<arrow::Schema>& schema) {
  arrow::FieldVector fields;
  for (const auto& field : schema->fields()) fields.push_back(field->WithType(values_type(field->type())));
  return arrow::schema(std::move(fields), schema->metadata());
}

template <typename Index>
arrow::Status append_taken(arrow::ArrayBuilder& builder, const arrow::ArraySpan& entries,
                           const arrow::ArrayData& indices) {
  const Index* index = indices.GetValues<Index>(1);
  for (int64_t i = 0; i < indices.length; ++i) {
    if (indices.IsNull(i)) {
      ARROW_RETURN_NOT_OK(builder.AppendNull());
      continue;
    }
    const auto at = static_cast<int64_t>(index[i]);
    if (at < 0 || at >= entries.length) return arrow::Status::IndexError("dictionary index ", at, " out of bounds");
    ARROW_RETURN_NOT_OK(builder.AppendArraySlice(entries, at, 1));
  }
  return arrow::Status::OK();
}

// The entries that `indices` name, one at a time: for the value types whose
// take the Arrow library keeps out of its core (the views).
arrow::Result<std::shared_ptr<arrow::Array>> taken_one_by_one(const arrow::Array& entries, const arrow::Array& indices,
                                                              arrow::MemoryPool* pool) {
  std::unique_ptr<arrow::ArrayBuilder> builder;
  ARROW_RETURN_NOT_OK(arrow::MakeBuilder(pool, entries.type(), &builder));
  ARROW_RETURN_NOT_OK(builder->Reserve(indices.length()));
  const arrow::ArraySpan span(*entries.data());
  const arrow::ArrayData& data = *indices.data();
  switch (indices.type_id()) {
    case arrow::Type::INT8: ARROW_RETURN_NOT_OK(append_taken<int8_t>(*builder, span, data)); break;
    case arrow::Type::UINT8: ARROW_RETURN_NOT_OK(append_taken<uint8_t>(*builder, span, data)); break;
    case arrow::Type::INT16: ARROW_RETURN_NOT_OK(append_taken<int16_t>(*builder, span, data)); break;
    case arrow::Type::UINT16: ARROW_RETURN_NOT_OK(append_taken<uint16_t>(*builder, span, data)); break;
    case arrow::Type::INT32: ARROW_RETURN_NOT_OK(append_taken<int32_t>(*builder, span, data)); break;
    case arrow::Type::UINT32: ARROW_RETURN_NOT_OK(append_taken<uint32_t>(*builder, span, data)); break;
    case arrow::Type::INT64: ARROW_RETURN_NOT_OK(append_taken<int64_t>(*builder, span, data)); break;
    case arrow::Type::UINT64: ARROW_RETURN_NOT_OK(append_taken<uint64_t>(*builder, span, data)); break;
    default: return arrow::Status::Invalid("dictionary index type ", indices.type()->ToString());
  }
  return builder->Finish();
}

// A dictionary column is handed to the Parquet writer as the values its rows
// stand for. Given the dictionary itself, the library sizes the dictionary
// page by every entry but fills it with the distinct ones (the rest of the
// page is whatever the memory held) and takes the statistics from entries no
// row uses; from the values it builds the dictionary of the rows' own values.
// The file's Arrow schema still names the dictionary, so readers get one
// back. Shares what it does not change.
arrow::Result<std::shared_ptr<arrow::ArrayData>> as_values(const std::shared_ptr<arrow::ArrayData>& data,
                                                           arrow::MemoryPool* pool) {
  if (!has_dictionary(*data->type)) return data;
  if (data->type->id() == arrow::Type::DICTIONARY) {
    auto indices = data->Copy();
    indices->type = static_cast<const arrow::DictionaryType&>(*data->type).index_type();
    indices->dictionary = nullptr;
    arrow::compute::ExecContext context(pool);
    auto entries = arrow::MakeArray(data->dictionary);
    auto index_array = arrow::MakeArray(std::move(indices));
    auto values = arrow::compute::Take(*entries, *index_array, arrow::compute::TakeOptions::Defaults(), &context);
    if (values.status().IsNotImplemented()) values = taken_one_by_one(*entries, *index_array, pool);
    ARROW_RETURN_NOT_OK(values.status());
    return as_values((*values)->data(), pool);
  }
  auto type = values_type(data->type);
  if (type == data->type) return data;
  auto out = data->Copy();
  out->type = std::move(type);
  for (auto& child : out->child_data) {
    ARROW_ASSIGN_OR_RAISE(child, as_values(child, pool));
  }
  return out;
}

// Only the Arrow schema, so that a reader gets the exact Arrow types back.
arrow::Result<std::shared_ptr<const arrow::KeyValueMetadata>> schema_metadata(const arrow::Schema& schema) {
  ARROW_ASSIGN_OR_RAISE(auto serialized, arrow::ipc::SerializeSchema(schema));
  return arrow::key_value_metadata({"ARROW:schema"}, {arrow::util::base64_encode(serialized->ToString())});
}

// A parquet::ParquetFileWriter call's failure as a status: the library
// throws from its lower layers.
template <typename Call>
arrow::Status caught(Call&& call) {
  try {
    call();
  } catch (const parquet::ParquetStatusException& e) {
    return e.status();
  } catch (const parquet::ParquetException& e) {
    return arrow::Status::IOError(e.what());
  } catch (const std::bad_alloc&) {
    return arrow::Status::OutOfMemory("out of memory");
  }
  return arrow::Status::OK();
}

struct OpenFile {
  std::shared_ptr<arrow::MemoryPool> pool;  // the writer's own, or null
  arrow::MemoryPool* pool_in_use;
  std::shared_ptr<parquet::ArrowWriterProperties> arrow_properties;
  std::unique_ptr<parquet::ParquetFileWriter> writer;
  std::shared_ptr<arrow::io::OutputStream> file;
  std::shared_ptr<arrow::Schema> schema;
};

// The batch, checked against the file's schema; with `values`, the schema
// the library's writer takes, its dictionaries written as their values.
arrow::Result<std::shared_ptr<arrow::RecordBatch>> taken_batch(const arrow::RecordBatch& batch,
                                                               const arrow::Schema& schema,
                                                               const std::shared_ptr<arrow::Schema>& values,
                                                               arrow::MemoryPool* pool) {
  if (!batch.schema()->Equals(schema, false)) {
    return arrow::Status::Invalid("Record batch schema ", batch.schema()->ToString(),
                                  " does not match the file's schema ", schema.ToString());
  }
  std::vector<std::shared_ptr<arrow::ArrayData>> columns;
  columns.reserve(static_cast<size_t>(batch.num_columns()));
  for (int c = 0; c < batch.num_columns(); ++c) {
    if (values == nullptr) {
      columns.push_back(batch.column_data(c));
    } else {
      ARROW_ASSIGN_OR_RAISE(auto column, as_values(batch.column_data(c), pool));
      columns.push_back(std::move(column));
    }
  }
  return arrow::RecordBatch::Make(values ? values : batch.schema(), batch.num_rows(), std::move(columns));
}

bool schema_has_dictionary(const arrow::Schema& schema) {
  return std::ranges::any_of(schema.fields(), [](const auto& field) { return has_dictionary(*field->type()); });
}

// Serial: batches are kept until they make a whole row group, which is then
// written column by column; the library encodes a column chunk in one go
// much faster than it interleaves many small batches. Parallel, with a
// column that has parts of its own (a struct, a list): each batch is encoded
// as it comes, its column chunks side by side, into the open row group,
// which the library keeps in memory until it is full; the batch is then
// released. Either way memory stays at one row group, and the two write the
// same bytes: each column gets the same runs of values in the same order.
class ParquetWriter final : public ResultWriter {
 public:
  // `writer` takes `schema` with its dictionaries as their values.
  ParquetWriter(std::shared_ptr<arrow::MemoryPool> pool, arrow::MemoryPool* pool_in_use,
                std::unique_ptr<parquet::arrow::FileWriter> writer, std::shared_ptr<arrow::io::OutputStream> file,
                std::shared_ptr<arrow::Schema> schema, bool parallel)
      : pool_(std::move(pool)),
        pool_in_use_(pool_in_use),
        writer_(std::move(writer)),
        file_(std::move(file)),
        schema_(std::move(schema)),
        parallel_(parallel),
        has_dictionary_(schema_has_dictionary(*schema_)) {}

  ~ParquetWriter() override {
    if (closed_) return;
    // Dropped after a failure: the file keeps the row groups written so
    // far and gets no footer, so that no reader takes it for a whole result.
    (void)file_->Close();
    attempt_in_destructor([&] { writer_.reset(); });
  }

  Status<ExportError> write(const arrow::RecordBatch& batch) override {
    auto taken = taken_batch(batch, *schema_, has_dictionary_ ? writer_->schema() : nullptr, pool_in_use_);
    if (!taken.ok()) return err(parquet_error(taken.status()));
    if (batch.num_rows() == 0) return {};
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

  OwnPool pool_;  // outlives everything the writer allocated
  arrow::MemoryPool* pool_in_use_;
  std::unique_ptr<parquet::arrow::FileWriter> writer_;
  std::shared_ptr<arrow::io::OutputStream> file_;
  std::shared_ptr<arrow::Schema> schema_;
  const bool parallel_;
  const bool has_dictionary_;
  std::vector<std::shared_ptr<arrow::RecordBatch>> pending_;
  int64_t pending_rows_ = 0;
  bool closed_ = false;
};

// A column without parts of its own: one leaf, whose levels are its nulls.
bool is_flat(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::NA:
    case arrow::Type::EXTENSION: return false;
    case arrow::Type::DICTIONARY: return is_flat(*static_cast<const arrow::DictionaryType&>(type).value_type());
    default: return !arrow::is_nested(type.id());
  }
}

// How far the slowest column may trail the batches handed over, in rows:
// enough that no column waits for the next batch while the exporter reads
// it, little beside the row group the file keeps in memory.
constexpr int64_t kMaxLagRows = 262144;

// How much of the closed chunks the exporter copies to the file per batch.
constexpr int64_t kCopyStep = int64_t{8} << 20;

// What the library writes to the file while the column chunks are closed on
// the workers: each closed chunk is handed over here whole, and the exporting
// thread copies what has come to the file, in order. The position is the
// file's as it will be.
class HeldFile final : public arrow::io::OutputStream {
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
  ChunkWriter(OpenFile open, std::shared_ptr<HeldFile> held)
      : pool_(std::move(open.pool)),
        arrow_properties_(std::move(open.arrow_properties)),
        file_(std::move(open.file)),
        held_(std::move(held)),
        writer_(std::move(open.writer)),
        schema_(std::move(open.schema)),
        shared_(std::make_shared<Shared>()) {
    for (int c = 0; c < schema_->num_fields(); ++c) {
      chains_.push_back(
          std::make_unique<Chain>(schema_->field(c)->nullable(), open.pool_in_use, arrow_properties_.get()));
      shared_->chains.push_back(chains_.back().get());
    }
  }

  ~ChunkWriter() override {
    // The chains write into the row group: they stop before it goes.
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
    int64_t offset = 0;
    while (offset < batch.num_rows()) {
      if (group_rows_ == kRowGroupRows) KORVANE_CHECK(end_row_group());
      if (row_group_ == nullptr) KORVANE_CHECK(start_row_group());
      const int64_t take = std::min(batch.num_rows() - offset, kRowGroupRows - group_rows_);
      queue((*taken)->Slice(offset, take));
      group_rows_ += take;
      offset += take;
    }
    // The chunks closed so far go to the file while the workers encode, a
    // step at a time: a whole row group's copy would keep the next batches
    // from them.
    KORVANE_CHECK(copy_held(kCopyStep));
    // A column's failure waits for the row group's end: a column before it
    // may still fail further on, and that is the failure the one-thread
    // writer, which writes a row group column by column, reports.
    wait_until([&] { return lag() <= kMaxLagRows; });
    return {};
  }

  Status<ExportError> drain() override {
    if (failed_) return err(*failed_);
    wait_until([&] { return idle(); });
    KORVANE_CHECK(copy_held());
    return chain_failure();
  }

  // Closed only once the footer is in the file: after a failure here the
  // destructor still keeps the footer out, whichever step failed.
  Status<ExportError> close() override {
    if (failed_) return err(*failed_);
    if (row_group_ != nullptr) KORVANE_CHECK(end_row_group());
    if (auto s = caught([&] { writer_->Close(); }); !s.ok()) return failed(parquet_error(s));
    KORVANE_CHECK(copy_held());
    closed_ = true;
    return {};
  }

 private:
  struct Chain {
    Chain(bool nullable, arrow::MemoryPool* pool, parquet::ArrowWriterProperties* properties)
        : nullable(nullable), context(pool, properties) {}
    const bool nullable;
    parquet::ArrowWriteContext context;              // the chain's own
    std::shared_ptr<arrow::ResizableBuffer> levels;  // the chain's own
    parquet::ColumnWriter* writer = nullptr;         // set while the chain is idle
    // Slices in order; a null one ends the row group.
    std::deque<std::shared_ptr<arrow::Array>> queued;  // under Shared::mutex
    int64_t queued_rows = 0;                           // under Shared::mutex
    bool running = false;                              // under Shared::mutex
    bool ended = false;                                // under Shared::mutex: its slices are all in
    arrow::Status failure;                             // under Shared::mutex
  };

  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    // The writer's: once no chain runs, a task that is still ending touches
    // only this.
    std::vector<Chain*> chains;
    size_t next_close = 0;   // under mutex: the first column writer not closed
    bool closing = false;    // under mutex: a worker is closing column writers
    bool abandoned = false;  // under mutex: the chains drop what is queued
  };

  static arrow::Status encode(Chain& chain, const arrow::Array& slice) {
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
  static void close_in_order(Shared& shared, std::unique_lock<std::mutex>& lock) {
    if (shared.closing) return;
    shared.closing = true;
    while (!shared.abandoned && shared.next_close < shared.chains.size()) {
      Chain& chain = *shared.chains[shared.next_close];
      if (!chain.ended || !chain.failure.ok()) break;
      lock.unlock();
      auto s = caught([&] { chain.writer->Close(); });
      lock.lock();
      if (!s.ok()) {
        chain.failure = std::move(s);
        break;
      }
      ++shared.next_close;
    }
    shared.closing = false;
  }

  // On a worker: the chain's slices in order until none is left. A chain
  // that failed takes no more of them.
  static void run(const std::shared_ptr<Shared>& shared, Chain& chain) {
    std::unique_lock lock(shared->mutex);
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
    std::vector<Chain*> start;
    {
      std::lock_guard lock(shared_->mutex);
      for (size_t c = 0; c < shared_->chains.size(); ++c) {
        Chain& chain = *shared_->chains[c];
        chain.queued.push_back(slice ? slice->column(static_cast<int>(c)) : nullptr);
        if (slice) chain.queued_rows += slice->num_rows();
        if (!chain.running) {
          chain.running = true;
          start.push_back(&chain);
        }
      }
    }
    for (Chain* chain : start) {
      asio::post(runtime::executor(), [shared = shared_, chain] { run(shared, *chain); });
    }
  }

  // Under Shared::mutex.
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
      Chain& chain = *shared_->chains[c];
      auto s = caught([&] { chain.writer = row_group_->column(static_cast<int>(c)); });
      if (!s.ok()) return failed(parquet_error(s));
      chain.ended = false;
    }
    shared_->next_close = 0;
    group_rows_ = 0;
    return {};
  }

  // Waits until every column writer of the row group is closed, or one
  // failed; the closing of the row group itself then only finishes its
  // metadata. Its chunks stay held until the next row group is under way.
  Status<ExportError> end_row_group() {
    queue(nullptr);
    // What is left of the row group before goes while the columns close, so
    // that no more than one row group's chunks are ever held.
    KORVANE_CHECK(copy_held());
    wait_until([&] { return idle(); });
    KORVANE_CHECK(chain_failure());
    if (auto s = caught([&] { row_group_->Close(); }); !s.ok()) return failed(parquet_error(s));
    row_group_ = nullptr;
    return {};
  }

  OwnPool pool_;                                                      // outlives everything the writer allocated
  std::shared_ptr<parquet::ArrowWriterProperties> arrow_properties_;  // the chains' contexts point to it
  std::shared_ptr<arrow::io::OutputStream> file_;
  std::shared_ptr<HeldFile> held_;
  std::unique_ptr<parquet::ParquetFileWriter> writer_;
  std::shared_ptr<arrow::Schema> schema_;
  std::shared_ptr<Shared> shared_;
  // After the pool's, before it goes: their buffers are the pool's.
  std::vector<std::unique_ptr<Chain>> chains_;
  parquet::RowGroupWriter* row_group_ = nullptr;
  int64_t group_rows_ = 0;
  std::optional<ExportError> failed_;
  bool closed_ = false;
};

arrow::Result<std::shared_ptr<parquet::schema::GroupNode>> parquet_root(
    const arrow::Schema& schema, const parquet::WriterProperties& properties,
    const parquet::ArrowWriterProperties& arrow_props) {
  std::shared_ptr<parquet::SchemaDescriptor> descriptor;
  ARROW_RETURN_NOT_OK(parquet::arrow::ToParquetSchema(&schema, properties, arrow_props, &descriptor));
  // The Arrow writer names the root "schema"; ours is "arrow_schema".
  const auto& converted = static_cast<const parquet::schema::GroupNode&>(*descriptor->schema_root());
  parquet::schema::NodeVector fields;
  for (int i = 0; i < converted.field_count(); ++i) fields.push_back(converted.field(i));
  return std::static_pointer_cast<parquet::schema::GroupNode>(
      parquet::schema::GroupNode::Make("arrow_schema", parquet::Repetition::REQUIRED, fields));
}

// A result without columns. Its rows are only a count, which the library,
// counting a row group's rows by its column chunks, would write as 0; the
// footer is made here instead, with the row groups those rows fill and the
// library's own metadata otherwise.
class RowsOnlyWriter final : public ResultWriter {
 public:
  RowsOnlyWriter(std::shared_ptr<arrow::io::OutputStream> file, std::shared_ptr<arrow::Schema> schema,
                 std::shared_ptr<parquet::schema::GroupNode> root,
                 std::shared_ptr<parquet::WriterProperties> properties,
                 std::shared_ptr<const arrow::KeyValueMetadata> metadata)
      : file_(std::move(file)),
        schema_(std::move(schema)),
        properties_(std::move(properties)),
        metadata_(std::move(metadata)) {
    descriptor_.Init(std::move(root));
  }

  ~RowsOnlyWriter() override {
    // Dropped after a failure: no footer, as for the other writers.
    if (!closed_) (void)file_->Close();
  }

  Status<ExportError> write(const arrow::RecordBatch& batch) override {
    if (!batch.schema()->Equals(*schema_, false)) {
      return err(parquet_error(arrow::Status::Invalid("Record batch schema ", batch.schema()->ToString(),
                                                      " does not match the file's schema ", schema_->ToString())));
    }
    rows_ += batch.num_rows();
    return {};
  }

  Status<ExportError> close() override {
    auto s = caught([&] {
      auto builder = parquet::FileMetaDataBuilder::Make(&descriptor_, properties_);
      int16_t ordinal = 0;
      for (int64_t left = rows_; left > 0; left -= kRowGroupRows) {
        auto* group = builder->AppendRowGroup();
        group->set_num_rows(std::min(left, kRowGroupRows));
        group->Finish(0, ordinal++);
      }
      auto footer = builder->Finish(metadata_);
      parquet::WriteFileMetaData(*footer, file_.get());
    });
    if (!s.ok()) return err(parquet_error(s));
    if (auto closed = file_->Close(); !closed.ok()) return err(parquet_error(closed));
    closed_ = true;
    return {};
  }

 private:
  std::shared_ptr<arrow::io::OutputStream> file_;
  std::shared_ptr<arrow::Schema> schema_;
  parquet::SchemaDescriptor descriptor_;
  std::shared_ptr<parquet::WriterProperties> properties_;
  std::shared_ptr<const arrow::KeyValueMetadata> metadata_;
  int64_t rows_ = 0;
  bool closed_ = false;
};

arrow::Result<std::unique_ptr<ResultWriter>> open_rows_only(int fd, const std::shared_ptr<arrow::Schema>& schema) {
  ARROW_ASSIGN_OR_RAISE(auto file, arrow::io::FileOutputStream::Open(fd));
  auto properties = writer_properties(arrow::default_memory_pool());
  ARROW_ASSIGN_OR_RAISE(auto root, parquet_root(*schema, *properties, *arrow_properties(false)));
  ARROW_ASSIGN_OR_RAISE(auto metadata, schema_metadata(*schema));
  ARROW_RETURN_NOT_OK(file->Write("PAR1", 4));
  return std::unique_ptr<ResultWriter>(std::make_unique<RowsOnlyWriter>(std::move(file), schema, std::move(root),
                                                                        std::move(properties), std::move(metadata)));
}

// `held`: the library writes there, not to the file.
arrow::Result<OpenFile> open_file(int fd, const std::shared_ptr<arrow::Schema>& schema, bool parallel,
                                  const std::shared_ptr<HeldFile>& held) {
  ARROW_ASSIGN_OR_RAISE(auto file, arrow::io::FileOutputStream::Open(fd));
  std::shared_ptr<RetainingPool> own_pool = parallel ? std::make_shared<RetainingPool>() : nullptr;
  arrow::MemoryPool* pool = parallel ? own_pool.get() : arrow::default_memory_pool();
  auto properties = writer_properties(pool);
  auto arrow_props = arrow_properties(parallel);
  ARROW_ASSIGN_OR_RAISE(auto root, parquet_root(*schema, *properties, *arrow_props));
  ARROW_ASSIGN_OR_RAISE(auto metadata, schema_metadata(*schema));
  std::unique_ptr<parquet::ParquetFileWriter> file_writer;
  ARROW_RETURN_NOT_OK(caught([&] {
    std::shared_ptr<arrow::io::OutputStream> sink = file;
    if (held) sink = held;
    file_writer = parquet::ParquetFileWriter::Open(sink, root, properties, metadata);
  }));
  return OpenFile{std::move(own_pool), pool, std::move(arrow_props), std::move(file_writer), std::move(file), schema};
}

arrow::Result<std::unique_ptr<ResultWriter>> open_writer(int fd, const std::shared_ptr<arrow::Schema>& schema,
                                                         bool parallel) {
  if (schema->num_fields() == 0) return open_rows_only(fd, schema);
  if (parallel && std::ranges::all_of(schema->fields(), [](const auto& field) { return is_flat(*field->type()); })) {
    auto held = std::make_shared<HeldFile>();
    ARROW_ASSIGN_OR_RAISE(auto open, open_file(fd, schema, parallel, held));
    for (const auto& magic : held->take()) ARROW_RETURN_NOT_OK(open.file->Write(magic->data(), magic->size()));
    return std::unique_ptr<ResultWriter>(std::make_unique<ChunkWriter>(std::move(open), std::move(held)));
  }
  ARROW_ASSIGN_OR_RAISE(auto open, open_file(fd, schema, parallel, nullptr));
  std::unique_ptr<parquet::arrow::FileWriter> writer;
  ARROW_RETURN_NOT_OK(parquet::arrow::FileWriter::Make(open.pool_in_use, std::move(open.writer), values_schema(schema),
                                                       open.arrow_properties, &writer));
  return std::unique_ptr<ResultWriter>(std::make_unique<ParquetWriter>(
      std::move(open.pool), open.pool_in_use, std::move(writer), std::move(open.file), schema, parallel));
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
  return std::move(writer).MoveValueUnsafe();
}

}  // namespace korvane::exports
