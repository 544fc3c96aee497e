/*
 * Runs the job service client against a real gRPC server in the same process and compares what
 * comes back, a job id or a status text, with the expected text. In the call tests the answer is
 * scripted with server.reply before the call is made, and what the server received is read with
 * server.last afterwards. The same calls are made from a blocked thread and from a coroutine on
 * the runtime, with late answers to show that the deadline ends them. The Channel tests need no
 * server: they check the timeout and authorization header values, the warning for an unusable key,
 * and the errors of building a client.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include "core/log.h"
#include "testing/log_capture.h"
#include "core/runtime.h"
#include "grpc/service_calls.h"
#include "grpc/hex.h"
#include "grpc/replies.h"
#include "grpc/test_server.h"
#include "krvn_proto/helmsward/service/v2/helmsward.pb.h"

namespace korvane::grpc {
namespace {

using namespace std::chrono_literals;
// The test server answers with protoc's own encoding of the replies.
namespace pb = ::krvn_proto::helmsward::service::v2;
using korvane::testing::body;
using korvane::testing::client_for;
using korvane::testing::hex;
using korvane::testing::jobs;
using korvane::testing::Recorded;
using korvane::testing::Reply;
using korvane::testing::status;
using korvane::testing::TestServer;
using korvane::testing::to_hex;

// GoogleTest makes a new fixture for each test, so scripted replies do not leak from one test to
// the next. The server is declared first because the client is built from its address; members are
// destroyed in reverse, so the client goes before the server.
class Calls : public ::testing::Test {
 protected:
  TestServer server;
  JobServiceClient client = client_for(server.http());
};

// Covers the statuses the client makes up itself (no message, undecodable, too long) beside those
// it passes on from the server. A failing status wins even when a good message came before it.
TEST_F(Calls, TheFrameFormsItsOwnStatuses) {
  auto big = [](std::size_t total) {
    // A pagination token that makes the whole message `total` bytes long.
    std::string m = "\x12";
    // One byte goes to the key 0x12 and four to the length. The length varint takes four bytes for
    // values from 2,097,152 to 268,435,455, which holds for both sizes used: a total of 4,194,304
    // gives len 4,194,299. With a much smaller total the message would no longer be exactly total
    // bytes long.
    std::size_t len = total - 1 - 4;
    encode_varint(len, m);
    m.append(len, 'x');
    return Reply{m};
  };
  struct Case {
    const char* name;
    Reply reply;
    std::string text;  // empty: success
  };
  // The last two rows differ by one byte, which pins the limit as inclusive: 4,194,304 bytes pass
  // and 4,194,305 fail.
  const Case cases[] = {
      {"no message", Reply{}, "code: 'Internal error', message: \"Missing response message.\""},
      {"message then a failing status",
       Reply{jobs({"a"}).SerializeAsString(), {::grpc::StatusCode::UNAVAILABLE, "later"}},
       "code: 'The service is currently unavailable', message: \"later\""},
      {"trailers only", status(::grpc::StatusCode::UNAUTHENTICATED, "who?"),
       "code: 'The request does not have valid authentication credentials', message: \"who?\""},
      {"undecodable", Reply{hex("12 01 FF")},
       "code: 'Internal error', message: \"failed to decode Protobuf message: GetJobsResponse.pagination_token: "
       "invalid string value: data is not UTF-8 encoded\""},
      {"too long", big(4'194'305),
       "code: 'Operation was attempted past the valid range', message: \"Error, decoded message length too large: "
       "found 4194305 bytes, the limit is: 4194304 bytes\""},
      {"at the limit", big(4'194'304), ""},
  };
  for (const auto& c : cases) {
    server.reply(c.reply);
    auto r = runtime::run_blocking(get_jobs(client, {}, 30s));
    // Success is mapped to the empty string, so one comparison serves both outcomes and a failure
    // prints the whole status text.
    EXPECT_EQ(r.ok() ? "" : status_text(r.error()), c.text) << c.name;
  }
}

// A call is driven by the thread that waits for it, or by grpc's callback
// threads when a coroutine on the runtime makes it; both keep every rule.
TEST_F(Calls, BothDriversKeepTheFrame) {
  using Run = std::function<Result<helmsward::GetJobsResponse, GrpcStatus>(JobServiceClient, std::chrono::seconds)>;
  // Both entries have the same signature, so every case below runs unchanged under either driver.
  const std::pair<const char*, Run> drivers[] = {
      {"the waiting thread",
       [](JobServiceClient c, std::chrono::seconds d) { return runtime::run_blocking(get_jobs(std::move(c), {}, d)); }},
      {"the runtime",
       [](JobServiceClient c, std::chrono::seconds d) {
         // The coroutine returns nothing and leaves its result here. That works because get()
         // below blocks until the coroutine has ended, so the references it captured stay valid.
         std::optional<Result<helmsward::GetJobsResponse, GrpcStatus>> out;
         auto call = [&]() -> asio::awaitable<void> {
           // Named: given a braced temporary here, g++ 12 leaves the callee's
           // copy of its strings pointing into this frame.
           helmsward::GetJobsRequest request;
           out.emplace(co_await get_jobs(c, std::move(request), d));
         };
         // use_future also carries an exception out of the coroutine and rethrows it from get(),
         // so it fails the test instead of being lost.
         asio::co_spawn(runtime::executor(), call, asio::use_future).get();
         return std::move(*out);
       }},
  };
  struct Case {
    const char* name;
    Reply reply;
    std::chrono::seconds deadline;
    std::string text;  // the first job's id, or the status text
  };
  const std::string timeout = "code: 'The operation was cancelled', message: \"Timeout expired\"";
  // The two late cases hold back different parts of the answer, the head and then the message,
  // since the deadline must cover both waits.
  const Case cases[] = {
      {"a job", body(jobs({"j1"})), 30s, "j1"},
      {"no message", Reply{}, 30s, "code: 'Internal error', message: \"Missing response message.\""},
      {"a status", status(::grpc::StatusCode::NOT_FOUND, "nope"), 30s,
       "code: 'Some requested entity was not found', message: \"nope\""},
      {"a late head", Reply{jobs({"a"}).SerializeAsString(), ::grpc::Status::OK, 3s}, 1s, timeout},
      {"a late message", Reply{jobs({"a"}).SerializeAsString(), ::grpc::Status::OK, 0ms, 3s}, 1s, timeout},
  };
  for (const auto& [driver, run] : drivers) {
    for (const auto& c : cases) {
      server.reply(c.reply);
      auto start = std::chrono::steady_clock::now();
      auto r = run(client, c.deadline);
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(r.ok() ? r->jobs.at(0).id : status_text(r.error()), c.text) << driver << ": " << c.name;
      // The slack is chosen to tell a deadline from an answer: with a deadline of 1s the limit is
      // 2.5s, below the 3s the server waits, so a call that sat out the delay would fail here.
      EXPECT_LT(took, c.deadline + 1500ms) << driver << ": " << c.name;
      // Read after the call has returned, so this is the request of the current case.
      Recorded rec = server.last();
      EXPECT_EQ(rec.metadata.find("authorization")->second, "Bearer secret") << driver << ": " << c.name;
      ASSERT_TRUE(rec.seconds_left.has_value()) << driver << ": " << c.name;
      // The server reads the deadline back off its own clock, a little late or early.
      EXPECT_LE(*rec.seconds_left, static_cast<double>(c.deadline.count()) + 0.5) << driver << ": " << c.name;
    }
  }
}

// A call driven by the waiting thread suspends its coroutine: what else the
// task has ready runs before the thread waits for the answer, whether the
// answer comes or the deadline does, and a second call of the same task,
// made while the first is under way, still gets its own answer.
TEST_F(Calls, ADrivenCallLeavesItsThreadToTheRestOfTheTask) {
  struct Case {
    const char* name;
    Reply reply;
    std::chrono::seconds deadline;
    bool second_call;
    std::string text;  // each call's first job id, or the status text
  };
  const std::string timeout = "code: 'The operation was cancelled', message: \"Timeout expired\"";
  const Case cases[] = {
      {"a slow answer", Reply{jobs({"j1"}).SerializeAsString(), ::grpc::Status::OK, 300ms}, 30s, false, "j1"},
      {"no answer in time", Reply{jobs({"j1"}).SerializeAsString(), ::grpc::Status::OK, 3s}, 1s, false, timeout},
      {"two calls at once", Reply{jobs({"j1"}).SerializeAsString(), ::grpc::Status::OK, 300ms}, 30s, true, "j1"},
  };
  for (const auto& c : cases) {
    server.reply(c.reply);
    // Shared by the task and the coroutine it spawns; made anew for each case.
    struct Seen {
      bool call_over = false;
      // Empty means that the side coroutine never got to run, which the check below tells apart
      // from running too late (true).
      std::optional<bool> side_saw_call_over;
      std::vector<std::string> texts;
    } seen;
    auto text_of = [](const Result<helmsward::GetJobsResponse, GrpcStatus>& r) {
      return r.ok() ? r->jobs.at(0).id : status_text(r.error());
    };
    auto task = [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // The side coroutine is started on the task's own executor, so it can go on only if the call
      // below gives up the thread. Had get_jobs blocked the thread, call_over would already be
      // true when the side coroutine looked.
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            // Ready again only once the task has gone on to its call.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            // Recorded before the optional second call, because by the end of that call the first
            // may well be over.
            seen.side_saw_call_over = seen.call_over;
            if (c.second_call) {
              helmsward::GetJobsRequest request;
              seen.texts.push_back(text_of(co_await get_jobs(client, std::move(request), c.deadline)));
            }
          },
          asio::detached);
      helmsward::GetJobsRequest request;
      auto r = co_await get_jobs(client, std::move(request), c.deadline);
      seen.call_over = true;
      seen.texts.push_back(text_of(r));
    };
    runtime::run_blocking(task());
    EXPECT_EQ(seen.side_saw_call_over, std::optional<bool>(false)) << c.name;
    // One text per call. Both calls expect the same text, so the order in which they finish does
    // not matter.
    const std::vector<std::string> expected(c.second_call ? 2 : 1, c.text);
    EXPECT_EQ(seen.texts, expected) << c.name;
  }
}

// The header value has at most eight digits, which decides the unit. 30s is 30,000,000,000 in
// nanoseconds, eleven digits, but 30,000,000 in microseconds, so "30000000u". 100,000,000s has
// nine digits and goes to minutes, rounded down from 1,666,666.67. Beyond eight digits of hours
// the value is capped at 99999999H.
TEST(Channel, GrpcTimeoutTakesTheFinestUnitThatFits) {
  const std::pair<std::chrono::seconds, const char*> cases[] = {{30s, "30000000u"},
                                                                {5s, "5000000u"},
                                                                {0s, "0n"},
                                                                {1000s, "1000000m"},
                                                                {100000s, "100000S"},
                                                                {100000000s, "1666666M"},
                                                                {std::chrono::hours(99'999'999), "99999999H"},
                                                                {std::chrono::seconds(INT64_MAX), "99999999H"}};
  for (const auto& [d, text] : cases) EXPECT_EQ(grpc_timeout(d), text);
}

// Printable ASCII, with space and tilde, goes through unchanged. A control character (newline,
// tab, 0x7F) or a non-ASCII byte gives no value at all, the same as having no key.
TEST(Channel, BearerValue) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"k", "Bearer k"},      {"k~ !", "Bearer k~ !"},    {"k\n", std::nullopt},       {"k\x7f", std::nullopt},
      {"a\tb", std::nullopt}, {"\xC3\xA9", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& [key, value] : cases) EXPECT_EQ(bearer_value(key), value);
}

// A key that cannot be sent does not stop the client from being built; it costs one warning, with
// the same text for a bad key and a missing one.
TEST(Channel, WarnsOnceWhenTheKeyIsLeftOut) {
  for (std::optional<std::string> key :
       {std::optional<std::string>("good"), std::optional<std::string>("bad\n"), std::optional<std::string>()}) {
    // Cleared in each round so that the count below covers this client alone.
    korvane::testing::clear_log_events();
    ASSERT_TRUE(new_job_service_client({"http://127.0.0.1:1", key, "a", 30s}).ok());
    auto seen = korvane::testing::log_events();
    if (key == "good") {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].level, log::Level::Warn);
    EXPECT_EQ(seen[0].target, "korvane::grpc");
    EXPECT_EQ(seen[0].message, "API key missing or not ASCII");
  }
}

// A user agent with a line break and an address without a host are both refused when the client is
// built, before a call is made.
TEST(Channel, BuildErrors) {
  auto bad_agent = new_job_service_client({"http://127.0.0.1:1", std::nullopt, "agent\n", 30s});
  ASSERT_FALSE(bad_agent.ok());
  EXPECT_EQ(bad_agent.error().message, "user agent is not a valid header value");
  auto no_host = new_job_service_client({"https://:443", std::nullopt, "a", 30s});
  ASSERT_FALSE(no_host.ok());
  EXPECT_EQ(no_host.error().message, "transport error");
}

}  // namespace
}  // namespace korvane::grpc
