/*
 * These tests drive the unary job service calls end to end: a test server holds a canned reply, a
 * coroutine is run to completion with run_blocking, and both the returned value or error text and
 * the recorded request are checked. Requests are compared as exact protobuf bytes, and the
 * deadline as the seconds left when the server saw the call. Later tests cover time-outs, parallel
 * use of one client, unusable keys, an unreachable address and TLS roots. A reply stays in place
 * until it is replaced, so some tests make several calls on one reply.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "testing/log_capture.h"
#include "core/runtime.h"
#include "grpc/service_calls.h"
#include "jobs/inspect.h"
#include "grpc/hex.h"
#include "grpc/replies.h"
#include "grpc/test_server.h"
#include "krvn_proto/helmsward/service/v2/helmsward.pb.h"

namespace korvane::jobs {
namespace {

using namespace std::chrono_literals;
// The test server answers with protoc's own encoding of the replies.
namespace pb = ::krvn_proto::helmsward::service::v2;
using grpc::get_jobs;
using grpc::JobServiceClient;
using grpc::new_job_service_client;
using grpc::status_text;
using korvane::testing::body;
using korvane::testing::client_for;
using korvane::testing::hex;
using korvane::testing::jobs;
using korvane::testing::Recorded;
using korvane::testing::Reply;
using korvane::testing::status;
using korvane::testing::TestServer;
using korvane::testing::to_hex;

// Each test gets a fresh server with a client already connected to its address.
class Calls : public ::testing::Test {
 protected:
  TestServer server;
  // Declared after the server because its initialiser asks the server for its address. Members are
  // destroyed in reverse, so the client also goes first.
  JobServiceClient client = client_for(server.http());
};

// The reply is not taken at its word: get_job looks for the requested id among the returned jobs.
// A reply holding just j2 counts as not found, and j1 is picked even when j2 comes before it.
TEST_F(Calls, GetJobOnlyReturnsTheJobAskedFor) {
  struct Case {
    const char* name;
    Reply reply;
    std::string expected;  // job id, or the error text
  };
  const Case cases[] = {
      {"the job", body(jobs({"j1"})), "j1"},
      {"no job", body(jobs({})), "error: job not found: j1"},
      {"another job only", body(jobs({"j2"})), "error: job not found: j1"},
      {"another job first", body(jobs({"j2", "j1"})), "j1"},
      {"a status", status(::grpc::StatusCode::NOT_FOUND, "nope"),
       "error: code: 'Some requested entity was not found', message: \"nope\""},
  };
  for (const auto& c : cases) {
    server.reply(c.reply);
    auto r = runtime::run_blocking(get_job(client, "j1"));
    EXPECT_EQ(r.ok() ? r->id : "error: " + r.error().text, c.expected) << c.name;
  }
  // The request is the same in each case, so checking the last one recorded is enough.
  Recorded rec = server.last();
  EXPECT_EQ(rec.method, "/krvn_proto.helmsward.service.v2.V2HelmswardService/GetJobs");
  // Field 1 holds "j1" and field 2 is a varint of 1.
  EXPECT_EQ(to_hex(rec.request), to_hex(hex("0A 02 6A 31 10 01")));
  ASSERT_TRUE(rec.seconds_left.has_value());
  EXPECT_GT(*rec.seconds_left, 28.0);
  // The server's deadline is moved from gRPC's clock to the system clock,
  // which adds whatever time the thread was held between the two readings;
  // the bound still tells 30 s from any other time-out.
  EXPECT_LE(*rec.seconds_left, 30.5);
  EXPECT_EQ(rec.metadata.count("authorization"), 1u);
  EXPECT_EQ(rec.metadata.find("authorization")->second, "Bearer secret");
  // rfind with position 0 is a prefix test, so any text after the prefix in the user agent does
  // not matter.
  EXPECT_EQ(rec.metadata.find("user-agent")->second.rfind("korvane-pysdk/0.2.0-rc.1 (test)", 0), 0u);
}

TEST_F(Calls, CancelJobJudgesTheAnswer) {
  // The status is taken as an int so that numbers outside the enum, such as 3 and -1, can be sent.
  // Proto3 enums are open and carry such values across the wire.
  auto answer = [](int s, std::string msg) {
    pb::CancelJobResponse r;
    r.set_status(static_cast<pb::CancelJobStatus>(s));
    r.set_message(std::move(msg));
    return body(r);
  };
  // Status 1 is success and 2 is a refusal with the server's message. Any other number tried here
  // is reported as unexpected, and a failed call gets its own "transport error" prefix, so the
  // three kinds of failure stay apart.
  const std::pair<Reply, std::string> cases[] = {
      {answer(1, "done"), "ok"},
      {answer(2, "too late"), "failed to cancel job: too late"},
      {answer(2, ""), "failed to cancel job: "},
      {answer(0, "?"), "unexpected cancel status: ?"},
      {answer(3, ""), "unexpected cancel status: "},
      {answer(-1, "neg"), "unexpected cancel status: neg"},
      {status(::grpc::StatusCode::NOT_FOUND, "unknown job"),
       "transport error: code: 'Some requested entity was not found', message: \"unknown job\""},
  };
  for (const auto& [reply, expected] : cases) {
    server.reply(reply);
    auto r = runtime::run_blocking(cancel(client, "j1"));
    EXPECT_EQ(r.ok() ? "ok" : r.error().text, expected);
  }
  Recorded rec = server.last();
  // The job id sits one level down: field 1 is a four-byte message whose own field 1 is "j1".
  EXPECT_EQ(to_hex(rec.request), to_hex(hex("0A 04 0A 02 6A 31")));
  // The cancellation carries the client's time-out, so it cannot wait for ever.
  ASSERT_TRUE(rec.seconds_left.has_value());
  EXPECT_GT(*rec.seconds_left, 28.0);
}

// A duration passed to info becomes the deadline of that call, here 5 s. Without one the client's
// own time-out applies, which the second call shows with more than 28 s left.
TEST_F(Calls, InfoSendsItsOwnDeadline) {
  pb::GetKorvaneInfoResponse info;
  info.set_client_version("1.2.3");
  info.add_runners()->set_hostname("r1");
  info.mutable_user_info()->set_username("ann");
  server.reply(body(info));
  auto r = runtime::run_blocking(jobs::info(client, 5s));
  // The streamed text is evaluated only when the assertion fails, so asking for the error here
  // does not touch a successful result.
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->client_version, "1.2.3");
  EXPECT_EQ(r->user->username, "ann");
  EXPECT_FALSE(r->organization.has_value());
  Recorded rec = server.last();
  // A request with no fields set serialises to zero bytes.
  EXPECT_EQ(rec.request, "");
  EXPECT_LE(*rec.seconds_left, 5.5);
  EXPECT_GT(*rec.seconds_left, 3.0);
  ASSERT_TRUE(runtime::run_blocking(jobs::info(client, std::nullopt)).ok());
  EXPECT_GT(*server.last().seconds_left, 28.0);
}

// Six events go in and two lines come out. The task start, the completion and the system line are
// dropped, and so is the user line with an unspecified level, which is skipped without failing the
// call.
TEST_F(Calls, JobLogsKeepOnlyUserLines) {
  pb::GetLogsResponse logs;
  logs.add_events()->mutable_task_start();
  auto add_log = [&](pb::LogType type, pb::LogLevel level, const char* msg) {
    auto* l = logs.add_events()->mutable_runtime_user_log();
    l->set_type(type);
    l->set_level(level);
    l->set_output_stream(pb::OUTPUT_STREAM_STDOUT);
    l->set_msg(msg);
  };
  add_log(pb::LOG_TYPE_USER, pb::LOG_LEVEL_INFO, "one");
  add_log(pb::LOG_TYPE_USER, pb::LOG_LEVEL_UNSPECIFIED, "unspecified level");
  add_log(pb::LOG_TYPE_SYSTEM, pb::LOG_LEVEL_INFO, "system");
  add_log(pb::LOG_TYPE_USER, pb::LOG_LEVEL_ERROR, "two");
  logs.add_events()->mutable_job_completion();
  server.reply(body(logs));
  auto r = runtime::run_blocking(get_job_logs(client, "j1"));
  ASSERT_TRUE(r.ok()) << r.error().text;
  // The size has to be settled before the entries are indexed.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].message, "one");
  EXPECT_EQ((*r)[1].level, JobLogLevel::Error);
  EXPECT_EQ(to_hex(server.last().request), to_hex(hex("0A 02 6A 31")));
}

// For a single job an error in the reply beats a context in the same reply. For several jobs the
// errors become warnings and the contexts that did arrive are still returned.
TEST_F(Calls, JobContextErrorsWinOverContexts) {
  auto answer = [](bool with_error, std::vector<std::string> ids) {
    pb::GetJobContextResponse r;
    if (with_error) {
      auto* e = r.add_errors();
      e->set_job_id("j1");
      e->set_error_msg("bad");
    }
    for (auto& id : ids) r.add_job_contexts()->set_job_id(id);
    return body(r);
  };
  const std::pair<Reply, std::string> cases[] = {
      {answer(true, {"j1"}), "error: job context error for j1: bad"},
      {answer(false, {}), "error: job context not found: j1"},
      {answer(false, {"j1", "j9"}), "j1"},
  };
  for (const auto& [reply, expected] : cases) {
    server.reply(reply);
    auto r = runtime::run_blocking(get_job_context(client, "j1", true, false));
    EXPECT_EQ(r.ok() ? r->id : "error: " + r.error().text, expected);
  }
  // After the job id comes field 5 set to 1, from the first flag. The second flag is false and so
  // is left off the wire.
  EXPECT_EQ(to_hex(server.last().request), to_hex(hex("0A 02 6A 31 28 01")));

  // The batch call now gets an error about j1 together with a context for j2: it succeeds with one
  // context and one warning.
  server.reply(answer(true, {"j2"}));
  auto many = runtime::run_blocking(get_job_contexts(client, {"j1", "j2"}, false, true));
  ASSERT_TRUE(many.ok());
  ASSERT_EQ(many->contexts.size(), 1u);
  EXPECT_EQ(many->contexts[0].id, "j2");
  EXPECT_EQ(many->warnings, std::vector<std::string>{"Warning: job context error for j1: bad\n"});
  // The ids repeat field 1, once for "j1" and once for "j2". This time the second flag is set, and
  // it travels as field 6.
  EXPECT_EQ(to_hex(server.last().request), to_hex(hex("0A 02 6A 31 0A 02 6A 32 30 01")));
}

TEST_F(Calls, JobPagesCarryTheFilter) {
  JobListFilter filter;
  filter.job_ids = {"a"};
  filter.users = {"u"};
  filter.all_users = all_users_flag(filter.users, true);
  filter.created_after = Timestamp{1, 0};
  filter.kinds = {7};
  filter.deadline = 10s;
  pb::GetJobsResponse page = jobs({"a", "b"});
  page.set_pagination_token("next");
  server.reply(body(page));
  auto r = runtime::run_blocking(fetch_jobs_page(client, filter, 5u, std::nullopt));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->jobs.size(), 2u);
  EXPECT_EQ(r->next_token, std::optional<std::string>("next"));
  // In field order: job id "a", the all-users flag, user "u", a created-after message with seconds
  // 1 and its zero nanos omitted, kind 7 in packed form, and page size 5.
  EXPECT_EQ(to_hex(server.last().request), to_hex(hex("0A 01 61 10 01 1A 01 75 32 02 08 01 42 01 07 50 05")));
  // The filter's deadline of 10 s takes the place of the client's longer time-out.
  EXPECT_LE(*server.last().seconds_left, 10.5);

  server.reply(body(jobs({})));
  // An empty filter adds nothing to the request, so the page token is all that is sent. The reply
  // carries no token, which must read as absent and not as an empty string, since a caller would
  // take a token to mean another page.
  r = runtime::run_blocking(fetch_jobs_page(client, {}, std::nullopt, std::string("next")));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->next_token.has_value());
  EXPECT_EQ(to_hex(server.last().request), to_hex(hex("5A 04 6E 65 78 74")));
}

TEST_F(Calls, TheTimeOutCoversTheWholeCall) {
  auto quick = client_for(server.http(), 1s);
  // The client allows 1 s and the server holds its answer for 3 s. The 30 s passed to get_jobs
  // does not extend the client's limit: the shorter one wins.
  server.reply(Reply{jobs({"a"}).SerializeAsString(), ::grpc::Status::OK, 3s});
  auto start = std::chrono::steady_clock::now();
  auto r = runtime::run_blocking(get_jobs(quick, {}, 30s));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(status_text(r.error()), "code: 'The operation was cancelled', message: \"Timeout expired\"");
  // The limit lies below the server's 3 s delay, so passing it shows that the call was given up
  // and not merely relabelled once the answer came.
  EXPECT_LT(took, 2500ms);

  // A shorter request deadline wins and reads the same.
  start = std::chrono::steady_clock::now();
  // The roles are swapped: this client has the long time-out and the request the short one. The
  // delayed reply from above is still in place.
  auto info = runtime::run_blocking(jobs::info(client, 1s));
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().text, "code: 'The operation was cancelled', message: \"Timeout expired\"");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);

  // The head in time does not stop the clock: the message must come in time too.
  auto two_seconds = client_for(server.http(), 2s);
  // The head comes at once and the message after 3.5 s, past the client's 2 s. The 3 s limit below
  // again falls before the server's answer.
  server.reply(Reply{jobs({"a"}).SerializeAsString(), ::grpc::Status::OK, 0ms, 3500ms});
  start = std::chrono::steady_clock::now();
  auto late_body = runtime::run_blocking(get_jobs(two_seconds, {}, 30s));
  ASSERT_FALSE(late_body.ok());
  EXPECT_EQ(status_text(late_body.error()), "code: 'The operation was cancelled', message: \"Timeout expired\"");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);
  // Within the time-out, a late message is read.
  server.reply(Reply{jobs({"a"}).SerializeAsString(), ::grpc::Status::OK, 0ms, 500ms});
  auto in_time = runtime::run_blocking(get_jobs(two_seconds, {}, 30s));
  EXPECT_TRUE(in_time.ok()) << status_text(in_time.error());
}

TEST_F(Calls, EightThreadsOnOneClientRunAtOnce) {
  constexpr int kThreads = 8;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  // Each reply waits until every request has arrived; one after the other,
  // the first would give up alone.
  server.handle([&](const Recorded&) {
    {
      std::lock_guard lock(m);
      // The count is changed under the same mutex that the waiters hold when they test it, so no
      // arrival can be missed.
      ++arrived;
      cv.notify_all();
    }
    Reply r;
    // The waiting is left to this function, so the handler itself returns as soon as it has
    // counted the request.
    r.later = [&] {
      std::unique_lock lock(m);
      // The wait is bounded so that a client sending one call at a time yields an "alone" status
      // instead of a hang. With eight calls in flight, the eighth arrival releases the others.
      bool all = cv.wait_for(lock, 5s, [&] { return arrived >= kThreads; });
      return all ? body(jobs({"j1"})) : status(::grpc::StatusCode::ABORTED, "alone");
    };
    return r;
  });
  // The vector gets its full size before any thread starts, so the references the threads hold
  // stay valid.
  std::vector<std::optional<Result<Job, MethodError>>> results(kThreads);
  std::vector<std::thread> threads;
  // Each thread writes to its own element and the results are read after the joins, so they need
  // no lock.
  for (auto& r : results) threads.emplace_back([&] { r = runtime::run_blocking(get_job(client, "j1")); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r->ok()) << r->error().text;
}

// A key that cannot be sent as a header value does not fail the call: the request goes out and is
// answered, but carries no authorization entry.
TEST(Channel, RequestsWithoutAKeyGoWithoutAuthorization) {
  TestServer server;
  server.reply(body(jobs({"j1"})));
  // A tab would make grpc core abort the process, so it leaves the key out too.
  for (const char* key : {"bad\n", "a\tb"}) {
    auto client = client_for(server.http(), 30s, key);
    ASSERT_TRUE(runtime::run_blocking(get_job(client, "j1")).ok());
    EXPECT_EQ(server.last().metadata.count("authorization"), 0u);
  }
}

TEST(Channel, AnUnreachableServiceFailsTheCallNotTheClient) {
  // Building the client succeeds although the address does not answer. The failure appears in the
  // first call.
  auto client = client_for("http://127.0.0.1:1");
  auto r = runtime::run_blocking(get_job(client, "j1"));
  ASSERT_FALSE(r.ok());
  // Only the start of the text is compared, since the rest depends on how the connection failed.
  EXPECT_EQ(r.error().text.rfind("code: 'The service is currently unavailable'", 0), 0u) << r.error().text;
}

// TLS with certificates that trustme makes for the test.
class Tls : public ::testing::Test {
 protected:
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // SSL_CERT_DIR is cleared first so that a setting in the surrounding environment cannot
  // influence which roots are trusted.
  void SetUp() override {
    ::unsetenv("SSL_CERT_DIR");
    // The process id keeps test processes running side by side out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("korvane-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string cmd = std::string(KORVANE_TEST_PYTHON) +
                      " -c \"import sys, trustme; d = sys.argv[1]; ca = trustme.CA(); "
                      "c = ca.issue_cert('localhost', '127.0.0.1'); ca.cert_pem.write_to_path(d + '/ca.pem'); "
                      "c.private_key_pem.write_to_path(d + '/key.pem'); "
                      "c.cert_chain_pems[0].write_to_path(d + '/cert.pem'); "
                      "trustme.CA().cert_pem.write_to_path(d + '/other.pem')\" " +
                      dir_.string();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
    // certificates.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(Tls, TrustsTheRootsNamedBySslCertFile) {
  TestServer server(read(dir_ / "key.pem"), read(dir_ / "cert.pem"));
  server.reply(body(jobs({"j1"})));
  // The host name has to be one the certificate was issued for, or the handshake would fail even
  // with the right root.
  std::string endpoint = "https://localhost:" + std::to_string(server.port());

  ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
  // A new client is made after each change of the variable, so that each one is built under the
  // setting being tested.
  auto trusted = runtime::run_blocking(get_job(client_for(endpoint), "j1"));
  EXPECT_TRUE(trusted.ok()) << trusted.error().text;
  EXPECT_EQ(server.last().metadata.find("authorization")->second, "Bearer secret");

  ::setenv("SSL_CERT_FILE", (dir_ / "other.pem").c_str(), 1);
  // The root is readable but did not sign the server's certificate. The client is still built, and
  // the failure surfaces in the call as an unavailable service.
  auto untrusted = runtime::run_blocking(get_job(client_for(endpoint), "j1"));
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().text.rfind("code: 'The service is currently unavailable'", 0), 0u);

  ::setenv("SSL_CERT_FILE", (dir_ / "missing.pem").c_str(), 1);
  // A root file that does not exist fails earlier, when the client is built. The factory is called
  // directly here because its result carries the error to check.
  auto none = new_job_service_client({endpoint, std::nullopt, "a", 30s});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "transport error");
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace korvane::jobs
