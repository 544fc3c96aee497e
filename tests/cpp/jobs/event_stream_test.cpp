/*
 * These tests run job event streams against an in-process gRPC test server. Helper functions build
 * serialised messages, the server replays them as a canned reply, and drain flattens whatever the
 * stream yields into short strings that are compared with an expected list. The stream cases cover
 * order and ending, when the request goes out, which time-out applies, and what becomes of the
 * channel when a stream is dropped half read. The last test needs no server: it turns a line of
 * task output into a log event and checks the fields.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "jobs/event_stream.h"
#include "vantrel/client.h"
#include "grpc/hex.h"
#include "grpc/test_server.h"
#include "krvn_proto/helmsward/service/v2/helmsward.pb.h"

namespace korvane::jobs {
namespace {

namespace helmsward = grpc::helmsward;
using grpc::JobServiceClient;

using namespace std::chrono_literals;
namespace pb = ::krvn_proto::helmsward::service::v2;
using korvane::testing::client_for;
using korvane::testing::Reply;
using korvane::testing::TestServer;

std::string flight_start(const std::string& endpoint) {
  pb::SubscribeLogsResponse r;
  r.mutable_runner_event()->mutable_flight_server_start()->set_endpoint(endpoint);
  return r.SerializeAsString();
}

std::string completion() {
  pb::SubscribeLogsResponse r;
  r.mutable_runner_event()->mutable_job_completion()->mutable_success();
  return r.SerializeAsString();
}

// The runner event is present but holds no event inside, which differs from a message with no
// runner event. The stream has to pass over it without ending or failing.
std::string without_event() {
  pb::SubscribeLogsResponse r;
  r.set_job_id("j1");
  r.mutable_runner_event();
  return r.SerializeAsString();
}

// Every item up to and including the first end or error, then one more call.
std::vector<std::string> drain(JobEventStream stream) {
  // The stream is handed over as a coroutine parameter, so the coroutine frame owns it and does
  // not depend on the lifetime of the lambda object.
  return runtime::run_blocking([](JobEventStream s) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    for (;;) {
      auto item = co_await s.next();
      if (!item.ok()) {
        // The numeric status code is part of the text, so UNAVAILABLE with the message "gone"
        // reads "error 14 gone".
        seen.push_back("error " + std::to_string(static_cast<int>(item.error().code)) + " " + item.error().message);
        break;
      }
      // A result that is ok but holds no value is the regular end of the stream, as opposed to an
      // error.
      if (!item->has_value()) {
        seen.push_back("end");
        break;
      }
      const auto& e = (*item)->event;
      if (auto* f = std::get_if<helmsward::FlightServerStartEvent>(&e)) {
        seen.push_back("flight " + f->endpoint);
      } else if (std::holds_alternative<helmsward::JobCompleteEvent>(e)) {
        seen.push_back("completion");
      } else {
        // An event of a kind these tests do not send still leaves a mark, so it shows up as a
        // mismatch in the list instead of vanishing.
        seen.push_back("other");
      }
    }
    // Once a stream has ended or failed, a further call must report a plain end. An error is
    // therefore delivered once, and each expected list closes with this extra "end". The word
    // "more" stands for either another item or a repeated error.
    auto again = co_await s.next();
    seen.push_back(again.ok() && !again->has_value() ? "end" : "more");
    co_return seen;
  }(std::move(stream)));
}

TEST(EventStream, ItemsInOrderThenTheEndOrTheStatus) {
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> expected;
  };
  Reply garbage;
  // The first message is sound. The second announces five bytes for its field but carries two, so
  // decoding runs out of input inside runner_event. The good event before it must still be
  // delivered.
  garbage.stream = {flight_start("a"), std::string("\x12\x05\x2a\x01", 4)};
  const Case cases[] = {
      {"events then the end",
       Reply{.stream = {flight_start("a"), flight_start("b"), completion()}},
       {"flight a", "flight b", "completion", "end", "end"}},
      {"messages without an event are skipped",
       Reply{.stream = {without_event(), flight_start("a"), without_event(), completion()}},
       {"flight a", "completion", "end", "end"}},
      {"no message at all", Reply{}, {"end", "end"}},
      {"a status after events",
       Reply{.status = {::grpc::StatusCode::UNAVAILABLE, "gone"}, .stream = {flight_start("a")}},
       {"flight a", "error 14 gone", "end"}},
      {"a status alone", Reply{.status = {::grpc::StatusCode::DEADLINE_EXCEEDED, "late"}}, {"error 4 late", "end"}},
      {"an item that does not decode",
       garbage,
       {"flight a", "error 13 failed to decode Protobuf message: SubscribeLogsResponse.runner_event: buffer underflow",
        "end"}},
  };
  TestServer server;
  auto client = client_for(server.http());
  for (const auto& c : cases) {
    // One server and one client serve the whole table. The reply has to be set before drain,
    // because the call goes out while the stream is being read.
    server.reply(c.reply);
    auto seen = drain(
        subscribe_logs_stream(client, helmsward::SubscribeLogsRequest{"j1"}, 1800s, vantrel::EndpointSlot::create()));
    EXPECT_EQ(seen, c.expected) << c.name;
  }
}

TEST(EventStream, SendsTheRequestWithBearerAndTimeOutOnFirstNext) {
  TestServer server;
  server.reply(Reply{.stream = {completion()}});
  auto client = client_for(server.http());
  auto stream =
      subscribe_logs_stream(client, helmsward::SubscribeLogsRequest{"j1"}, 1800s, vantrel::EndpointSlot::create());
  // Creating the stream sends nothing; the server sees a call once next has been awaited for the
  // first time inside drain.
  EXPECT_TRUE(server.calls().empty());
  auto seen = drain(std::move(stream));
  EXPECT_EQ(seen, (std::vector<std::string>{"completion", "end", "end"}));
  auto rec = server.last();
  EXPECT_EQ(rec.method, "/krvn_proto.helmsward.service.v2.V2HelmswardService/SubscribeLogs");
  // The expected bytes are the protobuf form of the job id: field 1, length 2, then "j1". Both
  // sides go through to_hex so that a mismatch prints readably.
  EXPECT_EQ(korvane::testing::to_hex(rec.request), korvane::testing::to_hex(korvane::testing::hex("0A 02 6A 31")));
  EXPECT_EQ(rec.metadata.find("authorization")->second, "Bearer secret");
  ASSERT_TRUE(rec.seconds_left.has_value());
  // The window around 1800 s shows that the duration given to subscribe_logs_stream reached the
  // server as the deadline, with some slack for the time spent on the way.
  EXPECT_GT(*rec.seconds_left, 1790.0);
  EXPECT_LE(*rec.seconds_left, 1800.5);
}

TEST(EventStream, TheClientTimeOutBoundsOnlyTheHead) {
  TestServer server;
  auto client = client_for(server.http(), 1s);
  // No head within the client's second: the call is given up.
  server.reply(Reply{.head_delay = 2500ms, .stream = {completion()}});
  // The head would come after 2.5 s and the client allows 1 s. The local time-out reads as code 1,
  // CANCELLED, and so differs from a DEADLINE_EXCEEDED status sent by the server, which is code 4.
  EXPECT_EQ(drain(subscribe_logs_stream(client, helmsward::SubscribeLogsRequest{"j1"}, 1800s,
                                        vantrel::EndpointSlot::create())),
            (std::vector<std::string>{"error 1 Timeout expired", "end"}));
  // A head in time, then events slower than the client's time-out: all read.
  server.reply(Reply{.head_delay = 0ms, .body_delay = 1500ms, .stream = {completion()}});
  EXPECT_EQ(drain(subscribe_logs_stream(client, helmsward::SubscribeLogsRequest{"j1"}, 1800s,
                                        vantrel::EndpointSlot::create())),
            (std::vector<std::string>{"completion", "end", "end"}));
}

TEST(EventStream, DroppedMidwayTheCallEndsAndTheChannelServesTheNext) {
  TestServer server;
  auto client = client_for(server.http());
  server.reply(Reply{.stream = {flight_start("a"), flight_start("b"), completion()}});
  // Each round reads one of three events and then destroys the stream as the coroutine returns,
  // leaving two unread. Repeating it on one client shows that abandoned calls do not block the
  // channel.
  for (int round = 0; round < 3; ++round) {
    auto first = runtime::run_blocking([](JobServiceClient c) -> asio::awaitable<std::string> {
      auto s = subscribe_logs_stream(c, helmsward::SubscribeLogsRequest{"j1"}, 1800s, vantrel::EndpointSlot::create());
      auto item = co_await s.next();
      // std::get throws if the first event is of another kind, so a wrong event cannot pass for
      // the endpoint.
      co_return item.ok() && item->has_value() ? std::get<helmsward::FlightServerStartEvent>((*item)->event).endpoint
                                               : "none";
    }(client));
    EXPECT_EQ(first, "a");
  }
  EXPECT_EQ(drain(subscribe_logs_stream(client, helmsward::SubscribeLogsRequest{"j1"}, 1800s,
                                        vantrel::EndpointSlot::create())),
            (std::vector<std::string>{"flight a", "flight b", "completion", "end", "end"}));
  // Three dropped streams and one read to its end make four calls: no stream opened a second one.
  EXPECT_EQ(server.calls().size(), 4u);
}

TEST(TaskOutputEvent, ALineBecomesAUserLogOfItsTask) {
  using vantrel::client::TaskOutputLine;
  using vantrel::client::TaskOutputStream;
  helmsward::TaskMetadata model_a;
  model_a.model_name = "a";
  model_a.line_number = 7;
  // The ids are chosen to catch loose matching: "t" in the last case is a prefix of both keys, yet
  // it must find no metadata.
  const TaskMetadataById metadata{{"t1", model_a}, {"t10", helmsward::TaskMetadata{}}};
  struct Case {
    const char* name;
    TaskOutputLine line;
    helmsward::OutputStream stream;
    std::optional<std::string> model;  // of the metadata copied in; none when absent
  };
  const Case cases[] = {
      {"stdout of a known task", {"t1", TaskOutputStream::Stdout, "hello"}, helmsward::OutputStream::Stdout, "a"},
      {"stderr of a known task", {"t1", TaskOutputStream::Stderr, ""}, helmsward::OutputStream::Stderr, "a"},
      {"a task without stored metadata",
       {"t", TaskOutputStream::Stdout, "x"},
       helmsward::OutputStream::Stdout,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto event = task_output_event(c.line, metadata);
    auto* log = std::get_if<helmsward::RuntimeLogEvent>(&event.event);
    // The checks below go through this pointer, so another kind of event has to stop the test
    // here.
    ASSERT_NE(log, nullptr) << c.name;
    EXPECT_EQ(log->level, helmsward::LogLevel::Debug) << c.name;
    EXPECT_EQ(log->output_stream, c.stream) << c.name;
    EXPECT_EQ(log->type, helmsward::LogType::User) << c.name;
    // The conversion leaves the timestamp at zero and, further down, the job id empty.
    EXPECT_EQ(log->emit_timestamp_ns, 0) << c.name;
    EXPECT_EQ(log->msg, c.line.line) << c.name;
    EXPECT_EQ(log->job_id, "") << c.name;
    EXPECT_EQ(log->task_metadata.has_value(), c.model.has_value()) << c.name;
    // A mismatch in presence is already reported above. This guard keeps the test from reading an
    // empty optional afterwards.
    if (c.model && log->task_metadata) {
      EXPECT_EQ(log->task_metadata->model_name, c.model) << c.name;
      EXPECT_EQ(log->task_metadata->line_number, 7) << c.name;
    }
  }
}

}  // namespace
}  // namespace korvane::jobs
