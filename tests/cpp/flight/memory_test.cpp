// Memory running out on the runtime's workers while they decode a Flight
// result: the read ends with that error, at once, rather than with its
// time-out after a worker dropped the failure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>

#include "core/runtime.h"
#include "flight/flight.h"
#include "flight/flight_server.h"

namespace {

// From when a test says so, every allocation through operator new fails on
// the runtime's workers, as it would under a memory limit; the test's own
// thread and the server's threads are spared.
std::atomic<bool> g_starve_workers{false};
thread_local bool t_spared = false;

}  // namespace

// The address sanitizer keeps its own operator new, which this would hide.
#if !defined(__SANITIZE_ADDRESS__)
void* operator new(std::size_t n) {
  if (g_starve_workers.load(std::memory_order_relaxed) && !t_spared && korvane::runtime::is_driving_thread()) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace korvane::flight {
namespace {

using namespace std::chrono_literals;
using testing::EndpointScript;
using testing::ScriptedServer;

TEST(FlightMemory, RunningOutOnAWorkerEndsTheReadWithThatError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs its own operator new";
#endif
  t_spared = true;
  // Batches large enough to be decoded and checked on the workers: the
  // reading thread decodes small ones itself.
  ScriptedServer server(
      {.flights = {{EndpointScript{.ticket = "t0", .batch_rows = std::vector<int>(50, 20000), .batch_delay = 5ms}}}});
  auto result = runtime::run_blocking(fetch_query_results(
      {.endpoint = "http://127.0.0.1:" + std::to_string(server.port()), .token = "tok", .timeout = 10s}));
  ASSERT_TRUE(result.ok()) << result.error().message;
  auto first = result->stream.next();
  ASSERT_TRUE(first.ok() && *first);
  g_starve_workers = true;
  const auto asked = std::chrono::steady_clock::now();
  std::optional<ipc::ResultError> error;
  for (int i = 0; i < 100 && !error; ++i) {
    auto item = result->stream.next();

    if (!item.ok()) error = item.error();
    else ASSERT_TRUE(*item) << "the result ended";
  }
  g_starve_workers = false;
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message, "out of memory");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
}

}  // namespace
}  // namespace korvane::flight
