#include "grpc/status.h"

#include <gtest/gtest.h>

#include "krvn_proto/helmsward/service/v2/helmsward.pb.h"

namespace korvane::grpc {
namespace {

namespace pb = ::krvn_proto::helmsward::service::v2;

TEST(StatusText, CodeMessageAndSource) {
  const std::pair<GrpcStatus, std::string> cases[] = {
      {{Code::Unknown, "", {}, {}}, "code: 'Unknown error'"},
      {{Code::Unauthenticated, "bad key", {}, {}},
       "code: 'The request does not have valid authentication credentials', message: \"bad key\""},
      {{Code::Cancelled, "Timeout expired", {}, {}}, "code: 'The operation was cancelled', message: \"Timeout expired\""},
      {{Code::NotFound, "say \"x\"\nthen", {}, {}},
       "code: 'Some requested entity was not found', message: \"say \\\"x\\\"\\nthen\""},
      {{Code::Unavailable, "", {}, std::string("connection refused")},
       "code: 'The service is currently unavailable', source: connection refused"},
      {{Code::Ok, "", {}, {}}, "code: 'The operation completed successfully'"},
      {{Code::FailedPrecondition, "", {}, {}}, "code: 'The system is not in a state required for the operation's execution'"},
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
    std::function<void(pb::JobCompleteEvent&)> fill;
    const char* status;  // empty for success
    const char* text;
  };
  const Case cases[] = {
      {[](auto& e) { e.mutable_success()->set_msg("fine"); }, "", ""},
      {[](auto& e) {
         e.mutable_failure()->set_error_message("boom");
         e.mutable_failure()->set_error_code(static_cast<pb::JobErrorCode>(7));
       },
       "FAILED", "job failed: boom (Unspecified)"},
      {[](auto& e) {
         e.mutable_failure()->set_error_message("boom");
         e.mutable_failure()->set_error_code(pb::JOB_ERROR_CODE_RUNTIME_TASK_USER_ERROR);
       },
       "FAILED", "job failed: boom (RuntimeTaskUserError)"},
      {[](auto& e) { e.mutable_failure()->set_error_code(pb::JOB_ERROR_CODE_RUNTIME_INTERNAL_ERROR); }, "FAILED",
       "job failed:  (RuntimeInternalError)"},
      {[](auto& e) { e.mutable_cancellation()->set_reason("r"); }, "CANCELLED", "job cancelled"},
      {[](auto& e) { e.mutable_rejected(); }, "REJECTED", "job rejected: "},
      {[](auto& e) { e.mutable_rejected()->set_reason("full"); }, "REJECTED", "job rejected: full"},
      {[](auto& e) { e.mutable_timeout(); }, "TIMEOUT", "job hit server timeout"},
      {[](auto& e) { e.mutable_heartbeat_failure(); }, "HEARTBEAT_FAILURE", "internal server error"},
      {[](auto&) {}, "UNKNOWN", "empty outcome"},
  };
  for (const auto& c : cases) {
    pb::JobCompleteEvent event;
    c.fill(event);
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
