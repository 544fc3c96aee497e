#include "jobs/event_stream.h"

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

#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <utility>

#include "core/log.h"
#include "core/runtime.h"
#include "core/thread_exit.h"
#include "vantrel/client.h"

namespace korvane::jobs {
namespace {

namespace hw = grpc::helmsward;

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
  void rearm() { wakeup_.rearm(); }

  // Until something was posted since rearm(); at once when it was.
  asio::awaitable<void> wait() { return wakeup_.wait(); }

  // The stream is gone: unread lines go, nothing more is taken.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      lines_.clear();
      finished_.clear();
      inner_.reset();
    }
    wakeup_.drop_waiter();
  }

 private:
  template <class Put>
  bool post(Put put) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      put();
    }
    wakeup_.post();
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
  bool closed_ = false;
  runtime::Wakeup wakeup_;
};

// The target the stream has always logged under; users' log filters name it.
constexpr std::string_view kTarget = "korvane::grpc::job";
constexpr std::string_view kAborted = "aborted when the call's time-out ran out";

KORVANE_CATCHES_FORCED_UNWIND std::optional<std::string> failure_text(const std::exception_ptr& e) {
  if (!e) return std::nullopt;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return fmt::format("task output transfer failed: {}", x.what());
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {}
  return std::string("task output transfer failed");
}

}  // namespace

hw::RunnerEvent task_output_event(vantrel::client::TaskOutputLine line, const TaskMetadataById& metadata) {
  hw::RuntimeLogEvent log;
  log.level = hw::LogLevel::Debug;
  log.output_stream =
      line.stream == vantrel::client::TaskOutputStream::Stderr ? hw::OutputStream::Stderr : hw::OutputStream::Stdout;
  log.type = hw::LogType::User;
  log.msg = std::move(line.line);
  if (auto it = metadata.find(line.task_id); it != metadata.end()) log.task_metadata = it->second;
  hw::RunnerEvent event;
  event.event = std::move(log);
  return event;
}

struct JobEventStream::State {
  grpc::SubscribeLogsCall inner;
  bool reading = false;  // a read of `inner` is under way
  bool ended = false;    // `inner` gave its end
  std::shared_ptr<vantrel::EndpointSlot> endpoint;
  // The transfers' line sink too: it takes lines for as long as the stream lives.
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  std::map<std::uint64_t, std::stop_source> transfers;  // the running ones
  std::uint64_t transfers_started = 0;
  TaskMetadataById task_metadata_by_id;
  std::optional<asio::steady_timer> drain_timer;
  bool failed = false;

  State(grpc::SubscribeLogsCall call, std::shared_ptr<vantrel::EndpointSlot> endpoint)
      : inner(std::move(call)), endpoint(std::move(endpoint)) {}

  ~State() {
    mailbox->close();
    for (auto& [id, stop] : transfers) stop.request_stop();
  }

  void end_inner() {
    ended = true;
    inner.end();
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
    drain_timer.emplace(ex, inner.time_out());
    drain_timer->async_wait([mailbox = mailbox](const std::error_code& ec) {
      if (!ec) mailbox->post_time_out();
    });
  }

  void spawn_task_output_transfer(const hw::TaskStartEvent& start) {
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
    if (s.ended) {
      if (s.transfers.empty()) co_return EventItem(std::nullopt);
      s.bound_the_drain(ex);
    } else if (auto item = s.mailbox->take_inner()) {
      // A read that finished while a line went out was kept for now.
      s.reading = false;
      if (!item->ok()) {
        s.failed = true;
        s.end_inner();
        co_return std::move(*item);
      }
      if (!item->value()) {
        s.end_inner();
        continue;
      }
      if (auto* start = std::get_if<hw::TaskStartEvent>(&(*item)->value().event)) s.spawn_task_output_transfer(*start);
      co_return std::move(*item);
    } else if (!s.reading) {
      s.reading = true;
      s.inner.read(ex, [mailbox = s.mailbox](EventItem item) { mailbox->post_inner(std::move(item)); });
    }
    co_await s.mailbox->wait();
  }
}

JobEventStream subscribe_logs_stream(grpc::JobServiceClient client, hw::SubscribeLogsRequest request,
                                     std::chrono::seconds deadline, std::shared_ptr<vantrel::EndpointSlot> endpoint) {
  auto state = std::make_unique<JobEventStream::State>(
      grpc::SubscribeLogsCall(std::move(client), std::move(request), deadline), std::move(endpoint));
  return JobEventStream(std::move(state));
}

}  // namespace korvane::jobs
