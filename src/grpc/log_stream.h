// The server-streaming SubscribeLogs call: one decoded runner event at a
// time, read only when the reader asks for it, under the call's deadline.
#pragma once

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/result.h"
#include "grpc/channel.h"
#include "grpc/helmsward/messages.h"
#include "grpc/status.h"

namespace korvane::grpc {

// An event (its oneof always set), or none at the end of the stream.
using EventItem = Result<std::optional<helmsward::RunnerEvent>, GrpcStatus>;

// Nothing is sent before the first read(). `deadline` travels as the call's
// "grpc-timeout"; the shorter of it and the client's own time-out bounds
// the wait for the response head (CANCELLED "Timeout expired" when it runs
// out first), and a
// server that ignores the deadline is cut off a little after it.
//
// Dropping it cancels the call when it has not ended.
class SubscribeLogsCall {
 public:
  using OnItem = std::function<void(EventItem)>;

  SubscribeLogsCall(JobServiceClient client, helmsward::SubscribeLogsRequest request, std::chrono::seconds deadline);
  SubscribeLogsCall(SubscribeLogsCall&&) noexcept;
  SubscribeLogsCall& operator=(SubscribeLogsCall&&) noexcept;
  ~SubscribeLogsCall();

  // Asks for the next item; `on_item` gets it on a grpc thread (or at once,
  // on this one, when it is already there). The first read sends the
  // request; its timers run on `ex`. One read at a time.
  void read(const asio::any_io_executor& ex, OnItem on_item);

  // The reader has taken the end or an error: no read follows.
  void end();

  // The deadline, counted from the request; meaningful after the first read.
  std::chrono::steady_clock::time_point time_out() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvane::grpc
