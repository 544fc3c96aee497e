#include "core/runtime.h"

#include <fmt/format.h>

#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/file_read.h"
#include "core/log.h"
#include "core/process.h"
#include "core/thread_exit.h"

namespace korvane::runtime {
namespace {

thread_local bool t_driving = false;

// The pid of the process that first needed the runtime; 0 until then.
std::atomic<pid_t> g_owner_pid{0};

// Long enough for any one handler: none of them blocks.
constexpr std::chrono::seconds kExitGrace{2};

// A scheduler with one thread: what is posted to it from that thread runs
// there, waking nobody. Its thread starts when the lane is first handed
// out: most processes never open a connection that runs on one.
struct Lane {
  asio::io_context io{1};
  asio::executor_work_guard<Executor> work{io.get_executor()};
  std::atomic<bool> started{false};
};

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<Executor> work{io.get_executor()};
  std::vector<std::unique_ptr<Lane>> lanes;
  std::atomic<unsigned> next_lane{0};
  std::vector<std::thread> workers;
  std::mutex mutex;
  std::condition_variable stopped;
  unsigned running = 0;  // threads that have not yet left their run()
  bool exiting = false;  // no lane starts any more
};

void serve(Runtime* rt, asio::io_context* io) {
  t_driving = true;
  for (;;) {
    try {
      // Returns only once the runtime is stopped: the work guard keeps it.
      io->run();
      break;
    } catch (const std::exception& e) {
      // A failing handler ends only itself; the worker goes on. Whoever
      // waits on a handler is told of its failure by the handler itself
      // (a task's completion, a fetch's error item); one that gets here
      // told nobody, which is a fault of ours worth a trace.
      try {
        KORVANE_ERROR("korvane::runtime", "a handler of the runtime failed", {"err", std::string(e.what())});
      } catch (const std::exception&) {}
    }
  }
  {
    std::lock_guard lock(rt->mutex);
    --rt->running;
  }
  rt->stopped.notify_all();
  // Ending the thread would run its thread-local destructors while the
  // process's statics are being torn down.
  park_exiting_thread();
}

// Every thread's own scheduler for run_blocking, so that the exit can stop
// them too. Leaked, like the runtime: threads unregister as they end, which
// may be while the process's statics are torn down.
std::mutex g_callers_mutex;
auto* g_callers = new std::vector<asio::io_context*>;

void stop_callers() noexcept {
  std::lock_guard lock(g_callers_mutex);
  for (asio::io_context* io : *g_callers) io->stop();
}

// ---- the CPUs the process may use ----

// A small file of procfs or cgroupfs, read whole; empty when unreadable or
// past a bound no mount table of a real host comes near.
std::string read_kernel_file(const std::string& path) {
  auto text = file::read_small(path, 16 * 1024 * 1024);
  return text.ok() ? std::move(*text) : std::string();
}

std::vector<std::string_view> split(std::string_view s, char by) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t at = s.find(by);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::optional<std::int64_t> number_of(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

unsigned affinity_cpus() {
  for (int size = 1024; size <= (1 << 16); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    if (::sched_getaffinity(0, bytes, set) == 0) {
      const int count = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<unsigned>(count) : 1u;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// ceil(quota / period) of one cgroup directory, if it sets a quota.
std::optional<unsigned> quota_of(const std::string& dir, bool v2) {
  std::optional<std::int64_t> quota, period;
  if (v2) {
    auto fields = split(read_kernel_file(dir + "/cpu.max"), ' ');
    if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
    quota = number_of(fields[0]);
    period = number_of(fields[1]);
  } else {
    quota = number_of(read_kernel_file(dir + "/cpu.cfs_quota_us"));
    period = number_of(read_kernel_file(dir + "/cpu.cfs_period_us"));
  }
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<unsigned>(std::max<std::int64_t>(1, (*quota + *period - 1) / *period));
}

// The tightest quota on the way from the process's cgroup up to the
// hierarchy's root: a parent's quota holds its children too.
std::optional<unsigned> cgroup_cpus() {
  const std::string cgroups = read_kernel_file("/proc/self/cgroup");
  const std::string mounts = read_kernel_file("/proc/self/mountinfo");
  std::optional<unsigned> best;
  for (std::string_view line : split(mounts, '\n')) {
    // id parent dev root mount-point options... - fstype source super-options
    std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    auto head = split(line.substr(0, dash), ' ');
    auto tail = split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    const bool v2 = tail[0] == "cgroup2";
    if (!v2) {
      if (tail[0] != "cgroup") continue;
      auto options = split(tail[2], ',');
      if (std::find(options.begin(), options.end(), "cpu") == options.end()) continue;
    }
    std::string_view root = head[3], mount_point = head[4];
    // The process's path in this hierarchy: "0::/p" in v2, "N:a,cpu,b:/p" in v1.
    std::optional<std::string_view> path;
    for (std::string_view entry : split(cgroups, '\n')) {
      auto parts = split(entry, ':');
      if (parts.size() < 3) continue;
      std::string_view rest = entry.substr(parts[0].size() + parts[1].size() + 2);
      auto names = split(parts[1], ',');
      const bool here =
          v2 ? parts[0] == "0" && parts[1].empty() : std::find(names.begin(), names.end(), "cpu") != names.end();
      if (here) path = rest;
    }
    if (!path) continue;
    std::string_view relative = *path;
    if (root != "/") {
      if (relative.substr(0, root.size()) != root) continue;
      relative.remove_prefix(root.size());
    }
    std::string dir = std::string(mount_point) + std::string(relative);
    while (dir.size() > mount_point.size() && dir.back() == '/') dir.pop_back();
    for (;;) {
      if (auto q = quota_of(dir, v2)) best = best ? std::min(*best, *q) : *q;
      if (dir.size() <= mount_point.size()) break;
      dir.erase(dir.rfind('/'));
      if (dir.size() < mount_point.size()) break;
    }
  }
  return best;
}

std::mutex g_create_mutex;
std::atomic<Runtime*> g_runtime{nullptr};

Runtime* init_runtime() {
  // Leaked on purpose: worker threads may still run while the process exits,
  // and a destructor that joined them could hang in a static destructor.
  auto* rt = new Runtime;
  const unsigned n = cpu_count();
  // A lane per two CPUs, up to four: enough for the connections a process
  // runs side by side, few enough that they do not crowd the workers.
  const unsigned lanes = std::clamp(n / 2, 1u, 4u);
  try {
    for (unsigned i = 0; i < lanes; ++i) rt->lanes.push_back(std::make_unique<Lane>());
    rt->workers.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      std::lock_guard lock(rt->mutex);
      rt->workers.emplace_back(serve, rt, &rt->io);
      ++rt->running;
    }
  } catch (const std::exception& e) {
    // Threads already started keep serving a runtime that nobody can reach;
    // the next use tries again with a fresh one.
    throw CreationFailed(fmt::format("failed to create the async runtime: {}", e.what()));
  }
  for (auto& t : rt->workers) t.detach();
  return rt;
}

}  // namespace

void check_process() {
  pid_t current = process::id();
  pid_t expected = 0;
  if (g_owner_pid.compare_exchange_strong(expected, current)) return;
  if (expected != current) {
    throw ForkedProcess(
        fmt::format("Forked process detected - current PID is {} but the async runtime was created by PID {}. "
                    "The async runtime does not support forked processes. If you are seeing this message while "
                    "using Python multithreading make sure to use the `spawn` or `forkserver` mode.",
                    current, expected));
  }
}

bool is_forked_child() noexcept {
  pid_t owner = g_owner_pid.load();
  return owner != 0 && owner != process::id();
}

namespace {

Runtime& the_runtime() {
  check_process();
  Runtime* rt = g_runtime.load(std::memory_order_acquire);
  if (rt == nullptr) {
    std::lock_guard lock(g_create_mutex);
    rt = g_runtime.load(std::memory_order_acquire);
    if (rt == nullptr) {
      rt = init_runtime();
      g_runtime.store(rt, std::memory_order_release);
    }
  }
  return *rt;
}

}  // namespace

Executor executor() { return the_runtime().io.get_executor(); }

Executor lane_executor() {
  Runtime& rt = the_runtime();
  const unsigned turn = rt.next_lane.fetch_add(1, std::memory_order_relaxed);
  Lane& lane = *rt.lanes[turn % rt.lanes.size()];
  if (!lane.started.load(std::memory_order_acquire)) {
    std::lock_guard lock(rt.mutex);
    // After the exit's stop nothing would run there anyway; a thread
    // started then would only add to what the exit waits for.
    if (!lane.started.load(std::memory_order_relaxed) && !rt.exiting) {
      try {
        std::thread(serve, &rt, &lane.io).detach();
      } catch (const std::exception& e) {
        throw CreationFailed(fmt::format("failed to start a lane of the async runtime: {}", e.what()));
      }
      ++rt.running;
      lane.started.store(true, std::memory_order_release);
    }
  }
  return lane.io.get_executor();
}

unsigned cpu_count() noexcept {
  static const unsigned count = [] {
    try {
      return detail::count_available_cpus();
    } catch (const std::exception&) {
      return std::max(1u, std::thread::hardware_concurrency());
    }
  }();
  return count;
}

bool is_driving_thread() noexcept { return t_driving; }

void stop_for_exit() noexcept {
  // A child's counts of work are the parent's threads', which it does not have.
  if (is_forked_child()) return;
  const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
  Runtime* rt = g_runtime.load(std::memory_order_acquire);
  if (rt != nullptr) {
    {
      std::lock_guard lock(rt->mutex);
      rt->exiting = true;
    }
    rt->io.stop();
    for (auto& lane : rt->lanes) lane->io.stop();
  }
  // Refused before the callers' schedulers are stopped: a caller that
  // restarts its own after the stop then finds the refusal and parks.
  process::refuse_library_work();
  stop_callers();
  if (rt != nullptr) {
    std::unique_lock lock(rt->mutex);
    rt->stopped.wait_until(lock, deadline, [rt] { return rt->running == 0; });
  }
  process::await_library_work(deadline);
}

namespace detail {

unsigned count_available_cpus() {
  unsigned n = affinity_cpus();
  if (auto quota = cgroup_cpus()) n = std::min(n, *quota);
  return std::max(1u, n);
}

}  // namespace detail

namespace driven {

DrivingScope::DrivingScope() {
  if (t_driving) {
    throw NestedRuntime(
        "Cannot start a runtime from within a runtime. This happens because a function (like "
        "`block_on`) attempted to block the current thread while the thread is being used to drive "
        "asynchronous tasks.");
  }
  t_driving = true;
}

DrivingScope::~DrivingScope() { t_driving = false; }

namespace {

// caller_context's storage, listed for the exit while the thread lives.
struct CallerContext {
  CallerContext() {
    std::lock_guard lock(g_callers_mutex);
    g_callers->push_back(&io);
  }
  ~CallerContext() {
    // A child's list is the parent's, and a parent's thread may have held
    // its mutex at the fork; the child's exit stops nothing.
    if (is_forked_child()) return;
    std::lock_guard lock(g_callers_mutex);
    std::erase(*g_callers, &io);
  }
  CallerContext(const CallerContext&) = delete;
  CallerContext& operator=(const CallerContext&) = delete;
  asio::io_context io{1};
};

}  // namespace

asio::io_context& caller_context() {
  // One per thread, kept: its reactor (made on the first timer) is reused.
  thread_local CallerContext context;
  return context.io;
}

PolledWait*& polled_wait() {
  thread_local PolledWait* polled = nullptr;
  return polled;
}

void drive(asio::io_context& io) {
  PolledWait*& polled = polled_wait();
  for (;;) {
    if (polled == nullptr) {
      // One handler at a time: the one that runs may set a polled wait,
      // which the scheduler's own sleep would never see.
      if (io.run_one() == 0) return;
      continue;
    }
    io.poll();
    // The exit's stop: the wait is left to the process's end.
    if (io.stopped()) return;
    if (polled != nullptr) polled->wait_once();
  }
}

}  // namespace driven

void Wakeup::post() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    posted_ = true;
    wake = std::exchange(waiter_, nullptr);
  }
  if (wake) wake();
}

void Wakeup::rearm() {
  std::lock_guard lock(mutex_);
  posted_ = false;
}

void Wakeup::drop_waiter() {
  std::lock_guard lock(mutex_);
  waiter_ = nullptr;
}

asio::awaitable<void> Wakeup::wait() {
  auto initiate = [this](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    // The work guard keeps the waiter's scheduler running while it waits.
    std::function<void()> wake = [h = std::make_shared<decltype(handler)>(std::move(handler)),
                                  work = asio::make_work_guard(ex), ex]() mutable {
      asio::post(ex, [h]() mutable { (*h)(); });
      work.reset();
    };
    std::unique_lock lock(mutex_);
    if (!posted_) {
      waiter_ = std::move(wake);
      return;
    }
    lock.unlock();
    wake();
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);
}

}  // namespace korvane::runtime
