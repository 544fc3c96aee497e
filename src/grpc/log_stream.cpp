#include "grpc/log_stream.h"

#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <utility>

#include "core/timeouts.h"
#include "grpc/channel_internal.h"
#include "grpc/protobuf.h"

namespace korvane::grpc {
namespace {

using namespace channel_detail;

// A server that ignores the request's "grpc-timeout" is cut off this long
// after it, so a silent one cannot hold the stream open for ever.
constexpr std::chrono::seconds kDeadlineSlack{2};

// The call in flight; it owns itself from StartCall to OnDone. Reads are
// started one at a time, when the reader asks, so nothing piles up here.
// Those reads start outside grpc's reactions, which grpc++ allows only
// under a hold: without it OnDone may run, and the call be freed, between
// one item and the reader's next request.
class StreamReactor : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer>,
                      public std::enable_shared_from_this<StreamReactor> {
 public:
  using Waiter = std::function<void(EventItem)>;

  ::grpc::ClientContext context;

  void start(const JobServiceClient& client, std::string request, Waiter first) {
    self_ = shared_from_this();
    ::grpc::Slice slice(request.data(), request.size());
    request_ = ::grpc::ByteBuffer(&slice, 1);
    waiter_ = std::move(first);
    ::grpc::GenericStub stub(client.channel());
    stub.PrepareBidiStreamingCall(&context, std::string(kServicePath) + "SubscribeLogs", ::grpc::StubOptions(), this);
    // One request, then the half-close: the call is server-streaming.
    StartWriteLast(&request_, ::grpc::WriteOptions());
    StartRead(&response_);
    AddHold();
    StartCall();
  }

  // Asks for the next item; `waiter` runs with it, on a grpc thread.
  void request_next(Waiter waiter) {
    std::unique_lock lock(mutex_);
    if (last_) {
      EventItem last = std::move(*last_);
      last_.reset();
      lock.unlock();
      waiter(std::move(last));
      return;
    }
    if (finished_) {
      lock.unlock();
      waiter(EventItem(std::nullopt));
      return;
    }
    waiter_ = std::move(waiter);
    lock.unlock();
    StartRead(&response_);
  }

  bool head_received() const { return head_received_.load(); }

  // The time is up, however far the call got.
  void expire() {
    timed_out_ = true;
    context.TryCancel();
  }

  // The reader is gone: no read will be asked for again.
  void abandon() {
    context.TryCancel();
    release_hold();
  }

  void OnReadInitialMetadataDone(bool) override { head_received_ = true; }

  void OnWriteDone(bool) override {}

  void OnReadDone(bool ok) override {
    if (!ok) return release_hold();  // the status follows in OnDone
    std::optional<helmsward::RunnerEvent> event;
    try {
      helmsward::SubscribeLogsResponse message;
      auto decoded = decode(message_bytes(response_), message);
      if (!decoded.ok()) {
        decode_error_ = decoded.error().text();
        context.TryCancel();
        return release_hold();
      }
      if (!message.runner_event || std::holds_alternative<std::monostate>(message.runner_event->event)) {
        StartRead(&response_);  // nothing for the reader: read on
        return;
      }
      event = std::move(*message.runner_event);
    } catch (const std::bad_alloc&) {
      // No exception may go into grpc: the stream ends, and its end says why.
      out_of_memory_ = true;
      context.TryCancel();
      return release_hold();
    }
    deliver(EventItem(std::move(event)));
  }

  void OnDone(const ::grpc::Status& s) override {
    EventItem last = [&]() -> EventItem {
      try {
        return finish(s);
      } catch (const std::bad_alloc&) {
        return err(out_of_memory_status());
      }
    }();
    Waiter waiter;
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
      waiter = std::move(waiter_);
      waiter_ = nullptr;
      // No read asked for yet: the status waits for the reader.
      if (!waiter) last_.emplace(std::move(last));
    }
    if (waiter) waiter(std::move(last));
    self_.reset();
  }

 private:
  void release_hold() {
    if (!hold_released_.exchange(true)) RemoveHold();
  }

  void deliver(EventItem item) {
    Waiter waiter;
    {
      std::lock_guard lock(mutex_);
      waiter = std::move(waiter_);
      waiter_ = nullptr;
    }
    if (waiter) waiter(std::move(item));
  }

  EventItem finish(const ::grpc::Status& s) {
    Metadata md = collect(context.GetServerInitialMetadata());
    if (out_of_memory_) return err(out_of_memory_status());
    if (decode_error_) return err(GrpcStatus{Code::Internal, *decode_error_, std::move(md), {}});
    if (timed_out_) return err(GrpcStatus{Code::Cancelled, "Timeout expired", {}, {}});
    if (!s.ok()) return err(call_failure(s, std::move(md), context));
    return EventItem(std::nullopt);
  }

  std::mutex mutex_;
  Waiter waiter_;
  bool finished_ = false;
  std::optional<EventItem> last_;
  std::atomic<bool> head_received_{false};
  std::atomic<bool> timed_out_{false};
  std::atomic<bool> hold_released_{false};
  std::optional<std::string> decode_error_;
  std::atomic<bool> out_of_memory_{false};  // an event could not be kept
  ::grpc::ByteBuffer request_;
  ::grpc::ByteBuffer response_;
  std::shared_ptr<StreamReactor> self_;
};

// The timer first bounds the wait for the response head, then the whole
// call. It runs where the reader runs and only reads the reactor's flags.
// A fired timer's handler may still be queued when the stream goes, so it
// holds the timer too. Once the head is in, the timer waits for `call_end`.
void arm(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<StreamReactor> reactor,
         std::optional<std::chrono::steady_clock::time_point> call_end) {
  auto& t = *timer;
  t.async_wait([timer = std::move(timer), reactor = std::move(reactor), call_end](const std::error_code& ec) mutable {
    if (ec) return;
    if (call_end && reactor->head_received()) {
      timer->expires_at(*call_end);
      arm(std::move(timer), std::move(reactor), std::nullopt);
      return;
    }
    reactor->expire();
  });
}

}  // namespace

struct SubscribeLogsCall::State {
  JobServiceClient client;
  std::string request;
  std::chrono::seconds deadline;
  std::shared_ptr<StreamReactor> reactor;  // set by the first read
  std::shared_ptr<asio::steady_timer> timer;
  std::chrono::steady_clock::time_point time_out;
  bool ended = false;

  void read(const asio::any_io_executor& ex, OnItem waiter) {
    if (reactor) return reactor->request_next(std::move(waiter));
    if (!callback_calls_ready()) return waiter(EventItem(err(no_callback_threads())));
    // Kept only once started: the timer may fail to be made (its scheduler
    // opens descriptors on the first timer, and none may be free), and a
    // reactor that never started has no call to abandon.
    auto made = std::make_shared<StreamReactor>();
    made->context.AddMetadata("grpc-timeout", grpc_timeout(deadline));
    time_out = timeouts::deadline_after<std::chrono::steady_clock>(deadline);
    // Until the head the shorter of the two bounds the wait.
    timer = std::make_shared<asio::steady_timer>(
        ex, timeouts::deadline_after<std::chrono::steady_clock>(std::min(deadline, client.timeout())));
    const auto slack_limit = std::chrono::seconds::max() - kDeadlineSlack;
    auto call_end = timeouts::deadline_after<std::chrono::steady_clock>(
        deadline < slack_limit ? deadline + kDeadlineSlack : std::chrono::seconds::max());
    arm(timer, made, call_end);
    made->start(client, std::move(request), std::move(waiter));
    reactor = std::move(made);
  }

  void end() {
    ended = true;
    if (timer) timer->cancel();
  }

  ~State() {
    if (timer) timer->cancel();
    if (reactor && !ended) reactor->abandon();
  }
};

SubscribeLogsCall::SubscribeLogsCall(JobServiceClient client, helmsward::SubscribeLogsRequest request,
                                     std::chrono::seconds deadline)
    : state_(std::make_unique<State>()) {
  state_->client = std::move(client);
  state_->request = encode(request);
  state_->deadline = deadline;
}
SubscribeLogsCall::SubscribeLogsCall(SubscribeLogsCall&&) noexcept = default;
SubscribeLogsCall& SubscribeLogsCall::operator=(SubscribeLogsCall&&) noexcept = default;
SubscribeLogsCall::~SubscribeLogsCall() = default;

void SubscribeLogsCall::read(const asio::any_io_executor& ex, OnItem on_item) { state_->read(ex, std::move(on_item)); }
void SubscribeLogsCall::end() { state_->end(); }
std::chrono::steady_clock::time_point SubscribeLogsCall::time_out() const { return state_->time_out; }

}  // namespace korvane::grpc
