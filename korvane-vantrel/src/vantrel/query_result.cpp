#include "vantrel/query_result.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stop_token>
#include <utility>

#include "core/process.h"
#include "core/runtime.h"
#include "core/timeouts.h"
#include "vantrel/fetch_stream.h"
#include "vantrel/lib.h"

namespace korvane::vantrel::client {
namespace {

// The channel's texts are fixed per kind; a batch that failed validation
// also says what was invalid, which the reader needs to act on it.
ipc::ResultError channel_error(const Error& error) {
  std::string text(error.text());
  if (error.kind == ErrorKind::InvalidBatch) text += ": " + error.cause;
  return ipc::ResultError{std::move(text)};
}

// The node's batches are read, decoded and checked ahead of the reader on
// the runtime's workers, one coroutine for the result, into a queue of at
// most kAheadBatches or kAheadBytes beside the group the reader last took.
// The reader takes all that has arrived whenever it runs out, so a wake-up
// on either side serves a group of batches rather than one; it waits only
// when nothing has arrived, and then for the first batch alone. The reading
// thread may itself be driving the runtime, so the wait cannot be
// run_blocking's, which such a thread may not enter.
constexpr std::size_t kAheadBatches = 256;
constexpr std::size_t kAheadBytes = std::size_t{16} << 20;

struct ReadAhead {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<ipc::ResultItem> items;  // in stream order; an error or the end is last
  std::size_t bytes = 0;
  bool reader_waits = false;  // the next item wakes it
  bool full = false;          // the coroutine waits for `room`
  bool over = false;          // the reader is gone or gave up: the coroutine ends
  std::stop_source stop;      // ends the coroutine's wait for the node
  // The reader's one wake-up of a coroutine waiting at the bound.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> room{runtime::executor(), 1};
};

// Ends when the stream does, or when the reader has gone; the stream, a
// parameter, goes with the frame and closes its connection with "done".
asio::awaitable<void> read_ahead(std::shared_ptr<ReadAhead> ahead, ResultStream stream) {
  for (;;) {
    ResultItem got;
    try {
      got = co_await stream.next(ahead->stop.get_token());
    } catch (const std::exception& e) {
      // Memory for a batch that could not be had: the result ends there.
      got = ResultItem{nullptr, Error{ErrorKind::ReadFailed, e.what()}};
    }
    const bool last = got.end() || got.error;
    ipc::ResultItem item = got.error ? ipc::ResultItem(err(channel_error(*got.error))) : std::move(got.batch);
    bool wake = false;
    bool full = false;
    {
      std::lock_guard lock(ahead->mutex);
      if (ahead->over) co_return;
      ahead->items.push_back(std::move(item));
      ahead->bytes += got.bytes;
      wake = std::exchange(ahead->reader_waits, false);
      full = !last && (ahead->items.size() >= kAheadBatches || ahead->bytes >= kAheadBytes);
      ahead->full = full;
    }
    if (wake) ahead->arrived.notify_one();
    if (last) co_return;
    if (full) {
      asio::error_code ec;
      co_await ahead->room.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

class NodeSource final : public ipc::ResultSource {
 public:
  NodeSource(ResultStream stream, std::chrono::seconds timeout) : timeout_(timeout) {
    asio::co_spawn(runtime::executor(), read_ahead(ahead_, std::move(stream)), asio::detached);
  }

  ~NodeSource() override {
    std::deque<ipc::ResultItem> dropped;
    {
      std::lock_guard lock(ahead_->mutex);
      ahead_->over = true;
      dropped.swap(ahead_->items);
    }
    ahead_->stop.request_stop();
    (void)ahead_->room.try_send(asio::error_code{}, true);
  }

  ipc::ResultItem next() override {
    if (taken_.empty() && !take()) {
      // The coroutine is stopped with the source, which the stream
      // releases after this error.
      return err(channel_error(Error{ErrorKind::ReadFailed, "no batch within the query time-out"}));
    }
    auto item = std::move(taken_.front());
    taken_.pop_front();
    return item;
  }

 private:
  // All that has arrived, waiting for the first item within the time-out;
  // false when none came.
  bool take() {
    bool resume = false;
    auto take_all = [&] {
      taken_.swap(ahead_->items);
      ahead_->bytes = 0;
      resume = std::exchange(ahead_->full, false);
    };
    {
      std::unique_lock lock(ahead_->mutex);
      if (!ahead_->items.empty()) take_all();
    }
    if (taken_.empty()) {
      const auto deadline = timeouts::deadline_after<std::chrono::steady_clock>(timeout_);
      // Outside the lock: a thread that the exit parks holds none.
      process::LibraryWait waiting;
      std::unique_lock lock(ahead_->mutex);
      ahead_->reader_waits = true;
      if (ahead_->arrived.wait_until(lock, deadline, [&] { return !ahead_->items.empty(); })) take_all();
      ahead_->reader_waits = false;
    }
    if (resume) (void)ahead_->room.try_send(asio::error_code{}, true);
    return !taken_.empty();
  }

  std::shared_ptr<ReadAhead> ahead_ = std::make_shared<ReadAhead>();
  std::deque<ipc::ResultItem> taken_;  // the reader's, in order
  std::chrono::seconds timeout_;
};

using Fetch = Result<Fetched, Error>;

// The fetch runs on the runtime by itself so that the time-out can walk away
// from it; the stop request then makes it let its connection go, and
// whatever it brings after that is dropped with the channel.
asio::awaitable<Result<Fetch, QueryResultError>> fetch_within(std::shared_ptr<Endpoint> endpoint, PeerAddress address,
                                                              std::chrono::seconds timeout) {
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, std::optional<Fetch>)>;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, timeouts::deadline_after<std::chrono::steady_clock>(timeout));
  auto done = std::make_shared<Channel>(ex, 1);
  std::stop_source abandon;
  asio::co_spawn(
      runtime::executor(),
      [](std::shared_ptr<Endpoint> endpoint, PeerAddress address, std::stop_token stop,
         std::shared_ptr<Channel> done) -> asio::awaitable<void> {
        std::optional<Fetch> fetched;
        try {
          fetched.emplace(co_await fetch_stream(std::move(endpoint), std::move(address), std::move(stop)));
        } catch (const std::exception& e) {
          // A lane whose thread could not be started (a thread limit): the
          // connection could not be made, and the next fetch tries again.
          fetched.emplace(err(Error{ErrorKind::ConnectionFailed, e.what()}));
        }
        done->try_send(asio::error_code{}, std::move(fetched));
      }(std::move(endpoint), std::move(address), abandon.get_token(), done),
      asio::detached);
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (done->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) {
    abandon.request_stop();
    co_return err(QueryResultError{QueryResultFailure::TimedOut});
  }
  co_return std::move(*std::get<0>(first));
}

}  // namespace

asio::awaitable<Result<ipc::QueryResult, QueryResultError>> read_query_result(std::string public_key,
                                                                              std::shared_ptr<EndpointSlot> slot,
                                                                              std::optional<std::uint64_t> max_rows,
                                                                              std::chrono::seconds timeout) {
  auto key = parse_node_key(public_key);
  if (!key) co_return err(QueryResultError{QueryResultFailure::InvalidKey});
  auto address = with_default_relays(nullptr, PeerAddress{*key, {}});
  // The bind's own text says nothing the caller can act on; the slot stays
  // empty, so the next query binds again.
  auto endpoint = co_await slot->get();
  if (!endpoint.ok()) co_return err(QueryResultError{QueryResultFailure::NotBound});
  // The clock starts once the endpoint is there: binding does not count.
  auto fetched = co_await fetch_within(std::move(endpoint).value(), std::move(address), timeout);
  if (!fetched.ok()) co_return err(std::move(fetched).error());
  if (!fetched->ok()) co_return err(QueryResultError{channel_error(fetched->error())});
  auto opened = std::move(*fetched).value();
  co_return ipc::QueryResult{
      std::move(opened.schema),
      ipc::ResultStream(std::make_unique<NodeSource>(std::move(opened.stream), timeout), max_rows)};
}

}  // namespace korvane::vantrel::client
