// The Flight channel and its server-streaming calls on grpc++'s callback
// API, shared by the listing, the endpoint fetches and the shutdown.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::flight::detail {

using Clock = std::chrono::steady_clock;

struct FlightChannel {
  std::shared_ptr<::grpc::Channel> channel;
  std::string authorization;  // "Bearer {token}"
  std::chrono::milliseconds timeout;
  // Set when the channel is kept for the next result once this one is done.
  std::function<void(std::shared_ptr<::grpc::Channel>)> keep_for_next = {};
};

struct CallEnd {
  bool failed = false;
  std::string text;  // the status text of a failure
};

// How many received messages may wait to be taken: reading stops once
// `messages` of them, or `bytes` in all, are here (one always may), and
// starts again as one is taken, so the server's flow control bounds the
// rest. Messages of `large` bytes or more are counted apart.
struct ReadAhead {
  std::size_t messages = 1;
  std::size_t bytes = SIZE_MAX;
  std::size_t large = SIZE_MAX;
};

// One server-streaming call. grpc's threads only receive: each message
// waits here until it is taken, within `ReadAhead`.
// The call owns itself until grpc is done with it; cancel(), or dropping
// the last handle that start() returned, ends it.
class StreamCall final : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer>,
                         public std::enable_shared_from_this<StreamCall> {
 public:
  using Notify = std::function<void()>;

  // `notify` runs on a grpc thread, with no lock held, whenever a message
  // arrives or the call ends. Unless the response head arrives by
  // `head_deadline`, the call is cancelled as timed out.
  static std::shared_ptr<StreamCall> start(const FlightChannel& channel, std::string_view method, std::string request,
                                           Notify notify, Clock::time_point head_deadline, ReadAhead ahead = {});

  std::optional<::grpc::ByteBuffer> take();
  bool has_message();
  // Whether a message of `large` bytes or more waits.
  bool has_large();
  // Once the call is over and its messages are all taken.
  std::optional<CallEnd> ended();
  // Until a message is here or the call is over; false when the deadline came first.
  bool wait_until(Clock::time_point deadline);
  void cancel();

  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool) override {}
  void OnDone(const ::grpc::Status& status) override;

  StreamCall(Notify notify, ReadAhead ahead) : notify_(std::move(notify)), ahead_(ahead) {}

 private:
  // Under mutex_; returns true when a read must be started (outside it).
  bool want_read();
  void start_read();
  void release_hold();
  void expire();

  ::grpc::ClientContext context_;
  ::grpc::ByteBuffer request_;
  ::grpc::ByteBuffer incoming_;
  Notify notify_;
  const ReadAhead ahead_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<::grpc::ByteBuffer> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t queued_large_ = 0;
  bool reading_ = false;
  bool reads_over_ = false;
  bool cancelled_ = false;
  bool started_ = false;  // given to grpc
  bool head_ = false;
  bool timed_out_ = false;
  bool out_of_memory_ = false;  // a message could not be kept
  std::optional<CallEnd> end_;
  std::unique_ptr<asio::steady_timer> head_timer_;
  std::atomic<bool> hold_released_{false};
  std::shared_ptr<StreamCall> self_;
};

}  // namespace korvane::flight::detail
