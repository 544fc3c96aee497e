// A relay link: TLS (OpenSSL) over TCP on a non-blocking socket, used from
// one executor at a time (a strand or a single-threaded context). A reader
// takes everything the socket holds with read_now and waits only when it is
// empty, so a busy link costs one wake-up per burst rather than per record.
#pragma once

#include <openssl/ssl.h>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace korvane::vantrel {

// The TLS 1.3 suites a link's client offers, cheapest first: a link carries
// whole streams, and AES-128-GCM takes a third less time than AES-256-GCM.
inline constexpr const char* kLinkSuites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

class TlsLink {
 public:
  // Connects to host:port and checks the host's certificate (name or IP
  // address) against the context's trust store. The error is a cause text.
  static asio::awaitable<Result<std::unique_ptr<TlsLink>, std::string>> connect(asio::any_io_executor ex,
                                                                                const std::string& host,
                                                                                std::uint16_t port, SSL_CTX* ctx);
  // The server side of a link on an accepted socket.
  static asio::awaitable<Result<std::unique_ptr<TlsLink>, std::string>> accept(asio::ip::tcp::socket socket,
                                                                               SSL_CTX* ctx);

  TlsLink(asio::ip::tcp::socket socket, SSL* ssl);
  ~TlsLink();
  TlsLink(const TlsLink&) = delete;
  TlsLink& operator=(const TlsLink&) = delete;

  // Decrypted bytes the link holds now, without waiting; 0 when there are
  // none (then ended() tells whether more can come).
  std::size_t read_now(char* buf, std::size_t len);
  // Waits until read_now may give something (or the link has ended).
  asio::awaitable<void> readable();
  // Writes all of `bytes`; false once the link has ended.
  asio::awaitable<bool> write(std::string_view bytes);
  // Ends our direction of the TCP connection, leaving the reading side open.
  void shutdown_send();
  void close();
  bool ended() const { return ended_; }

 private:
  asio::ip::tcp::socket socket_;
  SSL* ssl_;
  bool ended_ = false;
  bool read_wants_write_ = false;  // a TLS read that must send first (a key update)
};

}  // namespace korvane::vantrel
