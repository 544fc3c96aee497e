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
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <utility>

#include "ipc/idle_sweep.h"

namespace korvane::ipc {
namespace {

// Memory for message bodies. A large body is fresh pages from the system,
// and clearing them cost more than copying the bytes in; while a stream
// runs, a block its batches give back is kept for the next body of its
// size. What is kept is bounded: one idle block of each size and kIdleLimit
// in all, so a stream whose bodies vary in size holds what it uses rather
// than a block of every size it once used. Once the last stream has ended,
// the blocks its result gives back soon after (a table read and dropped)
// are kept too, up to what the streams held when they ended: a process
// that queries again finds the pages of its last result instead of
// clearing fresh ones. Idle blocks of a size that no body has wanted for
// the grace go back to the system. Buffers only point at their pool, so the
// pool stays for the process.
class BodyPool final : public arrow::MemoryPool {
 public:
  static BodyPool& get() {
    static auto* pool = new BodyPool();
    return *pool;
  }

  arrow::Status Allocate(std::int64_t size, std::int64_t alignment, std::uint8_t** out) override {
    if (size < kLarge) return base_->Allocate(size, alignment, out);
    if (size > kMost) return too_large(size);
    const std::int64_t cap = rounded(size);
    {
      std::lock_guard lock(lock_);
      auto [first, last] = kept_.equal_range({cap, alignment});
      if (first != last) {
        *out = first->second.block;
        kept_.erase(first++);
        kept_bytes_ -= cap;
        // The rest of this size are still wanted: a stream is taking them.
        for (const auto now = Clock::now(); first != last; ++first) first->second.since = now;
        return arrow::Status::OK();
      }
    }
    return map(cap, alignment, out);
  }

  arrow::Status Reallocate(std::int64_t old_size, std::int64_t new_size, std::int64_t alignment,
                           std::uint8_t** ptr) override {
    if (old_size < kLarge && new_size < kLarge) return base_->Reallocate(old_size, new_size, alignment, ptr);
    if (new_size > kMost) return too_large(new_size);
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
    if (keep(buffer, cap, alignment)) return;
    unmap(buffer, cap, alignment);
  }

  std::int64_t bytes_allocated() const override { return base_->bytes_allocated() + mapped_; }
  std::int64_t total_bytes_allocated() const override { return base_->total_bytes_allocated() + mapped_total_; }
  std::int64_t num_allocations() const override { return base_->num_allocations() + maps_; }
  std::string backend_name() const override { return base_->backend_name(); }

  // A kept block for the next body of about this size, its pages touched
  // here rather than by the copy into it.
  void prepare(std::int64_t size, std::int64_t alignment) {
    if (size < kLarge || size > kMost) return;
    const std::int64_t cap = rounded(size);
    {
      std::lock_guard lock(lock_);
      // One ready block per size is enough: the decoders of a stream copy
      // one body at a time. A block past the idle limit would only be given
      // back at once.
      if (users_ == 0 || kept_.contains({cap, alignment}) || preparing_.contains(cap) || cap > kIdleLimit - kept_bytes_)
        return;
      preparing_.insert(cap);
    }
    std::uint8_t* block = nullptr;
    if (map(cap, alignment, &block).ok()) {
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
    Kept drop;
    {
      std::lock_guard lock(lock_);
      if (--users_ > 0) return;
      left_at_ = Clock::now();
      // What the ended streams' batches still hold: the most their result
      // may give back to be kept.
      allowance_ = mapped_ - kept_bytes_;
      if (grace_.count() <= 0) drop = take_all();
    }
    release(std::move(drop));
  }

  std::chrono::milliseconds set_grace(std::chrono::milliseconds grace) {
    Kept drop;
    std::chrono::milliseconds was;
    {
      std::lock_guard lock(lock_);
      was = std::exchange(grace_, grace);
      if (grace_.count() <= 0) drop = take_all();
    }
    release(std::move(drop));
    return was;
  }

 private:
  // Bodies below this come from the default pool as they are: small blocks
  // are cheap there. Large ones are rounded up so a block fits the next
  // body of a similar size.
  static constexpr std::int64_t kLarge = 1 << 20;
  static constexpr std::int64_t kIdleLimit = std::int64_t{64} << 20;
  // How long an idle block waits for a body before it goes back; a query
  // that follows another one within it reuses the last result's pages.
  static constexpr std::chrono::milliseconds kGrace{1000};
  // A declared size past this is no body any machine holds; refusing it
  // first keeps the rounding below from passing the top of the range. The
  // fuzz build sets less, so that the sizes a fuzzer makes up are refused
  // here rather than by the sanitizer's allocator.
#ifdef KORVANE_IPC_MOST_BODY_BYTES
  static constexpr std::int64_t kMost = KORVANE_IPC_MOST_BODY_BYTES;
#else
  static constexpr std::int64_t kMost = std::int64_t{1} << 46;
#endif
  // For kLarge <= size <= kMost.
  static std::int64_t rounded(std::int64_t size) { return (size + (kLarge - 1)) / kLarge * kLarge; }
  static arrow::Status too_large(std::int64_t size) {
    return arrow::Status::OutOfMemory("a body of ", size, " bytes is more than memory holds");
  }

  // Large blocks come straight from the kernel and go straight back: the
  // C allocator, once it has seen blocks this large freed, serves the next
  // ones from its heap and keeps them there when they are freed, so a
  // reader that keeps nothing would still hold the largest bodies it met.
  arrow::Status map(std::int64_t cap, std::int64_t alignment, std::uint8_t** out) {
    if (alignment > kPage) return base_->Allocate(cap, alignment, out);
    void* block =
        ::mmap(nullptr, static_cast<std::size_t>(cap), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return arrow::Status::OutOfMemory("no memory for a body of ", cap, " bytes");
    mapped_ += cap;
    mapped_total_ += cap;
    ++maps_;
    *out = static_cast<std::uint8_t*>(block);
    return arrow::Status::OK();
  }
  void unmap(std::uint8_t* block, std::int64_t cap, std::int64_t alignment) {
    if (alignment > kPage) return base_->Free(block, cap, alignment);
    ::munmap(block, static_cast<std::size_t>(cap));
    mapped_ -= cap;
  }
  // Every mapping is aligned at least this much.
  static constexpr std::int64_t kPage = 4096;

  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::uint8_t* block;
    Clock::time_point since;
  };
  using Kept = std::multimap<std::pair<std::int64_t, std::int64_t>, Idle>;  // (size, alignment)

  // Whether the block given back is kept idle rather than unmapped.
  bool keep(std::uint8_t* block, std::int64_t cap, std::int64_t alignment) {
    // A forked child has no runtime to give its blocks back later.
    if (!detail::can_sweep_later()) return false;
    std::lock_guard lock(lock_);
    const auto now = Clock::now();
    if (users_ > 0) {
      if (cap > kIdleLimit - kept_bytes_ || kept_.contains({cap, alignment})) return false;
    } else if (grace_.count() <= 0 || now - left_at_ >= grace_ || cap > allowance_ - kept_bytes_) {
      return false;
    }
    if (!arm(now)) return false;
    kept_.emplace(std::pair{cap, alignment}, Idle{block, now});
    kept_bytes_ += cap;
    return true;
  }

  // Under lock_: the sweep that gives idle blocks back is due when the
  // oldest of them has waited for the grace. False when it cannot be set,
  // and then nothing is kept.
  bool arm(Clock::time_point oldest) {
    if (grace_.count() <= 0 || armed_) return true;
    if (!detail::schedule_idle_sweep(oldest + grace_, [] { get().sweep(); })) return false;
    armed_ = true;
    return true;
  }

  // Gives back every block that no body of its size has wanted for the
  // grace; comes again for the rest.
  void sweep() {
    Kept drop;
    {
      std::lock_guard lock(lock_);
      armed_ = false;
      const auto now = Clock::now();
      auto oldest = Clock::time_point::max();
      for (auto it = kept_.begin(); it != kept_.end();) {
        if (now - it->second.since >= grace_) {
          kept_bytes_ -= it->first.first;
          drop.insert(kept_.extract(it++));
        } else {
          oldest = std::min(oldest, it->second.since);
          ++it;
        }
      }
      if (!kept_.empty()) (void)arm(oldest);
    }
    release(std::move(drop));
  }

  // Under lock_.
  Kept take_all() {
    Kept all;
    all.swap(kept_);
    kept_bytes_ = 0;
    return all;
  }
  void release(Kept blocks) {
    for (auto& [key, idle] : blocks) unmap(idle.block, key.first, key.second);
  }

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
  std::atomic<std::int64_t> mapped_{0}, mapped_total_{0}, maps_{0};
  std::mutex lock_;
  int users_ = 0;
  std::int64_t kept_bytes_ = 0;
  Kept kept_;
  std::set<std::int64_t> preparing_;  // sizes being readied
  std::chrono::milliseconds grace_{kGrace};
  Clock::time_point left_at_;   // when the last stream ended
  std::int64_t allowance_ = 0;  // what its result may give back to be kept
  bool armed_ = false;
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
    // A batch without rows carries nothing a reader could use; kept, a
    // peer sending nothing else would grow the queue for ever.
    if (batch->num_rows() == 0) {
      rowless.saw(*batch);
      return arrow::Status::OK();
    }
    rowless.saw_rows();
    batches.push_back(std::move(batch));
    return arrow::Status::OK();
  }
  arrow::Status OnEOS() override {
    eos = true;
    return arrow::Status::OK();
  }
  std::deque<std::shared_ptr<arrow::RecordBatch>> batches;
  RowlessBatches rowless;
  std::optional<Error> invalid;
  bool eos = false;  // the end-of-stream marker came; what follows it is not read
};

}  // namespace

void RowlessBatches::saw(const arrow::RecordBatch& checked) {
  if (!rows_ && !schema_) schema_ = checked.schema();
}

void RowlessBatches::saw_rows() {
  rows_ = true;
  schema_.reset();
}

Batch RowlessBatches::at_end() {
  if (!schema_) return {};
  // Made anew rather than kept: the peer's batch may hold large buffers for
  // its no rows.
  auto empty = arrow::RecordBatch::MakeEmpty(std::exchange(schema_, nullptr));
  return empty.ok() ? *std::move(empty) : Batch{};
}

arrow::MemoryPool* body_pool() { return &BodyPool::get(); }

PoolUse::PoolUse() { BodyPool::get().enter(); }
PoolUse::~PoolUse() { BodyPool::get().leave(); }

void prepare_body(std::int64_t size) { BodyPool::get().prepare(size, arrow::kDefaultBufferAlignment); }

std::chrono::milliseconds set_idle_grace(std::chrono::milliseconds grace) { return BodyPool::get().set_grace(grace); }

Result<std::shared_ptr<arrow::Buffer>, Error> allocate_body(std::int64_t size) {
  auto buffer = arrow::AllocateBuffer(size, body_pool());
  if (!buffer.ok()) return arrow_error("no memory for a message body", buffer.status());
  return std::shared_ptr<arrow::Buffer>(*std::move(buffer));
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
  int initial_dictionaries = 0;  // what the schema needs before its first batch
  int dictionaries = 0;          // of those, queued so far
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
    s.initial_dictionaries = arrow::ipc::DictionaryFieldMapper(*s.reader->schema()).num_dicts();
    return Decoded{};
  }
  switch (type) {
    case arrow::ipc::MessageType::DICTIONARY_BATCH: {
      s.queue->push(std::move(message));
      // The reader takes the schema's dictionaries together, before the
      // first batch; any one after them is read at once, so that a peer
      // sending dictionaries and no batch holds none of them queued.
      if (s.dictionaries < s.initial_dictionaries && ++s.dictionaries < s.initial_dictionaries) return Decoded{};
      std::shared_ptr<arrow::RecordBatch> none;
      auto read = s.reader->ReadNext(&none);
      if (!read.ok()) return arrow_error("IPC dictionary does not decode", read);
      return Decoded{};
    }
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
  std::int64_t messages = 0;  // the decoder's count of whole messages when last asked
  std::int64_t fed = 0;       // bytes fed since a message last ended
};

StreamDecoder::StreamDecoder() : state_(std::make_unique<State>()) {}
StreamDecoder::~StreamDecoder() = default;
StreamDecoder::StreamDecoder(StreamDecoder&&) noexcept = default;
StreamDecoder& StreamDecoder::operator=(StreamDecoder&&) noexcept = default;

Status<Error> StreamDecoder::consume(std::shared_ptr<arrow::Buffer> chunk) {
  State& s = *state_;
  const std::int64_t size = chunk->size();
  // Each piece is no longer than the decoder's next step needs: it either
  // ends where a step of the decoder ends or is kept by it whole. Whether
  // the bytes so far end on a message is then the decoder's own count of
  // messages, not a reading of the bytes beside it. The pieces are slices
  // of the chunk, so the batches that point into it keep it alive, and
  // nothing here reads the chunk once it is handed over.
  for (std::int64_t at = 0; at < size && !s.collector->eos;) {
    const std::int64_t wanted = s.decoder.next_required_size();
    if (wanted <= 0) break;
    const std::int64_t n = std::min(wanted, size - at);
    auto piece = at == 0 && n == size ? chunk : arrow::SliceBuffer(chunk, at, n);
    if (auto st = s.decoder.Consume(std::move(piece)); !st.ok()) {
      if (s.collector->invalid) return err(*std::move(s.collector->invalid));
      return arrow_error("IPC stream does not decode", st);
    }
    at += n;
    const std::int64_t messages = s.decoder.stats().num_messages;
    s.fed = messages == s.messages ? s.fed + n : 0;
    s.messages = messages;
  }
  return {};
}

std::optional<Batch> StreamDecoder::take() {
  auto& batches = state_->collector->batches;
  if (batches.empty()) return std::nullopt;
  Batch batch = std::move(batches.front());
  batches.pop_front();
  return batch;
}

Batch StreamDecoder::at_end() { return state_->collector->rowless.at_end(); }

std::shared_ptr<arrow::Schema> StreamDecoder::schema() const { return state_->decoder.schema(); }

bool StreamDecoder::on_boundary() const { return state_->collector->eos || state_->fed == 0; }

}  // namespace korvane::ipc
