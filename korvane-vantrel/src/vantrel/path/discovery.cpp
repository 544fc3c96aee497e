#include "vantrel/path/discovery.h"

#include <gnutls/crypto.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <memory>

namespace korvane::vantrel::discovery {

namespace {

constexpr std::uint8_t kRequest = 0x01;
constexpr std::uint8_t kReply = 0x02;
constexpr std::size_t kHead = 16;  // type, three zero bytes, transaction id
// Lost requests are sent again this often: the service keeps no state, so
// asking twice costs it nothing.
constexpr auto kResend = std::chrono::milliseconds(250);

std::string head(std::uint8_t type, const std::uint8_t* id) {
  std::string out(kHead, '\0');
  out[0] = static_cast<char>(type);
  std::memcpy(out.data() + 4, id, 12);
  return out;
}

}  // namespace

std::string encode_request(const TransactionId& id) {
  std::string out = head(kRequest, id.data());
  out.resize(kRequestSize, '\0');
  return out;
}

std::optional<std::string> answer(std::string_view request, const asio::ip::udp::endpoint& seen) {
  if (request.size() < kRequestSize || request.size() > kMaxRequest) return std::nullopt;
  if (static_cast<std::uint8_t>(request[0]) != kRequest) return std::nullopt;
  std::string out = head(kReply, reinterpret_cast<const std::uint8_t*>(request.data()) + 4);
  asio::ip::address address = seen.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  out.push_back(address.is_v4() ? 4 : 6);
  out.push_back('\0');
  out.push_back(static_cast<char>(seen.port() >> 8));
  out.push_back(static_cast<char>(seen.port() & 0xff));
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return out;
}

std::optional<asio::ip::udp::endpoint> parse_reply(std::string_view reply, const TransactionId& id) {
  if (reply.size() < kHead + 4 || static_cast<std::uint8_t>(reply[0]) != kReply) return std::nullopt;
  if (std::memcmp(reply.data() + 4, id.data(), id.size()) != 0) return std::nullopt;
  const auto* at = reinterpret_cast<const std::uint8_t*>(reply.data()) + kHead;
  const std::uint16_t port = static_cast<std::uint16_t>((at[2] << 8) | at[3]);
  const std::size_t rest = reply.size() - kHead - 4;
  if (at[0] == 4 && rest == 4) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), at + 4, 4);
    return asio::ip::udp::endpoint(asio::ip::address_v4(bytes), port);
  }
  if (at[0] == 6 && rest == 16) {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), at + 4, 16);
    return asio::ip::udp::endpoint(asio::ip::address_v6(bytes), port);
  }
  return std::nullopt;
}

asio::awaitable<Result<asio::ip::udp::endpoint, std::string>> discover(asio::ip::udp::socket& socket,
                                                                       asio::ip::udp::endpoint service,
                                                                       std::chrono::milliseconds within) {
  TransactionId id;
  gnutls_rnd(GNUTLS_RND_NONCE, id.data(), id.size());
  const std::string request = encode_request(id);
  const auto deadline = std::chrono::steady_clock::now() + within;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A timer that has fired has its handler queued, and the timer's end no
  // longer cancels it: once this frame is gone, the handler must not touch
  // the socket, which the caller may have freed by then. Both run on the
  // coroutine's strand, so the flag needs no lock.
  auto here = std::make_shared<bool>(true);
  struct Leaving {
    std::shared_ptr<bool> here;
    ~Leaving() { *here = false; }
  } leaving{here};
  std::array<char, 256> buf;
  while (std::chrono::steady_clock::now() < deadline) {
    asio::error_code ec;
    co_await socket.async_send_to(asio::buffer(request), service, asio::redirect_error(asio::use_awaitable, ec));
    if (ec && ec != asio::error::connection_refused) co_return err("cannot send to the service: " + ec.message());
    timer.expires_at(std::min(std::chrono::steady_clock::now() + kResend, deadline));
    // The receive below ends with operation_aborted when the timer fires.
    // The connection may have closed the socket since: nothing to cancel.
    timer.async_wait([&socket, here](asio::error_code e) {
      asio::error_code closed;
      if (!e && *here) socket.cancel(closed);
    });
    for (;;) {
      asio::ip::udp::endpoint from;
      const std::size_t n =
          co_await socket.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) break;
      if (ec) {
        // An ICMP error from an earlier send, say: nothing to read until
        // the next send.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      if (from != service) continue;
      if (auto seen = parse_reply(std::string_view(buf.data(), n), id)) {
        timer.cancel();
        co_return *seen;
      }
    }
  }
  co_return err(std::string("no reply within the time-out"));
}

}  // namespace korvane::vantrel::discovery
