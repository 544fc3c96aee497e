#include "core/process.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/thread_exit.h"

namespace korvane::process {
namespace {

std::atomic<pid_t> g_id{0};

void refresh() noexcept { g_id.store(::getpid(), std::memory_order_relaxed); }

// Sequentially consistent, both: a thread counts itself in and then reads
// the flag, the exit sets the flag and then reads the count, so one of the
// two always sees the other.
std::atomic<bool> g_ended{false};
std::atomic<long> g_working{0};
std::mutex g_idle_mutex;
std::condition_variable g_idle;

thread_local int t_depth = 0;         // LibraryWork scopes open on this thread
thread_local bool t_counted = false;  // this thread is in g_working

void count_out() noexcept {
  t_counted = false;
  if (g_working.fetch_sub(1) == 1 && g_ended.load()) {
    std::lock_guard lock(g_idle_mutex);
    g_idle.notify_all();
  }
}

// False, the thread counted out again, once the exit has refused the work.
bool try_count_in() noexcept {
  g_working.fetch_add(1);
  t_counted = true;
  if (!g_ended.load()) return true;
  count_out();
  return false;
}

void count_in() noexcept {
  if (!try_count_in()) park_exiting_thread();
}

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

LibraryWork::LibraryWork() noexcept {
  if (t_depth++ == 0) count_in();
}

LibraryWork::~LibraryWork() {
  if (--t_depth == 0 && t_counted) count_out();
}

LibraryWorkIfOpen::LibraryWorkIfOpen() noexcept : entered_(t_depth > 0 || try_count_in()) {
  if (entered_) ++t_depth;
}

LibraryWorkIfOpen::~LibraryWorkIfOpen() {
  if (entered_ && --t_depth == 0 && t_counted) count_out();
}

LibraryWait::LibraryWait() noexcept : paused_(t_counted) {
  if (paused_) count_out();
}

LibraryWait::~LibraryWait() {
  if (paused_) count_in();
}

void refuse_library_work() noexcept { g_ended.store(true); }

void await_library_work(std::chrono::steady_clock::time_point deadline) noexcept {
  std::unique_lock lock(g_idle_mutex);
  g_idle.wait_until(lock, deadline, [] { return g_working.load() == 0; });
}

void park_if_refused() noexcept {
  if (!g_ended.load()) return;
  if (t_counted) count_out();
  park_exiting_thread();
}

}  // namespace korvane::process
