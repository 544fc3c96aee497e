#include "vantrel/relay/tls_link.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include <asio/connect.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "vantrel/resolve_internal.h"

namespace korvane::vantrel {
namespace {

using asio::use_awaitable;
using Socket = asio::ip::tcp::socket;

std::string ssl_error_text(SSL* ssl) {
  if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK)
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  const unsigned long code = ERR_get_error();
  if (code == 0) return "the TLS connection ended";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

// The socket under the TLS session. OpenSSL's own socket BIO writes with
// plain send(), which raises SIGPIPE when the relay has gone; this one does
// not.
int fd_of(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

int bio_write(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(fd_of(bio), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
  return -1;
}

int bio_read(BIO* bio, char* data, int len) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(fd_of(bio), data, static_cast<std::size_t>(len), 0);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
  return -1;
}

long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO* socket_bio(int fd) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vantrel link");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  BIO* bio = BIO_new(method);
  if (bio) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  return bio;
}

// Waits for what an SSL call that returned rc asks of the socket; false
// when the call failed for good.
asio::awaitable<bool> wait_as_asked(Socket& socket, SSL* ssl, int rc) {
  asio::error_code ec;
  switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ:
      co_await socket.async_wait(Socket::wait_read, asio::redirect_error(use_awaitable, ec));
      break;
    case SSL_ERROR_WANT_WRITE:
      co_await socket.async_wait(Socket::wait_write, asio::redirect_error(use_awaitable, ec));
      break;
    default: co_return false;
  }
  co_return !ec;
}

// Repeats a handshake step until it no longer waits for the socket.
asio::awaitable<bool> drive_handshake(Socket& socket, SSL* ssl) {
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl);
    if (rc == 1) co_return true;
    const bool waited = co_await wait_as_asked(socket, ssl, rc);
    if (!waited) co_return false;
  }
}

// The host a session's certificate must name, owned by the session.
int host_index() {
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* host, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(host); });
  return index;
}

bool names_an_address(const std::string& host) {
  asio::error_code not_ip;
  (void)asio::ip::make_address(host, not_ip);
  return !not_ip;
}

// The subject's last common name, as text; empty when there is none.
std::string last_common_name(X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  int at = -1;
  for (int next = -1; (next = X509_NAME_get_index_by_NID(subject, NID_commonName, next)) >= 0;) at = next;
  if (at < 0) return {};
  unsigned char* text = nullptr;
  const int len = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
  if (len < 0) return {};
  std::string name(reinterpret_cast<const char*>(text), static_cast<std::size_t>(len));
  OPENSSL_free(text);
  return name;
}

// Whether the subject's last common name names the host; OpenSSL would take
// any of them.
bool last_common_name_names(X509* cert, const std::string& host) {
  const std::string name = last_common_name(cert);
  if (name.empty()) return false;
  X509* copy = X509_dup(cert);
  X509_NAME* only = X509_NAME_new();
  const bool named =
      copy && only &&
      X509_NAME_add_entry_by_NID(only, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()), -1,
                                 0) == 1 &&
      X509_set_subject_name(copy, only) == 1 &&
      X509_check_host(copy, host.c_str(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
  X509_NAME_free(only);
  X509_free(copy);
  return named;
}

// Whether the certificate names the host, by the rule the catalog link's
// libcurl applies to the same certificate: when it carries any DNS or IP
// subject alternative name only those count; only a certificate with none
// is read by its (last) common name. OpenSSL alone falls back to the common name
// whenever there is no DNS name, so an address-only certificate would pass
// for whatever host its common name says. Neither takes a partial wildcard
// ("rel*.example.com").
bool names_host(X509* cert, const std::string& host) {
  bool listed = false;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !listed; ++i) {
    const int type = sk_GENERAL_NAME_value(names, i)->type;
    listed = type == GEN_DNS || type == GEN_IPADD;
  }
  GENERAL_NAMES_free(names);
  if (names_an_address(host)) {
    if (listed) return X509_check_ip_asc(cert, host.c_str(), 0) == 1;
    return last_common_name(cert) == host;
  }
  if (!listed) return last_common_name_names(cert, host);
  return X509_check_host(cert, host.c_str(), host.size(),
                         X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) == 1;
}

// Runs on each step of the chain's verification; the host is checked on the
// server's own certificate once the chain up to it has held.
int verify_step(int ok, X509_STORE_CTX* store) {
  if (ok != 1 || X509_STORE_CTX_get_error_depth(store) != 0) return ok;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* host = ssl ? static_cast<const std::string*>(SSL_get_ex_data(ssl, host_index())) : nullptr;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (host && cert && names_host(cert, *host)) return 1;
  X509_STORE_CTX_set_error(
      store, host && names_an_address(*host) ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

std::unique_ptr<TlsLink> make_link(Socket socket, SSL_CTX* ctx, SSL*& ssl) {
  asio::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  socket.non_blocking(true, ec);
  ssl = SSL_new(ctx);
  if (!ssl) return nullptr;
  BIO* bio = socket_bio(static_cast<int>(socket.native_handle()));
  if (!bio) {
    SSL_free(ssl);
    return nullptr;
  }
  SSL_set_bio(ssl, bio, bio);
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One recv takes several records at once.
  SSL_set_read_ahead(ssl, 1);
  SSL_set_default_read_buffer_len(ssl, 128 * 1024);
  return std::make_unique<TlsLink>(std::move(socket), ssl);
}

}  // namespace

TlsLink::TlsLink(Socket socket, SSL* ssl) : socket_(std::move(socket)), ssl_(ssl) {}

TlsLink::~TlsLink() {
  SSL_free(ssl_);  // the BIO does not own the descriptor; socket_ closes it
}

asio::awaitable<Result<std::unique_ptr<TlsLink>, std::string>> TlsLink::connect(asio::any_io_executor ex,
                                                                                const std::string& host,
                                                                                std::uint16_t port, SSL_CTX* ctx) {
  asio::error_code ec;
  asio::ip::tcp::resolver resolver(ex);
  auto [resolve_error, endpoints] = co_await resolve(resolver, host, std::to_string(port));
  if (resolve_error) co_return err(resolve_error.message());
  Socket socket(ex);
  // Each address in turn, as asio's range connect would, but on a socket
  // made close-on-exec, which asio's own are not.
  ec = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    asio::error_code closed;
    socket.close(closed);
    const auto endpoint = entry.endpoint();
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ec = asio::error_code(errno, asio::error::get_system_category());
      continue;
    }
    socket.assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    co_await socket.async_connect(endpoint, asio::redirect_error(use_awaitable, ec));
    if (!ec) break;
  }
  if (ec) co_return err(ec.message());
  SSL* ssl = nullptr;
  auto link = make_link(std::move(socket), ctx, ssl);
  if (!link) co_return err(std::string("cannot create a TLS session"));
  auto named = std::make_unique<std::string>(host);
  if (!SSL_set_ex_data(ssl, host_index(), named.get())) co_return err(std::string("cannot create a TLS session"));
  (void)named.release();  // the session owns it now
  if (!names_an_address(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
  SSL_set_verify(ssl, SSL_VERIFY_PEER, verify_step);
  SSL_set_connect_state(ssl);
  const bool done = co_await drive_handshake(link->socket_, ssl);
  if (!done) co_return err(ssl_error_text(ssl));
  co_return std::move(link);
}

asio::awaitable<Result<std::unique_ptr<TlsLink>, std::string>> TlsLink::accept(Socket socket, SSL_CTX* ctx) {
  SSL* ssl = nullptr;
  auto link = make_link(std::move(socket), ctx, ssl);
  if (!link) co_return err(std::string("cannot create a TLS session"));
  SSL_set_accept_state(ssl);
  const bool done = co_await drive_handshake(link->socket_, ssl);
  if (!done) co_return err(ssl_error_text(ssl));
  co_return std::move(link);
}

std::size_t TlsLink::read_now(char* buf, std::size_t len) {
  if (ended_) return 0;
  ERR_clear_error();
  std::size_t got = 0;
  const int rc = SSL_read_ex(ssl_, buf, len, &got);
  if (rc == 1) return got;
  switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ: return 0;
    case SSL_ERROR_WANT_WRITE: read_wants_write_ = true; return 0;
    default:
      ended_ = true;  // close_notify, EOF or a broken record alike
      return 0;
  }
}

asio::awaitable<void> TlsLink::readable() {
  if (ended_) co_return;
  asio::error_code ec;
  const auto what = read_wants_write_ ? Socket::wait_write : Socket::wait_read;
  read_wants_write_ = false;
  co_await socket_.async_wait(what, asio::redirect_error(use_awaitable, ec));
  if (ec) ended_ = true;
}

asio::awaitable<bool> TlsLink::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (ended_) co_return false;
    ERR_clear_error();
    std::size_t n = 0;
    const int rc = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
    if (rc == 1) {
      bytes.remove_prefix(n);
      continue;
    }
    const bool waited = co_await wait_as_asked(socket_, ssl_, rc);
    if (!waited) {
      ended_ = true;
      co_return false;
    }
  }
  co_return true;
}

void TlsLink::shutdown_send() {
  asio::error_code ec;
  socket_.shutdown(Socket::shutdown_send, ec);
}

void TlsLink::close() {
  ended_ = true;
  asio::error_code ec;
  socket_.close(ec);
}

}  // namespace korvane::vantrel
