// The client side of a QUIC connection (ngtcp2 with GnuTLS) whose packets
// travel through a relay (docs/vantrel-relay.md) until a direct path is
// found, and through it again when the direct path fails. One strand per
// connection serialises every touch of the ngtcp2 and GnuTLS state.
#include "vantrel/quic/engine_internal.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <algorithm>
#include <chrono>

#include "core/log.h"
#include "vantrel/quic/relay_dial_internal.h"
#include "vantrel/quic/tls_session_internal.h"

namespace korvane::vantrel {
namespace {

using asio::use_awaitable;

// Packets are not made faster than the link takes them.
constexpr std::size_t kOutboxLimit = 1024 * 1024;
// How long an acknowledgement waits for others to go with it once the link
// has nothing more to read. Over the relay each answer is a segment of one
// TCP stream, and a lost one holds up every answer behind it for a round
// trip while the node, its window spent, waits. Answering at every lull
// sent a segment per 30 KB received; on a line that lost 1-2% of them the
// relay ran at three quarters of the line's rate. The node counts this wait
// into its round trip and keeps that much more in flight. Far below the
// 25 ms of max_ack_delay.
constexpr auto kAnswerDelay = std::chrono::milliseconds(1);

}  // namespace

asio::awaitable<Status<Error>> QuicConnection::link(const RelayUrl& relay) {
  if (closed_) co_return err(relay_failure(relay, "abandoned"));
  // The address discovery goes out beside the link's first packet rather
  // than after its greeting: the TCP and TLS round trips and the relay's
  // answer then cover the discovery's own, and a lost request's retry,
  // instead of holding up the candidates once the handshake is done.
  direct_->start(std::static_pointer_cast<QuicConnection>(shared_from_this()), relay);
  auto linked = co_await dial_and_greet(relay);
  // A connection whose link failed is dropped; its discovery ends with it.
  if (!linked.ok()) fail("the relay link failed");
  co_return linked;
}

asio::awaitable<Status<Error>> QuicConnection::dial_and_greet(const RelayUrl& relay) {
  // Looked up at each dial, not kept: a reading that met no free descriptor
  // is read again.
  auto roots = tls::trusted_roots(endpoint_->state().transport.roots);
  std::optional<Dialled> linked = co_await dial_relay(strand_, relay, std::move(roots), dial_abort_);
  dial_abort_.slot().clear();  // nothing left to cut short
  if (closed_ || !linked) co_return err(relay_failure(relay, "abandoned"));
  if (!linked->ok()) co_return err(relay_failure(relay, std::move(*linked).error()));
  link_ = std::move(*linked).value();
  relay_ = relay;
  co_return co_await greet_relay(*link_, reader_, relay, key_);
}

int QuicConnection::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                        const std::uint8_t* data, std::size_t len, void* self, void*) {
  auto* c = static_cast<QuicConnection*>(self);
  auto it = c->streams_.find(c->key_of(id));
  if (it == c->streams_.end()) {
    // A stream nobody reads any more: give its credit back at once.
    ngtcp2_conn_extend_max_stream_offset(c->conn_, id, len);
    ngtcp2_conn_extend_max_offset(c->conn_, len);
    return 0;
  }
  if (!it->second.take_in(c->chunk_pool_, data, len)) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) it->second.fin = true;
  c->arrived_ = true;
  return 0;
}

int QuicConnection::on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* self, void*) {
  auto* c = static_cast<QuicConnection*>(self);
  if (auto it = c->streams_.find(c->key_of(id)); it != c->streams_.end() && !it->second.fin) it->second.reset = true;
  c->signal_.fire();
  return 0;
}

int QuicConnection::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* self, void*) {
  auto* c = static_cast<QuicConnection*>(self);
  if (auto it = c->streams_.find(c->key_of(id)); it != c->streams_.end()) it->second.reset = true;
  c->signal_.fire();
  return 0;
}

int QuicConnection::on_handshake_completed(ngtcp2_conn* conn, void* self) {
  auto* c = static_cast<QuicConnection*>(self);
  if (c->early_ && !(gnutls_session_get_flags(c->session_) & GNUTLS_SFLAGS_EARLY_DATA) &&
      !ngtcp2_conn_get_early_data_rejected(conn)) {
    if (ngtcp2_conn_early_data_rejected(conn) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (ngtcp2_conn_get_early_data_rejected(conn)) {
    c->streams_.clear();
    ++c->epoch_;
  }
  c->handshake_done_ = true;
  c->signal_.fire();
  return 0;
}

int QuicConnection::on_extend_max_streams(ngtcp2_conn*, std::uint64_t, void* self) {
  static_cast<QuicConnection*>(self)->signal_.fire();
  return 0;
}

int QuicConnection::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* self, void*) {
  static_cast<QuicConnection*>(self)->signal_.fire();
  return 0;
}

Status<Error> QuicConnection::setup() {
  auto fail_setup = [this](std::string why) {
    fail(why);  // the discovery under way ends with it
    return err(Error{ErrorKind::ConnectionFailed, std::move(why)});
  };
  ngtcp2_callbacks cb = quic_callbacks();
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.recv_stream_data = on_recv_stream_data;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.handshake_completed = on_handshake_completed;
  cb.extend_max_local_streams_bidi = on_extend_max_streams;
  cb.extend_max_stream_data = on_extend_max_stream_data;

  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = 18;
  scid.datalen = 16;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);

  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  quic_defaults(settings, params);
  params.initial_max_streams_bidi = 0;
  params.initial_max_streams_uni = 0;

  int rv =
      ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, this);
  if (rv != 0) return fail_setup(ngtcp2_strerror(rv));
  ngtcp2_conn_set_keep_alive_timeout(conn_, NGTCP2_SECONDS);

  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
  KORVANE_CHECK(client_tls_session(session_, conn_, &conn_ref_, endpoint_->state().credentials,
                                   ClientTlsHooks{on_verify, on_ticket}));
  early_ = load_ticket(session_, conn_, endpoint_->state(), key_);
  return {};
}

QuicConnection* QuicConnection::of_session(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<QuicConnection*>(ref->user_data);
}

int QuicConnection::on_verify(gnutls_session_t session) {
  auto* c = of_session(session);
  return verify_node(session, c->key_, c->failure_) ? 0 : -1;
}

int QuicConnection::on_ticket(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  auto* c = of_session(session);
  keep_ticket(session, ngtcp2_conn_get_remote_transport_params(c->conn_), c->endpoint_->state(), c->key_);
  return 0;
}

void QuicConnection::run() {
  auto self = std::static_pointer_cast<QuicConnection>(shared_from_this());
  // Coroutine lambdas take what they keep as parameters: captures would die
  // with the lambda object before the coroutine ends.
  asio::co_spawn(strand_, [](auto self) -> asio::awaitable<void> { co_await self->read_loop(); }(self), asio::detached);
  flush();
}

void QuicConnection::watch(std::stop_token stop) {
  std::weak_ptr<QuicConnection> weak = std::static_pointer_cast<QuicConnection>(shared_from_this());
  watch_.emplace(std::move(stop), [weak] {
    if (auto self = weak.lock()) self->abandon();
  });
}

void QuicConnection::abandon() {
  abandoned_ = true;
  auto self = std::static_pointer_cast<QuicConnection>(shared_from_this());
  asio::post(strand_, [self] {
    self->dial_abort_.emit(asio::cancellation_type::terminal);
    self->fail("abandoned");
  });
}

void QuicConnection::fail(std::string why) {
  if (closed_) return;
  closed_ = true;
  if (failure_.empty()) failure_ = std::move(why);
  expiry_.cancel();
  hangup_.cancel();
  if (link_) link_->close();
  direct_->close();
  signal_.fire();
  written_.fire();
}

// A timer that is due no later than ngtcp2 needs is left alone: firing
// early costs one look at ngtcp2's timers, moving it costs a wake-up of the
// runtime per flush.
void QuicConnection::arm_timer(ngtcp2_tstamp sooner) {
  if (closed_) return;
  ngtcp2_tstamp at = std::min(ngtcp2_conn_get_expiry(conn_), sooner);
  // Late by at most the hold: ngtcp2 takes any timer that is overdue.
  if (at != UINT64_MAX) at = std::max(at, answers_held_until_);
  if (at == UINT64_MAX || (armed_ && armed_at_ <= at)) return;
  armed_ = true;
  armed_at_ = at;
  const ngtcp2_tstamp now = quic_now();
  expiry_.expires_after(std::chrono::nanoseconds(at > now ? at - now : 0));
  auto self = std::static_pointer_cast<QuicConnection>(shared_from_this());
  expiry_.async_wait([self](asio::error_code ec) {
    if (ec || self->closed_) return;
    self->armed_ = false;
    const int rv = ngtcp2_conn_handle_expiry(self->conn_, quic_now());
    if (rv != 0) {
      self->fail(rv == NGTCP2_ERR_IDLE_CLOSE ? "idle timeout" : ngtcp2_strerror(rv));
      return;
    }
    self->flush();
  });
}

// Takes everything the link holds, one ngtcp2_conn_read_pkt per datagram,
// and answers once per batch rather than once per packet, or soon after the
// link runs dry; it waits only when the link is empty.
asio::awaitable<void> QuicConnection::read_loop() {
  std::size_t unanswered = 0;
  for (;;) {
    if (closed_) co_return;
    auto [at, room] = reader_.room();
    const std::size_t n = link_->read_now(at, room);
    if (n == 0) {
      if (link_->ended()) break;
      wake_readers();
      if (unanswered) {
        hold_answers();
        answer_soon();
        unanswered = 0;
      }
      co_await link_->readable();
      continue;
    }
    if (closing_) continue;  // the close is out: what comes back is only drained
    reader_.commit(n);
    // One clock reading for every datagram of this read, as on the direct path.
    const ngtcp2_tstamp ts = quic_now();
    while (auto frame = reader_.next()) {
      if (frame->type == relay_frame::Closed) {
        fail("the relay link ended");
        co_return;
      }
      if (frame->type == relay_frame::Candidates && frame->payload.size() >= relay_frame::kSession) {
        direct_->take_offer(frame->payload.substr(relay_frame::kSession));
        continue;
      }
      if (frame->type != relay_frame::Data || frame->payload.size() < relay_frame::kSession) continue;
      const auto datagram = frame->payload.substr(relay_frame::kSession);
      ngtcp2_pkt_info pi{};
      const int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi, reinterpret_cast<const std::uint8_t*>(datagram.data()),
                                          datagram.size(), ts);
      if (rv != 0) {
        if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
          fail("the node closed the connection");
        } else {
          fail(failure_.empty() ? std::string(ngtcp2_strerror(rv)) : failure_);
        }
        co_return;
      }
    }
    if (reader_.too_long()) {
      fail("the relay sent a frame that is too long");
      co_return;
    }
    unanswered += n;
    if (unanswered >= kReadBatch) {
      wake_readers();
      flush();
      unanswered = 0;
    }
  }
  fail("the relay link ended");
}

// The expiry timer's flush takes the answer: a timer already due sooner
// is left alone.
void QuicConnection::answer_soon() {
  if (closed_ || closing_) return;
  if (!handshake_done_) {
    flush();
    return;
  }
  arm_timer(quic_now() + std::chrono::duration_cast<std::chrono::nanoseconds>(kAnswerDelay).count());
}

// ngtcp2 wants an acknowledgement out at once after every second packet,
// which over a relay that hands packets over one at a time would answer
// nearly every lull. A hold already set is not moved, so a node that
// trickles is still answered once per delay.
void QuicConnection::hold_answers() {
  if (!handshake_done_) return;
  const ngtcp2_tstamp now = quic_now();
  if (answers_held_until_ <= now)
    answers_held_until_ = now + std::chrono::duration_cast<std::chrono::nanoseconds>(kAnswerDelay).count();
}

void QuicConnection::flush() {
  if (closed_ || closing_) return;
  const ngtcp2_tstamp ts = quic_now();
  const std::size_t max_packet = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  PacedTurn turn(conn_, ts);
  while (out_.size() < kOutboxLimit && !turn.direct_quantum_spent()) {
    std::int64_t id = -1;
    ngtcp2_vec vec{};
    std::size_t vcnt = 0;
    std::uint32_t flags = 0;
    StreamState* st = nullptr;
    const auto next = next_in_turn(streams_, last_served_, [](const StreamState& s) {
      return !s.fin_sent && (s.want_fin || s.sent < s.to_send.size());
    });
    if (next != streams_.end()) {
      last_served_ = next->first;
      id = id_of(next->first);
      st = &next->second;
      vec.base = reinterpret_cast<std::uint8_t*>(st->to_send.data()) + st->sent;
      vec.len = st->to_send.size() - st->sent;
      vcnt = vec.len ? 1 : 0;
      if (st->want_fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize written = -1;
    bool direct = false;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const long long n = out_.append_data(0, max_packet, [&](std::uint8_t* at, std::size_t max) -> long long {
      ngtcp2_pkt_info pi{};
      const auto w = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, at, max, &written, flags, id, &vec, vcnt, ts);
      if (w <= 0) return w;
      const bool relay = relay_path_.is_relay(ps.path);
      turn.count_packet(static_cast<std::size_t>(w), !relay);
      if (relay) return w;
      // For a direct path: sent from where it was made, not framed.
      direct_->send(from_sockaddr(ps.path.remote), at, static_cast<std::size_t>(w));
      direct = true;
      return 0;
    });
    if (n < 0) {
      if (st && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR)) {
        st->fin_sent = true;  // nothing more can go out on it now
        continue;
      }
      fail(ngtcp2_strerror(static_cast<int>(n)));
      return;
    }
    if (st && written >= 0) {
      st->sent += static_cast<std::size_t>(written);
      if (st->want_fin && st->sent == st->to_send.size()) st->fin_sent = true;
    }
    if (n == 0 && !direct) break;
  }
  direct_->push();
  turn.end();
  arm_timer();
  if (!out_.empty() && !writing_) {
    writing_ = true;
    auto self = std::static_pointer_cast<QuicConnection>(shared_from_this());
    asio::co_spawn(
        strand_, [](auto self) -> asio::awaitable<void> { co_await self->write_loop(); }(self), asio::detached);
  }
}

// Everything queued goes out in one write; what was made meanwhile goes in
// the next.
asio::awaitable<void> QuicConnection::write_loop() {
  while (!out_.empty() && !closed_) {
    sending_.clear();
    sending_.swap(out_);
    const bool sent = co_await link_->write(sending_.view());
    if (!sent) {
      fail("the relay link ended");
      break;
    }
    // The outbox may have been full: make what it had no room for.
    flush();
  }
  writing_ = false;
  written_.fire();
}

asio::awaitable<Status<Error>> QuicConnection::handshake() { return on_strand(handshake_here()); }

asio::awaitable<Status<Error>> QuicConnection::handshake_here() {
  while (!handshake_done_ && !closed_) co_await signal_.wait();
  if (!handshake_done_) co_return err(Error{ErrorKind::ConnectionFailed, failure_});
  co_return Status<Error>{};
}

asio::awaitable<Result<std::int64_t, Error>> QuicConnection::open_bidi(bool early) {
  return on_strand(open_bidi_here(early));
}

asio::awaitable<Result<std::int64_t, Error>> QuicConnection::open_bidi_here(bool early) {
  for (;;) {
    if (early && epoch_ > 0) co_return std::int64_t{0};  // of epoch 0: refused
    if (closed_) co_return err(Error{ErrorKind::ConnectionClosed, failure_});
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      streams_[key_of(id)];
      co_return key_of(id);
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return err(Error{ErrorKind::ConnectionClosed, ngtcp2_strerror(rv)});
    // Before the handshake the node's stream limit may be unknown yet.
    if (handshake_done_) co_return err(Error{ErrorKind::ConnectionClosed, "the node allows no more streams"});
    co_await signal_.wait();
  }
}

asio::awaitable<Status<Error>> QuicConnection::write(std::int64_t id, std::string bytes) {
  auto self = std::static_pointer_cast<QuicConnection>(shared_from_this());
  return on_strand(
      [](std::shared_ptr<QuicConnection> c, std::int64_t id, std::string bytes) -> asio::awaitable<Status<Error>> {
        // A stream of refused early data is gone; what the caller still sends
        // on it goes nowhere, and the verdict tells it to send again.
        if (c->refused(id)) co_return Status<Error>{};
        auto it = c->streams_.find(id);
        if (c->closed_ || it == c->streams_.end() || it->second.want_fin)
          co_return err(Error{ErrorKind::WriteFailed, c->closed_ ? c->failure_ : "stream finished"});
        it->second.to_send += bytes;
        c->flush();
        co_return Status<Error>{};
      }(self, id, std::move(bytes)));
}

asio::awaitable<Status<Error>> QuicConnection::finish(std::int64_t id) {
  auto self = std::static_pointer_cast<QuicConnection>(shared_from_this());
  return on_strand([](std::shared_ptr<QuicConnection> c, std::int64_t id) -> asio::awaitable<Status<Error>> {
    if (c->refused(id)) co_return Status<Error>{};
    auto it = c->streams_.find(id);
    if (c->closed_ || it == c->streams_.end() || it->second.want_fin)
      co_return err(Error{ErrorKind::StreamClosed, "stream already finished"});
    it->second.want_fin = true;
    c->flush();
    co_return Status<Error>{};
  }(self, id));
}

asio::awaitable<Result<std::deque<ChunkBytes>, Error>> QuicConnection::read(std::int64_t id, std::stop_token stop) {
  return on_strand(read_here(id, std::move(stop)));
}

asio::awaitable<Result<std::deque<ChunkBytes>, Error>> QuicConnection::read_here(std::int64_t id,
                                                                                 std::stop_token stop) {
  auto self = shared_from_this();  // the loop below may outlive the caller's frame otherwise
  // Wakes the wait below from the thread that asks for the stop; it goes
  // with this frame.
  std::optional<std::stop_callback<std::function<void()>>> stopping;
  if (stop.stop_possible())
    stopping.emplace(stop, [this, self] { asio::post(strand_, [this, self] { signal_.fire(); }); });
  for (;;) {
    auto it = streams_.find(id);
    if (it == streams_.end()) co_return err(Error{ErrorKind::ReadFailed, "unknown stream"});
    StreamState& s = it->second;
    if (s.has_data()) {
      // All that has arrived, each chunk as it came: one trip to the strand
      // per batch rather than per packet.
      std::size_t taken = 0;
      std::deque<ChunkBytes> chunks = s.hand_over(taken);
      if (!closed_) {
        // Credit goes back only as the reader takes data, so a slow reader
        // slows the node instead of piling up bytes here.
        ngtcp2_conn_extend_max_stream_offset(conn_, id_of(id), taken);
        ngtcp2_conn_extend_max_offset(conn_, taken);
        // The windows are far larger than what a millisecond brings, so
        // the credit can wait for the next answer.
        answer_soon();
      }
      co_return chunks;
    }
    if (s.fin) co_return std::deque<ChunkBytes>{};
    if (s.reset) co_return err(Error{ErrorKind::ReadFailed, "the node reset the stream"});
    if (closed_) co_return err(Error{ErrorKind::ReadFailed, failure_});
    if (stop.stop_requested()) co_return err(Error{ErrorKind::ReadFailed, "the reader stopped"});
    co_await signal_.wait();
  }
}

void QuicConnection::forget_stream(std::int64_t id) {
  auto self = std::static_pointer_cast<QuicConnection>(shared_from_this());
  asio::post(strand_, [self, id] {
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return;
    const std::size_t unread = it->second.unread();
    self->streams_.erase(it);
    if (!self->closed_) {
      ngtcp2_conn_shutdown_stream_read(self->conn_, id_of(id), 0);
      ngtcp2_conn_extend_max_offset(self->conn_, unread);
      self->flush();
    }
  });
}

void QuicConnection::shut(bool done) {
  auto self = std::static_pointer_cast<QuicConnection>(shared_from_this());
  asio::co_spawn(
      strand_,
      [](std::shared_ptr<QuicConnection> self, bool done) -> asio::awaitable<void> {
        if (self->closed_) co_return;
        if (done && !self->abandoned_) {
          // The whole release has a time limit, the wait for what is queued
          // included: a relay that stops reading must not keep the link.
          self->hangup_.expires_after(std::chrono::seconds(2));
          self->hangup_.async_wait([self](asio::error_code ec) {
            if (!ec) self->fail("closed");
          });
          // Let queued packets go first, so the close follows what was sent.
          while (self->writing_ && !self->closed_) co_await self->written_.wait();
          if (self->closed_ || self->closing_) co_return;
          self->closing_ = true;
          ngtcp2_connection_close_error ccerr;
          ngtcp2_connection_close_error_default(&ccerr);
          static const std::uint8_t reason[] = {'d', 'o', 'n', 'e'};
          ngtcp2_connection_close_error_set_application_error(&ccerr, 0, reason, sizeof(reason));
          relay_frame::Outbox frame;
          ngtcp2_path_storage ps;
          ngtcp2_path_storage_zero(&ps);
          const long long n = frame.append_data(0, 1452, [&](std::uint8_t* at, std::size_t max) {
            ngtcp2_pkt_info pi{};
            const auto w = ngtcp2_conn_write_connection_close(self->conn_, &ps.path, &pi, at, max, &ccerr, quic_now());
            // On a direct path the close goes both ways: the relay link is
            // the one that stays reliable.
            if (w > 0 && !self->relay_path_.is_relay(ps.path))
              self->direct_->send(from_sockaddr(ps.path.remote), at, static_cast<std::size_t>(w));
            return w;
          });
          self->direct_->push();
          if (n > 0) {
            const bool sent = co_await self->link_->write(frame.view());
            if (sent && !self->closed_) {
              // Closing the socket with the node's data still unread would reset
              // it, and the relay could lose the close frame with it. End our
              // side instead and let the relay hang up; the read loop drains
              // until then, or until the time limit.
              self->link_->shutdown_send();
              co_return;
            }
          }
        }
        self->fail("closed");
      }(self, done),
      asio::detached);
}

asio::awaitable<Result<std::shared_ptr<Connection>, Error>> Connection::start(std::shared_ptr<Endpoint> endpoint,
                                                                              PeerAddress address,
                                                                              std::stop_token stop) {
  Error last{ErrorKind::ConnectionFailed, "no relay in the relay map"};
  for (const RelayUrl& relay : address.relays) {
    if (stop.stop_requested()) break;
    auto conn = std::make_shared<QuicConnection>(endpoint, address.key);
    conn->watch(stop);
    auto linked = co_await asio::co_spawn(conn->strand(), conn->link(relay), use_awaitable);
    if (!linked.ok()) {
      // The text every caller shows is the kind's alone; why each relay
      // failed (its certificate, no such node, ...) is told here.
      last = std::move(linked).error();
      KORVANE_DEBUG(kLogTarget, "relay link failed", {"err", last.cause});
      continue;
    }
    auto ready = co_await asio::co_spawn(
        conn->strand(),
        [](std::shared_ptr<QuicConnection> conn) -> asio::awaitable<Status<Error>> {
          KORVANE_CO_CHECK(conn->setup());
          conn->run();
          co_return Status<Error>{};
        }(conn),
        use_awaitable);
    if (!ready.ok()) co_return err(std::move(ready).error());
    co_return std::shared_ptr<Connection>(conn);
  }
  co_return err(std::move(last));
}

RecvStream::~RecvStream() {
  if (conn_) conn_->forget_stream(id_);
}

asio::awaitable<Result<Chunk, Error>> RecvStream::read(std::stop_token stop) {
  if (ready_.empty() && !ended_) {
    auto got = co_await conn_->read(id_, std::move(stop));
    if (!got.ok()) co_return err(std::move(got).error());
    ready_ = std::move(got).value();
    ended_ = ready_.empty();
  }
  if (ready_.empty()) co_return Chunk{{}, true};
  Chunk chunk{std::move(ready_.front()), false};
  ready_.pop_front();
  co_return chunk;
}

ConnectionHandle::~ConnectionHandle() {
  if (conn_) conn_->shut(false);
}

void close_done(ConnectionHandle handle) {
  if (auto conn = handle.release()) conn->shut(true);
}

}  // namespace korvane::vantrel
