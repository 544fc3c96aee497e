#include "core/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/process.h"
#include "core/timeouts.h"
#include "core/thread_exit.h"
#include "core/tls/roots.h"

namespace korvane::http {
namespace {

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr long kMaxRedirects = 10;
constexpr long kIdleConnections = 10;  // idle handles kept, each with the connections of one thread's calls
constexpr long kIdlePerHandle = 3;
constexpr long kIdleSeconds = 15;
constexpr long kExpectContinueMs = 1000;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The first that is set of the proxy variables, upper case included:
// libcurl alone ignores HTTP_PROXY.
std::optional<std::string> proxy_from_environment() {
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> no_proxy_from_environment() {
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* value = std::getenv(name);
    if (value != nullptr) return std::string(value);
  }
  return std::nullopt;
}

struct Exchange {
  Response response;
  std::size_t header_bytes = 0;
  bool header_too_large = false;
  std::optional<std::string> roots_problem;

  // For the next exchange on the same handle.
  void reset() {
    response.status = 0;
    response.body.clear();
    response.body_error.reset();
    header_bytes = 0;
    header_too_large = false;
    roots_problem.reset();
  }
};

// The roots an agent's connections verify against: named when the agent is
// made, read at its first TLS connection.
class RootsSource {
 public:
  const tls::TrustedRoots& get() {
    std::call_once(once_, [&] { roots_ = tls::trusted_roots(setting_); });
    return *roots_;
  }

 private:
  tls::RootsSetting setting_ = tls::RootsSetting::from_environment();
  std::once_flag once_;
  std::shared_ptr<const tls::TrustedRoots> roots_;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  exchange->response.body.append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  size_t n = size * count;
  // A new status line starts a new response (a redirect or 100 Continue).
  if (n >= 5 && std::string_view(data, 5) == "HTTP/") exchange->header_bytes = 0;
  exchange->header_bytes += n;
  if (exchange->header_bytes > kMaxHeaderBytes) {
    exchange->header_too_large = true;
    return 0;
  }
  return n;
}

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The request's header lines; libcurl only borrows them.
class HeaderList {
 public:
  // False when libcurl could not allocate: the lines so far stay owned.
  [[nodiscard]] bool append(const char* line) {
    curl_slist* grown = curl_slist_append(list_.get(), line);
    if (grown == nullptr) return false;
    (void)list_.release();
    list_.reset(grown);
    return true;
  }
  curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, ListFree> list_;
};

}  // namespace

// One easy handle with its own connections; a thread keeps coming back to
// the same slot, so its connections stay with it and a call takes no lock
// that another thread's call takes.
struct alignas(64) Slot {
  std::atomic<bool> busy{false};
  // Whether `handle` is set, for the threads that look for a slot to claim
  // or a handle to drop without claiming each slot they look at.
  std::atomic<bool> holds{false};
  // When the slot was last claimed (steady clock ticks): the free slot with
  // a handle that waited longest gives its handle up first.
  std::atomic<std::int64_t> used_at{0};
  // Shared by the hint of every thread that comes back here; held by the
  // slot alone once those threads have ended or moved on.
  const std::shared_ptr<const char> tenants = std::make_shared<const char>(0);
  // The last request's header lines as libcurl reads them, and what they
  // were made of: most calls send the same lines again, and making the list
  // costs as much as all the options set per call. The lines a sender's
  // requests share are known by their identity, which holding them keeps.
  HeaderList list;
  std::shared_ptr<const Headers> listed_shared;
  Headers listed_own;
  bool listed_posts = false;
  bool listed_empty = false;
  // What the handle's callbacks report to, named by the handle once, when it
  // is made: the exchange in progress, libcurl's error text, the roots.
  Exchange exchange;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  RootsSource* roots = nullptr;
  // What the options that differ between requests were last set to: a call
  // sets only those its request changes (most calls change none).
  std::optional<std::string> set_url;
  bool set_plain_get = false;  // no body, the GET method
  std::optional<std::string> set_custom_method;
  curl_slist* set_list = nullptr;
  long set_timeout_ms = 0;
  // Made on first use, dropped when too many are kept. Declared last, so
  // that it is freed before the list and the buffers it names.
  EasyHandle handle;

  bool try_claim() noexcept {
    return !busy.load(std::memory_order_relaxed) && !busy.exchange(true, std::memory_order_acquire);
  }
  // No live thread comes back to it.
  bool unused() const noexcept { return tenants.use_count() == 1; }
  // By the slot's claimant only.
  void drop_handle() noexcept {
    handle.reset();
    holds.store(false, std::memory_order_relaxed);
  }
};

// The last slot this thread used in each of a few pools. A pool's id is
// never reused, so a hint whose pool has gone is never followed: a lookup
// only matches the id of a pool that is alive, and a live pool frees no slot.
// The hint's share of the slot's tenants goes when the thread ends, which is
// how the pool tells that nobody comes back to the slot.
struct Hint {
  std::uint64_t pool = 0;
  Slot* slot = nullptr;
  std::shared_ptr<const char> tenancy;
};
constexpr std::size_t kHints = 4;
thread_local Hint hints[kHints];
thread_local std::size_t next_hint = 0;

std::uint64_t new_pool_id() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The handles (with their connections and DNS caches) and the TLS-session
// cache of one process. A child made by fork() must never touch its parent's: a
// shared keep-alive connection would mix both processes' answers, and
// libcurl's cleanup would write a TLS close_notify into the parent's socket.
// So a pool serves only the process that made it; any other process forgets
// it, closing its own copies of the sockets without writing to them.
struct Pool {
  const pid_t owner = process::id();
  const std::uint64_t id = new_pool_id();
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::mutex mutex;
  std::vector<std::unique_ptr<Slot>> slots;  // guarded by mutex; freed only with the pool
  // Handles that hold connections; read on every call, written only when one
  // is made or dropped, so the line stays shared between the threads' caches.
  std::atomic<long> kept{0};
  struct OpenSocket {
    curl_socket_t fd;
    ino_t inode;  // tells the socket from whatever later reuses its number
    bool operator==(curl_socket_t other) const { return fd == other; }
  };
  std::vector<OpenSocket> sockets;  // guarded by mutex: every socket open through this pool

  Pool() {
    share = curl_share_init();
    curl_share_setopt(
        share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
          static_cast<Pool*>(user)->locks[data].lock();
        });
    curl_share_setopt(
        share, CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data data, void* user) { static_cast<Pool*>(user)->locks[data].unlock(); });
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // Only TLS sessions are shared: they are looked up when a connection is
    // made, so a call on a kept connection never takes this lock. A shared
    // connection or DNS cache would take it on every call (libcurl prunes
    // the DNS cache at each transfer); each slot keeps its own of both.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  // Only in the owner: another process leaves the pool as it is (forget).
  ~Pool() {
    // The handles name the share: they go first.
    slots.clear();
    curl_share_cleanup(share);
  }

  // In a process other than the owner: the curl objects are left as they
  // are (their cleanup would write), only the descriptors go, and only those
  // that are still the same sockets (the child may have closed and reused
  // the numbers). A thread of the parent that held the mutex at the fork may
  // have left the list half changed; then the sockets stay open.
  void forget() noexcept {
    if (!mutex.try_lock()) return;
    for (const OpenSocket& socket : sockets) {
      struct stat st{};
      if (::fstat(socket.fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == socket.inode) ::close(socket.fd);
    }
    sockets.clear();
    mutex.unlock();
  }

  // Never a reason to refuse a call: a child just starts a pool of its own.
  bool owned() const { return owner == process::id(); }

  // A slot lent to one exchange; it goes back however the exchange ends.
  class Lease {
   public:
    Lease(Pool& pool, Slot* slot) : pool_(pool), slot_(slot) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (slot_ != nullptr) pool_.give_back(*slot_);
    }
    Slot* get() const { return slot_; }

   private:
    Pool& pool_;
    Slot* slot_;
  };

  // This thread's slot when it is free, else the best free one, else a new
  // one; only the last two take the mutex.
  Lease take_slot() noexcept {
    Hint* hint = nullptr;
    for (Hint& h : hints) {
      if (h.pool == id) {
        hint = &h;
        break;
      }
    }
    if (hint != nullptr && hint->slot->try_claim()) return Lease(*this, hint->slot);
    Slot* slot = claim_any();
    if (slot == nullptr) return Lease(*this, nullptr);
    if (hint == nullptr) {
      hint = &hints[next_hint++ % kHints];
      hint->pool = id;
    }
    hint->slot = slot;
    hint->tenancy = slot->tenants;
    return Lease(*this, slot);
  }

  // A free slot with a handle (its connections are open), one that nobody
  // comes back to first; else a slot nobody comes back to; else a new slot.
  // A slot without a handle that a live thread comes back to is left to it:
  // taking it would send that thread off to claim another and gain nothing.
  KORVANE_CATCHES_FORCED_UNWIND Slot* claim_any() noexcept {
    try {
      std::lock_guard lock(mutex);
      for (int attempt = 0; attempt < 4; ++attempt) {
        Slot* best = nullptr;
        int best_rank = 0;
        for (auto& slot : slots) {
          if (slot->busy.load(std::memory_order_relaxed)) continue;
          const int rank = (slot->holds.load(std::memory_order_relaxed) ? 2 : 0) + (slot->unused() ? 1 : 0);
          if (rank > best_rank) {
            best = slot.get();
            best_rank = rank;
            if (rank == 3) break;
          }
        }
        if (best == nullptr) break;
        if (best->try_claim()) return best;
      }
      auto fresh = std::make_unique<Slot>();
      fresh->busy.store(true, std::memory_order_relaxed);
      slots.push_back(std::move(fresh));
      return slots.back().get();
    } catch (const abi::__forced_unwind&) {
      park_exiting_thread();  // noexcept: nowhere to rethrow it to
    } catch (...) {
      return nullptr;
    }
  }

  // More handles than kIdleConnections are made only while more threads than
  // that call at once. A handle given back stays unless more than that many
  // would be idle; then one closes its connections, and not this one while
  // a free slot holds another: first that of a slot nobody comes back to,
  // else the one that waited longest.
  void give_back(Slot& slot) noexcept {
    if (slot.handle && kept.load(std::memory_order_relaxed) > kIdleConnections) {
      if (Slot* dropping = surplus(slot)) {
        dropping->drop_handle();
        kept.fetch_sub(1, std::memory_order_relaxed);
        if (dropping != &slot) dropping->busy.store(false, std::memory_order_release);
      }
    }
    slot.busy.store(false, std::memory_order_release);
  }

  // The slot whose handle goes, claimed unless it is `giving`; none while
  // the idle handles are within the cap.
  Slot* surplus(Slot& giving) noexcept {
    std::lock_guard lock(mutex);
    for (int attempt = 0; attempt < 4; ++attempt) {
      Slot* best = nullptr;
      bool best_unused = false;
      std::int64_t best_used = 0;
      long idle = 1;
      for (auto& slot : slots) {
        if (slot.get() == &giving || slot->busy.load(std::memory_order_relaxed) ||
            !slot->holds.load(std::memory_order_relaxed))
          continue;
        ++idle;
        const bool unused = slot->unused();
        const std::int64_t used = slot->used_at.load(std::memory_order_relaxed);
        if (best == nullptr || (unused && !best_unused) || (unused == best_unused && used < best_used)) {
          best = slot.get();
          best_unused = unused;
          best_used = used;
        }
      }
      if (idle <= kIdleConnections) return nullptr;
      if (best->try_claim()) {
        if (best->handle) return best;
        best->busy.store(false, std::memory_order_release);
      }
    }
    return &giving;
  }

  static curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* pool = static_cast<Pool*>(user);
    curl_socket_t socket = ::socket(address->family, address->socktype, address->protocol);
    if (socket == CURL_SOCKET_BAD) return socket;
    struct stat st{};
    ::fstat(socket, &st);
    std::lock_guard lock(pool->mutex);
    pool->sockets.push_back(OpenSocket{socket, st.st_ino});
    return socket;
  }

  static int close_socket(void* user, curl_socket_t socket) {
    auto* pool = static_cast<Pool*>(user);
    {
      std::lock_guard lock(pool->mutex);
      std::erase(pool->sockets, socket);
    }
    return ::close(socket);
  }
};

struct Agent::Shared {
  AgentSettings settings;
  std::atomic<Pool*> pool;
  std::mutex replace_mutex;
  std::optional<std::string> proxy = proxy_from_environment();
  std::optional<std::string> no_proxy = no_proxy_from_environment();
  RootsSource roots;

  // libcurl's SSL_CTX hook: every connection verifies against the one store.
  KORVANE_CATCHES_FORCED_UNWIND static CURLcode use_trusted_roots(CURL*, void* ssl_ctx, void* user) {
    auto* slot = static_cast<Slot*>(user);
    try {
      const tls::TrustedRoots& roots = slot->roots->get();
      if (roots.problem()) {
        slot->exchange.roots_problem = *roots.problem();
        return CURLE_SSL_CACERT_BADFILE;
      }
      SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), roots.store());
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
  bool ready(Pool& pool, Slot& slot) {
    if (slot.handle) return true;
    slot.handle.reset(curl_easy_init());
    CURL* curl = slot.handle.get();
    if (curl == nullptr) return false;
    // A new handle has only the options set here.
    slot.set_url.reset();
    slot.set_plain_get = false;
    slot.set_custom_method.reset();
    slot.set_list = nullptr;
    slot.set_timeout_ms = 0;
    slot.roots = &roots;
    slot.holds.store(true, std::memory_order_relaxed);
    pool.kept.fetch_add(1, std::memory_order_relaxed);
    curl_easy_setopt(curl, CURLOPT_SHARE, pool.share);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &Pool::open_socket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &pool);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &Pool::close_socket);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, &pool);
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMs);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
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
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &Shared::use_trusted_roots);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &slot);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &slot.exchange);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &slot.exchange);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, slot.error_buffer);
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    if (no_proxy) curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy->c_str());
    return true;
  }

  explicit Shared(AgentSettings s) : settings(s) {
    global_init();
    pool = new Pool;
  }

  ~Shared() {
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

Agent::Agent(AgentSettings settings) : shared_(std::make_shared<Shared>(settings)) {}

namespace {

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool names(std::string_view header, std::string_view name) {
  return header.size() == name.size() && std::equal(header.begin(), header.end(), name.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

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

// The request a redirect asks for. After 301, 302 or 303 anything but GET
// and HEAD is sent again as a GET without its body (what browsers and most
// HTTP clients do; resending the method with a content-length but no body
// leaves both ends waiting); 307 and 308 repeat the request unchanged. The
// bearer key goes only to the origin it was given for.
Request follow(const Request& request, long status, std::string location, bool same_origin) {
  Request next;
  next.url = std::move(location);
  const bool to_get = status <= 303 && request.method != "GET" && request.method != "HEAD";
  next.method = to_get ? "GET" : request.method;
  if (!to_get) next.body = request.body;
  for (const auto& [name, value] : request.headers) {
    if (!same_origin && names(name, "authorization")) continue;
    if (to_get && (names(name, "content-type") || names(name, "content-length") || names(name, "content-encoding")))
      continue;
    next.headers.emplace_back(name, value);
  }
  return next;
}

}  // namespace

// libcurl's own redirect following keeps a custom method (PATCH, DELETE) on
// a 303 and sends a POST's content-length without its body, so redirects
// are followed here.
Result<Response, TransportError> Agent::send(const Request& request) const {
  const auto deadline = timeouts::deadline_after<std::chrono::steady_clock>(shared_->settings.timeout);
  // Parsed only when a redirect needs it: parsing costs a tenth of a call.
  std::optional<std::optional<std::string>> first_origin;
  Request redirected;
  const Request* current = &request;
  for (long redirects = 0;; ++redirects) {
    std::string location;
    KORVANE_TRY(Response response, perform(*current, deadline, location));
    if (!is_redirect(response.status) || location.empty() || response.body_error) return response;
    if (redirects == kMaxRedirects) {
      return err(TransportError{fmt::format("Maximum ({}) redirects followed", kMaxRedirects)});
    }
    if (!first_origin) first_origin = origin_of(request.url);
    const std::optional<std::string> origin = origin_of(location);
    redirected = follow(*current, response.status, std::move(location), origin && origin == *first_origin);
    current = &redirected;
  }
}

Result<Response, TransportError> Agent::perform(const Request& request, std::chrono::steady_clock::time_point deadline,
                                                std::string& location) const {
  Shared& shared = *shared_;
  Pool& pool = shared.current_pool();
  Pool::Lease lease = pool.take_slot();
  Slot* slot = lease.get();
  if (slot == nullptr || !shared.ready(pool, *slot)) return err(TransportError{"could not create an HTTP handle"});
  CURL* curl = slot->handle.get();

  Exchange& exchange = slot->exchange;
  exchange.reset();
  slot->error_buffer[0] = '\0';
  const bool posts = !request.body.empty() || request.method == "POST" || request.method == "PATCH";
  const bool empty = request.body.empty();
  const HeaderLines& lines = request.headers;
  if (slot->list.get() == nullptr || slot->listed_posts != posts || slot->listed_empty != empty ||
      slot->listed_shared != lines.shared() || slot->listed_own != lines.own()) {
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
    if (!listed) return err(TransportError{"could not allocate the request headers"});
    Headers own = lines.own();
    slot->list = std::move(headers);
    slot->listed_shared = lines.shared();
    slot->listed_own = std::move(own);
    slot->listed_posts = posts;
    slot->listed_empty = empty;
  }

  // The handle keeps what the last exchange set: every option that differs
  // between requests is set here when it differs from the last, the method
  // and its body above all.
  if (slot->set_url != request.url) {
    slot->set_url.reset();
    if (curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()) == CURLE_OK) slot->set_url = request.url;
  }
  if (posts) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    slot->set_plain_get = false;
  } else if (!slot->set_plain_get) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    slot->set_plain_get = true;
  }
  // GET and POST are what the two branches above already send.
  const bool named = request.method == (posts ? "POST" : "GET");
  if (named ? slot->set_custom_method.has_value() : slot->set_custom_method != request.method) {
    const bool set =
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, named ? nullptr : request.method.c_str()) == CURLE_OK;
    slot->set_custom_method.reset();
    if (set && !named) slot->set_custom_method = request.method;
  }
  if (slot->set_list != slot->list.get()) {
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, slot->list.get());
    slot->set_list = slot->list.get();
  }
  // What is left of the whole exchange's time; none left means 1 ms, since
  // libcurl reads zero as "no limit".
  const auto now = std::chrono::steady_clock::now();
  slot->used_at.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  long timeout_ms = static_cast<long>(timeouts::saturating_cast<std::chrono::milliseconds>(deadline - now).count());
  if (timeout_ms <= 0) timeout_ms = 1;
  if (slot->set_timeout_ms != timeout_ms) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    slot->set_timeout_ms = timeout_ms;
  }

  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  char* redirect_url = nullptr;
  if (code == CURLE_OK && is_redirect(status) &&
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect_url) == CURLE_OK && redirect_url != nullptr) {
    location = redirect_url;
  }

  if (code != CURLE_OK) {
    const char* error_buffer = slot->error_buffer;
    std::string message = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    if (exchange.header_too_large) message = "response headers exceed 64 KiB";
    if (exchange.roots_problem) message = *exchange.roots_problem;
    bool body_started = status > 0 && !exchange.header_too_large &&
                        (code == CURLE_OPERATION_TIMEDOUT || code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR ||
                         code == CURLE_BAD_CONTENT_ENCODING || code == CURLE_WRITE_ERROR);
    if (!body_started) return err(TransportError{std::move(message)});
    exchange.response.body_error = std::move(message);
  }
  exchange.response.status = static_cast<std::uint16_t>(status);
  return std::move(exchange.response);
}

}  // namespace korvane::http
