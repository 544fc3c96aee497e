// What every vantrel transfer shares: node keys, the relay map and peer
// addresses, the error type, the client endpoint (bound once per Client) and
// the QUIC connections it makes to nodes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/result.h"
#include "core/transport_settings.h"

namespace korvane::vantrel {

inline constexpr std::string_view kAlpn = "krvn/vantrel/0";
// The target of every log event of this subsystem.
inline constexpr std::string_view kLogTarget = "korvane_vantrel::client";

// The variants keep their order: the numbering is part of the vocabulary.
enum class ErrorKind : std::uint8_t {
  NoOneHome,
  BindFailed,
  ConnectionFailed,
  ConnectionClosed,
  ReadFailed,
  WriteFailed,
  ArrowDecode,
  InvalidKey,
  InvalidStreamToken,
  StreamClosed,
  Internal,
  InvalidBatch,  // a result batch decoded but failed validation; its text is ArrowDecode's
};

// The text is fixed per kind; the cause is kept for diagnostics only and
// never shown in text().
struct Error {
  ErrorKind kind;
  std::string cause;

  std::string_view text() const;
};

std::string_view error_text(ErrorKind kind);

using NodeKey = std::array<std::uint8_t, 32>;

// 32 bytes that decode to a point of the Ed25519 curve; anything else is
// refused before a connection is tried.
std::optional<NodeKey> parse_node_key(std::string_view bytes);

struct RelayUrl {
  std::string url;  // as given, e.g. "https://relay.example:443"
  std::string host;
  std::uint16_t port = 443;
  // UDP, on the same host: the service that tells a socket its public address.
  std::uint16_t discovery_port = 7842;
};

// Parses "https://host[:port]" with no path (a lone "/" is allowed).
std::optional<RelayUrl> parse_relay_url(std::string_view text);

// Ordered by URL text; one entry per URL. Shared by reference.
struct RelayMap {
  mutable std::shared_mutex lock;
  std::map<std::string, RelayUrl> relays;
};

// Environment setting that replaces the default relays: a comma-separated
// list of relay URLs.
inline constexpr const char* kRelaysEnv = "KORVANE_VANTREL_RELAYS";

std::shared_ptr<RelayMap> relay_map(std::shared_ptr<RelayMap> custom = nullptr);

// Environment setting that turns direct paths off when it is "off" or "0":
// every packet then goes through the relay, and the node learns none of
// the client's addresses.
inline constexpr const char* kDirectEnv = "KORVANE_VANTREL_DIRECT";

bool direct_paths_allowed();

struct PeerAddress {
  NodeKey key{};
  // No direct addresses: a direct path is found once the connection runs.
  std::vector<RelayUrl> relays;
};

PeerAddress with_default_relays(std::shared_ptr<RelayMap> custom, PeerAddress address);

class Connection;  // vantrel/quic/connection_internal.h: the QUIC state of one connection

// The client's local endpoint: its random identity, its TLS settings and the
// resumption tickets of the nodes it has talked to.
class Endpoint {
 public:
  ~Endpoint();
  // The 32-byte Ed25519 public key made at bind; never stored anywhere.
  const NodeKey& identity() const;

  struct State;
  explicit Endpoint(std::unique_ptr<State> state);
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

struct BindError {
  std::string message;
};

Result<std::shared_ptr<Endpoint>, BindError> bind_endpoint();

// A Client's endpoint slot: an async once-cell. One initialiser at a time,
// others wait without blocking a thread; a failed bind leaves it empty. The
// endpoint it binds reads `settings`, the Client's: its relays' TLS trusts
// their roots.
class EndpointSlot {
 public:
  using Binder = Result<std::shared_ptr<Endpoint>, BindError> (*)();

  static std::shared_ptr<EndpointSlot> create(transport::Settings settings = {});

  asio::awaitable<Result<std::shared_ptr<Endpoint>, BindError>> get(Binder binder = &bind_endpoint);

  struct Cell;
  explicit EndpointSlot(std::shared_ptr<Cell> cell) : cell_(std::move(cell)) {}

 private:
  std::shared_ptr<Cell> cell_;
};

// The bytes of a stream as they came, shared with the block they sit in: the
// result decoder keeps them without a copy, and the block goes back to its
// pool when the last holder lets go.
class ChunkBytes {
 public:
  ChunkBytes() = default;
  ChunkBytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return owner_ != nullptr; }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// One chunk read from a stream, the stream's end, or a read error.
struct Chunk {
  ChunkBytes data;  // null with end == true at the end
  bool end = false;
  std::string_view bytes() const {
    return data ? std::string_view(reinterpret_cast<const char*>(data.data()), data.size()) : std::string_view();
  }
};

// The receiving side of a request stream.
class RecvStream {
 public:
  RecvStream(std::shared_ptr<Connection> conn, std::int64_t id) : conn_(std::move(conn)), id_(id) {}
  ~RecvStream();
  RecvStream(RecvStream&&) = default;
  RecvStream& operator=(RecvStream&&) = default;

  // A stop request ends a wait for the node with ReadFailed; without one
  // it waits for as long as the connection lives.
  asio::awaitable<Result<Chunk, Error>> read(std::stop_token stop = {});

 private:
  std::shared_ptr<Connection> conn_;
  std::int64_t id_;
  std::deque<ChunkBytes> ready_;  // taken from the connection, not yet read
  bool ended_ = false;
};

// A connection to one node. Releasing the last handle without close_done
// drops it without a close frame.
class ConnectionHandle {
 public:
  explicit ConnectionHandle(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  ~ConnectionHandle();
  ConnectionHandle(ConnectionHandle&&) = default;
  ConnectionHandle& operator=(ConnectionHandle&&) = default;
  const std::shared_ptr<Connection>& get() const { return conn_; }
  std::shared_ptr<Connection> release() { return std::move(conn_); }

 private:
  std::shared_ptr<Connection> conn_;
};

// Sends the application close (code 0, reason "done") and then releases the
// connection; runs on its own, the caller does not wait.
void close_done(ConnectionHandle handle);

}  // namespace korvane::vantrel
