#include "vantrel/query_result.h"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <future>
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

// The node's batches, each one read on the runtime's workers while the
// reading thread waits; that thread may itself be driving the runtime, so
// the wait cannot be run_blocking's, which such a thread may not enter.
class NodeSource final : public ipc::ResultSource {
 public:
  explicit NodeSource(ResultStream stream) : stream_(std::move(stream)) {}

  ipc::ResultItem next() override {
    // Completed on the runtime's executor: asio::use_future would complete on
    // asio's process-wide system context, whose threads a forked child's
    // exit would then try to join.
    using Next = decltype(stream_.next())::value_type;
    auto done = std::make_shared<std::promise<Next>>();
    auto arrived = done->get_future();
    asio::co_spawn(runtime::executor(), stream_.next(),
                   asio::bind_executor(runtime::executor(), [done](std::exception_ptr e, Next got) {
                     if (e) done->set_exception(e);
                     else done->set_value(std::move(got));
                   }));
    auto item = [&] {
      process::LibraryWait waiting;
      return arrived.get();
    }();
    if (item.error) return err(channel_error(*item.error));
    return std::move(item.batch);
  }

 private:
  ResultStream stream_;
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
  opened.stream.bound_each_read(timeout);
  co_return ipc::QueryResult{std::move(opened.schema),
                             ipc::ResultStream(std::make_unique<NodeSource>(std::move(opened.stream)), max_rows)};
}

}  // namespace korvane::vantrel::client
