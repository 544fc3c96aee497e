/*
 * Holds what is needed before a connection to a node can be made: error texts, checks on node keys
 * and relay URLs, the relay choice, and the local endpoint. Keys and URLs are parsed into a value
 * or nothing, and the relays, either a caller's map or one built from the environment or the
 * built-in list, are appended to a peer address. An endpoint is bound with a new key pair.
 * EndpointSlot shares one such endpoint between coroutines: its cell, guarded by a mutex, lets one
 * caller bind while the rest wait on channels and then look again.
 */
#include "vantrel/lib.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <openssl/bn.h>

#include <algorithm>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <list>

#include "core/ascii.h"
#include "core/panic.h"
#include "vantrel/quic/connection_internal.h"

namespace korvane::vantrel {

std::string_view error_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NoOneHome: return "No one home";
    case ErrorKind::BindFailed: return "Failed to bind endpoint";
    case ErrorKind::ConnectionFailed: return "Connection failed";
    case ErrorKind::ConnectionClosed: return "Connection closed";
    case ErrorKind::ReadFailed: return "Read failed";
    case ErrorKind::WriteFailed: return "Write failed";
    case ErrorKind::ArrowDecode:
    case ErrorKind::InvalidBatch: return "Arrow decode error";
    case ErrorKind::InvalidKey: return "Invalid key data";
    case ErrorKind::InvalidStreamToken: return "Invalid stream token";
    case ErrorKind::StreamClosed: return "Stream closed";
    case ErrorKind::Internal: return "An internal error occurred";
  }
  // The switch has no default, so a compiler can warn when a new kind lacks a text; this line
  // catches values outside the enumerators.
  return "An internal error occurred";
}

std::string_view Error::text() const { return error_text(kind); }

namespace {

// Frees its context on every early return of the key check. Like Bn below, it must not be copied,
// since both copies would free the same pointer.
struct BnCtx {
  BN_CTX* ctx = BN_CTX_new();
  ~BnCtx() { BN_CTX_free(ctx); }
};
struct Bn {
  BIGNUM* v = BN_new();
  ~Bn() { BN_free(v); }
};

}  // namespace

// A point is encoded as y (255 bits, little endian) and the sign of x. It
// decodes when y < p and x^2 = (y^2 - 1) / (d y^2 + 1) has a root; x = 0 with
// the sign bit set is not a valid encoding. p = 5 mod 8, so Euler's
// criterion decides whether the root exists.
std::optional<NodeKey> parse_node_key(std::string_view bytes) {
  if (bytes.size() != 32) return std::nullopt;
  NodeKey key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  // The sign bit is masked off in a copy, so the key handed back is still the 32 bytes that came
  // in.
  std::array<std::uint8_t, 32> y_bytes = key;
  const bool sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;

  BnCtx c;
  Bn p, y, one, d, t, u, v, x2, e;
  if (!c.ctx) return std::nullopt;
  BN_set_word(one.v, 1);
  BN_set_bit(p.v, 255);
  BN_set_word(t.v, 19);
  BN_sub(p.v, p.v, t.v);  // p = 2^255 - 19
  BN_lebin2bn(y_bytes.data(), 32, y.v);
  // Refuses a second spelling of a small y: the bytes ed, thirty times ff, 7f encode p itself,
  // which would otherwise count as y = 0.
  if (BN_cmp(y.v, p.v) >= 0) return std::nullopt;
  // d = -121665 / 121666
  Bn num, den;
  BN_set_word(num.v, 121665);
  // p - 121665 stands for -121665, which keeps the numerator non-negative.
  BN_sub(num.v, p.v, num.v);
  BN_set_word(den.v, 121666);
  BN_mod_inverse(den.v, den.v, p.v, c.ctx);
  BN_mod_mul(d.v, num.v, den.v, p.v, c.ctx);

  BN_mod_sqr(t.v, y.v, p.v, c.ctx);         // y^2
  BN_mod_sub(u.v, t.v, one.v, p.v, c.ctx);  // y^2 - 1
  BN_mod_mul(v.v, d.v, t.v, p.v, c.ctx);
  BN_mod_add(v.v, v.v, one.v, p.v, c.ctx);  // d y^2 + 1 (never 0: d is not a square)
  if (!BN_mod_inverse(v.v, v.v, p.v, c.ctx)) return std::nullopt;
  BN_mod_mul(x2.v, u.v, v.v, p.v, c.ctx);
  // Happens when y^2 = 1, so for y = 1 or y = p - 1. Euler's power would be 0 here, not 1, so this
  // case must be settled before it: 01 followed by zeros passes, and the same with 80 as its last
  // byte does not.
  if (BN_is_zero(x2.v)) {
    if (sign) return std::nullopt;
    return key;
  }
  // The exponent is (p - 1) / 2, exact because p is odd. The power is 1 for a non-zero square and
  // p - 1 for a non-square.
  BN_sub(e.v, p.v, one.v);
  BN_rshift1(e.v, e.v);
  BN_mod_exp(t.v, x2.v, e.v, p.v, c.ctx);
  if (!BN_is_one(t.v)) return std::nullopt;
  return key;
}

std::optional<RelayUrl> parse_relay_url(std::string_view text) {
  constexpr std::string_view scheme = "https://";
  if (text.substr(0, scheme.size()) != scheme) return std::nullopt;
  std::string_view rest = text.substr(scheme.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  RelayUrl out;
  out.url = std::string(text);
  std::string_view host = rest;
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos && rest.front() != '[') {
    host = rest.substr(0, colon);
    std::string_view port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char ch : port) {
      if (!ascii::is_digit(ch)) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(ch - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  if (host.empty()) return std::nullopt;
  out.host = std::string(host);
  return out;
}

namespace {

// Listed US east first; the map's order by URL text puts EU west first.
constexpr std::string_view kDefaultRelays[] = {
    "https://use1-1.relay.korvane.dev",
    "https://euw1-1.relay.korvane.dev",
};

std::vector<std::string> relay_texts() {
  std::vector<std::string> out;
  // A non-empty setting replaces the built-in list outright, even when none of its items turns out
  // usable; the map is then empty. An unset or empty one selects the built-in list.
  if (const char* env = std::getenv(kRelaysEnv); env && *env) {
    std::string_view list = env;
    while (!list.empty()) {
      const auto comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (!item.empty()) out.emplace_back(item);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    return out;
  }
  for (std::string_view url : kDefaultRelays) out.emplace_back(url);
  return out;
}

}  // namespace

std::shared_ptr<RelayMap> relay_map(std::shared_ptr<RelayMap> custom) {
  if (custom) return custom;
  auto map = std::make_shared<RelayMap>();
  for (const std::string& text : relay_texts()) {
    auto url = parse_relay_url(text);
    // The built-in URLs are constants; a configured one that does not parse
    // is skipped rather than reached with a guessed meaning.
    if (!url) continue;
    // Keyed by the text as written, so a repeated URL yields one entry.
    map->relays.insert_or_assign(url->url, std::move(*url));
  }
  return map;
}

bool direct_paths_allowed() {
  const char* value = std::getenv(kDirectEnv);
  if (!value) return true;
  // The match is exact and case-sensitive: "OFF" or an empty value leaves direct paths on.
  const std::string_view v(value);
  return v != "off" && v != "0";
}

PeerAddress with_default_relays(std::shared_ptr<RelayMap> custom, PeerAddress address) {
  auto map = relay_map(std::move(custom));
  std::vector<RelayUrl> urls;
  {
    // The map may be shared with other holders, so its entries are copied under the read lock.
    // They go after the relays the address already has, with no check for duplicates.
    std::shared_lock lock(map->lock);
    for (const auto& [text, url] : map->relays) urls.push_back(url);
  }
  for (auto& url : urls) address.relays.push_back(std::move(url));
  return address;
}

Endpoint::Endpoint(std::unique_ptr<State> state) : state_(std::move(state)) {}

Endpoint::~Endpoint() {
  if (state_ && state_->credentials) gnutls_certificate_free_credentials(state_->credentials);
}

const NodeKey& Endpoint::identity() const { return state_->identity; }

Result<std::shared_ptr<Endpoint>, BindError> bind_endpoint() {
  auto state = std::make_unique<Endpoint::State>();
  // A fresh identity per bind, kept only in memory.
  gnutls_privkey_t key = nullptr;
  if (gnutls_privkey_init(&key) < 0) return err(BindError{"cannot create the endpoint key"});
  int rc = gnutls_privkey_generate(key, GNUTLS_PK_EDDSA_ED25519, 256, 0);
  gnutls_pubkey_t pub = nullptr;
  // Each step runs only if the ones before it succeeded, and the clean-up below runs either way
  // before rc is turned into an error. For Ed25519, GnuTLS returns the public key in x and leaves
  // y empty, hence the tests on the data pointers.
  if (rc >= 0) rc = gnutls_pubkey_init(&pub);
  if (rc >= 0) rc = gnutls_pubkey_import_privkey(pub, key, 0, 0);
  gnutls_datum_t x{}, y{};
  gnutls_ecc_curve_t curve{};
  if (rc >= 0) rc = gnutls_pubkey_export_ecc_raw2(pub, &curve, &x, &y, 0);
  if (rc >= 0 && x.size == 32) std::copy(x.data, x.data + 32, state->identity.begin());
  if (x.data) gnutls_free(x.data);
  if (y.data) gnutls_free(y.data);
  if (pub) gnutls_pubkey_deinit(pub);
  gnutls_privkey_deinit(key);
  if (rc < 0) return err(BindError{std::string("cannot create the endpoint key: ") + gnutls_strerror(rc)});
  rc = gnutls_certificate_allocate_credentials(&state->credentials);
  if (rc < 0) return err(BindError{std::string("cannot set up TLS: ") + gnutls_strerror(rc)});
  return std::make_shared<Endpoint>(std::move(state));
}

// A waiter's wake-up is buffered, so a wake that comes before the waiter
// starts to wait is not lost.
using Wakeup = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// The lock guards value, initialising and waiters. The settings are written once in create, before
// the cell is shared, and are read without it.
struct EndpointSlot::Cell {
  transport::Settings settings;
  std::mutex lock;
  std::shared_ptr<Endpoint> value;
  bool initialising = false;
  std::list<std::shared_ptr<Wakeup>> waiters;
};

std::shared_ptr<EndpointSlot> EndpointSlot::create(transport::Settings settings) {
  auto cell = std::make_shared<Cell>();
  cell->settings = std::move(settings);
  return std::make_shared<EndpointSlot>(std::move(cell));
}

asio::awaitable<Result<std::shared_ptr<Endpoint>, BindError>> EndpointSlot::get(Binder binder) {
  // The coroutine's own reference keeps the cell alive across its waits, even if the slot goes
  // away meanwhile.
  auto cell = cell_;
  auto ex = co_await asio::this_coro::executor;
  // A woken caller starts over instead of taking the binder's result. Say A binds while B and C
  // wait: on success both find the value; on failure A alone gets that error, and whichever of B
  // and C locks first binds next.
  for (;;) {
    std::shared_ptr<Wakeup> wait;
    {
      std::lock_guard lock(cell->lock);
      if (cell->value) co_return cell->value;
      if (!cell->initialising) {
        cell->initialising = true;
      } else {
        wait = std::make_shared<Wakeup>(ex, 1);
        cell->waiters.push_back(wait);
      }
    }
    // Waiting happens after the mutex is released, as the coroutine may resume on another thread.
    // The error code is ignored because the next pass checks the cell anyway.
    if (wait) {
      asio::error_code ec;
      (void)co_await wait->async_receive(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Runs without the lock, so callers arriving now can queue up; the initialising flag keeps
    // them from binding too.
    auto bound = binder();
    // Before anyone else sees the endpoint: the Client's settings, as its
    // other transports have them.
    if (bound.ok()) {
      Endpoint::State& state = bound.value()->state();
      state.transport = cell->settings;
    }
    std::list<std::shared_ptr<Wakeup>> woken;
    {
      std::lock_guard lock(cell->lock);
      cell->initialising = false;
      if (bound.ok()) cell->value = bound.value();
      // The flag, the value and the waiter list change under one lock. A later caller therefore
      // sees the outcome and cannot join a list that has already been woken.
      woken.swap(cell->waiters);
    }
    for (auto& waiter : woken) waiter->try_send(asio::error_code{}, true);
    co_return bound;
  }
}

}  // namespace korvane::vantrel
