// Scripted answers of the test server, in protoc's own encoding, for the
// tests of the calls and of the methods built on them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "grpc/test_server.h"
#include "krvn_proto/helmsward/service/v2/helmsward.pb.h"

namespace korvane::testing {

inline Reply body(const google::protobuf::Message& m) { return Reply{m.SerializeAsString()}; }
inline Reply status(::grpc::StatusCode code, std::string message) {
  return Reply{std::nullopt, {code, std::move(message)}};
}

inline ::krvn_proto::helmsward::service::v2::JobInfo running_job(std::string id) {
  ::krvn_proto::helmsward::service::v2::JobInfo j;
  j.set_id(std::move(id));
  j.set_status(::krvn_proto::helmsward::service::v2::JOB_STATE_RUNNING);
  return j;
}

// A listing of running jobs with these ids.
inline ::krvn_proto::helmsward::service::v2::GetJobsResponse jobs(std::vector<std::string> ids) {
  ::krvn_proto::helmsward::service::v2::GetJobsResponse r;
  for (auto& id : ids) *r.add_jobs() = running_job(id);
  return r;
}

}  // namespace korvane::testing
