// The relay link of a connection: the TLS context every relay is reached
// with, the dial, and the relay's answer to the node's key.
#include "vantrel/quic/relay_dial_internal.h"

#include <openssl/ssl.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <list>
#include <mutex>
#include <string_view>
#include <system_error>

#include "core/tls/roots.h"

namespace korvane::vantrel {

std::shared_ptr<asio::ssl::context> relay_tls(const std::shared_ptr<const tls::TrustedRoots>& roots) {
  // The relays are ordinary HTTPS hosts: the Client's trusted roots, which
  // every other transport verifies against too (SSL_CERT_FILE and
  // SSL_CERT_DIR, else the system store wherever the system keeps it), and
  // host name checks. One context per set of certificates trusted, however
  // many readings found them: each holds a copy of libssl's tables, some
  // 1 MiB. The last few are kept; a dial holds its own while it lasts.
  static constexpr std::size_t kKept = 4;
  static std::mutex lock;
  static auto* contexts = new std::list<std::pair<std::string, std::shared_ptr<asio::ssl::context>>>();
  std::lock_guard held(lock);
  const std::string& trusts = roots->fingerprint();
  for (auto it = contexts->begin(); it != contexts->end(); ++it) {
    if (it->first != trusts) continue;
    contexts->splice(contexts->begin(), *contexts, it);
    return it->second;
  }
  auto c = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  if (X509_STORE* store = roots->store()) SSL_CTX_set1_cert_store(c->native_handle(), store);
  c->set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_ciphersuites(c->native_handle(), kLinkSuites);
  contexts->emplace_front(trusts, c);
  if (contexts->size() > kKept) contexts->pop_back();
  return c;
}

Error relay_failure(const RelayUrl& relay, const std::string& why) {
  return Error{ErrorKind::ConnectionFailed, "relay " + relay.url + ": " + why};
}

asio::awaitable<std::optional<Dialled>> dial_relay(asio::any_io_executor ex, const RelayUrl& relay,
                                                   std::shared_ptr<const tls::TrustedRoots> roots,
                                                   asio::cancellation_signal& abort) {
  // co_spawn needs a value it can make up when the dial throws.
  auto dial = [](asio::any_io_executor ex, RelayUrl relay,
                 std::shared_ptr<const tls::TrustedRoots> roots) -> asio::awaitable<std::optional<Dialled>> {
    const auto context = relay_tls(roots);
    co_return co_await TlsLink::connect(ex, relay.host, relay.port, context->native_handle());
  };
  std::optional<Dialled> linked;
  try {
    linked = co_await asio::co_spawn(ex, dial(ex, relay, std::move(roots)),
                                     asio::bind_cancellation_slot(abort.slot(), asio::use_awaitable));
  } catch (const std::system_error&) {
    // cut short by an abandon: the connection's state tells
  }
  co_return linked;
}

asio::awaitable<Status<Error>> greet_relay(TlsLink& link, relay_frame::Reader& reader, const RelayUrl& relay,
                                           const NodeKey& key) {
  const std::string hello = relay_frame::encode(
      relay_frame::Connect, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  const bool sent = co_await link.write(hello);
  if (!sent) co_return err(relay_failure(relay, "the link ended"));
  for (;;) {
    // What follows the answer stays in the reader for the read loop.
    if (auto frame = reader.next()) {
      if (frame->type != relay_frame::Accepted || !frame->payload.empty())
        co_return err(Error{ErrorKind::ConnectionFailed, "relay " + relay.url + " does not know the node"});
      co_return Status<Error>{};
    }
    if (reader.too_long()) co_return err(relay_failure(relay, "a frame that is too long"));
    auto [at, room] = reader.room();
    const std::size_t n = link.read_now(at, room);
    if (n > 0) {
      reader.commit(n);
      continue;
    }
    if (link.ended()) co_return err(relay_failure(relay, "the link ended"));
    co_await link.readable();
  }
}

}  // namespace korvane::vantrel
