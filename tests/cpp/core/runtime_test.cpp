#include "core/runtime.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"

namespace korvane::runtime {
namespace {

using namespace std::chrono_literals;

asio::awaitable<int> answer() { co_return 42; }

asio::awaitable<int> throws() {
  throw std::runtime_error("boom");
  co_return 0;
}

asio::awaitable<int> nested_block_on() { co_return run_blocking(answer()); }

struct Hooks {
  int before = 0, after = 0;
  BlockingHooks make() {
    return {[this] { ++before; }, [this] { ++after; }};
  }
};

TEST(RunBlocking, ReturnsTheValueAndRunsBothHooks) {
  Hooks h;
  EXPECT_EQ(run_blocking(answer(), h.make()), 42);
  EXPECT_EQ(h.before, 1);
  EXPECT_EQ(h.after, 1);
}

TEST(RunBlocking, RethrowsWhatTheTaskThrowsAfterRestoring) {
  Hooks h;
  EXPECT_THROW(run_blocking(throws(), h.make()), std::runtime_error);
  EXPECT_EQ(h.after, 1);
  // The thread stays usable.
  EXPECT_EQ(run_blocking(answer()), 42);
}

TEST(RunBlocking, RefusesToBlockAWorkerThread) {
  Hooks h;
  try {
    run_blocking(nested_block_on(), h.make());
    FAIL() << "no error";
  } catch (const NestedRuntime& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot start a runtime from within a runtime. This happens because a function (like "
                 "`block_on`) attempted to block the current thread while the thread is being used to drive "
                 "asynchronous tasks.");
  }
  EXPECT_EQ(h.after, 1);
  EXPECT_FALSE(is_driving_thread());
}

// A waits on a gate that only B opens: if the two calls ran one after the
// other, A would wait for its whole time-out instead.
TEST(RunBlocking, TwoThreadsRunAtOnce) {
  auto gate = std::make_shared<asio::steady_timer>(executor(), 10s);
  auto wait_gate = [](std::shared_ptr<asio::steady_timer> g) -> asio::awaitable<bool> {
    std::error_code ec;
    co_await g->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return ec == asio::error::operation_aborted;
  };
  auto open_gate = [](std::shared_ptr<asio::steady_timer> g) -> asio::awaitable<bool> {
    asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
    co_await pause.async_wait(asio::use_awaitable);
    g->cancel();
    co_return true;
  };
  bool opened_early = false;
  std::thread a([&] { opened_early = run_blocking(wait_gate(gate)); });
  std::this_thread::sleep_for(20ms);
  std::thread b([&] { run_blocking(open_gate(gate)); });
  a.join();
  b.join();
  EXPECT_TRUE(opened_early);
}

TEST(RunBlocking, AForkedChildGetsTheForkMessage) {
  EXPECT_EQ(run_blocking(answer()), 42);  // records this process as the owner
  pid_t parent = ::getpid();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 1;
    Hooks h;
    try {
      (void)lane_executor();
      ::_exit(3);  // a lane is the parent's, as the workers are
    } catch (const ForkedProcess&) {}
    try {
      run_blocking(answer(), h.make());
    } catch (const ForkedProcess& e) {
      std::string msg = e.what();
      std::string head = "Forked process detected - current PID is " + std::to_string(::getpid());
      std::string tail =
          "If you are seeing this message while using Python multithreading make sure to use the `spawn` or "
          "`forkserver` mode.";
      bool ok = msg.rfind(head, 0) == 0 && msg.find(std::to_string(parent)) != std::string::npos &&
                msg.size() >= tail.size() && msg.compare(msg.size() - tail.size(), tail.size(), tail) == 0 &&
                h.after == 1;
      code = ok ? 0 : 2;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// More handlers than there are workers (or lanes), each busy for a while,
// when the exit stops the runtime: those running finish before it returns,
// and none of the rest starts, then or later.
[[noreturn]] void stop_with_handlers_running(Executor (*where)()) {
  constexpr int kHandlers = 256;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < kHandlers; ++i) {
    asio::post(where(), [&] {
      ++started;
      std::this_thread::sleep_for(20ms);
      ++finished;
    });
  }
  while (started.load() == 0) std::this_thread::yield();
  stop_for_exit();
  const int at_stop = finished.load();
  const bool running_finished = started.load() == at_stop;
  std::this_thread::sleep_for(100ms);
  stop_for_exit();  // a second stop returns at once
  const bool none_after = started.load() == at_stop && at_stop < kHandlers;
  std::exit(running_finished && none_after ? 0 : 1);
}

// In a process of its own, since the runtime does not start again.
// The waiter's side of each row: how many notices it waits through, and
// where they come from. A notice posted between the rearm and the wait
// must end the wait; the waiter resumes on its own thread whoever posts.
TEST(Wakeup, EachNoticeEndsOneWaitOnTheWaitersThread) {
  struct Case {
    const char* name;
    bool post_before_wait;  // after the rearm, before the wait starts
    int posters;            // threads posting at once while it waits
  } cases[] = {
      {"posted before the wait", true, 0},
      {"posted by another thread while it waits", false, 1},
      {"posted by many threads at once", false, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wakeup wakeup;
    std::atomic<bool> waiting{false};
    std::vector<std::thread> posters;
    const auto waiter = std::this_thread::get_id();
    auto resumed_on = run_blocking([&]() -> asio::awaitable<std::thread::id> {
      wakeup.rearm();
      if (c.post_before_wait) wakeup.post();
      for (int i = 0; i < c.posters; ++i) {
        posters.emplace_back([&] {
          while (!waiting) std::this_thread::yield();
          wakeup.post();
        });
      }
      waiting = true;
      co_await wakeup.wait();
      co_return std::this_thread::get_id();
    }());
    for (auto& t : posters) t.join();
    EXPECT_EQ(resumed_on, waiter);
  }
}

TEST(Wakeup, ANoticeBeforeTheRearmIsForgotten) {
  Wakeup wakeup;
  wakeup.post();
  auto woken_by_timer = run_blocking([&]() -> asio::awaitable<bool> {
    wakeup.rearm();
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    bool timer_fired = false;
    timer.async_wait([&](const std::error_code& ec) {
      timer_fired = !ec;
      wakeup.post();
    });
    co_await wakeup.wait();
    co_return timer_fired;
  }());
  EXPECT_TRUE(woken_by_timer);
}

TEST(StopForExit, RunningHandlersFinishAndNoneStartsAfter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    Executor (*where)();
  } cases[] = {{"workers", executor}, {"lanes", lane_executor}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(stop_with_handlers_running(c.where), ::testing::ExitedWithCode(0), "");
  }
}

// A lane is one thread: whatever is posted to it, from any thread, runs
// there and one handler at a time, so the state a connection keeps there
// needs no lock. Lanes handed out in turn come round again.
TEST(Lanes, EachRunsWhatIsPostedToItOnOneThreadOneAtATime) {
  constexpr int kLanes = 16;  // more than the runtime makes
  constexpr int kPosters = 4, kEach = 200;
  struct Seen {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    int inside = 0, most_inside = 0, ran = 0;
  };
  std::vector<Executor> lanes;
  std::vector<std::unique_ptr<Seen>> seen;
  for (int i = 0; i < kLanes; ++i) {
    lanes.push_back(lane_executor());
    seen.push_back(std::make_unique<Seen>());
  }
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&] {
      for (int n = 0; n < kEach; ++n) {
        for (int i = 0; i < kLanes; ++i) {
          asio::post(lanes[i], [s = seen[i].get()] {
            {
              std::lock_guard lock(s->mutex);
              s->threads.insert(std::this_thread::get_id());
              s->most_inside = std::max(s->most_inside, ++s->inside);
            }
            std::this_thread::yield();
            std::lock_guard lock(s->mutex);
            --s->inside;
            ++s->ran;
          });
        }
      }
    });
  }
  for (auto& t : posters) t.join();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (int i = 0; i < kLanes; ++i) {
    for (;;) {
      {
        std::lock_guard lock(seen[i]->mutex);
        if (seen[i]->ran == kPosters * kEach) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "lane " << i;
      std::this_thread::sleep_for(1ms);
    }
  }
  std::set<std::thread::id> all;
  for (int i = 0; i < kLanes; ++i) {
    EXPECT_EQ(seen[i]->threads.size(), 1u) << "lane " << i;
    EXPECT_EQ(seen[i]->most_inside, 1) << "lane " << i;
    all.insert(seen[i]->threads.begin(), seen[i]->threads.end());
  }
  // Round again: the same threads, and more than one of them where the
  // machine has cores for it.
  EXPECT_LT(all.size(), static_cast<std::size_t>(kLanes));
  if (std::thread::hardware_concurrency() >= 4) EXPECT_GE(all.size(), 2u);
  std::promise<std::thread::id> worker;
  asio::post(executor(), [&] { worker.set_value(std::this_thread::get_id()); });
  auto ran_on = worker.get_future();
  ASSERT_EQ(ran_on.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(all.count(ran_on.get()), 0u) << "a lane's thread serves the workers' queue too";
}

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A process that only ever uses the workers has no lane threads; each lane's
// thread starts when that lane is first handed out, and after the exit's stop
// none starts. `after_exit` lanes are asked for only once the runtime is stopped.
[[noreturn]] void count_lane_threads(int before_exit, int after_exit, std::size_t expected_new) {
  (void)executor();
  std::promise<void> ran;
  asio::post(executor(), [&] { ran.set_value(); });
  ran.get_future().wait();
  const std::size_t base = threads_of_this_process();
  bool ran_on_lanes = true;
  for (int i = 0; i < before_exit; ++i) {
    std::promise<void> done;
    asio::post(lane_executor(), [&] { done.set_value(); });
    ran_on_lanes = ran_on_lanes && done.get_future().wait_for(20s) == std::future_status::ready;
  }
  if (after_exit > 0) stop_for_exit();
  for (int i = 0; i < after_exit; ++i) (void)lane_executor();
  const std::size_t added = threads_of_this_process() - base;
  if (!ran_on_lanes) std::exit(2);
  std::exit(added == expected_new ? 0 : 10 + static_cast<int>(std::min<std::size_t>(added, 50)));
}

TEST(Lanes, EachStartsWhenFirstHandedOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::size_t lanes = std::clamp(std::max(1u, std::thread::hardware_concurrency()) / 2, 1u, 4u);
  const struct {
    const char* name;
    int before_exit, after_exit;
    std::size_t expected_new;
  } cases[] = {
      {"workers only", 0, 0, 0},
      {"one lane", 1, 0, 1},
      {"every lane and round again", static_cast<int>(3 * lanes), 0, lanes},
      {"none after the exit", 0, static_cast<int>(lanes), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(count_lane_threads(c.before_exit, c.after_exit, c.expected_new), ::testing::ExitedWithCode(0), "");
  }
}

// Two application threads inside library work when the exit comes: one
// computing, which the stop waits for and which then goes no further, and
// one waiting for the network, which does not hold the exit up.
[[noreturn]] void stop_with_library_work_running() {
  std::atomic<bool> computing{false}, computed{false}, went_on{false}, waiting{false};
  std::thread([&] {
    process::LibraryWork work;
    computing = true;
    std::this_thread::sleep_for(300ms);
    computed = true;
    { process::LibraryWait next_batch; }
    went_on = true;
  }).detach();
  std::thread([&] {
    process::LibraryWork work;
    process::LibraryWait next_batch;
    waiting = true;
    std::this_thread::sleep_for(60s);
  }).detach();
  while (!computing || !waiting) std::this_thread::yield();
  const auto began = std::chrono::steady_clock::now();
  stop_for_exit();
  const auto took = std::chrono::steady_clock::now() - began;
  std::this_thread::sleep_for(100ms);
  // The stop gives up on work after 2 s: returning sooner, it did not wait
  // for the thread that waits.
  std::exit(computed && !went_on && took < 1500ms ? 0 : 1);
}

TEST(StopForExit, WaitsForLibraryWorkButNotForItsWaits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stop_with_library_work_running(), ::testing::ExitedWithCode(0), "");
}

// A thread of another library's doing library work when the exit comes:
// the stop waits for the scope it had entered; a scope after the stop is
// not entered, and the thread goes on rather than being parked.
[[noreturn]] void stop_with_foreign_work() {
  std::atomic<bool> inside{false}, finished{false}, stopped{false}, late_entered{true}, went_on{false};
  std::thread([&] {
    {
      process::LibraryWorkIfOpen work;
      inside = work.entered();
      std::this_thread::sleep_for(300ms);
      finished = true;
    }
    while (!stopped) std::this_thread::yield();
    process::LibraryWorkIfOpen late;
    late_entered = late.entered();
    went_on = true;
  }).detach();
  while (!inside) std::this_thread::yield();
  stop_for_exit();
  const bool waited = finished;
  stopped = true;
  std::this_thread::sleep_for(100ms);
  std::exit(waited && !late_entered && went_on ? 0 : 1);
}

TEST(StopForExit, WaitsForWorkOnOtherThreadsAndRefusesItAfter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stop_with_foreign_work(), ::testing::ExitedWithCode(0), "");
}

// Application threads driving their own tasks in run_blocking when the
// exit comes: one whose task computes in a handler, which the stop waits for
// and whose task then goes no further; more whose tasks wait on a timer than
// the runtime has workers, which do not hold the exit up and never resume;
// and one that starts a task after the stop, which never runs. One more
// caller has ended before the exit: its scheduler is gone from the list.
[[noreturn]] void stop_with_callers_driving() {
  const int kWaiting = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<bool> computing{false}, computed{false}, went_on{false};
  std::atomic<int> waiting{0};
  std::atomic<bool> woke{false}, late_ran{false}, returned{false};
  std::thread([&] {
    run_blocking([&]() -> asio::awaitable<void> {
      computing = true;
      std::this_thread::sleep_for(300ms);
      computed = true;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      went_on = true;
    }());
    returned = true;
  }).detach();
  for (int i = 0; i < kWaiting; ++i) {
    std::thread([&] {
      run_blocking([&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 60s);
        ++waiting;
        co_await timer.async_wait(asio::use_awaitable);
        woke = true;
      }());
      returned = true;
    }).detach();
  }
  while (!computing || waiting < kWaiting) std::this_thread::yield();
  // Last before the stop, so that no thread made after it reuses its storage.
  std::thread([] { run_blocking(answer()); }).join();
  const auto began = std::chrono::steady_clock::now();
  stop_for_exit();
  const auto took = std::chrono::steady_clock::now() - began;
  std::thread([&] {
    run_blocking([&]() -> asio::awaitable<void> {
      late_ran = true;
      co_return;
    }());
    returned = true;
  }).detach();
  std::this_thread::sleep_for(200ms);
  const bool ok = computed && !went_on && !woke && !late_ran && !returned && took < 1500ms;
  std::exit(ok ? 0 : 1);
}

TEST(StopForExit, StopsTheCallersOwnSchedulers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stop_with_callers_driving(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvane::runtime

namespace korvane::runtime {
namespace {

// cpu_count() in a forked child (it is read once per process), pinned by
// `pin` first; the child's exit status is the count.
int cpu_count_in_child(const std::function<bool()>& pin) {
  pid_t child = ::fork();
  if (child == 0) {
    if (!pin()) ::_exit(255);
    ::_exit(static_cast<int>(std::min(detail::count_available_cpus(), 200u)));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool pin_to(std::initializer_list<int> cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

TEST(RuntimeCpuCount, CountsTheAffinityMask) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two CPUs";
  EXPECT_EQ(cpu_count_in_child([] { return pin_to({0}); }), 1);
  EXPECT_EQ(cpu_count_in_child([] { return pin_to({0, 1}); }), 2);
  EXPECT_GE(cpu_count(), 1u);
}

// Outside CI a machine may have no cgroup to write (no delegation, not
// root); CI runs as root with one, so there its absence fails the test.
#define KORVANE_NO_CGROUP(reason)                       \
  do {                                                  \
    if (std::getenv("CI") != nullptr) FAIL() << reason; \
    GTEST_SKIP() << reason;                             \
  } while (false)

// A cgroup of the cpu controller with a quota, made for the test; the child
// moves itself in.
TEST(RuntimeCpuCount, CountsTheCgroupQuotaRoundedUp) {
  namespace fs = std::filesystem;
  std::string root;
  for (const char* candidate : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
    if (fs::exists(fs::path(candidate) / "cpu.cfs_quota_us")) root = candidate;
  }
  if (root.empty() && fs::exists("/sys/fs/cgroup/cgroup.controllers")) root = "/sys/fs/cgroup";
  if (root.empty()) KORVANE_NO_CGROUP("no cgroup cpu controller here");
  const bool v2 = !fs::exists(fs::path(root) / "cpu.cfs_quota_us") && root == "/sys/fs/cgroup";
  const fs::path dir = fs::path(root) / ("korvane-cpu-test-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::create_directory(dir, ec);
  if (ec) KORVANE_NO_CGROUP("cannot make a cgroup under " << root << ": " << ec.message());
  auto write = [](const fs::path& file, const std::string& text) {
    FILE* f = std::fopen(file.c_str(), "we");
    if (f == nullptr) return false;
    const bool ok = std::fputs(text.c_str(), f) >= 0;
    return std::fclose(f) == 0 && ok;
  };
  auto join = [&] { return write(dir / "cgroup.procs", std::to_string(::getpid())); };
  struct Case {
    long quota, period;
    int expected;
  } cases[] = {{100000, 100000, 1}, {150000, 100000, 2}, {50000, 100000, 1}, {-1, 100000, -2}};
  for (const auto& c : cases) {
    const bool set = v2 ? write(dir / "cpu.max", (c.quota < 0 ? std::string("max") : std::to_string(c.quota)) + " " +
                                                     std::to_string(c.period))
                        : write(dir / "cpu.cfs_period_us", std::to_string(c.period)) &&
                              write(dir / "cpu.cfs_quota_us", std::to_string(c.quota));
    if (!set) {
      fs::remove(dir, ec);
      KORVANE_NO_CGROUP("cannot set a quota in " << dir);
    }
    const int unpinned = cpu_count_in_child([] { return true; });
    const int counted = cpu_count_in_child(join);
    // No quota: the count of the process outside the cgroup.
    EXPECT_EQ(counted, c.expected == -2 ? unpinned : std::min(c.expected, unpinned)) << c.quota << "/" << c.period;
  }
  fs::remove(dir, ec);
}

}  // namespace
}  // namespace korvane::runtime
