#include "core/process.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace korvane::process {
namespace {

std::atomic<pid_t> g_id{0};

void refresh() noexcept { g_id.store(::getpid(), std::memory_order_relaxed); }

}  // namespace

pid_t id() noexcept {
  // The handler runs in the child before fork() returns there, so no code
  // of the child reads the parent's id.
  static const bool registered = [] {
    refresh();
    ::pthread_atfork(nullptr, nullptr, &refresh);
    return true;
  }();
  (void)registered;
  return g_id.load(std::memory_order_relaxed);
}

}  // namespace korvane::process
