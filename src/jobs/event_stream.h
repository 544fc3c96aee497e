// A job's event stream: the service's runner events merged with the output
// of the job's tasks, which is read straight from the nodes that run them.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "grpc/channel.h"
#include "grpc/helmsward/messages.h"
#include "grpc/log_stream.h"
#include "grpc/status.h"

namespace korvane::vantrel {
class EndpointSlot;
namespace client {
struct TaskOutputLine;
}
}  // namespace korvane::vantrel

namespace korvane::jobs {

// An event (its oneof always set), or none at the end of the stream.
using EventItem = grpc::EventItem;

// The metadata of each task's latest start, by task id.
using TaskMetadataById = std::map<std::string, grpc::helmsward::TaskMetadata>;

// The user log event that one line of task output becomes.
grpc::helmsward::RunnerEvent task_output_event(vantrel::client::TaskOutputLine line, const TaskMetadataById& metadata);

// Every task start that names a node starts a transfer of that task's
// output; its lines come back as extra RuntimeUserLog events, ahead of the
// service's next event. The stream ends once the service has ended the call
// and no transfer runs; transfers still running when the call's time-out
// runs out are aborted, and the lines they read are still given.
//
// Moving it keeps the call; dropping it cancels the call when still open,
// aborts every transfer and drops the lines not yet read. After the end or
// an error every further next() reports the end.
class JobEventStream {
 public:
  struct State;
  explicit JobEventStream(std::unique_ptr<State> state);
  JobEventStream(JobEventStream&&) noexcept;
  JobEventStream& operator=(JobEventStream&&) noexcept;
  ~JobEventStream();

  // The first call sends the request. One call at a time.
  asio::awaitable<EventItem> next();

 private:
  std::unique_ptr<State> state_;
};

// Nothing is sent before the first next(); `deadline` is the SubscribeLogs
// call's (see grpc::SubscribeLogsCall). Task output is read through
// `endpoint`, the Client's vantrel endpoint.
JobEventStream subscribe_logs_stream(grpc::JobServiceClient client, grpc::helmsward::SubscribeLogsRequest request,
                                     std::chrono::seconds deadline, std::shared_ptr<vantrel::EndpointSlot> endpoint);

}  // namespace korvane::jobs
