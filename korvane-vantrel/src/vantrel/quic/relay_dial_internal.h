// The relay link of a client's connection: the TLS context every relay is
// reached with, the dial, and the relay's answer to the node's key. Runs on
// the connection's strand.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/tls/roots.h"
#include "vantrel/lib.h"
#include "vantrel/relay/frame.h"
#include "vantrel/relay/tls_link.h"

namespace korvane::vantrel {

// One per set of certificates trusted, made on first use; the last few kept.
std::shared_ptr<asio::ssl::context> relay_tls(const std::shared_ptr<const tls::TrustedRoots>& roots);

// ConnectionFailed, naming the relay.
Error relay_failure(const RelayUrl& relay, const std::string& why);

using Dialled = Result<std::unique_ptr<TlsLink>, std::string>;
// The TLS link to `relay`, dialled on `ex`; nothing when `abort` cut the
// dial short.
asio::awaitable<std::optional<Dialled>> dial_relay(asio::any_io_executor ex, const RelayUrl& relay,
                                                   std::shared_ptr<const tls::TrustedRoots> roots,
                                                   asio::cancellation_signal& abort);

// Asks the relay for the node `key` and waits for its answer; what follows
// the answer stays in `reader` for the connection's read loop.
asio::awaitable<Status<Error>> greet_relay(TlsLink& link, relay_frame::Reader& reader, const RelayUrl& relay,
                                           const NodeKey& key);

}  // namespace korvane::vantrel
