// Address discovery: which public address and port a UDP socket is seen
// from, as a relay's discovery service tells it (docs/vantrel-relay.md,
// "Address discovery"). Both the asking side and the relay's answer are
// here, so that the two cannot drift apart.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace korvane::vantrel::discovery {

// The smallest request a relay answers: room for the largest reply, so a
// reply is never larger than what asked for it.
inline constexpr std::size_t kRequestSize = 36;
inline constexpr std::size_t kMaxRequest = 1200;

using TransactionId = std::array<std::uint8_t, 12>;

std::string encode_request(const TransactionId& id);

// The relay's side: the reply to `request` from `seen`, or nothing for a
// datagram that is not a request. An IPv4 address that a dual-stack socket
// shows mapped into IPv6 is answered as IPv4.
std::optional<std::string> answer(std::string_view request, const asio::ip::udp::endpoint& seen);

// The address a reply names, when it is a reply to `id`.
std::optional<asio::ip::udp::endpoint> parse_reply(std::string_view reply, const TransactionId& id);

// Asks the service at `service` from `socket`, sending again while no reply
// has come, until `within` has passed; the error is a cause text. While it
// runs it takes every datagram the socket receives and keeps only the reply.
asio::awaitable<Result<asio::ip::udp::endpoint, std::string>> discover(asio::ip::udp::socket& socket,
                                                                       asio::ip::udp::endpoint service,
                                                                       std::chrono::milliseconds within);

}  // namespace korvane::vantrel::discovery
