#include "core/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/ascii.h"
#include "core/http/exchange_internal.h"
#include "core/http/pool_internal.h"
#include "core/thread_exit.h"
#include "core/timeouts.h"

namespace korvane::http {
namespace {

constexpr long kMaxRedirects = 10;
constexpr long kExpectContinueMs = 1000;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct Agent::AgentState {
  transport::Settings settings;
  std::atomic<Pool*> pool;
  std::mutex replace_mutex;
  RootsSource roots{settings.roots};

  // Where a TLS context of libcurl's (one per connection) finds its slot.
  static int slot_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
  }

  // What the server says about the handshake, for the text of a failure:
  // libcurl's own text is often a later symptom (a reset, a getpeername()).
  static void on_tls_event(const SSL* ssl, int where, int value) {
    auto* slot = static_cast<Slot*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), slot_index()));
    if (slot == nullptr) return;
    Exchange& exchange = slot->exchange;
    if (where & SSL_CB_HANDSHAKE_START) {
      if (SSL_get_state(ssl) == TLS_ST_BEFORE) {
        exchange.tls_alert.reset();
        exchange.tls_unconfirmed = true;
      }
    } else if ((where & SSL_CB_HANDSHAKE_DONE) && SSL_version(ssl) < TLS1_3_VERSION) {
      // Before TLS 1.3 the server's Finished comes last.
      exchange.tls_unconfirmed = false;
    } else if ((where & SSL_CB_LOOP) && SSL_get_state(ssl) == TLS_ST_CR_SESSION_TICKET) {
      // A TLS 1.3 server sends its tickets once its side is done.
      exchange.tls_unconfirmed = false;
    } else if ((where & SSL_CB_READ_ALERT) == SSL_CB_READ_ALERT && (value >> 8) == SSL3_AL_FATAL) {
      exchange.note_progress();
      exchange.tls_alert = alert_name(value & 0xff);
    }
  }

  // libcurl's SSL_CTX hook: every connection verifies against the one store.
  KORVANE_CATCHES_FORCED_UNWIND static CURLcode use_trusted_roots(CURL*, void* ssl_ctx, void* user) {
    auto* slot = static_cast<Slot*>(user);
    try {
      const tls::TrustedRoots& roots = slot->roots->get();
      if (roots.problem()) {
        slot->exchange.roots_problem = *roots.problem();
        return CURLE_SSL_CACERT_BADFILE;
      }
      auto* context = static_cast<SSL_CTX*>(ssl_ctx);
      SSL_CTX_set1_cert_store(context, roots.store());
      SSL_CTX_set_ex_data(context, slot_index(), slot);
      SSL_CTX_set_info_callback(context, &on_tls_event);
      return CURLE_OK;
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      return CURLE_OUT_OF_MEMORY;
    }
  }

  // A slot's handle, made with the options every request shares when the
  // slot has none (its first use, or it was dropped); false when libcurl
  // could not make one.
  //
  // libcurl resends a request whose reused connection turned out dead, at
  // most five times, but counts the resends over the handle's life until it
  // once gives up: a handle kept for many calls would fail a call on a
  // dead connection that a fresh one serves. Only a reset clears the count,
  // and it clears every option too; a call that made a connection (every
  // resend does) or failed leaves its handle to be reset and set up again.
  bool ready(Pool& pool, Slot& slot) {
    if (slot.handle && !slot.reconfigure) return true;
    if (slot.handle) {
      curl_easy_reset(slot.handle.get());
    } else {
      MultiHandle multi(curl_multi_init());
      if (!multi) return false;
      slot.handle.reset(curl_easy_init());
      if (!slot.handle) return false;
      // The handle keeps at most this many idle connections; it is the
      // option `curl_easy_perform` would copy to its own multi handle.
      curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kIdlePerHandle);
      // Told apart at the first try unless another socket changed just so
      // meanwhile; tried again before each transfer until it is.
      bool marked = false;
      for (int attempt = 0; attempt < 4 && !marked; ++attempt) marked = mark_wakeup_pair(multi.get());
      slot.wakeup_unmarked = !marked;
      slot.multi = std::move(multi);
      slot.holds.store(true, std::memory_order_relaxed);
      pool.kept.fetch_add(1, std::memory_order_relaxed);
    }
    slot.reconfigure = false;
    CURL* curl = slot.handle.get();
    // The handle has only the options set here.
    slot.set_url.reset();
    slot.set_plain_get = false;
    slot.set_custom_method.reset();
    slot.set_list = nullptr;
    slot.set_timeout_ms = 0;
    slot.set_dns_timeout = kDnsCheckSeconds * 2;
    slot.roots = &roots;
    slot.pool = &pool;
    curl_easy_setopt(curl, CURLOPT_SHARE, pool.share);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &Pool::open_socket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &slot);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &Pool::close_socket);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, &pool);
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMs);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // HTTP/1.1 only, and only it offered in ALPN: over HTTP/2 libcurl loses
    // an answer sent before the body followed by a reset, and does not send
    // again a request that a GOAWAY refused unprocessed.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // A redirect names any URL; only the web's schemes may be fetched.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, kIdlePerHandle);
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, kIdleSeconds);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // The process's parsed roots instead of libcurl reading a bundle for every
    // connection.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &AgentState::use_trusted_roots);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &slot);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &slot.exchange);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &slot.exchange);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, slot.exchange.error_text);
    const transport::ProxySetting& proxy = settings.proxy;
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.proxy ? proxy.proxy->c_str() : "");
    // A proxy's answer to CONNECT is not the response: its head must not
    // count as the final one, nor its status as the answer's.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Read with the proxy, when the agent is made: left unset, libcurl would
    // read the environment again on every call.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, proxy.no_proxy ? proxy.no_proxy->c_str() : "");
    return true;
  }

  explicit AgentState(transport::Settings s) : settings(std::move(s)) {
    global_init();
    pool = new Pool;
  }

  ~AgentState() {
    Pool* current = pool.load();
    if (current->owned()) {
      delete current;
    } else {
      // The parent's pool, never used here: its lists may be half changed by
      // a thread that was inside it at the fork, and freeing its handles
      // would write to the parent's connections.
      current->forget();
    }
  }

  // This process's pool; the first call in a forked child replaces the
  // parent's. The parent's is never freed here: another thread of the child
  // may still be reading it.
  Pool& current_pool() {
    Pool* current = pool.load(std::memory_order_acquire);
    if (current->owned()) return *current;
    std::lock_guard lock(replace_mutex);
    current = pool.load(std::memory_order_acquire);
    if (current->owned()) return *current;
    current->forget();
    auto* fresh = new Pool;
    pool.store(fresh, std::memory_order_release);
    return *fresh;
  }
};

Agent::Agent(transport::Settings settings) : shared_(std::make_shared<AgentState>(std::move(settings))) {}

namespace {

bool names(std::string_view header, std::string_view name) { return ascii::equals_lower(header, name); }

// Scheme, host and port, the default port filled in; nothing for a URL
// libcurl cannot read.
std::optional<std::string> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> origin;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = std::string(scheme) + "://" + host + ":" + port;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return origin;
}

// The request a redirect asks for: the same method with the same body (a
// write's 303 is not followed at all). The bearer key goes only to the
// origin it was given for.
Request follow(const Request& request, std::string location, bool same_origin) {
  Request next;
  next.url = std::move(location);
  next.method = request.method;
  next.body = request.body;
  for (const auto& [name, value] : request.headers) {
    if (!same_origin && names(name, "authorization")) continue;
    next.headers.emplace_back(name, value);
  }
  return next;
}

// Whether the request sends a body: libcurl's POST, also for a PATCH without
// one.
bool posts_body(const Request& request) {
  return !request.body.empty() || request.method == "POST" || request.method == "PATCH";
}

// The slot's header list, made again only when the request's lines differ
// from those it was made of; false when libcurl could not allocate it.
bool list_headers(Slot& slot, const HeaderLines& lines, bool posts, bool empty) {
  if (slot.list.get() != nullptr && slot.listed_posts == posts && slot.listed_empty == empty &&
      slot.listed_shared == lines.shared() && slot.listed_own == lines.own())
    return true;
  HeaderList headers;
  bool listed = true;
  std::string line;
  for (const auto& [name, value] : lines) {
    line.assign(name).append(": ").append(value);
    listed = listed && headers.append(line.c_str());
  }
  // libcurl adds these to a request that posts a body (Expect, and a form
  // type for an empty one); the request carries only what was built.
  if (posts) listed = listed && headers.append("Expect:");
  if (posts && empty) listed = listed && headers.append("Content-Type:");
  if (!listed) return false;
  Headers own = lines.own();
  slot.list = std::move(headers);
  slot.listed_shared = lines.shared();
  slot.listed_own = std::move(own);
  slot.listed_posts = posts;
  slot.listed_empty = empty;
  return true;
}

// The handle keeps what the last exchange set: every option that differs
// between requests is set here when it differs from the last, the method
// and its body above all.
void set_request_options(Slot& slot, CURL* curl, const Request& request, bool posts,
                         std::chrono::steady_clock::time_point deadline) {
  if (slot.set_url != request.url) {
    slot.set_url.reset();
    if (curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()) == CURLE_OK) slot.set_url = request.url;
  }
  if (posts) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    slot.set_plain_get = false;
  } else if (!slot.set_plain_get) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    slot.set_plain_get = true;
  }
  // GET and POST are what the two branches above already send.
  const bool named = request.method == (posts ? "POST" : "GET");
  if (named ? slot.set_custom_method.has_value() : slot.set_custom_method != request.method) {
    const bool set =
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, named ? nullptr : request.method.c_str()) == CURLE_OK;
    slot.set_custom_method.reset();
    if (set && !named) slot.set_custom_method = request.method;
  }
  if (slot.set_list != slot.list.get()) {
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, slot.list.get());
    slot.set_list = slot.list.get();
  }
  // What is left of the whole exchange's time; none left means 1 ms, since
  // libcurl reads zero as "no limit".
  const auto now = std::chrono::steady_clock::now();
  slot.used_at.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  long timeout_ms = static_cast<long>(timeouts::saturating_cast<std::chrono::milliseconds>(deadline - now).count());
  if (timeout_ms <= 0) timeout_ms = 1;
  if (slot.set_timeout_ms != timeout_ms) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    slot.set_timeout_ms = timeout_ms;
  }
  // -1: the cache is neither pruned nor its entries' age checked.
  const auto since_checked = std::chrono::steady_clock::duration(now.time_since_epoch().count() - slot.dns_checked_at);
  const long dns_timeout = since_checked >= std::chrono::seconds(kDnsCheckSeconds) ? kDnsCheckSeconds : -1;
  if (slot.set_dns_timeout != dns_timeout &&
      curl_easy_setopt(curl, CURLOPT_DNS_CACHE_TIMEOUT, dns_timeout) == CURLE_OK) {
    slot.set_dns_timeout = dns_timeout;
  }
}

// One transfer on the slot's own multi handle, as `curl_easy_perform` runs
// one on the multi handle it would make.
CURLcode perform(CURLM* multi, CURL* curl) {
  const CURLMcode added = curl_multi_add_handle(multi, curl);
  if (added != CURLM_OK) return added == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
  CURLcode code = CURLE_OK;
  CURLMcode failed = CURLM_OK;
  for (bool done = false; !done && failed == CURLM_OK;) {
    failed = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    int running = 0;
    if (failed == CURLM_OK) failed = curl_multi_perform(multi, &running);
    if (failed == CURLM_OK && running == 0) {
      int left = 0;
      if (const CURLMsg* message = curl_multi_info_read(multi, &left)) {
        code = message->data.result;
        done = true;
      }
    }
  }
  if (failed != CURLM_OK) code = failed == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
  (void)curl_multi_remove_handle(multi, curl);
  return code;
}

// The transfer itself, leaving the handle to be set up again after one that
// connected or failed.
CURLcode transfer(Slot& slot, CURL* curl) {
  if (slot.wakeup_unmarked && mark_wakeup_pair(slot.multi.get())) slot.wakeup_unmarked = false;
  const CURLcode code = perform(slot.multi.get(), curl);
  // A transfer that failed may have ended before libcurl pruned the cache.
  if (code == CURLE_OK && slot.set_dns_timeout == kDnsCheckSeconds)
    slot.dns_checked_at = slot.used_at.load(std::memory_order_relaxed);
  // A resend whose fresh connection failed is not counted as a connection.
  long connects = 0;
  if (code != CURLE_OK || curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects > 0)
    slot.reconfigure = true;
  return code;
}

}  // namespace

bool follows_see_other(std::string_view method) { return method == "GET" || method == "HEAD"; }

// libcurl's own redirect following keeps a custom method (PATCH, DELETE) on
// a 303 and sends a POST's content-length without its body, so redirects
// are followed here.
Result<Response, TransportError> Agent::send(const Request& request, BodySink& body) const {
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = timeouts::deadline_after<std::chrono::steady_clock>(shared_->settings.timeout);
  // Parsed only when a redirect needs it: parsing costs a tenth of a call.
  std::optional<std::optional<std::string>> first_origin;
  Request redirected;
  const Request* current = &request;
  for (long redirects = 0;; ++redirects) {
    std::string location;
    KORVANE_TRY(Response response, perform(*current, body, started, deadline, location));
    if (!is_redirect(response.status) || location.empty() || response.body_error) return response;
    if (response.status == 303 && !follows_see_other(current->method)) return response;
    if (redirects == kMaxRedirects) {
      return err(TransportError{fmt::format("Maximum ({}) redirects followed", kMaxRedirects)});
    }
    if (!first_origin) first_origin = origin_of(request.url);
    const std::optional<std::string> origin = origin_of(location);
    redirected = follow(*current, std::move(location), origin && origin == *first_origin);
    current = &redirected;
  }
}

Result<Response, TransportError> Agent::perform(const Request& request, BodySink& body,
                                                std::chrono::steady_clock::time_point started,
                                                std::chrono::steady_clock::time_point deadline,
                                                std::string& location) const {
  AgentState& shared = *shared_;
  Pool& pool = shared.current_pool();
  Pool::Lease lease = pool.take_slot();
  Slot* slot = lease.get();
  if (slot == nullptr || !shared.ready(pool, *slot)) return err(TransportError{"could not create an HTTP handle"});
  CURL* curl = slot->handle.get();

  Exchange& exchange = slot->exchange;
  exchange.reset();
  exchange.curl = curl;
  exchange.sink = &body;
  const bool posts = posts_body(request);
  if (!list_headers(*slot, request.headers, posts, request.body.empty()))
    return err(TransportError{"could not allocate the request headers"});
  set_request_options(*slot, curl, request, posts, deadline);

  const CURLcode code = transfer(*slot, curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  char* redirect_url = nullptr;
  if (code == CURLE_OK && is_redirect(status) &&
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect_url) == CURLE_OK && redirect_url != nullptr) {
    location = redirect_url;
  }

  if (code != CURLE_OK) {
    std::string message =
        failure_text(exchange, code, std::chrono::steady_clock::now() - started, shared.settings.timeout);
    // Only once a final head has ended is a failure the body's; a time-out
    // after a "100 Continue" or amid the headers is the call's.
    if (!exchange.final_head || status == 0) return err(TransportError{std::move(message)});
    exchange.response.body_error = std::move(message);
  }
  exchange.response.status = static_cast<std::uint16_t>(status);
  return std::move(exchange.response);
}

}  // namespace korvane::http
