#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/ascii.h"
#include "core/http/exchange_internal.h"
#include "core/thread_exit.h"

namespace korvane::http {
namespace {

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// The three digits after the version of a status line; 0 when they do not read.
int status_of(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int status = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (!ascii::is_digit(c)) return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

// A header line of the field `name` (lower case, with its colon) that has a
// value: libcurl ignores a Location whose value is empty.
bool names_field(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  if (!ascii::equals_lower(line.substr(0, name.size()), name)) return false;
  return line.substr(name.size()).find_first_not_of(" \t\r\n") != std::string_view::npos;
}

}  // namespace

std::string alert_name(int description) {
  switch (description) {
    case 109: return "missing extension";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    default: break;
  }
  const std::string_view name = SSL_alert_desc_string_long(description);
  if (name == "unknown") return fmt::format("number {}", description);
  return std::string(name);
}

KORVANE_CATCHES_FORCED_UNWIND size_t on_body(char* data, size_t size, size_t count, void* user) {
  Exchange& exchange = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  try {
    if (!exchange.body_begun) {
      exchange.body_begun = true;
      // A redirect that names a target is followed (libcurl makes the
      // target's URL only once the exchange is done, or fails it), and its
      // body is read by nobody.
      exchange.body_dropped = exchange.head_redirects;
      curl_off_t length = -1;
      if (exchange.head_encoded ||
          curl_easy_getinfo(exchange.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
        length = -1;
      if (!exchange.body_dropped)
        exchange.sink->begin(static_cast<std::uint16_t>(exchange.head_status), static_cast<std::int64_t>(length));
    }
    if (!exchange.body_dropped) exchange.sink->take(std::string_view(data, n));
    return n;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    exchange.sink_failed = true;
    return 0;
  }
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  Exchange& exchange = *static_cast<Exchange*>(user);
  size_t n = size * count;
  const std::string_view line(data, n);
  // A new status line starts a new response (a redirect or 100 Continue).
  if (line.starts_with("HTTP/")) {
    exchange.note_progress();
    exchange.header_bytes = 0;
    exchange.head_status = status_of(line);
    exchange.head_redirects = false;
    exchange.head_encoded = false;
    exchange.tls_unconfirmed = false;
  } else if (names_field(line, "location:")) {
    exchange.head_redirects = is_redirect(exchange.head_status);
  } else if (names_field(line, "content-encoding:")) {
    exchange.head_encoded = true;
  }
  exchange.header_bytes += n;
  if (exchange.header_bytes > kMaxHeaderBytes) {
    exchange.header_too_large = true;
    return 0;
  }
  if ((line == "\r\n" || line == "\n") && exchange.head_status >= 200) exchange.final_head = true;
  return n;
}

std::string failure_text(const Exchange& exchange, CURLcode code, std::chrono::steady_clock::duration elapsed,
                         std::chrono::seconds timeout) {
  if (exchange.roots_problem) return *exchange.roots_problem;
  // libcurl refuses a header line of over 100 KiB as "out of memory" before
  // the header callback sees it: nothing else it allocates before the head
  // ends grows with what the server sends.
  if (exchange.header_too_large || (code == CURLE_OUT_OF_MEMORY && !exchange.final_head))
    return "response headers exceed 64 KiB";
  if (exchange.sink_failed) return "out of memory while reading the body";
  if (code == CURLE_OPERATION_TIMEDOUT) {
    // The call's whole time, not that of its last exchange: each redirect
    // gets only what is left.
    return fmt::format("Operation timed out: the call's time-out of {} s ran out after {} milliseconds",
                       timeout.count(), std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
  if (exchange.tls_alert)
    return fmt::format("the server ended the TLS connection with the alert \"{}\"", *exchange.tls_alert);
  if (exchange.tls_unconfirmed && exchange.head_status == 0 &&
      (code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_SSL_CONNECT_ERROR ||
       code == CURLE_GOT_NOTHING))
    return "the server closed the connection during the TLS handshake";
  // A server of HTTP/2 alone answers with its frames, which libcurl takes
  // for an HTTP/0.9 answer.
  if (code == CURLE_UNSUPPORTED_PROTOCOL && exchange.head_status == 0 &&
      std::string_view(exchange.error_text).find("HTTP/0.9") != std::string_view::npos)
    return "the server did not answer in HTTP/1.1, the only protocol of this client (a server of HTTP/2 alone?)";
  if (exchange.socket_error && code == CURLE_COULDNT_CONNECT)
    return fmt::format("cannot open a socket: {}", std::strerror(*exchange.socket_error));
  if (exchange.error_text[0] != '\0' && !exchange.error_text_stale) return exchange.error_text;
  return curl_easy_strerror(code);
}

}  // namespace korvane::http
