#include "core/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/ascii.h"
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

// A TLS alert's name; OpenSSL 3.0 names none of those TLS 1.3 added.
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

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Exchange {
  Response response;
  CURL* curl = nullptr;
  BodySink* sink = nullptr;
  // Whether the head being read is a redirect that names its target (one
  // libcurl gives as the redirect URL), whether the body has begun, and
  // whether it is a followed redirect's.
  bool head_redirects = false;
  bool head_encoded = false;  // a content encoding: the length is not the body's
  bool body_begun = false;
  bool body_dropped = false;
  // The sink could not take a piece (it ran out of memory).
  bool sink_failed = false;
  std::size_t header_bytes = 0;
  bool header_too_large = false;
  // The status of the head being read, and whether a final (not 1xx) head
  // has ended: only after that is a failure the body's.
  int head_status = 0;
  bool final_head = false;
  // libcurl keeps the first text of a call in its error buffer, also that of
  // a failure it recovered from (a reused connection found dead, a
  // getpeername() after a reset): once the call went on past such a text, it
  // does not name the call's own failure.
  bool error_text_stale = false;
  // The connection made in this exchange, from its TLS handshake on: a fatal
  // alert the server sent, and whether the server is known to have ended
  // its side of the handshake (TLS 1.3 lets the client finish first).
  std::optional<std::string> tls_alert;
  bool tls_unconfirmed = false;
  std::optional<std::string> roots_problem;
  // The process had no descriptor (or no memory) for a socket: libcurl says
  // only that it could not connect.
  std::optional<int> socket_error;
  char error_text[CURL_ERROR_SIZE] = {0};  // libcurl's error buffer

  // The call went on after a failure libcurl wrote down.
  void note_progress() {
    if (error_text[0] != '\0') error_text_stale = true;
  }

  // For the next exchange on the same handle.
  void reset() {
    response.status = 0;
    response.body_error.reset();
    sink = nullptr;
    head_redirects = false;
    head_encoded = false;
    body_begun = false;
    body_dropped = false;
    sink_failed = false;
    header_bytes = 0;
    header_too_large = false;
    head_status = 0;
    final_head = false;
    error_text_stale = false;
    tls_alert.reset();
    tls_unconfirmed = false;
    roots_problem.reset();
    socket_error.reset();
    error_text[0] = '\0';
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

// The three digits after the version of a status line; 0 when they do not read.
int status_of(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int status = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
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

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

// The process's open descriptors, in order; false when they cannot be
// listed (none free for the listing itself).
bool open_descriptors(std::vector<int>& out) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    int fd = 0;
    const std::string_view name(entry->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (ec == std::errc() && end == name.data() + name.size() && fd != own) out.push_back(fd);
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return true;
}

// libcurl (7.88) makes an easy handle's wake-up socket pair on its first
// transfer without close-on-exec, and has no option for it: a program the
// application starts would inherit it. What that transfer made beside its
// connections (opened close-on-exec through `Pool::open_socket`) is that
// pair: two non-blocking unnamed Unix stream sockets that are not
// close-on-exec. True when it found them.
bool close_wakeup_pair_on_exec(const std::vector<int>& before) {
  std::vector<int> after;
  if (!open_descriptors(after)) return false;
  std::vector<int> made;
  for (int fd : after) {
    if (std::binary_search(before.begin(), before.end(), fd)) continue;
    int domain = 0, type = 0;
    socklen_t len = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) continue;
    len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    const int fd_flags = ::fcntl(fd, F_GETFD), fl_flags = ::fcntl(fd, F_GETFL);
    if (fd_flags < 0 || (fd_flags & FD_CLOEXEC) != 0 || fl_flags < 0 || (fl_flags & O_NONBLOCK) == 0) continue;
    sockaddr_un address{};
    socklen_t address_len = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_len) != 0 ||
        address_len > sizeof(sa_family_t)) {
      continue;
    }
    made.push_back(fd);
  }
  if (made.size() != 2) return false;
  for (int fd : made) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  return true;
}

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
  // is made: the exchange in progress (with libcurl's error text), the roots,
  // the pool whose sockets it opens.
  Exchange exchange;
  RootsSource* roots = nullptr;
  struct Pool* pool = nullptr;
  // The handle's options are set again before its next exchange.
  bool reconfigure = false;
  // Until the handle's first transfer has gone through: see
  // `close_wakeup_pair_on_exec`.
  bool wakeup_unmarked = false;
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
    auto* slot = static_cast<Slot*>(user);
    Pool* pool = slot->pool;
    slot->exchange.note_progress();
    curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket == CURL_SOCKET_BAD) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        slot->exchange.socket_error = errno;
      return socket;
    }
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
      slot.handle.reset(curl_easy_init());
      if (!slot.handle) return false;
      slot.wakeup_unmarked = true;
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
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &Shared::use_trusted_roots);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &slot);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &slot.exchange);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &slot.exchange);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, slot.exchange.error_text);
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    // A proxy's answer to CONNECT is not the response: its head must not
    // count as the final one, nor its status as the answer's.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Read with the proxy, when the agent is made: left unset, libcurl would
    // read the environment again on every call.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy ? no_proxy->c_str() : "");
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

// The text of a call's own final failure.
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
  Shared& shared = *shared_;
  Pool& pool = shared.current_pool();
  Pool::Lease lease = pool.take_slot();
  Slot* slot = lease.get();
  if (slot == nullptr || !shared.ready(pool, *slot)) return err(TransportError{"could not create an HTTP handle"});
  CURL* curl = slot->handle.get();

  Exchange& exchange = slot->exchange;
  exchange.reset();
  exchange.curl = curl;
  exchange.sink = &body;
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

  std::vector<int> before;
  const bool marking = slot->wakeup_unmarked && open_descriptors(before);
  CURLcode code = curl_easy_perform(curl);
  if (marking && (close_wakeup_pair_on_exec(before) || code == CURLE_OK)) slot->wakeup_unmarked = false;
  // A resend whose fresh connection failed is not counted as a connection.
  long connects = 0;
  if (code != CURLE_OK || curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects > 0)
    slot->reconfigure = true;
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
