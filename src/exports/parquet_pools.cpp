#include "exports/parquet_pools_internal.h"

#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <sys/mman.h>

#include "core/runtime.h"
#include "core/thread_exit.h"

namespace korvane::exports {

namespace {

// The memory of one export's encoding. Each row group makes its column
// writers anew, and with them their dictionaries' hash tables and their pages'
// buffers, up to the size of a row group. Blocks of a retained size that the
// writer frees are kept for the next row group, so that it writes into pages
// that are already mapped instead of having the system clear fresh ones. A
// request that finds no kept block of its own size takes the smallest larger
// one: the writer's buffers grow by doubling and its tables come and go at
// other sizes than the ones kept, and a fresh block costs a fault for each
// of its pages where a kept one costs none (more still once the system has
// taken back the pages of memory left idle for a while). The rest goes to
// the system allocator, which the workers share better than the
// default pool (its heaps are each thread's own, and memory freed on another
// thread came back to them too late to be used again).
class RetainingPool final : public arrow::MemoryPool {
 public:
  RetainingPool() : base_(arrow::system_memory_pool()) {}
  ~RetainingPool() override {
    for (auto& [size, blocks] : free_) {
      for (uint8_t* block : blocks) unmap(block, size);
    }
  }

  arrow::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override {
    if (!retained(size, alignment)) {
      ARROW_RETURN_NOT_OK(base_->Allocate(size, alignment, out));
    } else {
      const int64_t block = block_of(size);
      if (!take(block, out)) ARROW_RETURN_NOT_OK(map(block, out));
    }
    counted(size);
    ++allocations_;
    return arrow::Status::OK();
  }

  arrow::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment, uint8_t** ptr) override {
    const bool was = retained(old_size, alignment), will = retained(new_size, alignment);
    if (!was && !will) {
      ARROW_RETURN_NOT_OK(base_->Reallocate(old_size, new_size, alignment, ptr));
    } else if (was && will && stays(*ptr, old_size, new_size)) {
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
    int64_t block = block_of(size);
    {
      std::lock_guard lock(mutex_);
      if (auto larger = larger_.find(buffer); larger != larger_.end()) {
        block = larger->second;
        larger_.erase(larger);
      }
      if (kept_ + block <= kMaxKept) {
        free_[block].push_back(buffer);
        kept_ += block;
        return;
      }
    }
    unmap(buffer, block);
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

  // Retained blocks come straight from the kernel and go straight back: the
  // C allocator, once it has seen blocks this large freed, serves the next
  // ones from its heap and keeps them there when they are freed, so the
  // process would hold after the export what the writer had kept.
  static arrow::Status map(int64_t block, uint8_t** out) {
    void* at = ::mmap(nullptr, static_cast<size_t>(block), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return arrow::Status::OutOfMemory("no memory for a block of ", block, " bytes");
    *out = static_cast<uint8_t*>(at);
    return arrow::Status::OK();
  }
  static void unmap(uint8_t* block, int64_t size) { ::munmap(block, static_cast<size_t>(size)); }

  bool take(int64_t block, uint8_t** out) {
    std::lock_guard lock(mutex_);
    auto found = free_.lower_bound(block);
    while (found != free_.end() && found->second.empty()) ++found;
    if (found == free_.end()) return false;
    *out = found->second.back();
    found->second.pop_back();
    kept_ -= found->first;
    if (found->first != block) larger_.emplace(*out, found->first);
    return true;
  }

  // Whether a retained buffer keeps its block at its new size: it may grow
  // into the rest of its block; one that shrinks to a smaller size's block
  // moves, so that its block is free for the sizes it was made for.
  bool stays(uint8_t* buffer, int64_t old_size, int64_t new_size) {
    const int64_t wanted = block_of(new_size);
    std::lock_guard lock(mutex_);
    auto larger = larger_.find(buffer);
    const int64_t held = larger == larger_.end() ? block_of(old_size) : larger->second;
    return wanted == held || (wanted < held && new_size >= old_size);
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
  // Blocks in use that are larger than their request's own size: under mutex_.
  std::unordered_map<uint8_t*, int64_t> larger_;
  std::atomic<int64_t> bytes_{0}, max_{0}, total_{0}, allocations_{0};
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

}  // namespace

std::shared_ptr<arrow::MemoryPool> make_retaining_pool() { return std::make_shared<RetainingPool>(); }

OwnPool::~OwnPool() {
  if (!pool_) return;
  // Without a runtime to post to, the pool is given back here.
  attempt_in_destructor([&] { asio::post(runtime::executor(), [pool = std::move(pool_)] {}); });
}

arrow::internal::Executor* worker_executor() {
  static auto* executor = new WorkerExecutor;  // never destroyed: a late task may still name it
  return executor;
}

}  // namespace korvane::exports
