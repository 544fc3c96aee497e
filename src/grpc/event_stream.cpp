#include "grpc/event_stream.h"

#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <utility>

#include "core/log.h"
#include "core/runtime.h"
#include "core/timeouts.h"
#include "grpc/channel_internal.h"
#include "vantrel/client.h"

namespace korvane::grpc {
namespace {

using namespace channel_detail;
using job::EventItem;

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
    deliver(EventItem(std::optional<helmsward::RunnerEvent>(std::move(*message.runner_event))));
  }

  void OnDone(const ::grpc::Status& s) override {
    EventItem last = finish(s);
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

// The SubscribeLogs call itself: what the service sends, one read at a time.
struct SubscribeLogsCall {
  JobServiceClient client;
  std::string request;
  std::chrono::seconds deadline;
  std::shared_ptr<StreamReactor> reactor;  // set by the first read
  std::shared_ptr<asio::steady_timer> timer;
  std::chrono::steady_clock::time_point time_out;  // the deadline, counted from the request
  bool reading = false;
  bool ended = false;

  void read(const asio::any_io_executor& ex, StreamReactor::Waiter waiter) {
    reading = true;
    if (reactor) return reactor->request_next(std::move(waiter));
    reactor = std::make_shared<StreamReactor>();
    reactor->context.AddMetadata("grpc-timeout", grpc_timeout(deadline));
    time_out = timeouts::deadline_after<std::chrono::steady_clock>(deadline);
    timer =
        std::make_shared<asio::steady_timer>(ex, timeouts::deadline_after<std::chrono::steady_clock>(client.timeout()));
    const auto slack_limit = std::chrono::seconds::max() - kDeadlineSlack;
    auto call_end = timeouts::deadline_after<std::chrono::steady_clock>(
        deadline < slack_limit ? deadline + kDeadlineSlack : std::chrono::seconds::max());
    arm(timer, reactor, call_end);
    reactor->start(client, std::move(request), std::move(waiter));
  }

  void end() {
    ended = true;
    if (timer) timer->cancel();
  }

  ~SubscribeLogsCall() {
    if (timer) timer->cancel();
    if (reactor && !ended) reactor->abandon();
  }
};

// What the call and the transfers hand over from their own threads; the
// stream takes it out one piece at a time, in its own order.
class Mailbox final : public vantrel::client::LineSink {
 public:
  struct Finished {
    std::uint64_t transfer;
    std::optional<std::string> failure;  // it threw
  };

  bool send(vantrel::client::TaskOutputLine line) override {
    return post([&] { lines_.push_back(std::move(line)); });
  }
  void post_inner(EventItem item) {
    post([&] { inner_.emplace(std::move(item)); });
  }
  void post_finished(Finished finished) {
    post([&] { finished_.push_back(std::move(finished)); });
  }
  void post_time_out() {
    post([&] { timed_out_ = true; });
  }

  std::optional<vantrel::client::TaskOutputLine> take_line() { return take_front(lines_); }
  std::optional<Finished> take_finished() { return take_front(finished_); }
  std::optional<EventItem> take_inner() {
    std::lock_guard lock(mutex_);
    return std::exchange(inner_, std::nullopt);
  }
  bool take_time_out() {
    std::lock_guard lock(mutex_);
    return std::exchange(timed_out_, false);
  }

  // What is posted from now on wakes the next wait.
  void rearm() {
    std::lock_guard lock(mutex_);
    posted_ = false;
  }

  // Until something was posted since rearm(); at once when it was.
  asio::awaitable<void> wait() {
    auto initiate = [this](auto handler) {
      auto ex = asio::get_associated_executor(handler);
      // The work guard keeps the reader's scheduler running while it waits;
      // the reader resumes on that scheduler, never on the poster's thread.
      Wake wake = [h = std::make_shared<decltype(handler)>(std::move(handler)), work = asio::make_work_guard(ex),
                   ex]() mutable {
        asio::post(ex, [h]() mutable { (*h)(); });
        work.reset();
      };
      std::unique_lock lock(mutex_);
      if (!posted_) {
        waiter_ = std::move(wake);
        return;
      }
      lock.unlock();
      wake();
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);
  }

  // The stream is gone: unread lines go, nothing more is taken.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    lines_.clear();
    finished_.clear();
    inner_.reset();
    waiter_ = nullptr;
  }

 private:
  using Wake = std::function<void()>;

  template <class Put>
  bool post(Put put) {
    Wake wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      put();
      posted_ = true;
      wake = std::exchange(waiter_, nullptr);
    }
    if (wake) wake();
    return true;
  }

  template <class T>
  std::optional<T> take_front(std::deque<T>& queue) {
    std::lock_guard lock(mutex_);
    if (queue.empty()) return std::nullopt;
    T front = std::move(queue.front());
    queue.pop_front();
    return front;
  }

  std::mutex mutex_;
  std::deque<vantrel::client::TaskOutputLine> lines_;
  std::deque<Finished> finished_;
  std::optional<EventItem> inner_;
  bool timed_out_ = false;
  bool posted_ = false;
  bool closed_ = false;
  Wake waiter_;
};

constexpr std::string_view kTarget = "korvane::grpc::job";
constexpr std::string_view kAborted = "aborted when the call's time-out ran out";

std::optional<std::string> failure_text(const std::exception_ptr& e) {
  if (!e) return std::nullopt;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return fmt::format("task output transfer failed: {}", x.what());
  } catch (...) {}
  return std::string("task output transfer failed");
}

}  // namespace

}  // namespace korvane::grpc

namespace korvane::grpc::job {

helmsward::RunnerEvent task_output_event(vantrel::client::TaskOutputLine line, const TaskMetadataById& metadata) {
  helmsward::RuntimeLogEvent log;
  log.level = helmsward::LogLevel::Debug;
  log.output_stream = line.stream == vantrel::client::TaskOutputStream::Stderr ? helmsward::OutputStream::Stderr
                                                                               : helmsward::OutputStream::Stdout;
  log.type = helmsward::LogType::User;
  log.msg = std::move(line.line);
  if (auto it = metadata.find(line.task_id); it != metadata.end()) log.task_metadata = it->second;
  helmsward::RunnerEvent event;
  event.event = std::move(log);
  return event;
}

struct JobEventStream::State {
  SubscribeLogsCall inner;
  std::shared_ptr<vantrel::SharedEndpoint> endpoint;
  // The transfers' line sink too: it takes lines for as long as the stream lives.
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  std::map<std::uint64_t, std::stop_source> transfers;  // the running ones
  std::uint64_t transfers_started = 0;
  TaskMetadataById task_metadata_by_id;
  std::optional<asio::steady_timer> drain_timer;
  bool failed = false;

  ~State() {
    mailbox->close();
    for (auto& [id, stop] : transfers) stop.request_stop();
  }

  void collect_finished() {
    while (auto done = mailbox->take_finished()) {
      // One aborted at the time-out was reported then.
      if (transfers.erase(done->transfer) == 0) continue;
      if (done->failure) KORVANE_ERROR(kTarget, "failed to read task output", {"err", *done->failure});
    }
    if (!mailbox->take_time_out()) return;
    for (auto& [id, stop] : transfers) {
      stop.request_stop();
      KORVANE_ERROR(kTarget, "failed to read task output", {"err", std::string(kAborted)});
    }
    transfers.clear();
  }

  // After the call's end, the transfers get what is left of its time-out.
  void bound_the_drain(const asio::any_io_executor& ex) {
    if (drain_timer) return;
    drain_timer.emplace(ex, inner.time_out);
    drain_timer->async_wait([mailbox = mailbox](const std::error_code& ec) {
      if (!ec) mailbox->post_time_out();
    });
  }

  void on_task_start(const helmsward::TaskStartEvent& start) {
    if (start.vantrel_public_key.empty()) return;
    if (!start.task_metadata) {
      KORVANE_ERROR(kTarget, "task_metadata missing", {"task_id", start.task_id});
      return;
    }
    task_metadata_by_id.insert_or_assign(start.task_id, *start.task_metadata);
    auto key = vantrel::parse_node_key(start.vantrel_public_key);
    if (!key) {
      KORVANE_ERROR(kTarget, "invalid vantrel public key", {"task_id", start.task_id});
      return;
    }
    const std::uint64_t id = transfers_started++;
    std::stop_source stop;
    // A task of the process-wide runtime. It holds the mailbox as its line
    // sink, so a stream dropped before it ends only refuses its lines.
    asio::co_spawn(runtime::executor(),
                   vantrel::client::task_output_transfer(start.task_id, *key, endpoint, mailbox, stop.get_token()),
                   [mailbox = mailbox, id](std::exception_ptr e) { mailbox->post_finished({id, failure_text(e)}); });
    transfers.emplace(id, std::move(stop));
  }
};

JobEventStream::JobEventStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
JobEventStream::JobEventStream(JobEventStream&&) noexcept = default;
JobEventStream& JobEventStream::operator=(JobEventStream&&) noexcept = default;
JobEventStream::~JobEventStream() = default;

asio::awaitable<EventItem> JobEventStream::next() {
  State& s = *state_;
  if (s.failed) co_return EventItem(std::nullopt);
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    s.mailbox->rearm();
    // Finished transfers first, then waiting lines: a task's output comes
    // before the service's next event.
    s.collect_finished();
    if (auto line = s.mailbox->take_line())
      co_return EventItem(task_output_event(std::move(*line), s.task_metadata_by_id));
    if (s.inner.ended) {
      if (s.transfers.empty()) co_return EventItem(std::nullopt);
      s.bound_the_drain(ex);
    } else if (auto item = s.mailbox->take_inner()) {
      // A read that finished while a line went out was kept for now.
      s.inner.reading = false;
      if (!item->ok()) {
        s.failed = true;
        s.inner.end();
        co_return std::move(*item);
      }
      if (!item->value()) {
        s.inner.end();
        continue;
      }
      if (auto* start = std::get_if<helmsward::TaskStartEvent>(&(*item)->value().event)) s.on_task_start(*start);
      co_return std::move(*item);
    } else if (!s.inner.reading) {
      s.inner.read(ex, [mailbox = s.mailbox](EventItem item) { mailbox->post_inner(std::move(item)); });
    }
    co_await s.mailbox->wait();
  }
}

}  // namespace korvane::grpc::job

namespace korvane::grpc {

job::JobEventStream subscribe_logs(JobServiceClient client, helmsward::SubscribeLogsRequest request,
                                   std::chrono::seconds deadline, std::shared_ptr<vantrel::SharedEndpoint> endpoint) {
  auto state = std::make_unique<job::JobEventStream::State>();
  state->inner.client = std::move(client);
  state->inner.request = encode(request);
  state->inner.deadline = deadline;
  state->endpoint = std::move(endpoint);
  return job::JobEventStream(std::move(state));
}

}  // namespace korvane::grpc
