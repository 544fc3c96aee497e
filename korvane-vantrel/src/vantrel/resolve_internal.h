// A host name looked up from a coroutine, its failure to start an error
// rather than the end of the process.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <system_error>
#include <utility>

namespace korvane::vantrel {

template <class Resolver>
using Resolved = std::pair<std::error_code, typename Resolver::results_type>;

// asio's resolver starts a thread of its own on its first look-up, and
// where none can be made (a thread limit) it throws from inside the
// coroutine's suspension, where no handler can catch it and the process is
// terminated. Here the throw becomes the look-up's error, and the next
// look-up tries to start the thread again.
template <class Resolver, class... Query>
asio::awaitable<Resolved<Resolver>> resolve(Resolver& resolver, Query... query) {
  using Results = typename Resolver::results_type;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Resolved<Resolver>)>(
      [&resolver, &query...](auto handler) {
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        auto finish = [held](std::error_code ec, Results results) {
          auto ex = asio::get_associated_executor(*held);
          asio::post(ex, [held, ec, results = std::move(results)]() mutable {
            (*held)(Resolved<Resolver>{ec, std::move(results)});
          });
        };
        try {
          resolver.async_resolve(query..., finish);
        } catch (const std::system_error& e) {
          finish(e.code(), Results());
        }
      },
      asio::use_awaitable);
}

}  // namespace korvane::vantrel
