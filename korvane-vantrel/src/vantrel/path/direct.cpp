#include "vantrel/path/direct_internal.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "vantrel/path/candidates.h"
#include "vantrel/path/discovery.h"
#include "vantrel/path/udp_batch.h"
#include "vantrel/quic/setup_internal.h"
#include "vantrel/relay/frame.h"
#include "vantrel/resolve_internal.h"

namespace korvane::vantrel {

namespace {

using asio::use_awaitable;

class UdpDirectPath final : public DirectPath {
 public:
  UdpDirectPath(const asio::any_io_executor& strand, const RelayPath& relay_path)
      : strand_(strand), relay_path_(relay_path), offered_(strand), probe_tick_(strand), answer_at_(strand) {}

  void start(std::shared_ptr<Owner> owner, const RelayUrl& relay) override {
    owner_ = owner.get();
    asio::co_spawn(strand_, run(std::move(owner), relay), asio::detached);
  }

  void take_offer(std::string_view payload) override {
    // The node answers ours, which goes out once seen_ is known.
    if (offer_ || !seen_) return;
    offer_ = candidates::parse_offer(payload);
    // Filtered before anything else sees it: a probe from a dropped
    // address must find it absent.
    if (offer_) offer_->addresses = candidates::probed_candidates(offer_->addresses, *seen_, host_);
    offered_.fire();
  }

  void send(const asio::ip::udp::endpoint& to, const void* data, std::size_t len) override;
  void push() override;

  void close() override {
    answer_at_.cancel();
    probe_tick_.cancel();
    if (udp_) {
      asio::error_code ec;
      udp_->close(ec);
    }
    offered_.fire();
  }

 private:
  asio::awaitable<void> run(std::shared_ptr<Owner> keep, RelayUrl relay);
  asio::awaitable<void> watch();
  asio::awaitable<void> udp_loop(std::shared_ptr<Owner> keep);
  void taken(std::size_t n, std::chrono::steady_clock::time_point at);
  void settle(const std::shared_ptr<Owner>& keep);
  void answer_now();
  asio::awaitable<void> sleep(std::chrono::milliseconds d);
  void on_udp(std::string_view datagram, const asio::ip::udp::endpoint& from, std::chrono::steady_clock::time_point at);
  bool on_direct() const { return owner_->quic() && !relay_path_.is_relay(*ngtcp2_conn_get_path(owner_->quic())); }

  asio::any_io_executor strand_;
  const RelayPath& relay_path_;
  Owner* owner_ = nullptr;  // set by start; the coroutines keep it alive
  Signal offered_;          // the node's offer came, or the wait for it is over
  std::optional<asio::ip::udp::socket> udp_;
  sockaddr_in udp_local_{};
  sockaddr_in direct_remote_{};
  candidates::Token token_ = candidates::new_token();
  std::vector<candidates::HostAddress> host_;
  std::optional<asio::ip::udp::endpoint> seen_;      // where the discovery service saw our socket from
  std::optional<candidates::Offer> offer_;           // the node's, less what we never probe
  std::optional<asio::ip::udp::endpoint> answered_;  // the node's candidate that answered our probe
  // The wait between two rounds of probes, cut short by the first answer.
  asio::steady_timer probe_tick_;
  std::chrono::steady_clock::time_point udp_heard_{};
  udp::Receiver receiver_{udp::batching_allowed()};
  udp::Sender sender_{udp::batching_allowed()};
  // Received datagrams not yet answered, and the timer that bounds the wait.
  std::size_t unanswered_ = 0;
  std::chrono::steady_clock::time_point first_unanswered_{};
  asio::steady_timer answer_at_;
  bool answer_armed_ = false;
};

// How long each step towards a direct path may take. None of them holds up
// the transfer, which goes on over the relay meanwhile.
constexpr auto kDiscoveryTime = std::chrono::seconds(3);
constexpr auto kOfferTime = std::chrono::seconds(3);
// A probe sent before the node's own have opened its NAT is dropped there,
// and the move waits for the next: at 100 ms between them a 32 MiB result
// on a 40 ms line took 8% longer than at 20 ms. Each probe is a few dozen
// bytes, 50 a second at most, for at most 3 s.
constexpr auto kProbeEvery = std::chrono::milliseconds(20);
constexpr int kProbeRounds = 150;
// The move waits for a confirmed handshake and a spare connection id of the
// node's; asked this often until they are there, for at most 2 s.
constexpr auto kMoveRetry = std::chrono::milliseconds(10);
constexpr int kMoveTries = 200;
// A direct path silent this long is taken for dead: keep-alives come every
// second, and the connection's idle time-out is 5 s.
constexpr auto kDirectSilence = std::chrono::milliseconds(1500);
constexpr auto kAnswerWithin = std::chrono::milliseconds(1);

}  // namespace

asio::awaitable<void> UdpDirectPath::sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(strand_, d);
  asio::error_code ec;
  co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
}

asio::awaitable<void> UdpDirectPath::run(std::shared_ptr<Owner> keep, RelayUrl relay) {
  if (!direct_paths_allowed() || owner_->closed()) co_return;
  asio::error_code ec;
  udp_.emplace(strand_);
  // Made here rather than by asio, which makes it without close-on-exec.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return;
  udp_->assign(asio::ip::udp::v4(), fd, ec);
  if (ec) ::close(fd);
  if (!ec) udp_->bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), 0), ec);
  if (!ec) udp_->non_blocking(true, ec);
  // A long result arrives faster than one wake-up of the strand takes to
  // come round; what the kernel cannot hold meanwhile is lost, and the
  // node's congestion window shrinks for it. The system's limit caps it.
  if (!ec) udp_->set_option(asio::socket_base::receive_buffer_size(8 << 20), ec);
  const auto local = ec ? asio::ip::udp::endpoint() : udp_->local_endpoint(ec);
  if (ec) co_return;
  udp_local_.sin_family = AF_INET;
  udp_local_.sin_port = htons(local.port());
  sender_.attach(udp_->native_handle());

  asio::ip::udp::resolver resolver(strand_);
  auto [resolve_error, found] =
      co_await resolve(resolver, asio::ip::udp::v4(), relay.host, std::to_string(relay.discovery_port));
  ec = resolve_error;
  if (owner_->closed() || ec || found.empty()) co_return;
  // Behind a NAT only the public address works, and without it the node
  // could answer none of our probes: no reply, no direct path.
  auto seen = co_await discovery::discover(*udp_, found.begin()->endpoint(), kDiscoveryTime);
  if (!seen.ok() || owner_->closed()) co_return;
  host_ = candidates::host_addresses();
  seen_ = *seen;
  candidates::Offer mine{token_, candidates::own_candidates(*seen_, local.port(), host_)};
  if (!co_await owner_->handshake_done()) co_return;

  std::string payload(relay_frame::kSession, '\0');
  payload += candidates::encode_offer(mine);
  owner_->send_candidates(std::move(payload));
  asio::co_spawn(strand_, udp_loop(keep), asio::detached);

  // A node that does not take part never answers; the connection stays on
  // the relay, as it has been all along.
  {
    asio::steady_timer bound(strand_, kOfferTime);
    bound.async_wait([this, keep](asio::error_code e) {
      if (!e) offered_.fire();
    });
    const auto until = std::chrono::steady_clock::now() + kOfferTime;
    while (!offer_ && !owner_->closed() && std::chrono::steady_clock::now() < until) co_await offered_.wait();
  }
  if (!offer_ || owner_->closed() || offer_->addresses.empty()) co_return;

  const std::string probe = candidates::encode_probe({candidates::ProbeKind::Probe, offer_->token, token_});
  for (int round = 0; round < kProbeRounds && !answered_ && !owner_->closed(); ++round) {
    for (const auto& to : offer_->addresses) send(to, probe.data(), probe.size());
    push();
    // The move starts as the answer comes, not at the next round.
    probe_tick_.expires_after(kProbeEvery);
    asio::error_code cut;
    co_await probe_tick_.async_wait(asio::redirect_error(use_awaitable, cut));
  }
  if (!answered_ || owner_->ending()) co_return;

  to_sockaddr(*answered_, direct_remote_);
  ngtcp2_path direct{};
  direct.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&udp_local_);
  direct.local.addrlen = sizeof(udp_local_);
  direct.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&direct_remote_);
  direct.remote.addrlen = sizeof(direct_remote_);
  // The move needs a confirmed handshake and a spare connection id of the
  // node's; both come shortly after the handshake.
  for (int tries = 0; tries < kMoveTries && !owner_->ending(); ++tries) {
    const int rv = ngtcp2_conn_initiate_migration(owner_->quic(), &direct, quic_now());
    if (rv == 0) {
      udp_heard_ = std::chrono::steady_clock::now();
      owner_->flush();
      co_await watch();
      co_return;
    }
    if (rv != NGTCP2_ERR_INVALID_STATE && rv != NGTCP2_ERR_CONN_ID_BLOCKED) co_return;
    co_await sleep(kMoveRetry);
  }
}

// Packets lost on a dead direct path are sent again on the relay path once
// the connection moves back there; the node follows the move as QUIC lets
// it, on the first packet it gets on the old path.
asio::awaitable<void> UdpDirectPath::watch() {
  bool moved = false;
  while (!owner_->ending()) {
    co_await sleep(std::chrono::milliseconds(100));
    if (owner_->ending()) co_return;
    if (on_direct()) moved = true;
    if (!moved) {
      // Still validating: ngtcp2 gives up on a path that does not answer.
      if (std::chrono::steady_clock::now() - udp_heard_ > std::chrono::seconds(5)) co_return;
      continue;
    }
    if (!on_direct()) co_return;
    if (std::chrono::steady_clock::now() - udp_heard_ < kDirectSilence) continue;
    if (ngtcp2_conn_initiate_immediate_migration(owner_->quic(), &relay_path_.path, quic_now()) == 0) owner_->flush();
    co_return;
  }
}

// Each wake-up of the strand is a hop between threads, so one wake-up takes
// everything the socket holds and hands it all to ngtcp2. Datagrams often
// come one by one, slower than the strand takes them: answering whenever the
// socket is empty would wake the reader and send an acknowledgement per
// packet. So it answers per batch, and at the latest a millisecond after the
// first unanswered datagram, by a timer armed once per batch beside the
// socket's wait; moving it on every wake-up, and cancelling the wait when
// it fired, cost more wake-ups than the datagrams did.
asio::awaitable<void> UdpDirectPath::udp_loop(std::shared_ptr<Owner> keep) {
  // Only now: the discovery's answer was read without the receiver.
  receiver_.attach(udp_->native_handle());
  // The datagrams of one system call came in together, so one clock
  // reading stands for all of them: two per datagram were 3% of the
  // client's time on a long transfer.
  std::chrono::steady_clock::time_point batch_at;
  auto each = [this, &batch_at](std::string_view datagram, const sockaddr_in& from) {
    if (owner_->closed()) return;
    taken(datagram.size(), batch_at);
    on_udp(datagram, asio::ip::udp::endpoint(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port)),
           batch_at);
  };
  for (;;) {
    asio::error_code ec;
    co_await udp_->async_wait(asio::ip::udp::socket::wait_read, asio::redirect_error(use_awaitable, ec));
    if (owner_->closed() || ec) co_return;
    // Bounded, so the stream readers on this strand get their turn; the
    // socket is still readable afterwards, and the wait returns at once.
    for (int calls = 0; calls < 64 && !owner_->closed(); ++calls) {
      batch_at = std::chrono::steady_clock::now();
      if (!receiver_.read(each)) break;
    }
    if (owner_->closed()) co_return;
    settle(keep);
  }
}

void UdpDirectPath::taken(std::size_t n, std::chrono::steady_clock::time_point at) {
  if (!unanswered_) first_unanswered_ = at;
  unanswered_ += n;
  // A sender faster than this loop would keep it reading for ever, and
  // the node waits for acknowledgements meanwhile.
  if (unanswered_ >= kReadBatch) answer_now();
}

void UdpDirectPath::answer_now() {
  unanswered_ = 0;
  owner_->answer();
}

void UdpDirectPath::settle(const std::shared_ptr<Owner>& keep) {
  if (!unanswered_) return;
  // Probes and acknowledgements only: nothing for a reader to batch.
  if (!owner_->data_arrived() || std::chrono::steady_clock::now() - first_unanswered_ >= kAnswerWithin) {
    answer_now();
    return;
  }
  if (answer_armed_) return;
  answer_armed_ = true;
  answer_at_.expires_at(first_unanswered_ + kAnswerWithin);
  answer_at_.async_wait([this, keep](asio::error_code e) {
    answer_armed_ = false;
    if (e || owner_->closed() || !unanswered_) return;
    // A batch begun after the one it was armed for has time left.
    if (std::chrono::steady_clock::now() - first_unanswered_ >= kAnswerWithin) {
      answer_now();
    } else {
      settle(keep);
    }
  });
}

void UdpDirectPath::on_udp(std::string_view datagram, const asio::ip::udp::endpoint& from,
                           std::chrono::steady_clock::time_point at) {
  if (const auto probe = candidates::probe_to(datagram, token_)) {
    // Only to addresses the node offered: a probe's source is never
    // answered on its own word, so this socket reflects nothing elsewhere.
    if (!offer_ || probe->from != offer_->token) return;
    if (std::find(offer_->addresses.begin(), offer_->addresses.end(), from) == offer_->addresses.end()) return;
    if (probe->kind == candidates::ProbeKind::Probe) {
      const std::string reply = candidates::encode_probe({candidates::ProbeKind::Answer, offer_->token, token_});
      send(from, reply.data(), reply.size());
      push();
    } else if (!answered_) {
      answered_ = from;
      probe_tick_.cancel();
    }
    return;
  }
  if (owner_->ending() || !from.address().is_v4()) return;
  sockaddr_in remote{};
  to_sockaddr(from, remote);
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&udp_local_);
  path.local.addrlen = sizeof(udp_local_);
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
  path.remote.addrlen = sizeof(remote);
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(
      owner_->quic(), &path, &pi, reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size(), quic_ts(at));
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    owner_->fail("the node closed the connection");
  } else if (rv == 0) {
    udp_heard_ = at;
  }
  // Anything else that arrives there is dropped: it came from outside the
  // authenticated connection.
}

// A full socket buffer loses the packet, as the network might: QUIC sends
// it again.
void UdpDirectPath::send(const asio::ip::udp::endpoint& to, const void* data, std::size_t len) {
  if (!udp_ || !udp_->is_open()) return;
  sockaddr_in at{};
  to_sockaddr(to, at);
  sender_.add(at, data, len);
}

void UdpDirectPath::push() {
  if (!udp_ || !udp_->is_open()) return;
  sender_.push();
}

std::unique_ptr<DirectPath> DirectPath::make(const asio::any_io_executor& strand, const RelayPath& relay_path) {
  return std::make_unique<UdpDirectPath>(strand, relay_path);
}

}  // namespace korvane::vantrel
