#include "grpc/target.h"

#include <grpc/grpc_security.h>
#include <grpc/support/string_util.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <pthread.h>

#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "core/file_read.h"
#include "core/ascii.h"
#include "core/runtime.h"
#include "core/tls/roots.h"

namespace korvane::grpc {

namespace {

bool host_char(char c) {
  return ascii::is_alnum(c) || std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool ipv6_char(char c) { return ascii::is_xdigit(c) || c == ':' || c == '.'; }

// grpc parses the roots a channel's credentials carry each time it readies
// a connection (for every address of the target, again after a failure):
// with a system bundle under OpenSSL 3 that was 130 ms of CPU per address,
// most of a first query's cost of TLS. The roots of its default store it
// parses once per process and shares. That store is filled, when grpc first
// needs it, from the roots the process's first TLS channel carried; a
// channel with the same roots takes the shared store, one with others
// (the environment's setting changed since) carries its own.
const std::string* g_shared_roots = nullptr;  // set once, before grpc may ask

grpc_ssl_roots_override_result give_shared_roots(char** pem) {
  *pem = gpr_strdup(g_shared_roots->c_str());
  return GRPC_SSL_ROOTS_OVERRIDE_OK;
}

// grpc fills its shared store from the file this variable names, when it
// can read one, before it asks for the override.
std::optional<std::string> grpc_roots_file() {
  const char* path = std::getenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH");
  if (path == nullptr || *path == '\0') return std::nullopt;
  return std::string(path);
}

// Whether grpc's shared store would trust just what `pem` holds. A file of
// grpc's own with other roots than the client's leaves every channel its
// own roots to parse; one that holds the same certificates (the one bundle
// every variable of a machine names) is the shared store all the same.
bool grpc_store_would_hold(const std::optional<std::string>& file, const tls::TrustedRoots& roots) {
  if (!file) return true;
  auto text = file::read_small(*file, tls::kMaxRootsFile);
  using Kind = file::ReadError::Kind;
  // Missing or empty, grpc takes the override instead.
  if (!text.ok()) return text.error().kind == Kind::Missing;
  return tls::holds_just(*text, roots);
}

// True when these are the roots of grpc's shared store.
bool shared_roots_are(const tls::TrustedRoots& roots) {
  static const std::optional<std::string> file = grpc_roots_file();
  static const std::string* shared = [&]() -> const std::string* {
    if (roots.pem().empty() || !grpc_store_would_hold(file, roots)) return nullptr;
    g_shared_roots = new std::string(roots.pem());
    grpc_set_ssl_roots_override_callback(&give_shared_roots);
    return g_shared_roots;
  }();
  return shared != nullptr && !roots.pem().empty() && *shared == roots.pem() && grpc_roots_file() == file;
}

}  // namespace

std::optional<ChannelTarget> read_channel_url(std::string_view url, SchemeCase scheme_case) {
  ChannelTarget target;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = url.substr(0, scheme_end);
  auto is = [&](std::string_view name) {
    return scheme_case == SchemeCase::Exact ? scheme == name : ascii::equals_lower(scheme, name);
  };
  if (is("http")) {
    target.tls = false;
  } else if (!is("https")) {
    return std::nullopt;
  }
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host, port;
  bool has_port = false;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view inside = host.substr(1, host.size() - 2);
    if (!std::all_of(inside.begin(), inside.end(), ipv6_char)) return std::nullopt;
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      has_port = true;
    }
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      has_port = true;
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), host_char)) return std::nullopt;
  }
  unsigned number = target.tls ? 443 : 80;
  if (has_port) {
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ascii::is_digit)) return std::nullopt;
    number = 0;
    for (char c : port) number = number * 10 + static_cast<unsigned>(c - '0');
    if (number == 0 || number > 65535) return std::nullopt;
  }
  target.address = std::string(host) + ":" + std::to_string(number);
  return target;
}

std::shared_ptr<::grpc::ChannelCredentials> channel_credentials(const ChannelTarget& target,
                                                                const tls::TrustedRoots& roots) {
  if (!target.tls) return ::grpc::InsecureChannelCredentials();
  ::grpc::SslCredentialsOptions options;
  if (!shared_roots_are(roots)) options.pem_root_certs = roots.pem();
  return ::grpc::SslCredentials(options);
}

void resend_only_unseen_calls(::grpc::ChannelArguments& args) {
  // Retries on: with them off grpc fails the unseen call too. Without a
  // retry policy, which only a service config could bring, grpc resends
  // nothing else.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 1);
  args.SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
  // The request is kept for a resend until the answer begins, moved, not
  // copied; past this bound grpc would keep none and fail the call instead.
  args.SetInt(GRPC_ARG_PER_RPC_RETRY_BUFFER_SIZE, INT_MAX);
}

bool in_shared_store(const tls::TrustedRoots& roots) { return shared_roots_are(roots); }

std::shared_ptr<::grpc::ChannelCredentials> channel_credentials(const ChannelTarget& target, std::string pem_roots) {
  if (!target.tls) return ::grpc::InsecureChannelCredentials();
  ::grpc::SslCredentialsOptions options;
  options.pem_root_certs = std::move(pem_roots);
  return ::grpc::SslCredentials(options);
}

void ready_shared_roots(const tls::TrustedRoots& roots) {
  // No roots: no TLS channel can be made, and the shared store is left to
  // the first one that has some.
  if (roots.pem().empty() || !shared_roots_are(roots)) return;
  static std::once_flag readied;
  std::call_once(readied, [] {
    // grpc has no call that only reads its shared store: a channel reads it
    // when it makes its first subchannel, which asking for a connection does
    // at once for an address that needs no name lookup. /dev/null is on every
    // system and is never a listening socket, so the one connect() that
    // follows is refused by the kernel at once, far from any network; the
    // channel is gone right after, and the store stays for the next one.
    ::grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = ::grpc::CreateCustomChannel("unix:/dev/null", ::grpc::SslCredentials({}), args);
    (void)channel->GetState(/*try_to_connect=*/true);
  });
}

namespace {

// Held by the task of ready_shared_roots_soon while grpc fills its shared
// store, and by a fork from its prepare handler to its end: a fork waits
// for that work to end, however long it takes, so that no child inherits a
// lock of libcrypto's or grpc's taken in the middle of it, and never waits
// otherwise. What bounds it: the channel it makes names a Unix socket path,
// so grpc looks no name up and the kernel refuses the connect() at once; no
// call waits on the network or on a time-out. What is left is the parse of
// the roots (CPU alone, tens of milliseconds), and grpc's own locks, which
// its threads hold for moments; a parse of the same store by another
// channel's first connection, if one is under way, is waited for once. The
// reading of the roots and of grpc's file comes before, under the roots'
// own fork lock (core/tls/roots.cpp), outside this one.
std::mutex g_readying;

void before_fork() { g_readying.lock(); }
void after_fork() { g_readying.unlock(); }

}  // namespace

void ready_shared_roots_soon(const tls::RootsSetting& roots) {
  static std::atomic<bool> started{false};
  if (started.exchange(true, std::memory_order_relaxed)) return;
  // Registered before the task can start.
  ::pthread_atfork(&before_fork, &after_fork, &after_fork);
  asio::post(runtime::executor(), [setting = roots] {
    // A forked child's copy of the runtime has no workers; this never runs there.
    auto trusted = tls::trusted_roots(setting);
    (void)shared_roots_are(*trusted);  // grpc's own file, read here
    std::lock_guard hold(g_readying);
    ready_shared_roots(*trusted);
  });
}

bool printable_ascii_only(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace korvane::grpc
