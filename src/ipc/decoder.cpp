#include "ipc/decoder.h"

#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/dictionary.h>
#include <arrow/ipc/message.h>
#include <arrow/ipc/reader.h>
#include <arrow/memory_pool.h>
#include <arrow/record_batch.h>
#include <arrow/util/byte_size.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <utility>

namespace korvane::ipc {
namespace {

// Memory for message bodies. A large body is fresh pages from the system,
// and clearing them cost more than copying the bytes in; while a stream
// runs, the blocks its batches give back are kept for the next bodies. The
// last stream to end hands them all back. Buffers only point at their pool,
// so the pool stays for the process.
class BodyPool final : public arrow::MemoryPool {
 public:
  static BodyPool& get() {
    static auto* pool = new BodyPool();
    return *pool;
  }

  arrow::Status Allocate(std::int64_t size, std::int64_t alignment, std::uint8_t** out) override {
    if (size < kLarge) return base_->Allocate(size, alignment, out);
    const std::int64_t cap = rounded(size);
    {
      std::lock_guard lock(lock_);
      if (auto it = kept_.find({cap, alignment}); it != kept_.end()) {
        *out = it->second;
        kept_.erase(it);
        kept_bytes_ -= cap;
        return arrow::Status::OK();
      }
    }
    return base_->Allocate(cap, alignment, out);
  }

  arrow::Status Reallocate(std::int64_t old_size, std::int64_t new_size, std::int64_t alignment,
                           std::uint8_t** ptr) override {
    if (old_size < kLarge && new_size < kLarge) return base_->Reallocate(old_size, new_size, alignment, ptr);
    if (old_size >= kLarge && new_size >= kLarge && rounded(old_size) == rounded(new_size)) return arrow::Status::OK();
    std::uint8_t* grown = nullptr;
    ARROW_RETURN_NOT_OK(Allocate(new_size, alignment, &grown));
    std::memcpy(grown, *ptr, static_cast<std::size_t>(std::min(old_size, new_size)));
    Free(*ptr, old_size, alignment);
    *ptr = grown;
    return arrow::Status::OK();
  }

  void Free(std::uint8_t* buffer, std::int64_t size, std::int64_t alignment) override {
    if (size < kLarge) return base_->Free(buffer, size, alignment);
    const std::int64_t cap = rounded(size);
    {
      std::lock_guard lock(lock_);
      if (users_ > 0 && kept_bytes_ + cap <= kKeepLimit) {
        kept_.emplace(std::pair{cap, alignment}, buffer);
        kept_bytes_ += cap;
        return;
      }
    }
    base_->Free(buffer, cap, alignment);
  }

  std::int64_t bytes_allocated() const override { return base_->bytes_allocated(); }
  std::int64_t total_bytes_allocated() const override { return base_->total_bytes_allocated(); }
  std::int64_t num_allocations() const override { return base_->num_allocations(); }
  std::string backend_name() const override { return base_->backend_name(); }

  // A kept block for the next body of about this size, its pages touched
  // here rather than by the copy into it.
  void prepare(std::int64_t size, std::int64_t alignment) {
    if (size < kLarge) return;
    const std::int64_t cap = rounded(size);
    {
      std::lock_guard lock(lock_);
      // One ready block per size is enough: the decoders of a stream copy
      // one body at a time, and a block nobody takes stays until the end.
      if (users_ == 0 || kept_.count({cap, alignment}) > 0 || preparing_.count(cap) > 0) return;
      preparing_.insert(cap);
    }
    std::uint8_t* block = nullptr;
    if (base_->Allocate(cap, alignment, &block).ok()) {
      touch(block, size);
      Free(block, cap, alignment);
    }
    std::lock_guard lock(lock_);
    preparing_.erase(cap);
  }

  void enter() {
    std::lock_guard lock(lock_);
    ++users_;
  }
  void leave() {
    std::multimap<std::pair<std::int64_t, std::int64_t>, std::uint8_t*> drop;
    {
      std::lock_guard lock(lock_);
      if (--users_ > 0) return;
      drop.swap(kept_);
      kept_bytes_ = 0;
    }
    for (auto& [key, mem] : drop) base_->Free(mem, key.first, key.second);
  }

 private:
  // Bodies below this come from the default pool as they are: small blocks
  // are cheap there. Large ones are rounded up so a block fits the next
  // body of a similar size.
  static constexpr std::int64_t kLarge = 1 << 20;
  static constexpr std::int64_t kKeepLimit = std::int64_t{512} << 20;
  static std::int64_t rounded(std::int64_t size) { return (size + kLarge - 1) / kLarge * kLarge; }

  // The first `size` bytes given real pages: one call for the whole
  // page-aligned run where the kernel can (no trap per page), a write per
  // page otherwise.
  static void touch(std::uint8_t* block, std::int64_t size) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto* at = reinterpret_cast<volatile std::uint8_t*>(block);
    const auto begin = (reinterpret_cast<std::uintptr_t>(block) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(block) + static_cast<std::uintptr_t>(size)) / page * page;
    if (end > begin && ::madvise(reinterpret_cast<void*>(begin), end - begin, kPopulateWrite) == 0) {
      at[0] = 0;
      at[size - 1] = 0;
      return;
    }
    for (std::int64_t i = 0; i < size; i += static_cast<std::int64_t>(page)) at[i] = 0;
    at[size - 1] = 0;
  }
#ifdef MADV_POPULATE_WRITE
  static constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
  static constexpr int kPopulateWrite = 23;  // older headers; an older kernel refuses it and the loop runs
#endif

  // The system allocator, not the wheel's default pool: that one hands out
  // large blocks in huge pages, which the kernel clears whole on the first
  // touch; in a fresh process that cost three times the whole fetch.
  arrow::MemoryPool* base_ = arrow::system_memory_pool();
  std::mutex lock_;
  int users_ = 0;
  std::int64_t kept_bytes_ = 0;
  std::multimap<std::pair<std::int64_t, std::int64_t>, std::uint8_t*> kept_;  // (size, alignment) -> block
  std::set<std::int64_t> preparing_;                                          // sizes being readied
};

arrow::ipc::IpcReadOptions read_options() {
  auto options = arrow::ipc::IpcReadOptions::Defaults();
  options.memory_pool = &BodyPool::get();
  // The decoders already run on the runtime's workers, one per stream.
  options.use_threads = false;
  return options;
}

Err<Error> arrow_error(std::string_view what, const arrow::Status& status) {
  return err(Error{std::string(what) + ": " + status.message()});
}

// The messages handed to Arrow's stream reader one by one; it asks for the
// next one only when a record batch (with the dictionaries before it) is
// queued, so an empty queue is never taken for the stream's end.
class QueuedMessages final : public arrow::ipc::MessageReader {
 public:
  arrow::Result<std::unique_ptr<arrow::ipc::Message>> ReadNextMessage() override {
    if (queue_.empty()) return nullptr;
    auto message = std::move(queue_.front());
    queue_.pop_front();
    return message;
  }
  void push(std::unique_ptr<arrow::ipc::Message> message) { queue_.push_back(std::move(message)); }

 private:
  std::deque<std::unique_ptr<arrow::ipc::Message>> queue_;
};

// Follows the message framing beside the stream decoder: it tells whether
// the bytes so far end on a message boundary, which the decoder does not
// say. It keeps each message's prefix and metadata and only counts the
// body, so the stream's bytes are gathered once, by the decoder.
class Framing {
 public:
  void consume(const std::uint8_t* data, std::size_t len) {
    while (len > 0 && !lost_ && !eos_) {
      if (body_left_ > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(body_left_, len));
        body_left_ -= n;
        data += n;
        len -= n;
        continue;
      }
      const std::size_t n = std::min(need_ - head_.size(), len);
      head_.append(reinterpret_cast<const char*>(data), n);
      data += n;
      len -= n;
      if (head_.size() == need_) step();
    }
  }
  bool on_boundary() const { return eos_ || (!lost_ && body_left_ == 0 && phase_ == Phase::Prefix && head_.empty()); }

 private:
  enum class Phase { Prefix, Length, Metadata };
  // Metadata this long is no stream of ours; the decoder says what is wrong.
  static constexpr std::size_t kMetadataLimit = 64 << 20;

  static std::uint32_t u32(const char* at) {
    std::uint32_t v;
    std::memcpy(&v, at, sizeof v);
    return v;  // little-endian, as the format and this machine are
  }
  void step() {
    switch (phase_) {
      case Phase::Prefix: {
        const std::uint32_t v = u32(head_.data());
        head_.clear();
        if (v == 0xFFFFFFFFu) {
          phase_ = Phase::Length;
          need_ = 4;
        } else {
          metadata(v);  // the old format: the length alone
        }
        return;
      }
      case Phase::Length: {
        const std::uint32_t v = u32(head_.data());
        head_.clear();
        metadata(v);
        return;
      }
      case Phase::Metadata: {
        const auto body = body_length(head_);
        head_.clear();
        if (!body) {
          lost_ = true;
          return;
        }
        body_left_ = *body;
        phase_ = Phase::Prefix;
        need_ = 4;
        return;
      }
    }
  }
  void metadata(std::uint32_t len) {
    if (len == 0) {
      eos_ = true;
    } else if (len > kMetadataLimit) {
      lost_ = true;
    } else {
      phase_ = Phase::Metadata;
      need_ = len;
    }
  }
  // The body length of a message's metadata: the flatbuffer table Message
  // has it in its fourth field (version, header type, header, bodyLength).
  static std::optional<std::uint64_t> body_length(const std::string& m) {
    const auto in = [&](std::size_t at, std::size_t n) { return at <= m.size() && n <= m.size() - at; };
    if (!in(0, 4)) return std::nullopt;
    const std::size_t table = u32(m.data());
    if (!in(table, 4)) return std::nullopt;
    std::int32_t back;
    std::memcpy(&back, m.data() + table, sizeof back);
    const std::int64_t vtable = static_cast<std::int64_t>(table) - back;
    if (vtable < 0 || !in(static_cast<std::size_t>(vtable), 4)) return std::nullopt;
    std::uint16_t vlen, field;
    std::memcpy(&vlen, m.data() + vtable, sizeof vlen);
    constexpr std::size_t kSlot = 4 + 2 * 3;
    if (vlen < kSlot + 2) return std::uint64_t{0};  // absent: the default, no body
    if (!in(static_cast<std::size_t>(vtable) + kSlot, 2)) return std::nullopt;
    std::memcpy(&field, m.data() + vtable + kSlot, sizeof field);
    if (field == 0) return std::uint64_t{0};
    if (!in(table + field, 8)) return std::nullopt;
    std::int64_t body;
    std::memcpy(&body, m.data() + table + field, sizeof body);
    if (body < 0) return std::nullopt;
    return static_cast<std::uint64_t>(body);
  }

  Phase phase_ = Phase::Prefix;
  std::size_t need_ = 4;
  std::string head_;
  std::uint64_t body_left_ = 0;
  bool eos_ = false;
  bool lost_ = false;  // not a stream we can follow: never on a boundary
};

// Keeps the stream decoder's batches, each checked as it is decoded; a
// batch that fails stops the decoder with that failure.
class Collector final : public arrow::ipc::Listener {
 public:
  arrow::Status OnRecordBatchDecoded(std::shared_ptr<arrow::RecordBatch> batch) override {
    auto checked = validate(*batch);
    if (!checked.ok()) {
      invalid = std::move(checked).error();
      return arrow::Status::Invalid(invalid->message);
    }
    batches.push_back(std::move(batch));
    return arrow::Status::OK();
  }
  std::deque<std::shared_ptr<arrow::RecordBatch>> batches;
  std::optional<Error> invalid;
};

}  // namespace

arrow::MemoryPool* body_pool() { return &BodyPool::get(); }

PoolUse::PoolUse() { BodyPool::get().enter(); }
PoolUse::~PoolUse() { BodyPool::get().leave(); }

void prepare_body(std::int64_t size) { BodyPool::get().prepare(size, arrow::kDefaultBufferAlignment); }

Result<std::shared_ptr<arrow::Buffer>, Error> allocate_body(std::int64_t size) {
  auto buffer = arrow::AllocateBuffer(size, body_pool());
  if (!buffer.ok()) return arrow_error("no memory for a message body", buffer.status());
  return std::shared_ptr<arrow::Buffer>(*std::move(buffer));
}

Status<Error> validate(const arrow::RecordBatch& batch) {
  auto status = batch.ValidateFull();
  if (!status.ok()) return arrow_error(kInvalidBatch, status);
  return {};
}

Result<std::shared_ptr<arrow::Schema>, Error> decode_schema(std::string_view encapsulated) {
  // Copied once: the listing's bytes keep no alignment, and a schema is small.
  auto bytes = arrow::Buffer::FromString(std::string(encapsulated));
  arrow::io::BufferReader reader(bytes);
  arrow::ipc::DictionaryMemo memo;
  auto schema = arrow::ipc::ReadSchema(&reader, &memo);
  if (!schema.ok()) return arrow_error("schema does not decode", schema.status());
  return *std::move(schema);
}

struct MessageDecoder::State {
  std::unique_ptr<QueuedMessages> pending = std::make_unique<QueuedMessages>();
  QueuedMessages* queue = pending.get();  // owned by the reader once it exists
  std::shared_ptr<arrow::ipc::RecordBatchStreamReader> reader;
};

MessageDecoder::MessageDecoder() : state_(std::make_unique<State>()) {}
MessageDecoder::~MessageDecoder() = default;
MessageDecoder::MessageDecoder(MessageDecoder&&) noexcept = default;
MessageDecoder& MessageDecoder::operator=(MessageDecoder&&) noexcept = default;

std::int64_t Unchecked::num_rows() const { return batch_->num_rows(); }
std::int64_t Unchecked::buffer_bytes() const { return arrow::util::TotalBufferSize(*batch_); }

Result<Batch, Error> check(Unchecked unchecked) {
  KORVANE_CHECK(validate(*unchecked.batch_));
  return std::move(unchecked.batch_);
}

Result<Batch, Error> MessageDecoder::decode(std::shared_ptr<arrow::Buffer> metadata,
                                            std::shared_ptr<arrow::Buffer> body) {
  KORVANE_TRY(auto decoded, decode_unchecked(std::move(metadata), std::move(body)));
  if (!decoded) return Batch{};
  return check(*std::move(decoded));
}

Result<std::optional<Unchecked>, Error> MessageDecoder::decode_unchecked(std::shared_ptr<arrow::Buffer> metadata,
                                                                         std::shared_ptr<arrow::Buffer> body) {
  using Decoded = std::optional<Unchecked>;
  State& s = *state_;
  if (!body) body = std::make_shared<arrow::Buffer>(nullptr, 0);
  const std::int64_t body_bytes = body->size();
  auto opened = arrow::ipc::Message::Open(std::move(metadata), std::move(body));
  if (!opened.ok()) return arrow_error("IPC message does not decode", opened.status());
  auto message = *std::move(opened);
  const auto type = message->type();
  if (!s.reader) {
    if (type != arrow::ipc::MessageType::SCHEMA) return err(Error{"IPC stream does not begin with a schema"});
    s.queue->push(std::move(message));
    auto reader = arrow::ipc::RecordBatchStreamReader::Open(std::move(s.pending), read_options());
    if (!reader.ok()) return arrow_error("IPC schema does not decode", reader.status());
    s.reader = *std::move(reader);
    return Decoded{};
  }
  switch (type) {
    case arrow::ipc::MessageType::DICTIONARY_BATCH:
      // Read with the record batch that follows: the reader takes the
      // dictionaries it needs before each batch.
      s.queue->push(std::move(message));
      return Decoded{};
    case arrow::ipc::MessageType::RECORD_BATCH: {
      s.queue->push(std::move(message));
      std::shared_ptr<arrow::RecordBatch> batch;
      auto read = s.reader->ReadNext(&batch);
      if (!read.ok()) return arrow_error("IPC record batch does not decode", read);
      if (!batch) return err(Error{"IPC record batch does not decode: no batch"});
      return Decoded(Unchecked(std::move(batch), body_bytes));
    }
    case arrow::ipc::MessageType::SCHEMA: return err(Error{"IPC stream carries a second schema"});
    default: return err(Error{"IPC message of an unexpected type"});
  }
}

std::shared_ptr<arrow::Schema> MessageDecoder::schema() const {
  return state_->reader ? state_->reader->schema() : nullptr;
}

struct StreamDecoder::State {
  std::shared_ptr<Collector> collector = std::make_shared<Collector>();
  arrow::ipc::StreamDecoder decoder{collector, read_options()};
  Framing framing;
};

StreamDecoder::StreamDecoder() : state_(std::make_unique<State>()) {}
StreamDecoder::~StreamDecoder() = default;
StreamDecoder::StreamDecoder(StreamDecoder&&) noexcept = default;
StreamDecoder& StreamDecoder::operator=(StreamDecoder&&) noexcept = default;

Status<Error> StreamDecoder::consume(std::shared_ptr<arrow::Buffer> chunk) {
  State& s = *state_;
  const auto* data = chunk->data();
  const auto size = static_cast<std::size_t>(chunk->size());
  // Handed over as it came: the decoder slices it, so it is kept alive by
  // the batches that point into it.
  if (auto st = s.decoder.Consume(std::move(chunk)); !st.ok()) {
    if (s.collector->invalid) return err(*std::move(s.collector->invalid));
    return arrow_error("IPC stream does not decode", st);
  }
  s.framing.consume(data, size);
  return {};
}

std::optional<Batch> StreamDecoder::take() {
  auto& batches = state_->collector->batches;
  if (batches.empty()) return std::nullopt;
  Batch batch = std::move(batches.front());
  batches.pop_front();
  return batch;
}

std::shared_ptr<arrow::Schema> StreamDecoder::schema() const { return state_->decoder.schema(); }

bool StreamDecoder::on_boundary() const { return state_->framing.on_boundary(); }

}  // namespace korvane::ipc
