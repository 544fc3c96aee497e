// The memory and the threads of a parallel Parquet export: the writer's own
// memory pool, given back on a worker, and Arrow's executor interface over
// the runtime's workers.
#pragma once

#include <memory>

#include <arrow/memory_pool.h>
#include <arrow/util/thread_pool.h>

namespace korvane::exports {

// A pool that keeps the large blocks the writer frees for its next row group.
std::shared_ptr<arrow::MemoryPool> make_retaining_pool();

// The writer's own pool, given back on a worker once the writer is gone:
// returning the blocks it kept to the system takes a while (a few hundred
// MiB unmapped), and the export is complete by then.
class OwnPool {
 public:
  explicit OwnPool(std::shared_ptr<arrow::MemoryPool> pool) : pool_(std::move(pool)) {}
  OwnPool(const OwnPool&) = delete;
  OwnPool& operator=(const OwnPool&) = delete;
  ~OwnPool();

 private:
  std::shared_ptr<arrow::MemoryPool> pool_;
};

// Never destroyed: a late task may still name it.
arrow::internal::Executor* worker_executor();

}  // namespace korvane::exports
