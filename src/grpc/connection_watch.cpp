// Who reads a job-service connection while no call waits on it.
//
// grpc 1.51 reads a connection only on a thread that polls a set holding it.
// Under its epoll1 engine every poller polls the process's one set; under its
// poll engine (GRPC_POLL_STRATEGY=poll, and where epoll is missing) a
// call's queue holds only the connection of that call, and the connections
// being made while its pick waits. Between calls nothing polls, so what the
// service sent an idle connection (its GOAWAY, its close) and a reconnection
// after a failure would wait for grpc's backup poller, every 5 s. Two
// watches make up for that under either engine:
//
//   the news queue  one per process; a watch on each channel keeps its
//                   connection in the queue's set for the channel's life;
//                   each call first polls it once without waiting
//   the reconnect   one thread and queue per process; from a failed call
//   watch           until its channel is ready again, the thread waits on a
//                   watch of that channel, and so moves its reconnection
//                   on; otherwise it sleeps outside grpc, so that it never
//                   reads a working connection's answers in place of the
//                   thread that waits for them
//
// A watch holds a channel's core, not its handle: a channel whose handles
// are gone reports its shutdown to its watches, which end there. Both
// queues are never freed, so that no exit or forked child tears them down.
#include <grpc/support/time.h>
#include <grpcpp/channel.h>
#include <grpcpp/completion_queue.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "grpc/channel_internal.h"

namespace korvane::grpc::channel_detail {

namespace {

struct Watch {
  std::weak_ptr<::grpc::Channel> channel;
};

// A watch of the channel's next change from `state`. Bounded, so that a
// watch that grpc never ends still lets its channel go.
void arm(::grpc::CompletionQueue& queue, Watch* watch, ::grpc::Channel& channel, grpc_connectivity_state state,
         std::chrono::seconds bound) {
  channel.NotifyOnStateChange(state, std::chrono::system_clock::now() + bound, &queue, watch);
}

// A watch that ended (a change, its bound) goes on from the channel's state
// now while the channel is wanted; `keep` says which states are watched.
template <class Keep>
bool rearm(::grpc::CompletionQueue& queue, Watch* watch, Keep keep, std::chrono::seconds bound) {
  std::shared_ptr<::grpc::Channel> channel = watch->channel.lock();
  if (!channel) return false;
  const grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/false);
  if (!keep(state)) return false;
  arm(queue, watch, *channel, state, bound);
  return true;
}

class NewsQueue {
 public:
  static NewsQueue& instance() {
    static auto* news = new NewsQueue();
    return *news;
  }

  void watch(const std::shared_ptr<::grpc::Channel>& channel) {
    arm(queue_, new Watch{channel}, *channel, channel->GetState(/*try_to_connect=*/false), kBound);
  }

  void read() {
    // Each ended watch is armed again before the one poll that reads the
    // connections, which AsyncNext makes only when it has nothing to return.
    for (;;) {
      void* tag = nullptr;
      bool changed = false;
      if (queue_.AsyncNext(&tag, &changed, gpr_inf_past(GPR_CLOCK_MONOTONIC)) != ::grpc::CompletionQueue::GOT_EVENT) {
        return;
      }
      auto* watch = static_cast<Watch*>(tag);
      if (!rearm(queue_, watch, alive, kBound)) delete watch;
    }
  }

 private:
  static bool alive(grpc_connectivity_state state) { return state != GRPC_CHANNEL_SHUTDOWN; }
  static constexpr std::chrono::seconds kBound{600};

  ::grpc::CompletionQueue& queue_ = *new ::grpc::CompletionQueue();
};

class ReconnectWatch {
 public:
  static ReconnectWatch& instance() {
    static auto* watch = new ReconnectWatch();
    return *watch;
  }

  void follow(const std::shared_ptr<::grpc::Channel>& channel) {
    const grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/false);
    if (!reconnecting(state)) return;
    {
      std::lock_guard lock(mutex_);
      if (!followed_.insert(channel).second) return;
      if (!started_ && !start_locked()) {
        followed_.erase(channel);
        return;
      }
      ++armed_;
    }
    wake_.notify_one();
    arm(queue_, new Watch{channel}, *channel, state, kBound);
  }

 private:
  // Between a failed connection and the next one: the attempts that only a
  // poller moves on. IDLE has none under way (the next call starts one and
  // polls it itself), READY needs none.
  static bool reconnecting(grpc_connectivity_state state) {
    return state == GRPC_CHANNEL_CONNECTING || state == GRPC_CHANNEL_TRANSIENT_FAILURE;
  }
  static constexpr std::chrono::seconds kBound{1};

  bool start_locked() {
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      return false;  // grpc's backup poller still gets there; the next failed call tries again
    }
    started_ = true;
    return true;
  }

  void run() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return armed_ > 0; });
      }
      void* tag = nullptr;
      bool changed = false;
      if (!queue_.Next(&tag, &changed)) return;  // never shut down
      auto* watch = static_cast<Watch*>(tag);
      if (rearm(queue_, watch, reconnecting, kBound)) continue;
      {
        std::lock_guard lock(mutex_);
        followed_.erase(watch->channel);
        --armed_;
      }
      delete watch;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  ::grpc::CompletionQueue& queue_ = *new ::grpc::CompletionQueue();
  std::set<std::weak_ptr<::grpc::Channel>, std::owner_less<>> followed_;
  std::size_t armed_ = 0;  // watches on the queue
  bool started_ = false;
};

}  // namespace

void watch_connection(const std::shared_ptr<::grpc::Channel>& channel) { NewsQueue::instance().watch(channel); }

void read_connection_news() { NewsQueue::instance().read(); }

void follow_reconnection(const std::shared_ptr<::grpc::Channel>& channel) {
  ReconnectWatch::instance().follow(channel);
}

}  // namespace korvane::grpc::channel_detail
