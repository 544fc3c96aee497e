#include "grpc/status.h"

#include <gtest/gtest.h>

#include "grpc/helmsward/messages.h"

namespace korvane::grpc {
namespace {

namespace hw = helmsward;

TEST(StatusText, CodeMessageAndSource) {
  const std::pair<GrpcStatus, std::string> cases[] = {
      {{Code::Unknown, "", {}, {}}, "code: 'Unknown error'"},
      {{Code::Unauthenticated, "bad key", {}, {}},
       "code: 'The request does not have valid authentication credentials', message: \"bad key\""},
      {{Code::Cancelled, "Timeout expired", {}, {}},
       "code: 'The operation was cancelled', message: \"Timeout expired\""},
      {{Code::NotFound, "say \"x\"\nthen", {}, {}},
       "code: 'Some requested entity was not found', message: \"say \\\"x\\\"\\nthen\""},
      {{Code::Unavailable, "", {}, std::string("connection refused")},
       "code: 'The service is currently unavailable', source: connection refused"},
      {{Code::Ok, "", {}, {}}, "code: 'The operation completed successfully'"},
      {{Code::FailedPrecondition, "", {}, {}},
       "code: 'The system is not in a state required for the operation's execution'"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text);
}

TEST(CancelJobError, Texts) {
  using K = CancelJobError::Kind;
  const std::pair<CancelJobError, std::string> cases[] = {
      {{K::Transport, {Code::NotFound, "no such job", {}, {}}, {}},
       "transport error: code: 'Some requested entity was not found', message: \"no such job\""},
      {{K::Failed, {}, "already done"}, "failed to cancel job: already done"},
      {{K::Failed, {}, ""}, "failed to cancel job: "},
      {{K::Unknown, {}, ""}, "unexpected cancel status: "},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.text(), text);
  EXPECT_EQ((CancelJobError{K::Failed, {}, "x"}.debug_text()), "Failed(\"x\")");
}

TEST(JobOutcome, FromTheCompletionEvent) {
  struct Case {
    decltype(hw::JobCompleteEvent::outcome) outcome;
    const char* status;  // empty for success
    const char* text;
  };
  const Case cases[] = {
      {hw::JobSuccess{"fine"}, "", ""},
      {hw::JobFailure{{}, "boom", {}, static_cast<hw::JobErrorCode>(7)}, "FAILED", "job failed: boom (Unspecified)"},
      {hw::JobFailure{{}, "boom", {}, hw::JobErrorCode::RuntimeTaskUserError}, "FAILED",
       "job failed: boom (RuntimeTaskUserError)"},
      {hw::JobFailure{{}, "", {}, hw::JobErrorCode::RuntimeInternalError}, "FAILED",
       "job failed:  (RuntimeInternalError)"},
      {hw::JobCancellation{"r"}, "CANCELLED", "job cancelled"},
      {hw::JobRejected{}, "REJECTED", "job rejected: "},
      {hw::JobRejected{"full"}, "REJECTED", "job rejected: full"},
      {hw::JobTimeout{}, "TIMEOUT", "job hit server timeout"},
      {hw::JobHeartbeatFailure{}, "HEARTBEAT_FAILURE", "internal server error"},
      {std::monostate{}, "UNKNOWN", "empty outcome"},
  };
  for (const auto& c : cases) {
    hw::JobCompleteEvent event;
    event.outcome = c.outcome;
    auto r = job_outcome(event);
    if (std::string_view(c.status).empty()) {
      EXPECT_TRUE(r.ok());
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().status_name(), c.status);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

}  // namespace
}  // namespace korvane::grpc
