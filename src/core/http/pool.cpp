#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <string_view>

#include "core/http/pool_internal.h"
#include "core/thread_exit.h"

namespace korvane::http {
namespace {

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

}  // namespace

std::uint64_t new_pool_id() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {

// An end of a socket pair that could be libcurl's wake-up pair, with what
// is queued on it each way.
struct PairEnd {
  int fd;
  int queued_in;
  int queued_out;  // what it sent that its peer has not read yet
};

// The process's unnamed, non-blocking Unix stream sockets that are not
// close-on-exec, in order; false when they cannot be listed (no descriptor
// free for the listing itself). Nothing about them is changed.
bool unmarked_pair_ends(std::vector<PairEnd>& out) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    int fd = 0;
    const std::string_view name(entry->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (ec != std::errc() || end != name.data() + name.size() || fd == own) continue;
    const int fd_flags = ::fcntl(fd, F_GETFD), fl_flags = ::fcntl(fd, F_GETFL);
    if (fd_flags < 0 || (fd_flags & FD_CLOEXEC) != 0 || fl_flags < 0 || (fl_flags & O_NONBLOCK) == 0) continue;
    int domain = 0, type = 0;
    socklen_t len = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) continue;
    len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    sockaddr_un address{};
    socklen_t address_len = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_len) != 0 ||
        address_len > sizeof(sa_family_t)) {
      continue;
    }
    PairEnd end_of_pair{fd, 0, 0};
    if (::ioctl(fd, SIOCINQ, &end_of_pair.queued_in) != 0 || ::ioctl(fd, SIOCOUTQ, &end_of_pair.queued_out) != 0)
      continue;
    out.push_back(end_of_pair);
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const PairEnd& a, const PairEnd& b) { return a.fd < b.fd; });
  return true;
}

}  // namespace

// The pair cannot be told from another by how it looks (an application's
// own socketpair looks the same), nor by when it appeared (other threads
// open descriptors meanwhile, and may reuse a number just closed). What
// tells it is what libcurl does with it: `curl_multi_wakeup` sends one byte
// on its writing end, which then waits unread at its reading end. Nobody
// reads the pair of a multi handle that is not in use, so its two ends
// always show that; if any other socket changed the same way meanwhile, the
// pair is not told apart this time, and nothing is marked.
bool mark_wakeup_pair(CURLM* multi) {
  // One marking at a time: another thread's wake-up would look the same.
  static std::mutex marking;
  std::lock_guard lock(marking);
  std::vector<PairEnd> before, after;
  if (!unmarked_pair_ends(before)) return false;
  // Fails only when the handle has no pair (libcurl could not make one).
  if (curl_multi_wakeup(multi) != CURLM_OK) return true;
  if (!unmarked_pair_ends(after)) return false;
  int reading = -1, writing = -1, readers = 0, writers = 0;
  for (const PairEnd& now : after) {
    auto was =
        std::lower_bound(before.begin(), before.end(), now.fd, [](const PairEnd& end, int fd) { return end.fd < fd; });
    if (was == before.end() || was->fd != now.fd) continue;
    if (now.queued_in == was->queued_in + 1) {
      reading = now.fd;
      ++readers;
    }
    if (now.queued_out > was->queued_out) {
      writing = now.fd;
      ++writers;
    }
  }
  if (readers != 1 || writers != 1 || reading == writing) return false;
  // The byte would only wake the first wait of the next transfer.
  char drained[16];
  while (::recv(reading, drained, sizeof drained, MSG_DONTWAIT) > 0) {}
  for (int fd : {reading, writing}) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  return true;
}

Pool::Pool() {
  share = curl_share_init();
  curl_share_setopt(
      share, CURLSHOPT_LOCKFUNC,
      +[](CURL*, curl_lock_data data, curl_lock_access, void* user) { static_cast<Pool*>(user)->locks[data].lock(); });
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

Pool::~Pool() {
  // The handles name the share: they go first.
  slots.clear();
  curl_share_cleanup(share);
}

void Pool::forget() noexcept {
  if (!mutex.try_lock()) return;
  for (const OpenSocket& socket : sockets) {
    struct stat st{};
    if (::fstat(socket.fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == socket.inode) ::close(socket.fd);
  }
  sockets.clear();
  mutex.unlock();
}

Pool::Lease Pool::take_slot() noexcept {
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

KORVANE_CATCHES_FORCED_UNWIND Slot* Pool::claim_any() noexcept {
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

void Pool::give_back(Slot& slot) noexcept {
  if (slot.handle && kept.load(std::memory_order_relaxed) > kIdleConnections) {
    if (Slot* dropping = surplus(slot)) {
      dropping->drop_handle();
      kept.fetch_sub(1, std::memory_order_relaxed);
      if (dropping != &slot) dropping->busy.store(false, std::memory_order_release);
    }
  }
  slot.busy.store(false, std::memory_order_release);
}

Slot* Pool::surplus(Slot& giving) noexcept {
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

curl_socket_t Pool::open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* slot = static_cast<Slot*>(user);
  Pool* pool = slot->pool;
  slot->exchange.note_progress();
  curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket == CURL_SOCKET_BAD) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) slot->exchange.socket_error = errno;
    return socket;
  }
  struct stat st{};
  ::fstat(socket, &st);
  std::lock_guard lock(pool->mutex);
  pool->sockets.push_back(OpenSocket{socket, st.st_ino});
  return socket;
}

int Pool::close_socket(void* user, curl_socket_t socket) {
  auto* pool = static_cast<Pool*>(user);
  {
    std::lock_guard lock(pool->mutex);
    std::erase(pool->sockets, socket);
  }
  return ::close(socket);
}

}  // namespace korvane::http
