// The parts of a QUIC connection's set-up that the native test node shares
// with the client: ngtcp2's settings and callbacks, the clock, the pacing of
// a sender's turns, the relay's made-up path and the TLS session's
// priorities. Everything of one connection runs on its strand.
#pragma once

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>

#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace korvane::vantrel {

// Wakes every coroutine that waits for a change of some state. They all run
// on one executor (a strand), so a check followed by a wait cannot miss one.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> wait() {
    asio::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  void fire() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// What a read loop takes before it answers: enough to acknowledge many
// packets at once, little enough to keep the node going.
inline constexpr std::size_t kReadBatch = 128 * 1024;

// The parts of the QUIC set-up that a node's side shares with ours.
ngtcp2_tstamp quic_now();
ngtcp2_tstamp quic_ts(std::chrono::steady_clock::time_point at);
void quic_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);
int quic_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*);
// Idle timeout 5 s, the packet size, congestion control and receive windows
// large enough that a long stream is never bound by them.
void quic_defaults(ngtcp2_settings& settings, ngtcp2_transport_params& params);
// The callbacks both sides take from ngtcp2's GnuTLS helper, and ours for
// randomness; each side adds its own.
ngtcp2_callbacks quic_callbacks();

// One turn of a sender at `ts`: it makes packets until ngtcp2 has nothing
// it may send or the turn has made ngtcp2's send quantum (what its
// congestion controller lets leave in one go) on the direct path, then ends
// the turn, which tells ngtcp2's pacer how much left at `ts`. The pacer then
// holds every packet but an acknowledgement until that much has had its
// time at the pacing rate (ngtcp2_conn_get_expiry names when), and the
// sender's expiry timer starts the next turn. A sender that never ends its
// turns leaves the pacer unset, and a whole window goes out at once into the
// queue of the slowest hop, which drops what it cannot hold.
//
// Packets over the relay ride its TCP link, which paces them again and
// hands them over in bursts: held back by the pacer as well, they only make
// more, smaller writes of the link and more wake-ups of both ends, and the
// rate of a burst-fed controller falls behind the link's. So only the direct
// path's packets count toward the quantum, and each packet over the relay
// is told to the pacer as it is made, at the turn's instant: the pacer's
// time then runs at most one packet ahead, under the millisecond it lets a
// sender be early by, and the relay's turn goes on as far as the congestion
// window lets it. The pacer has still heard of every packet when the path
// moves to a direct one.
class PacedTurn {
 public:
  PacedTurn(ngtcp2_conn* conn, ngtcp2_tstamp ts) : conn_(conn), ts_(ts), quantum_(ngtcp2_conn_get_send_quantum(conn)) {}
  PacedTurn(const PacedTurn&) = delete;
  PacedTurn& operator=(const PacedTurn&) = delete;
  // direct: the packet leaves on the direct path, not over the relay.
  void count_packet(std::size_t bytes, bool direct) {
    made_ += bytes;
    if (direct) direct_ += bytes;
    else ngtcp2_conn_update_pkt_tx_time(conn_, ts_);
  }
  bool direct_quantum_spent() const { return direct_ >= quantum_; }
  std::size_t bytes() const { return made_; }
  void end() { ngtcp2_conn_update_pkt_tx_time(conn_, ts_); }

 private:
  ngtcp2_conn* conn_;
  ngtcp2_tstamp ts_;
  std::size_t quantum_;
  std::size_t made_ = 0;
  std::size_t direct_ = 0;
};

// Streams take turns, a packet each: the next after the one served last
// (`last`; any key before the first for none yet) that has something to
// send, in key order, round again from the first. A stream that joins
// waits for its turn, and one that ends hands it on.
template <class Map, class Ready>
typename Map::iterator next_in_turn(Map& streams, const typename Map::key_type& last, Ready&& ready) {
  const auto after = streams.upper_bound(last);
  for (auto it = after; it != streams.end(); ++it)
    if (ready(it->second)) return it;
  for (auto it = streams.begin(); it != after; ++it)
    if (ready(it->second)) return it;
  return streams.end();
}

// Over the relay a connection's path is a fixed pair of made-up addresses
// that never changes; the node sees it mirrored. A direct path has real
// addresses, so the remote end tells the two apart.
struct RelayPath {
  sockaddr_in client{}, node{};
  ngtcp2_path path{};
  explicit RelayPath(bool client_side);
  bool is_relay(const ngtcp2_path& p) const;
  RelayPath(const RelayPath&) = delete;
  RelayPath& operator=(const RelayPath&) = delete;
};

// IPv4 only: direct paths are made between IPv4 candidates.
void to_sockaddr(const asio::ip::udp::endpoint& at, sockaddr_in& out);
asio::ip::udp::endpoint from_sockaddr(const ngtcp2_addr& addr);

// TLS 1.3 only, as QUIC requires, with the default groups, AES-128-GCM
// first among the default cipher suites, and the one ALPN; false when
// GnuTLS refuses.
bool quic_tls_session(gnutls_session_t session);

}  // namespace korvane::vantrel
