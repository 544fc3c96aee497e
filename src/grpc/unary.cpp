#include "grpc/unary.h"

#include <grpc/support/time.h>
#include <grpcpp/channel.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <utility>

#include "core/driven_wait.h"
#include "core/process.h"
#include "core/timeouts.h"
#include "grpc/channel_internal.h"

namespace korvane::grpc {
namespace {

using namespace channel_detail;

using CallResult = Result<RawResponse, GrpcStatus>;

// What one call holds from its start to its end, whichever way it is driven.
struct CallFrame {
  explicit CallFrame(std::chrono::steady_clock::time_point deadline) : deadline(deadline) {}

  ::grpc::ClientContext context;
  ::grpc::ByteBuffer request;
  ::grpc::ByteBuffer response;
  std::chrono::steady_clock::time_point deadline;

  CallResult finish(const ::grpc::Status& s, bool timed_out) {
    Metadata md = collect(context.GetServerInitialMetadata());
    // The service may end the call itself when the request's deadline passes;
    // by then the client's own wait has run out too, and that is what counts.
    // The service's clock may run its deadline a little early, hence the slack.
    bool expired = s.error_code() == ::grpc::StatusCode::DEADLINE_EXCEEDED &&
                   std::chrono::steady_clock::now() + std::chrono::milliseconds(100) >= deadline;
    if (timed_out || expired) return err(GrpcStatus{Code::Cancelled, "Timeout expired", {}, {}});
    if (!s.ok()) return err(call_failure(s, std::move(md), context));
    if (!response.Valid()) return err(GrpcStatus{Code::Internal, "Missing response message.", std::move(md), {}});
    RawResponse out;
    out.body = message_bytes(response);
    out.metadata = collect(context.GetServerTrailingMetadata(), std::move(md));
    return out;
  }
};

// The queue's clock reading of a steady-clock deadline.
gpr_timespec queue_deadline(std::chrono::steady_clock::time_point deadline) {
  if (deadline == std::chrono::steady_clock::time_point::max()) return gpr_inf_future(GPR_CLOCK_MONOTONIC);
  auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  auto nanos = timeouts::saturating_cast<std::chrono::nanoseconds>(left);
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_nanos(nanos.count(), GPR_TIMESPAN));
}

// The call's result; memory running out while it is read is the call's
// failure, never an exception into grpc.
CallResult finished(CallFrame& frame, const ::grpc::Status& s, bool timed_out) {
  try {
    return frame.finish(s, timed_out);
  } catch (const std::bad_alloc&) {
    return err(out_of_memory_status());
  }
}

// The call driven by the thread that waits for it, as grpc++'s synchronous
// client does: that thread polls the connection through the call's own
// queue, so grpc reads the answer there and its completion is the wake-up,
// with no other thread in between. The coroutine that makes the call is
// suspended meanwhile: run_blocking's loop waits on the queue
// (runtime::driven::PolledWait) only when nothing else of the task is ready
// to run. The queue lives as long as the call: a call that ran out of time
// is cancelled and still waited for, so nothing of it outlives this frame.
class DrivenCall final : public runtime::driven::PolledWait {
 public:
  DrivenCall(const JobServiceClient& client, const std::string& path, CallFrame& frame) : frame_(frame) {
    ::grpc::GenericStub stub(client.polled_channel());
    reader_ = stub.PrepareUnaryCall(&frame_.context, path, frame_.request, &queue_);
    reader_->StartCall();
    reader_->Finish(&frame_.response, &status_, &frame_);
  }

  // Only a frame that is never resumed goes with its call under way.
  ~DrivenCall() {
    if (finished_) return;
    if (runtime::driven::polled_wait() == this) runtime::driven::polled_wait() = nullptr;
    frame_.context.TryCancel();
    void* tag = nullptr;
    bool ok = false;
    (void)queue_.Next(&tag, &ok);
    close_queue();
  }

  DrivenCall(const DrivenCall&) = delete;
  DrivenCall& operator=(const DrivenCall&) = delete;

  // The result goes to `handler` on its own scheduler, this thread's: the
  // call keeps that scheduler's work until then.
  template <class Handler>
  void complete_with(Handler handler) {
    auto ex = asio::get_associated_executor(handler);
    done_ = [h = std::make_shared<Handler>(std::move(handler)), work = asio::make_work_guard(ex),
             ex](CallResult result) mutable {
      asio::post(ex, [h, result = std::move(result)]() mutable { (*h)(std::move(result)); });
      work.reset();
    };
    runtime::driven::polled_wait() = this;
  }

  void wait_once() override {
    void* tag = nullptr;
    bool ok = false;
    ::grpc::CompletionQueue::NextStatus next;
    {
      // The server's answer may take the whole deadline; the exit does not
      // wait for it.
      process::LibraryWait waiting;
      next = queue_.AsyncNext(&tag, &ok,
                              timed_out_ ? gpr_inf_future(GPR_CLOCK_MONOTONIC) : queue_deadline(frame_.deadline));
    }
    if (next == ::grpc::CompletionQueue::TIMEOUT) {
      // A cancelled call still delivers its tag, which the next wait takes.
      timed_out_ = true;
      frame_.context.TryCancel();
      return;
    }
    // The call's only tag.
    runtime::driven::polled_wait() = nullptr;
    finished_ = true;
    close_queue();
    std::exchange(done_, nullptr)(finished(frame_, status_, timed_out_));
  }

 private:
  void close_queue() {
    void* tag = nullptr;
    bool ok = false;
    reader_.reset();
    queue_.Shutdown();
    while (queue_.Next(&tag, &ok)) {}
  }

  CallFrame& frame_;
  ::grpc::CompletionQueue queue_;
  ::grpc::Status status_;
  std::unique_ptr<::grpc::GenericClientAsyncResponseReader> reader_;
  std::function<void(CallResult)> done_;
  bool timed_out_ = false;
  bool finished_ = false;
};

// One call in flight on grpc's callback threads, for callers that run on the
// runtime's workers and must not hold one. It owns itself from StartCall to
// OnDone.
class UnaryReactor : public ::grpc::ClientUnaryReactor, public std::enable_shared_from_this<UnaryReactor> {
 public:
  using Handler = std::function<void(CallResult)>;

  UnaryReactor(std::chrono::steady_clock::time_point deadline, Handler handler)
      : frame(deadline), handler_(std::move(handler)) {}

  CallFrame frame;

  void start(::grpc::GenericStub& stub, const std::string& path) {
    self_ = shared_from_this();
    stub.PrepareUnaryCall(&frame.context, path, ::grpc::StubOptions(), &frame.request, &frame.response, this);
    StartCall();
  }

  void OnDone(const ::grpc::Status& s) override {
    handler_(finished(frame, s, timed_out_));
    self_.reset();
  }

  // The call's time is up, however far it got.
  void expire() {
    timed_out_ = true;
    frame.context.TryCancel();
  }

 private:
  Handler handler_;
  std::atomic<bool> timed_out_{false};
  std::shared_ptr<UnaryReactor> self_;
};

// True when the coroutine runs in run_blocking's own loop on this thread:
// that thread does nothing but wait for the task, so it may wait on the call
// itself. Whatever else the task runs on this thread waits until the call
// ends, which its time-out bounds.
bool driven_by_blocked_caller(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context) == &runtime::driven::caller_context();
}

}  // namespace

asio::awaitable<Result<RawResponse, GrpcStatus>> unary_call(JobServiceClient client, std::string method,
                                                            std::string request,
                                                            std::optional<std::chrono::seconds> deadline) {
  // The request's deadline travels in its header; the client enforces the
  // shorter of it and its own time-out on the whole call, however slowly
  // the message comes.
  auto limit = deadline ? std::min(*deadline, client.timeout()) : client.timeout();
  auto call_deadline = timeouts::deadline_after<std::chrono::steady_clock>(limit);
  const std::string path = std::string(kServicePath) + method;
  auto load = [&](CallFrame& frame) {
    if (deadline) frame.context.AddMetadata("grpc-timeout", grpc_timeout(*deadline));
    ::grpc::Slice slice(request.data(), request.size());
    frame.request = ::grpc::ByteBuffer(&slice, 1);
  };
  auto ex = co_await asio::this_coro::executor;
  // What the service sent a connection while no call waited on it (its
  // GOAWAY, its close) is read first, so that the channel does not pick a
  // connection already gone.
  channel_detail::read_connection_news();
  // One driven call at a time per thread: another that the task makes
  // meanwhile goes through grpc's callback threads.
  if (driven_by_blocked_caller(ex) && runtime::driven::polled_wait() == nullptr) {
    CallFrame frame(call_deadline);
    load(frame);
    DrivenCall call(client, path, frame);
    auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(CallResult)>(
        [&call](auto handler) { call.complete_with(std::move(handler)); }, asio::use_awaitable);
    if (!result.ok()) channel_detail::follow_reconnection(client.polled_channel());
    co_return result;
  }
  if (!channel_detail::callback_calls_ready()) co_return err(channel_detail::no_callback_threads());
  // The timer runs where the caller runs, so neither arming nor cancelling
  // it wakes another thread.
  asio::steady_timer timer(ex, call_deadline);
  std::shared_ptr<UnaryReactor> reactor;
  auto initiate = [&](auto handler) {
    reactor = std::make_shared<UnaryReactor>(
        call_deadline, [h = std::make_shared<decltype(handler)>(std::move(handler))](CallResult r) mutable {
          // Back to where the caller runs, never on grpc's callback thread.
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h, r = std::move(r)]() mutable { (*h)(std::move(r)); });
        });
    load(reactor->frame);
    timer.async_wait([reactor](const std::error_code& ec) {
      if (!ec) reactor->expire();
    });
    ::grpc::GenericStub stub(client.channel());
    reactor->start(stub, path);
  };
  auto result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(CallResult)>(initiate, asio::use_awaitable);
  timer.cancel();
  if (!result.ok()) channel_detail::follow_reconnection(client.polled_channel());
  co_return result;
}

}  // namespace korvane::grpc
