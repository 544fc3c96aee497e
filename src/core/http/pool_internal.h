// The handles of one process's catalog calls, with their connections: the
// slots threads keep coming back to, and what a forked child does with its
// parent's.
#pragma once

#include <curl/curl.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/http.h"
#include "core/http/exchange_internal.h"
#include "core/process.h"
#include "core/tls/roots.h"

namespace korvane::http {

inline constexpr long kIdleConnections = 10;  // idle handles kept, each with the connections of one thread's calls
inline constexpr long kIdlePerHandle = 3;
inline constexpr long kIdleSeconds = 15;
// libcurl prunes a handle's DNS cache at the end of every transfer, walking
// every bucket of the multi handle's table (71 of them, where the one
// `curl_easy_perform` makes has 7): most of what a call on a kept connection
// costs beyond a `curl_easy_perform`, in cache lines above all. A slot lets
// it look at the cache only once every this many seconds, and then with this
// as an entry's life. An entry kept at the last look was younger than this
// then, so none older than twice this (libcurl's own default life) is used
// in between.
inline constexpr long kDnsCheckSeconds = 30;

// The roots an agent's connections verify against: named when the agent is
// made, read at its first TLS connection.
class RootsSource {
 public:
  explicit RootsSource(tls::RootsSetting setting) : setting_(std::move(setting)) {}
  const tls::TrustedRoots& get() {
    std::call_once(once_, [&] { roots_ = tls::trusted_roots(setting_); });
    return *roots_;
  }

 private:
  tls::RootsSetting setting_;
  std::once_flag once_;
  std::shared_ptr<const tls::TrustedRoots> roots_;
};

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;

// libcurl (7.88) makes a multi handle's wake-up socket pair without
// close-on-exec, and has no option for it: a program the application starts
// would inherit it. This marks the pair of `multi`, which nobody else uses
// meanwhile, and no other descriptor: true when it did, or when the handle
// has no pair; false when the pair could not be told apart this time.
bool mark_wakeup_pair(CURLM* multi);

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
  // While the wake-up pair of `multi` could not be marked close-on-exec:
  // tried again before each transfer.
  bool wakeup_unmarked = false;
  // What the options that differ between requests were last set to: a call
  // sets only those its request changes (most calls change none).
  std::optional<std::string> set_url;
  bool set_plain_get = false;  // no body, the GET method
  std::optional<std::string> set_custom_method;
  curl_slist* set_list = nullptr;
  long set_timeout_ms = 0;
  long set_dns_timeout = kDnsCheckSeconds * 2;  // libcurl's default
  // When the transfer that last pruned the DNS cache began (steady clock
  // ticks, as `used_at`).
  std::int64_t dns_checked_at = std::numeric_limits<std::int64_t>::min() / 2;
  // Made on first use, dropped when too many are kept. Declared last, so
  // that they are freed before the list and the buffers they name. The
  // transfers run on a multi handle of the slot's own rather than on the
  // one `curl_easy_perform` would make, so that its wake-up pair can be
  // found (`mark_wakeup_pair`); the handle's connections are kept there. The
  // easy handle is attached to it only during a transfer.
  EasyHandle handle;
  MultiHandle multi;

  bool try_claim() noexcept {
    return !busy.load(std::memory_order_relaxed) && !busy.exchange(true, std::memory_order_acquire);
  }
  // No live thread comes back to it.
  bool unused() const noexcept { return tenants.use_count() == 1; }
  // By the slot's claimant only.
  void drop_handle() noexcept {
    multi.reset();
    handle.reset();
    holds.store(false, std::memory_order_relaxed);
  }
};

// A number no pool of the process had before: a pool's id is never reused.
std::uint64_t new_pool_id();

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

  Pool();
  // Only in the owner: another process leaves the pool as it is (forget).
  ~Pool();

  // In a process other than the owner: the curl objects are left as they
  // are (their cleanup would write), only the descriptors go, and only those
  // that are still the same sockets (the child may have closed and reused
  // the numbers). A thread of the parent that held the mutex at the fork may
  // have left the list half changed; then the sockets stay open.
  void forget() noexcept;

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
  Lease take_slot() noexcept;

  // A free slot with a handle (its connections are open), one that nobody
  // comes back to first; else a slot nobody comes back to; else a new slot.
  // A slot without a handle that a live thread comes back to is left to it:
  // taking it would send that thread off to claim another and gain nothing.
  Slot* claim_any() noexcept;

  // More handles than kIdleConnections are made only while more threads than
  // that call at once. A handle given back stays unless more than that many
  // would be idle; then one closes its connections, and not this one while
  // a free slot holds another: first that of a slot nobody comes back to,
  // else the one that waited longest.
  void give_back(Slot& slot) noexcept;

  // The slot whose handle goes, claimed unless it is `giving`; none while
  // the idle handles are within the cap.
  Slot* surplus(Slot& giving) noexcept;

  // libcurl's socket callbacks: every socket is opened close-on-exec and
  // listed, so that a forked child can close its copies.
  static curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address);
  static int close_socket(void* user, curl_socket_t socket);
};

}  // namespace korvane::http
