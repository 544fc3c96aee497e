// The sender's turns against ngtcp2's own pacer, on a clock of the test's
// own: two connections that talk through memory, a client and a node that
// streams to it, with a fixed one-way delay. Nothing here is timed: every
// instant is a number the test chose, so what is counted is what ngtcp2
// let out at each one.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "vantrel/quic/setup_internal.h"

namespace korvane::vantrel {
namespace {

constexpr ngtcp2_tstamp kMs = NGTCP2_MILLISECONDS;
constexpr ngtcp2_tstamp kOneWay = 20 * kMs;

struct InFlight {
  ngtcp2_tstamp due;
  std::string bytes;
};

struct Side {
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  std::deque<InFlight> inbox;  // what the other side sent, in order of arrival
  std::uint64_t received = 0;  // stream bytes
  bool handshake_done() const { return conn && ngtcp2_conn_get_handshake_completed(conn); }
  ~Side() { release(); }
  void release() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
    conn = nullptr;
    tls = nullptr;
  }
};

ngtcp2_conn* conn_of(ngtcp2_crypto_conn_ref* ref) { return static_cast<Side*>(ref->user_data)->conn; }

int take_stream_data(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, const std::uint8_t*,
                     std::size_t len, void* user, void*) {
  static_cast<Side*>(user)->received += len;
  ngtcp2_conn_extend_max_stream_offset(conn, id, len);
  ngtcp2_conn_extend_max_offset(conn, len);
  return 0;
}

class Pair {
 public:
  Pair() {
    gnutls_certificate_allocate_credentials(&client_cred_);
    gnutls_certificate_allocate_credentials(&node_cred_);
    make_identity();
  }
  ~Pair() {
    // The sessions go before the credentials they use.
    client.release();
    node.release();
    gnutls_certificate_free_credentials(client_cred_);
    gnutls_certificate_free_credentials(node_cred_);
  }

  bool start() {
    ngtcp2_cid dcid{}, scid{};
    dcid.datalen = 18;
    scid.datalen = 16;
    gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
    gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    ngtcp2_callbacks cb = quic_callbacks();
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.recv_stream_data = take_stream_data;
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    quic_defaults(settings, params);
    settings.initial_ts = now;
    params.initial_max_streams_uni = 1;  // the node's answer
    params.initial_max_stream_data_uni = params.initial_max_stream_data_bidi_remote;
    if (ngtcp2_conn_client_new(&client.conn, &dcid, &scid, &client_path_.path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                               &params, nullptr, &client) != 0)
      return false;
    if (gnutls_init(&client.tls, GNUTLS_CLIENT) < 0 || !quic_tls_session(client.tls) ||
        ngtcp2_crypto_gnutls_configure_client_session(client.tls) != 0 ||
        gnutls_credentials_set(client.tls, GNUTLS_CRD_CERTIFICATE, client_cred_) < 0)
      return false;
    client.ref = {conn_of, &client};
    gnutls_session_set_ptr(client.tls, &client.ref);
    ngtcp2_conn_set_tls_native_handle(client.conn, client.tls);
    return flush_client();
  }

  // The node is made by the client's first packet, as a listener makes it.
  bool accept(const std::string& first) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, reinterpret_cast<const std::uint8_t*>(first.data()), first.size()) != 0) return false;
    ngtcp2_callbacks cb = quic_callbacks();
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_stream_data = take_stream_data;
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    quic_defaults(settings, params);
    settings.initial_ts = now;
    params.initial_max_streams_bidi = 4;
    params.original_dcid = hd.dcid;
    ngtcp2_cid scid{};
    scid.datalen = 16;
    gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    if (ngtcp2_conn_server_new(&node.conn, &hd.scid, &scid, &node_path_.path, hd.version, &cb, &settings, &params,
                               nullptr, &node) != 0)
      return false;
    if (gnutls_init(&node.tls, GNUTLS_SERVER) < 0 || !quic_tls_session(node.tls) ||
        ngtcp2_crypto_gnutls_configure_server_session(node.tls) != 0 ||
        gnutls_credentials_set(node.tls, GNUTLS_CRD_CERTIFICATE, node_cred_) < 0)
      return false;
    node.ref = {conn_of, &node};
    gnutls_session_set_ptr(node.tls, &node.ref);
    ngtcp2_conn_set_tls_native_handle(node.conn, node.tls);
    return true;
  }

  // Every packet the client may send now (acknowledgements, the handshake).
  bool flush_client() {
    PacedTurn turn(client.conn, now);
    for (;;) {
      std::string packet(1500, '\0');
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      const auto w =
          ngtcp2_conn_writev_stream(client.conn, &ps.path, nullptr, reinterpret_cast<std::uint8_t*>(packet.data()),
                                    packet.size(), nullptr, 0, -1, nullptr, 0, now);
      if (w < 0) return false;
      if (w == 0) break;
      packet.resize(static_cast<std::size_t>(w));
      turn.count_packet(packet.size(), true);
      node.inbox.push_back({now + kOneWay, std::move(packet)});
    }
    turn.end();
    return true;
  }

  // One turn of the node on stream `id`, each packet full of stream data
  // while any may go, its packets taken as leaving on the direct path or
  // over the relay; the packets made.
  std::vector<std::size_t> node_turn(std::int64_t id, bool direct) {
    std::vector<std::size_t> made;
    PacedTurn turn(node.conn, now);
    while (!turn.direct_quantum_spent()) {
      const auto n = node_packet(id);
      if (n <= 0) break;
      turn.count_packet(static_cast<std::size_t>(n), direct);
      made.push_back(static_cast<std::size_t>(n));
    }
    turn.end();
    return made;
  }

  // A packet of the node's at this instant; how long, 0 for none, and in
  // `carried` whether it took stream data.
  long node_packet(std::int64_t id, bool* carried = nullptr) {
    std::string packet(1500, '\0');
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_ssize written = -1;
    ngtcp2_vec vec{reinterpret_cast<std::uint8_t*>(payload_.data()), payload_.size()};
    const auto w =
        ngtcp2_conn_writev_stream(node.conn, &ps.path, nullptr, reinterpret_cast<std::uint8_t*>(packet.data()),
                                  packet.size(), &written, 0, node.handshake_done() ? id : -1, &vec, 1, now);
    if (carried) *carried = written > 0;
    if (w <= 0) return w;
    packet.resize(static_cast<std::size_t>(w));
    client.inbox.push_back({now + kOneWay, std::move(packet)});
    return w;
  }

  // Hands over what is due by `now` each way; false if a side failed.
  bool deliver() {
    for (Side* side : {&node, &client}) {
      while (!side->inbox.empty() && side->inbox.front().due <= now) {
        std::string packet = std::move(side->inbox.front().bytes);
        side->inbox.pop_front();
        if (side == &node && !node.conn && !accept(packet)) return false;
        ngtcp2_path& path = side == &node ? node_path_.path : client_path_.path;
        if (ngtcp2_conn_read_pkt(side->conn, &path, nullptr, reinterpret_cast<const std::uint8_t*>(packet.data()),
                                 packet.size(), now) != 0)
          return false;
      }
    }
    return true;
  }

  // The next instant anything is due: a packet's arrival or either side's
  // expiry (the pacer's among them).
  ngtcp2_tstamp next_instant() const {
    ngtcp2_tstamp at = UINT64_MAX;
    for (const Side* side : {&node, &client}) {
      if (!side->inbox.empty()) at = std::min(at, side->inbox.front().due);
      if (side->conn) at = std::min(at, ngtcp2_conn_get_expiry(side->conn));
    }
    return at;
  }

  bool expire() {
    for (Side* side : {&node, &client}) {
      if (!side->conn || ngtcp2_conn_get_expiry(side->conn) > now) continue;
      if (const int rv = ngtcp2_conn_handle_expiry(side->conn, now); rv != 0) {
        ADD_FAILURE() << (side == &node ? "node: " : "client: ") << ngtcp2_strerror(rv);
        return false;
      }
    }
    return true;
  }

  ngtcp2_tstamp now = 1000 * NGTCP2_SECONDS;
  Side client, node;

 private:
  void make_identity() {
    gnutls_x509_privkey_t pkey = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_privkey_init(&pkey);
    gnutls_x509_privkey_generate(pkey, GNUTLS_PK_EDDSA_ED25519, 256, 0);
    gnutls_x509_crt_init(&crt);
    const std::time_t t = std::time(nullptr);
    const char name[] = "node";
    const unsigned char serial[] = {1};
    gnutls_x509_crt_set_version(crt, 3);
    gnutls_x509_crt_set_serial(crt, serial, sizeof(serial));
    gnutls_x509_crt_set_activation_time(crt, t - 86400);
    gnutls_x509_crt_set_expiration_time(crt, t + 86400);
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name, sizeof(name) - 1);
    gnutls_x509_crt_set_issuer_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name, sizeof(name) - 1);
    gnutls_x509_crt_set_key(crt, pkey);
    gnutls_x509_crt_sign2(crt, crt, pkey, GNUTLS_DIG_SHA512, 0);
    gnutls_certificate_set_x509_key(node_cred_, &crt, 1, pkey);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(pkey);
  }

  RelayPath client_path_{true};
  RelayPath node_path_{false};
  gnutls_certificate_credentials_t client_cred_ = nullptr;
  gnutls_certificate_credentials_t node_cred_ = nullptr;
  std::string payload_ = std::string(1 << 20, 'x');
};

constexpr std::uint64_t kTotal = 16 << 20;

// After each turn that made its quantum, the node's next expiry is the
// pacer's, read back from ngtcp2. On the direct path that is the turn's
// bytes at the pacing rate after the turn; where it is more than the
// millisecond ngtcp2's pacer lets a sender be early by, a packet made at the
// turn's instant carries no stream data, and no instant ever gets more than
// a quantum. Over the relay a turn runs on past the quantum and the pacer's
// time after it is its last packet's, so nothing over the relay waits for
// it.
class PacedTurnOnPath : public ::testing::TestWithParam<bool> {};

TEST_P(PacedTurnOnPath, ThePacerHoldsWhatATurnLeavesBehind) {
  const bool direct = GetParam();
  Pair p;
  ASSERT_TRUE(p.start());
  std::int64_t stream = -1;
  std::map<ngtcp2_tstamp, std::size_t> made_at;  // the node's bytes at each instant
  std::size_t spent = 0, paced = 0, long_waits = 0, held = 0, largest_quantum = 0;
  for (int step = 0; step < 100000 && p.client.received < kTotal; ++step) {
    const ngtcp2_tstamp next = p.next_instant();
    ASSERT_NE(next, UINT64_MAX) << "nothing left to happen at step " << step;
    p.now = std::max(p.now, next);
    ASSERT_TRUE(p.deliver());
    ASSERT_TRUE(p.expire());
    ASSERT_TRUE(p.flush_client());
    if (!p.node.conn) continue;
    if (stream < 0 && p.node.handshake_done()) ASSERT_EQ(ngtcp2_conn_open_uni_stream(p.node.conn, &stream, nullptr), 0);
    const std::size_t quantum = ngtcp2_conn_get_send_quantum(p.node.conn);
    largest_quantum = std::max(largest_quantum, quantum);
    std::size_t bytes = 0;
    const auto packets = p.node_turn(stream, direct);
    for (auto n : packets) bytes += n;
    made_at[p.now] += bytes;
    if (stream < 0 || bytes < quantum) continue;
    ++spent;
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(p.node.conn, &stat);
    ASSERT_GT(stat.pacing_rate, 0.0);
    const std::size_t told = direct ? bytes : packets.back();  // what the pacer heard of last
    const auto wait = static_cast<ngtcp2_duration>(static_cast<double>(told) / stat.pacing_rate);
    const ngtcp2_tstamp due = ngtcp2_conn_get_expiry(p.node.conn);
    EXPECT_LE(due, p.now + wait) << "turn " << spent;
    if (due == p.now + wait) ++paced;
    if (wait <= NGTCP2_MILLISECONDS) continue;
    ++long_waits;
    bool carried = true;
    const long n = p.node_packet(stream, &carried);
    ASSERT_GE(n, 0);
    EXPECT_FALSE(carried) << "stream data before the pacer's time, turn " << spent;
    if (!carried) ++held;
    made_at[p.now] += static_cast<std::size_t>(n);
  }
  ASSERT_GE(p.client.received, kTotal);
  // Over the relay a turn takes what the congestion window lets out, so
  // 16 MiB goes in fewer of them.
  EXPECT_GT(spent, direct ? 50u : 5u);
  EXPECT_GE(paced * 10, spent * 9);  // now and then a loss timer is due first
  if (direct) EXPECT_GT(long_waits, 10u);
  else EXPECT_EQ(long_waits, 0u);
  EXPECT_EQ(held, long_waits);
  std::size_t most = 0, past_quantum = 0;
  for (const auto& [at, bytes] : made_at) {
    most = std::max(most, bytes);
    // An acknowledgement may ride along with the quantum's last packet.
    if (bytes > largest_quantum + 2 * 1500) ++past_quantum;
  }
  if (direct) {
    EXPECT_EQ(past_quantum, 0u) << "an instant made " << most << " bytes";
  } else {
    EXPECT_GT(past_quantum, 5u) << "the relay's turns stopped at the quantum";
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, PacedTurnOnPath, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "direct" : "relay"); });

// Packets of three streams, each stream's count of them, and the order
// the streams are served in.
struct TurnCase {
  const char* name;
  std::map<std::int64_t, int> packets;
  std::vector<std::int64_t> order;
};

class NextInTurn : public ::testing::TestWithParam<TurnCase> {};

TEST_P(NextInTurn, ServesTheStreamsInTurn) {
  auto streams = GetParam().packets;
  std::vector<std::int64_t> order;
  std::int64_t last = -1;
  for (int i = 0; i < 100; ++i) {
    auto it = next_in_turn(streams, last, [](int left) { return left > 0; });
    if (it == streams.end()) break;
    last = it->first;
    --it->second;
    order.push_back(it->first);
  }
  EXPECT_EQ(order, GetParam().order);
}

INSTANTIATE_TEST_SUITE_P(Streams, NextInTurn,
                         ::testing::Values(TurnCase{"even", {{0, 3}, {4, 3}, {8, 3}}, {0, 4, 8, 0, 4, 8, 0, 4, 8}},
                                           TurnCase{"uneven", {{0, 1}, {4, 3}, {8, 2}}, {0, 4, 8, 4, 8, 4}},
                                           TurnCase{"first_has_nothing", {{0, 0}, {4, 2}, {8, 1}}, {4, 8, 4}},
                                           TurnCase{"one", {{12, 3}}, {12, 12, 12}},
                                           TurnCase{"none_with_data", {{0, 0}, {4, 0}}, {}},
                                           TurnCase{"no_streams", {}, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream that joins waits for its turn; the next after one that ends
// takes its place.
TEST(NextInTurnChanges, JoinAndEnd) {
  std::map<std::int64_t, int> streams{{0, 9}, {8, 9}};
  auto ready = [](int left) { return left > 0; };
  std::int64_t last = -1;
  auto serve = [&] {
    auto it = next_in_turn(streams, last, ready);
    last = it->first;
    --it->second;
    return it->first;
  };
  EXPECT_EQ(serve(), 0);
  EXPECT_EQ(serve(), 8);
  streams[4] = 9;  // joins behind the stream served last
  EXPECT_EQ(serve(), 0);
  EXPECT_EQ(serve(), 4);
  streams.erase(4);  // ends while it holds the turn
  EXPECT_EQ(serve(), 8);
  EXPECT_EQ(serve(), 0);
}

}  // namespace
}  // namespace korvane::vantrel
