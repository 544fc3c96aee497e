// The client's QUIC connection: ngtcp2's state, the relay link's read and
// write loops, the expiry timer, the streams' reads and writes, and the
// release. One strand per connection serialises every touch of the ngtcp2
// and GnuTLS state.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/runtime.h"
#include "vantrel/path/direct_internal.h"
#include "vantrel/quic/connection_internal.h"
#include "vantrel/quic/setup_internal.h"
#include "vantrel/quic/stream_buffers_internal.h"
#include "vantrel/relay/frame.h"
#include "vantrel/relay/tls_link.h"

namespace korvane::vantrel {

using Strand = asio::strand<runtime::Executor>;

class QuicConnection final : public Connection, public DirectPath::Owner {
 public:
  QuicConnection(std::shared_ptr<Endpoint> endpoint, NodeKey key)
      : endpoint_(std::move(endpoint)),
        key_(key),
        // A lane, not the workers: each step of a connection is a few
        // packets' work, and on the workers each was a hand-off to
        // whichever one woke; over the relay those hand-offs took more than
        // a third of the client's CPU.
        strand_(asio::make_strand(runtime::lane_executor())),
        signal_(strand_),
        written_(strand_),
        expiry_(strand_),
        hangup_(strand_) {}

  ~QuicConnection() override {
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
  }

  asio::awaitable<Status<Error>> link(const RelayUrl& relay);
  Status<Error> setup();
  void run();

  const Strand& strand() const { return strand_; }
  bool early_data_possible() const override { return early_; }
  asio::awaitable<Status<Error>> handshake() override;
  bool early_data_accepted() const override { return early_ && !ngtcp2_conn_get_early_data_rejected(conn_); }
  asio::awaitable<Result<std::int64_t, Error>> open_bidi(bool early) override;
  asio::awaitable<Status<Error>> write(std::int64_t id, std::string bytes) override;
  asio::awaitable<Status<Error>> finish(std::int64_t id) override;
  asio::awaitable<Result<std::deque<ChunkBytes>, Error>> read(std::int64_t id, std::stop_token stop) override;
  void forget_stream(std::int64_t id) override;
  void shut(bool done) override;
  // A stop request abandons the connection; see Connection::start.
  void watch(std::stop_token stop);

 private:
  // co_spawn hands back a default-made value on failure, which Result has
  // not; the optional carries it across.
  template <class T>
  asio::awaitable<T> on_strand(asio::awaitable<T> task) {
    auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
    auto value = co_await asio::co_spawn(strand_, wrapped(std::move(task)), asio::use_awaitable);
    co_return std::move(*value);
  }
  asio::awaitable<Status<Error>> dial_and_greet(const RelayUrl& relay);
  asio::awaitable<Status<Error>> handshake_here();
  asio::awaitable<Result<std::int64_t, Error>> open_bidi_here(bool early);
  asio::awaitable<Result<std::deque<ChunkBytes>, Error>> read_here(std::int64_t id, std::stop_token stop);
  void abandon();
  // What the direct path moves.
  ngtcp2_conn* quic() override { return conn_; }
  bool closed() const override { return closed_; }
  bool ending() const override { return closed_ || closing_; }
  asio::awaitable<bool> handshake_done() override {
    while (!handshake_done_ && !closed_) co_await signal_.wait();
    co_return !closed_ && !closing_;
  }
  void send_candidates(std::string payload) override {
    out_.append(relay_frame::encode(relay_frame::Candidates, payload));
    flush();
  }
  void answer() override {
    wake_readers();
    flush();
  }
  bool data_arrived() const override { return arrived_; }
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  void flush() override;
  // Readers are woken once per batch of stream data, not per packet: each
  // wake-up is a hop between threads.
  void wake_readers() {
    if (!arrived_) return;
    arrived_ = false;
    signal_.fire();
  }
  void fail(std::string why) override;
  // The expiry timer, due at ngtcp2's next expiry or at `at` if sooner.
  void arm_timer(ngtcp2_tstamp at = UINT64_MAX);
  // Flushes within kAnswerDelay; at once while the handshake runs.
  void answer_soon();
  void hold_answers();

  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                 const std::uint8_t* data, std::size_t len, void* self, void*);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* self, void*);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* self, void*);
  static int on_handshake_completed(ngtcp2_conn*, void* self);
  static int on_extend_max_streams(ngtcp2_conn*, std::uint64_t, void* self);
  static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* self, void*);
  static QuicConnection* of_session(gnutls_session_t session);
  static int on_verify(gnutls_session_t session);
  static int on_ticket(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*);
  // Refused early data restarts the stream ids; the epoch keeps the keys of
  // the dropped streams from naming the new ones.
  std::int64_t key_of(std::int64_t id) const { return id + (epoch_ << kEpochShift); }
  static std::int64_t id_of(std::int64_t key) { return key & ((std::int64_t{1} << kEpochShift) - 1); }
  bool refused(std::int64_t key) const { return (key >> kEpochShift) < epoch_; }
  static constexpr int kEpochShift = 56;  // stream ids stay far below 2^56
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<QuicConnection*>(ref->user_data)->conn_;
  }

  std::shared_ptr<Endpoint> endpoint_;
  NodeKey key_;
  Strand strand_;
  std::unique_ptr<TlsLink> link_;
  relay_frame::Reader reader_;
  Signal signal_;
  // Only a release waits for the writes to end; the readers, woken by each
  // write, would each take a trip through the scheduler for nothing.
  Signal written_;
  asio::steady_timer expiry_;
  asio::steady_timer hangup_;  // the limit of a release with "done"
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  RelayPath relay_path_{true};
  ngtcp2_path& path_ = relay_path_.path;
  std::unique_ptr<DirectPath> direct_ = DirectPath::make(strand_, relay_path_);
  bool early_ = false;
  std::int64_t epoch_ = 0;
  bool handshake_done_ = false;
  bool closed_ = false;
  bool closing_ = false;  // the close frame is on its way: nothing else may go out
  bool writing_ = false;
  bool arrived_ = false;  // stream data came in the current batch: wake the readers once
  bool armed_ = false;    // the expiry timer waits, due at armed_at_
  ngtcp2_tstamp armed_at_ = 0;
  // Once the relay link runs dry, the timer fires no sooner than this: the
  // acknowledgements that ngtcp2 would send at once wait for others.
  ngtcp2_tstamp answers_held_until_ = 0;
  std::string failure_;
  // In key order, so that flush can serve them in turn.
  std::map<std::int64_t, StreamState> streams_;
  std::int64_t last_served_ = -1;  // the key of the stream flush served last
  std::shared_ptr<ChunkPool> chunk_pool_ = std::make_shared<ChunkPool>();
  relay_frame::Outbox out_;      // relay frames waiting to be written
  relay_frame::Outbox sending_;  // the ones being written
  // Set by a stop request on whatever thread makes it, so that a release
  // queued behind it cannot send "done" in its place.
  std::atomic<bool> abandoned_{false};
  // Cuts short a relay dial that an abandon overtakes: a host that never
  // answers would otherwise hold the socket open for as long as TCP lets it.
  asio::cancellation_signal dial_abort_;
  RelayUrl relay_;  // the one the link goes to
  // Last, so that it goes first: its callback may run until then.
  std::optional<std::stop_callback<std::function<void()>>> watch_;
};

}  // namespace korvane::vantrel
