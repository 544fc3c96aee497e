// Native peers for throughput runs, not installed: a relay and a node that
// speak docs/vantrel-relay.md and the request protocol. The Python relay and
// the aioquic node stay the peers of the behaviour tests; these two exist so
// that a long stream measures the client rather than its peers.
//   korvane_vantrel_peer relay <cert.pem> <key.pem> [--discovery <port>] [--listen <address>]
//     listens on 127.0.0.1 (or the address); prints "port <n>", then "discovery <n>" for its
//     address-discovery service on UDP (port 0, the default: any free one)
//   korvane_vantrel_peer node <relay port> [--datagram <bytes>] [--discovery <port>] [--relay <address>]
//                             <part>[:<times>]...
//     registers a fresh Ed25519 key at the relay (trusting SSL_CERT_FILE),
//     prints "key <hex>", and answers request 0x03 with the parts, each
//     repeated <times>; other requests get an empty answer. It takes part
//     in the candidate exchange, so a client may move to a direct path.
// Both run until they are killed. Each is single-threaded.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/ssl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "vantrel/lib.h"
#include "vantrel/path/candidates.h"
#include "vantrel/path/discovery.h"
#include "vantrel/path/udp_batch.h"
#include "vantrel/quic/setup_internal.h"
#include "vantrel/relay/frame.h"
#include "vantrel/relay/tls_link.h"

namespace {

using namespace korvane;
using namespace korvane::vantrel;
namespace rf = relay_frame;
using asio::use_awaitable;

// A link's writer sends what is queued in one write; readers that forward
// into a link wait while it holds more than this.
constexpr std::size_t kQueueLimit = 4 * 1024 * 1024;

// One TLS connection and what waits to go out on it. Senders append to `out`, and while `writing`
// is set a single write_out coroutine owns `sending`. There are no locks, as the links are used
// from the one thread that runs the io_context.
struct Link {
  explicit Link(std::unique_ptr<TlsLink> l, asio::any_io_executor ex)
      : tls(std::move(l)), room(ex), ex(std::move(ex)) {}
  std::unique_ptr<TlsLink> tls;
  rf::Outbox out, sending;
  bool writing = false;
  // Closing has to wait for the last queued frames, so whoever ends a link sets this and leaves
  // the close to write_out. With no writer running, nobody would act on it, which is why the relay
  // then closes the link itself.
  bool close_after_write = false;
  Signal room;  // fires after each write
  asio::any_io_executor ex;
  std::function<void()> on_written;  // the node makes more packets then
};

// Takes the link by shared_ptr, so the link outlives the coroutine that queued its last frame, as
// when the relay answers Unknown and returns at once.
asio::awaitable<void> write_out(std::shared_ptr<Link> link) {
  while (!link->out.empty() && !link->tls->ended()) {
    link->sending.clear();
    // Swapping leaves `out` empty and free to grow during the write, while the bytes being written
    // stay put in `sending`. What was appended meanwhile goes out as one write on the next pass.
    link->sending.swap(link->out);
    const bool sent = co_await link->tls->write(link->sending.view());
    link->room.fire();
    if (!sent) break;
    if (link->on_written) link->on_written();
  }
  link->writing = false;
  if (link->close_after_write) link->tls->close();
  // Fired once more after the loop so that a reader waiting in each_frame looks again: if the
  // write failed, or the link was closed just above, no further write would wake it.
  link->room.fire();
}

// Cheap to call at any time: it does nothing while a writer is running or when there is nothing to
// send. The flag is set here, before the coroutine starts, so a second call in between cannot
// spawn a second writer.
void start_writing(const std::shared_ptr<Link>& link) {
  if (link->writing || link->out.empty()) return;
  link->writing = true;
  asio::co_spawn(link->ex, write_out(link), asio::detached);
}

// Bytes for a link that has ended are dropped without notice; its own reader finds the end and
// does the cleanup.
void queue(const std::shared_ptr<Link>& link, std::string_view bytes) {
  if (link->tls->ended()) return;
  link->out.append(bytes);
  start_writing(link);
}

// Hands each whole frame to on_frame (false: stop) and reads on until the
// link ends; `drained` runs whenever the link is empty, before the wait.
// Before reading more it waits for a link it forwards into to drain, so a
// fast sender cannot pile up bytes here.
template <class OnFrame>
asio::awaitable<void> each_frame(Link& link, rf::Reader& reader, std::shared_ptr<Link>* blocked, OnFrame on_frame,
                                 std::function<void()> drained = {}) {
  for (;;) {
    // Frames already buffered are handled before anything is read. This lets one reader pass
    // through two calls: the first stops after the opening frame, and the second picks up whatever
    // arrived right behind it.
    while (auto frame = reader.next())
      if (!on_frame(*frame)) co_return;
    if (reader.too_long()) co_return;
    if (blocked && *blocked) {
      // Moving the pointer out clears the caller's mark, so a link is waited for once per time it
      // is marked. The wait is repeated because room fires after each write, and more may have
      // been queued meanwhile; an ended link never drains, so that ends the wait too.
      auto target = std::move(*blocked);
      while (target->out.size() > kQueueLimit && !target->tls->ended()) co_await target->room.wait();
    }
    auto [at, space] = reader.room();
    // Reads what is there without waiting. Looping while this yields bytes lets a burst be handled
    // in one go, and the `drained` callback then sends the results together rather than per read.
    const std::size_t n = link.tls->read_now(at, space);
    if (n > 0) {
      reader.commit(n);
      continue;
    }
    if (link.tls->ended()) co_return;
    if (drained) drained();
    co_await link.tls->readable();
  }
}

// Widens the payload view back over the header that lies just before it in the reader's buffer, so
// a frame is forwarded byte for byte without encoding it again. It is valid only for a frame that
// came from a reader, and only until that reader reads on.
std::string_view whole_frame(const rf::Reader::Frame& frame) {
  return {frame.payload.data() - rf::kHeader, rf::kHeader + frame.payload.size()};
}

// ---------------------------------------------------------------------------
// The relay

class Relay {
 public:
  Relay(asio::io_context& io, SSL_CTX* ctx) : io_(io), ctx_(ctx), acceptor_(io) {}

  // Port 0 lets the system pick a free port, and the one returned is what callers print. Once this
  // returns, connections can queue up in the backlog even though run has not started.
  std::uint16_t listen(const std::string& host) {
    asio::ip::tcp::endpoint at(asio::ip::make_address(host), 0);
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    acceptor_.listen();
    return acceptor_.local_endpoint().port();
  }

  asio::awaitable<void> run() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(use_awaitable);
      // Each connection gets a coroutine of its own, so a slow TLS handshake or an idle peer does
      // not hold up the next accept.
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

 private:
  struct Session {
    std::shared_ptr<Link> client;
    std::shared_ptr<Link> node;
  };

  // The first frame decides the role of a connection: Register makes it a node's link, Connect a
  // client's. Both carry the 32-byte key of the node, the one to be known by and the other to look
  // for. With anything else the link is let go without an answer.
  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    auto accepted = co_await TlsLink::accept(std::move(socket), ctx_);
    if (!accepted.ok()) co_return;
    auto link = std::make_shared<Link>(std::move(accepted).value(), io_.get_executor());
    rf::Reader reader;
    std::optional<rf::Reader::Frame> first;
    co_await each_frame(*link, reader, nullptr, [&](const rf::Reader::Frame& f) {
      first = f;
      return false;
    });
    if (!first || first->payload.size() != 32) co_return;
    // A copy, because the payload is a view into the reader's buffer, which the role's own loop
    // goes on filling.
    const std::string key(first->payload);
    if (first->type == rf::Register) {
      co_await node(link, key, reader);
    } else if (first->type == rf::Connect) {
      co_await client(link, key, reader);
    }
  }

  asio::awaitable<void> node(std::shared_ptr<Link> link, std::string key, rf::Reader& reader) {
    // A second registration of the same key takes over new clients, while sessions already open
    // stay with the link they were made on.
    nodes_[key] = link;
    queue(link, rf::encode(rf::Accepted, {}));
    std::shared_ptr<Link> blocked;
    std::vector<std::shared_ptr<Link>> touched;
    co_await each_frame(
        *link, reader, &blocked,
        [&](const rf::Reader::Frame& f) {
          if (f.payload.size() < rf::kSession) return true;
          auto it = sessions_.find(rf::get_u32(f.payload.data()));
          // A node speaks only for the sessions routed to its own link.
          if (it == sessions_.end() || it->second.node != link) return true;
          if (f.type == rf::Data) {
            const auto& client = it->second.client;
            // Forwarded in one write once this link is drained: a write per
            // frame would make the client wake per packet.
            if (client->tls->ended()) return true;
            client->out.append(whole_frame(f));
            // Comparing with the last entry alone catches the usual run of frames for one client.
            // Should a client be listed twice, the second start_writing finds a writer running and
            // does nothing.
            if (touched.empty() || touched.back() != client) touched.push_back(client);
            // Over the limit, the write starts now instead of once this link is drained, and
            // each_frame stops reading from the node until that client's queue has shrunk.
            if (client->out.size() > kQueueLimit) {
              start_writing(client);
              blocked = client;
            }
          } else if (f.type == rf::Candidates) {
            queue(it->second.client, whole_frame(f));
          } else if (f.type == rf::Closed) {
            auto client = it->second.client;
            // The entry goes first, so that when the client's own coroutine ends it finds no
            // session to erase and sends the node no Closed in return.
            sessions_.erase(it);
            queue(client, rf::encode(rf::Closed, {}));
            client->close_after_write = true;
            start_writing(client);
            // No writer runs if the client's link had already ended, since queue then adds
            // nothing; the link is closed here in that case.
            if (!client->writing) client->tls->close();
          }
          return true;
        },
        [&] {
          for (auto& client : touched) start_writing(client);
          touched.clear();
        });
    // Erased only if the key still maps to this link: a node that has registered again in the
    // meantime must not lose its new entry when the old link ends.
    if (auto it = nodes_.find(key); it != nodes_.end() && it->second == link) nodes_.erase(it);
    // The node is gone, so each of its clients is told Closed and then disconnected. Sessions of
    // other nodes share this map and are passed over.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second.node != link) {
        ++it;
        continue;
      }
      auto client = it->second.client;
      it = sessions_.erase(it);
      queue(client, rf::encode(rf::Closed, {}));
      client->close_after_write = true;
      if (!client->writing) client->tls->close();
    }
    link->tls->close();
  }

  asio::awaitable<void> client(std::shared_ptr<Link> link, std::string key, rf::Reader& reader) {
    auto found = nodes_.find(key);
    if (found == nodes_.end()) {
      // Set before queueing, so the writer finds it whenever it finishes. The answer is written
      // first and then the link is closed, after this coroutine has returned.
      link->close_after_write = true;
      queue(link, rf::encode(rf::Unknown, {}));
      co_return;
    }
    // Held for the whole session, so the client stays with the link it was routed to even if the
    // key is registered anew.
    auto node = found->second;
    const std::uint32_t session = new_session();
    sessions_[session] = Session{link, node};
    queue(link, rf::encode(rf::Accepted, {}));
    std::shared_ptr<Link> blocked;
    co_await each_frame(
        *link, reader, &blocked,
        [&](const rf::Reader::Frame& f) {
          if (f.type == rf::Candidates && f.payload.size() >= rf::kSession) {
            // The client's frame does not carry the number the relay gave this session, so its
            // session field is cut off and the real one put in its place. The node tells its
            // clients apart by that number.
            char tag[rf::kSession];
            rf::put_u32(tag, session);
            queue(node, rf::encode(rf::Candidates,
                                   std::string(tag, sizeof(tag)) + std::string(f.payload.substr(rf::kSession))));
            return true;
          }
          if (f.type != rf::Data || f.payload.size() < rf::kSession) return true;
          const auto datagram = f.payload.substr(rf::kSession);
          // Builds the new frame right in the node's outbox: the callback fills the payload in
          // place and returns its length. The write itself waits until this client's link is
          // drained or the queue passes the limit, so many packets share one write.
          node->out.append_data(session, datagram.size(), [&](std::uint8_t* at, std::size_t) {
            std::memcpy(at, datagram.data(), datagram.size());
            return static_cast<long long>(datagram.size());
          });
          if (node->out.size() > kQueueLimit) {
            start_writing(node);
            blocked = node;
          }
          return true;
        },
        [&] { start_writing(node); });
    // erase returns 1 only if the client's side ended first; then the node must hear of it. If the
    // node closed the session or went away, the entry is already gone and nothing is sent.
    if (sessions_.erase(session)) {
      char tag[rf::kSession];
      rf::put_u32(tag, session);
      queue(node, rf::encode(rf::Closed, std::string_view(tag, sizeof(tag))));
    }
    link->tls->close();
  }

  // 1 .. 2^32 - 1, wrapping, never one in use: 0 names "this link's
  // session" on a client's link.
  std::uint32_t new_session() {
    do {
      last_session_ = last_session_ == UINT32_MAX ? 1 : last_session_ + 1;
    } while (sessions_.contains(last_session_));
    return last_session_;
  }

  asio::io_context& io_;
  SSL_CTX* ctx_;
  asio::ip::tcp::acceptor acceptor_;
  // Keyed by the 32 raw bytes of the Register payload. The latest registration of a key is the one
  // that new clients reach.
  std::map<std::string, std::shared_ptr<Link>> nodes_;
  std::unordered_map<std::uint32_t, Session> sessions_;
  std::uint32_t last_session_ = 0;
};

// ---------------------------------------------------------------------------
// The node

struct Part {
  std::string bytes;
  long long times = 1;
};

// Where an answer stands: which part, which repetition, how far into it.
struct Answer {
  std::size_t part = 0;
  long long round = 0;
  std::size_t offset = 0;
  bool fin_sent = false;
  bool blocked = false;  // by the client's flow control, until it extends it
  const std::vector<Part>* parts = nullptr;

  // Also true from the start for an empty list of parts, so rest, which indexes the current part,
  // may be called only while this is false.
  bool done() const { return part == parts->size(); }
  std::string_view rest() const {
    const auto& bytes = (*parts)[part].bytes;
    return std::string_view(bytes).substr(offset);
  }
  // Moves past n bytes just taken by QUIC. For a part of 10 bytes sent twice, advance(10) gives
  // offset 0 and round 1, and another advance(10) brings round to 2, so the next part begins. It
  // loops because a part may be empty: advance(0) steps over those and leaves the answer at a byte
  // to send, or done.
  void advance(std::size_t n) {
    offset += n;
    while (!done() && offset == (*parts)[part].bytes.size()) {
      offset = 0;
      if (++round >= (*parts)[part].times) {
        round = 0;
        ++part;
      }
    }
  }
};

class Node;

// The QUIC connection and its TLS session hold plain pointers into this object (the callbacks'
// user data, `ref`), and `path` refers to its own member, so it has to stay where it was made. It
// lives in a shared_ptr, which coroutines hold and timers only watch.
struct Session {
  Session(Node& n, std::uint32_t i, asio::any_io_executor ex) : node(n), id(i), expiry(ex) {}
  ~Session() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }
  Node& node;
  std::uint32_t id;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  RelayPath relay_path{false};
  ngtcp2_path& path = relay_path.path;
  asio::steady_timer expiry;
  std::map<std::int64_t, std::string> requests;  // what each stream sent before its FIN
  std::map<std::int64_t, Answer> answers;
  std::int64_t last_served = -1;  // the stream whose answer went out last
  // Once set, the session makes no more packets. Coroutines may still hold the session after it
  // has left the map, so they test this after each wait.
  bool closed = false;
  // The direct path, once the client has offered its candidates.
  std::optional<asio::ip::udp::socket> udp;
  sockaddr_in udp_local{};
  // Names this side in the candidate exchange: it goes out in our offer, and a probe has to be
  // addressed to it to be taken as one.
  candidates::Token token = candidates::new_token();
  std::optional<candidates::Offer> theirs;
  bool udp_blocked = false;  // the socket's buffer is full: wait until it drains
  // Packets go out in segmented sends, as a node that leads on throughput
  // sends them, so a benchmark measures the client.
  udp::Sender sender{udp::batching_allowed()};
  udp::Receiver receiver{udp::batching_allowed()};
};

class Node {
 public:
  Node(asio::io_context& io, std::vector<Part> parts, std::size_t datagram)
      : io_(io), parts_(std::move(parts)), empty_{{Part{}}}, datagram_(datagram) {}
  ~Node() {
    if (cred_) gnutls_certificate_free_credentials(cred_);
  }

  bool make_identity();
  asio::awaitable<int> run(std::uint16_t relay_port);

 private:
  void receive(std::uint32_t id, std::string_view datagram);
  std::shared_ptr<Session> accept(std::uint32_t id, std::string_view datagram);
  void produce(Session& s);
  void produce_all();
  void arm(const std::shared_ptr<Session>& s);
  void drop(std::uint32_t id);
  asio::awaitable<void> offer(std::shared_ptr<Session> s, std::string payload);
  asio::awaitable<void> udp_loop(std::shared_ptr<Session> s);
  void on_udp(const std::shared_ptr<Session>& s, std::string_view datagram, const asio::ip::udp::endpoint& from);
  bool send_udp(Session& s, const asio::ip::udp::endpoint& to, const void* data, std::size_t len);

  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream, std::uint64_t,
                                 const std::uint8_t* data, std::size_t len, void* user, void*);
  static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t stream, std::uint64_t, void* user, void*);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Session*>(ref->user_data)->conn; }

  asio::io_context& io_;
  std::vector<Part> parts_;
  // One part with no bytes. Answer::advance(0) steps over it at once, so the reply is just the end
  // of the stream.
  std::vector<Part> empty_;
  std::size_t datagram_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::shared_ptr<Link> link_;
  std::unordered_map<std::uint32_t, std::shared_ptr<Session>> sessions_;

 public:
  NodeKey key{};
  std::uint16_t discovery_port = 0;  // the relay's; 0: none
  std::string relay_host = "127.0.0.1";
};

// A fresh Ed25519 key and a self-signed certificate over it.
bool Node::make_identity() {
  gnutls_x509_privkey_t pkey = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // Each step runs only if those before it succeeded, and the handles start as null, so the
  // cleanup at the end releases just what was made.
  bool ok = gnutls_x509_privkey_init(&pkey) >= 0 &&
            gnutls_x509_privkey_generate(pkey, GNUTLS_PK_EDDSA_ED25519, 256, 0) >= 0 && gnutls_x509_crt_init(&crt) >= 0;
  if (ok) {
    const std::time_t now = std::time(nullptr);
    const char name[] = "vantrel node";
    const unsigned char serial[] = {1};
    ok = gnutls_x509_crt_set_version(crt, 3) >= 0 && gnutls_x509_crt_set_serial(crt, serial, sizeof(serial)) >= 0 &&
         gnutls_x509_crt_set_activation_time(crt, now - 86400) >= 0 &&
         gnutls_x509_crt_set_expiration_time(crt, now + 86400) >= 0 &&
         gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name, sizeof(name) - 1) >= 0 &&
         gnutls_x509_crt_set_issuer_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name, sizeof(name) - 1) >= 0 &&
         gnutls_x509_crt_set_key(crt, pkey) >= 0 && gnutls_x509_crt_sign2(crt, crt, pkey, GNUTLS_DIG_SHA512, 0) >= 0 &&
         gnutls_certificate_allocate_credentials(&cred_) >= 0 &&
         gnutls_certificate_set_x509_key(cred_, &crt, 1, pkey) >= 0;
  }
  if (ok) {
    gnutls_datum_t x{}, y{}, k{};
    gnutls_ecc_curve_t curve{};
    // For Ed25519 the public key is in x alone, and y stays empty. The size test guards the copy
    // into the fixed-size array.
    ok = gnutls_x509_privkey_export_ecc_raw(pkey, &curve, &x, &y, &k) >= 0 && x.size == key.size();
    if (ok) std::memcpy(key.data(), x.data, key.size());
    gnutls_free(x.data);
    gnutls_free(y.data);
    gnutls_free(k.data);
  }
  // Can be released here, as the credentials keep copies of their own.
  if (crt) gnutls_x509_crt_deinit(crt);
  if (pkey) gnutls_x509_privkey_deinit(pkey);
  return ok;
}

asio::awaitable<int> Node::run(std::uint16_t relay_port) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_default_verify_paths(ctx);  // SSL_CERT_FILE names the relay's CA
  SSL_CTX_set_ciphersuites(ctx, kLinkSuites);
  auto linked = co_await TlsLink::connect(io_.get_executor(), relay_host, relay_port, ctx);
  if (!linked.ok()) {
    std::cerr << "relay: " << linked.error() << std::endl;
    co_return 1;
  }
  link_ = std::make_shared<Link>(std::move(linked).value(), io_.get_executor());
  // Each finished write makes room in the outbox, and this fills it again. That cycle keeps a long
  // answer flowing when nothing arrives from the client.
  link_->on_written = [this] { produce_all(); };
  queue(link_, rf::encode(rf::Register, std::string_view(reinterpret_cast<const char*>(key.data()), key.size())));
  rf::Reader reader;
  bool accepted = false;
  // Reads exactly one frame, the relay's verdict on the registration. Frames that came in behind
  // it stay in the reader for the loop below. If the link ends first, `accepted` stays false.
  co_await each_frame(*link_, reader, nullptr, [&](const rf::Reader::Frame& f) {
    accepted = f.type == rf::Accepted;
    return false;
  });
  if (!accepted) co_return 1;
  // Printed only after the relay has accepted the key, so whoever waits for this line can connect
  // at once. The flush matters because stdout is buffered in blocks when it is a pipe.
  std::printf("key ");
  for (auto b : key) std::printf("%02x", b);
  std::printf("\n");
  std::fflush(stdout);
  std::size_t batch = 0;
  co_await each_frame(
      *link_, reader, nullptr,
      [&](const rf::Reader::Frame& f) {
        if (f.payload.size() < rf::kSession) return true;
        const std::uint32_t id = rf::get_u32(f.payload.data());
        if (f.type == rf::Closed) {
          drop(id);
        } else if (f.type == rf::Candidates) {
          // The payload is copied into a string because the coroutine outlives this frame, whose
          // bytes lie in the reader's buffer. A session that already has a socket takes no further
          // offer.
          if (auto it = sessions_.find(id); it != sessions_.end() && !it->second->udp)
            asio::co_spawn(io_, offer(it->second, std::string(f.payload.substr(rf::kSession))), asio::detached);
        } else if (f.type == rf::Data) {
          receive(id, f.payload.substr(rf::kSession));
          // Answer (acks, more stream data) every so often, not per packet.
          if (++batch % 64 == 0) produce_all();
        }
        return true;
      },
      [this] { produce_all(); });
  co_return 0;
}

std::shared_ptr<Session> Node::accept(std::uint32_t id, std::string_view datagram) {
  ngtcp2_pkt_hd hd;
  // Looks only at the header: a datagram for an unknown session that cannot open a connection,
  // such as a late one for a session just dropped, is turned away before anything is made.
  if (ngtcp2_accept(&hd, reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size()) != 0) return nullptr;
  auto s = std::make_shared<Session>(*this, id, io_.get_executor());
  ngtcp2_callbacks cb = quic_callbacks();
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_stream_data = on_recv_stream_data;
  cb.extend_max_stream_data = on_extend_max_stream_data;

  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  quic_defaults(settings, params);
  if (datagram_ > settings.max_tx_udp_payload_size) {
    // Over the relay a datagram may be as large as a frame allows.
    settings.max_tx_udp_payload_size = datagram_;
    // Without this ngtcp2 keeps packets to its own conservative size until path MTU discovery
    // raises it, and the larger maximum would have no effect at first.
    settings.no_tx_udp_payload_size_shaping = 1;
  }
  params.initial_max_streams_bidi = 16;
  params.initial_max_streams_uni = 0;
  // QUIC has the server repeat the connection ID from the client's first packet in its transport
  // parameters; the client checks it and gives up the handshake if it differs.
  params.original_dcid = hd.dcid;
  ngtcp2_cid scid{};
  scid.datalen = 16;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  if (ngtcp2_conn_server_new(&s->conn, &hd.scid, &scid, &s->path, hd.version, &cb, &settings, &params, nullptr,
                             s.get()) != 0)
    return nullptr;
  // If any step fails, returning drops the last reference, and the session's destructor frees the
  // connection and whatever was made of the TLS session. QUIC has no EndOfEarlyData message, hence
  // the last flag.
  if (gnutls_init(&s->tls, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) < 0 ||
      !quic_tls_session(s->tls) || ngtcp2_crypto_gnutls_configure_server_session(s->tls) != 0 ||
      gnutls_credentials_set(s->tls, GNUTLS_CRD_CERTIFICATE, cred_) < 0)
    return nullptr;
  s->ref.get_conn = get_conn;
  s->ref.user_data = s.get();
  // From inside a TLS callback, ngtcp2's crypto helper finds the connection through this pointer,
  // so it has to be a conn_ref and not the session itself.
  gnutls_session_set_ptr(s->tls, &s->ref);
  ngtcp2_conn_set_tls_native_handle(s->conn, s->tls);
  return s;
}

void Node::receive(std::uint32_t id, std::string_view datagram) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    auto s = accept(id, datagram);
    if (!s) return;
    it = sessions_.emplace(id, std::move(s)).first;
  }
  // A first datagram is read here as well: accept only looked at its header, and the handshake
  // data in it is still to be processed.
  const int rv =
      ngtcp2_conn_read_pkt(it->second->conn, &it->second->path, nullptr,
                           reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size(), quic_now());
  // A closing client (the "done" close) or a broken one: the session ends.
  if (rv != 0) drop(id);
}

int Node::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* user, void*) {
  auto* s = static_cast<Session*>(user);
  auto& request = s->requests[stream];
  request.append(reinterpret_cast<const char*>(data), len);
  // The bytes are consumed as they come, so the same amount of credit goes back at once, both for
  // the stream and for the whole connection. Without it a client would stall once it had used up
  // its windows.
  ngtcp2_conn_extend_max_stream_offset(s->conn, stream, len);
  ngtcp2_conn_extend_max_offset(s->conn, len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    Answer answer;
    // The request has to be exactly the one byte 0x03; with anything after it, it counts as
    // another request and gets the empty answer.
    answer.parts = request == "\x03" ? &s->node.parts_ : &s->node.empty_;
    // Steps over empty parts before the first packet, so that produce finds either bytes to send
    // or an answer that is done and needs only its FIN.
    answer.advance(0);
    s->answers[stream] = answer;
    // `request` refers into this map entry, so the erase has to come after its last use.
    s->requests.erase(stream);
  }
  return 0;
}

int Node::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t stream, std::uint64_t, void* user, void*) {
  auto* s = static_cast<Session*>(user);
  if (auto it = s->answers.find(stream); it != s->answers.end()) it->second.blocked = false;
  return 0;
}

// Makes packets until the link holds enough, the turn's quantum is made on
// the direct path or QUIC has nothing it may send (congestion window, pacer,
// flow control, or nothing left), the answers taking turns; the expiry timer
// brings the next turn when the pacer lets it go.
void Node::produce(Session& s) {
  if (s.closed) return;
  const std::size_t max = std::max<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(s.conn), datagram_);
  const ngtcp2_tstamp ts = quic_now();
  PacedTurn turn(s.conn, ts);
  while (link_->out.size() < kQueueLimit && !turn.direct_quantum_spent()) {
    std::int64_t stream = -1;
    Answer* answer = nullptr;
    // Answers that have sent their FIN or wait for flow control are passed over. With none left
    // the stream stays -1, and QUIC still gets to send its acks and other control frames.
    const auto next = next_in_turn(s.answers, s.last_served, [](const Answer& a) { return !a.fin_sent && !a.blocked; });
    if (next != s.answers.end()) {
      stream = s.last_served = next->first;
      answer = &next->second;
    }
    ngtcp2_vec vec{};
    std::size_t vcnt = 0;
    std::uint32_t flags = 0;
    if (answer) {
      if (answer->done()) {
        // All bytes have been handed over, so an empty write with FIN ends the stream. An empty
        // answer comes here the first time round.
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      } else {
        const auto rest = answer->rest();
        // ngtcp2_vec has no const variant, hence the cast; the bytes are only read.
        vec.base = reinterpret_cast<std::uint8_t*>(const_cast<char*>(rest.data()));
        vec.len = rest.size();
        vcnt = 1;
      }
    }
    ngtcp2_ssize written = -1;
    bool direct = false;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    // QUIC writes the packet straight into the relay outbox, as it picks the path only while
    // writing. A packet for the direct path goes to the UDP sender instead, and returning 0 keeps
    // it from becoming a relay frame.
    const long long n = link_->out.append_data(s.id, max, [&](std::uint8_t* at, std::size_t room) -> long long {
      ngtcp2_pkt_info pi{};
      const auto w =
          ngtcp2_conn_writev_stream(s.conn, &ps.path, &pi, at, room, &written, flags, stream, &vec, vcnt, ts);
      if (w <= 0) return w;
      const bool relay = s.relay_path.is_relay(ps.path);
      turn.count_packet(static_cast<std::size_t>(w), !relay);
      if (relay) return w;
      direct = true;
      if (!send_udp(s, from_sockaddr(ps.path.remote), at, static_cast<std::size_t>(w))) s.udp_blocked = true;
      return 0;
    });
    if (n < 0) {
      if (answer && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // Takes the stream out of the turn order; otherwise the loop would choose it again and
        // meet the same error. It comes back when the client extends its window.
        answer->blocked = true;
        continue;
      }
      if (answer && n == NGTCP2_ERR_STREAM_SHUT_WR) {
        // The sending side of the stream is shut, so nothing more can go out on it, not even a
        // FIN. Marking it as sent retires the answer, while the other streams carry on.
        answer->fin_sent = true;
        continue;
      }
      s.closed = true;
      return;
    }
    // `written` stays -1 when the packet held no data of this stream, for example only acks, and
    // the answer must then not move. It may be 0 with a bare FIN, so 0 counts as taken.
    if (answer && written >= 0) {
      if (vcnt) answer->advance(static_cast<std::size_t>(written));
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && answer->done()) answer->fin_sent = true;
    }
    if (s.udp_blocked) break;
    // n is 0 both for a packet that left on the direct path and for no packet at all. Only the
    // second means that QUIC has nothing it may send now.
    if (n == 0 && !direct) break;
  }
  if (s.udp && s.udp->is_open() && !s.sender.push()) s.udp_blocked = true;
  turn.end();
  // The lookup below relies on the session still being in the map. That holds because drop sets
  // `closed` and erases together, and a closed session returned at the top.
  if (s.udp_blocked) {
    // Lost, as on a full network queue; made again once the socket drains.
    std::weak_ptr<Session> weak = sessions_.at(s.id);
    // The handler keeps only a weak pointer, so a wait for the socket does not keep a dropped
    // session alive.
    s.udp->async_wait(asio::ip::udp::socket::wait_write, [this, weak](asio::error_code ec) {
      auto s = weak.lock();
      if (ec || !s || s->closed) return;
      s->udp_blocked = false;
      produce(*s);
      arm(s);
    });
  }
  start_writing(link_);
}

asio::awaitable<void> Node::offer(std::shared_ptr<Session> s, std::string payload) {
  auto theirs = candidates::parse_offer(payload);
  // Without the address the discovery service sees it from, a node offers
  // nothing that works behind a NAT.
  if (!theirs || !discovery_port) co_return;
  asio::error_code ec;
  s->udp.emplace(io_);
  s->udp->open(asio::ip::udp::v4(), ec);
  if (!ec) s->udp->bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), 0), ec);
  if (!ec) s->udp->non_blocking(true, ec);
  if (!ec) s->udp->set_option(asio::socket_base::send_buffer_size(8 << 20), ec);
  // local_endpoint is asked only if the steps before it worked, and it sets `ec` itself, so the
  // one check below covers the whole chain.
  const auto local = ec ? asio::ip::udp::endpoint() : s->udp->local_endpoint(ec);
  if (ec) co_return;
  s->udp_local.sin_family = AF_INET;
  s->udp_local.sin_port = htons(local.port());
  s->sender.attach(s->udp->native_handle());
  // Asked from the same socket that will carry the packets, because a NAT maps each local port
  // separately. The session may be dropped during these up to 3 seconds, hence the check of
  // `closed` after it.
  auto seen = co_await discovery::discover(
      *s->udp, asio::ip::udp::endpoint(asio::ip::make_address(relay_host), discovery_port), std::chrono::seconds(3));
  if (!seen.ok() || s->closed) co_return;
  const auto host = candidates::host_addresses();
  const candidates::Offer mine{s->token, candidates::own_candidates(*seen, local.port(), host)};
  theirs->addresses = candidates::probed_candidates(theirs->addresses, *seen, host);
  s->theirs = std::move(theirs);
  char tag[rf::kSession];
  rf::put_u32(tag, s->id);
  queue(link_, rf::encode(rf::Candidates, std::string(tag, sizeof(tag)) + candidates::encode_offer(mine)));
  // Started only now, as discover has to get its reply from this same socket, and the loop would
  // take it away.
  asio::co_spawn(io_, udp_loop(s), asio::detached);
  // Our probes open our side's NAT towards the client's candidates.
  const std::string probe = candidates::encode_probe({candidates::ProbeKind::Probe, s->theirs->token, s->token});
  asio::steady_timer pause(io_);
  // 30 rounds at 100 ms make about 3 seconds of probing. A probe lost or refused by a full socket
  // needs no handling, since the next round sends it again.
  for (int round = 0; round < 30 && !s->closed; ++round) {
    for (const auto& to : s->theirs->addresses) send_udp(*s, to, probe.data(), probe.size());
    s->sender.push();
    pause.expires_after(std::chrono::milliseconds(100));
    co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

asio::awaitable<void> Node::udp_loop(std::shared_ptr<Session> s) {
  s->receiver.attach(s->udp->native_handle());
  auto each = [&](std::string_view datagram, const sockaddr_in& from) {
    // One read may hand over several datagrams, and an earlier one may have ended the session.
    if (s->closed) return;
    on_udp(s, datagram,
           asio::ip::udp::endpoint(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port)));
  };
  while (!s->closed) {
    asio::error_code ec;
    // drop closes the socket, which ends this wait with an error and so the loop. The coroutine's
    // own shared_ptr keeps the session valid until then.
    co_await s->udp->async_wait(asio::ip::udp::socket::wait_read, asio::redirect_error(use_awaitable, ec));
    if (ec || s->closed) co_return;
    // At most 256 reads before producing, so that a steady stream of datagrams cannot put off acks
    // and answers without end.
    for (int i = 0; i < 256 && !s->closed && s->receiver.read(each); ++i) {}
    if (s->closed) co_return;
    produce(*s);
    arm(s);
  }
}

void Node::on_udp(const std::shared_ptr<Session>& s, std::string_view datagram, const asio::ip::udp::endpoint& from) {
  // Probes and QUIC packets share the socket. What is not a probe addressed to our token goes on
  // to QUIC below.
  if (const auto probe = candidates::probe_to(datagram, s->token)) {
    // Answers to our own probes need no action: those probes only open the NAT. A probe counts
    // only once the client's offer is known, and it must carry the token from that offer.
    if (probe->kind != candidates::ProbeKind::Probe || !s->theirs || probe->from != s->theirs->token) return;
    const auto& offered = s->theirs->addresses;
    // A reply goes only to an address the client offered itself, however well formed the probe is.
    if (std::find(offered.begin(), offered.end(), from) == offered.end()) return;
    const std::string reply = candidates::encode_probe({candidates::ProbeKind::Answer, s->theirs->token, s->token});
    send_udp(*s, from, reply.data(), reply.size());
    s->sender.push();
    return;
  }
  if (!from.address().is_v4()) return;
  sockaddr_in remote{};
  to_sockaddr(from, remote);
  // Gives QUIC the address the packet really came from, where receive gives the relay's path. This
  // difference is how ngtcp2 notices that the client has moved, and produce then sees the path
  // chosen for each packet.
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&s->udp_local);
  path.local.addrlen = sizeof(s->udp_local);
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
  path.remote.addrlen = sizeof(remote);
  const int rv = ngtcp2_conn_read_pkt(s->conn, &path, nullptr, reinterpret_cast<const std::uint8_t*>(datagram.data()),
                                      datagram.size(), quic_now());
  // Narrower than in receive, where any nonzero result ends the session: here it ends only when
  // the connection is draining or closing.
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) drop(s->id);
}

bool Node::send_udp(Session& s, const asio::ip::udp::endpoint& to, const void* data, std::size_t len) {
  // With no open socket the datagram counts as sent. Returning false would mean a full buffer, and
  // produce would then wait for a socket that is not there to drain.
  if (!s.udp || !s.udp->is_open()) return true;
  sockaddr_in at{};
  to_sockaddr(to, at);
  return s.sender.add(at, data, len);
}

void Node::produce_all() {
  // Walks over a copy, so no iterator into the map is held while packets are made, and each
  // session stays alive through its turn.
  std::vector<std::shared_ptr<Session>> all;
  for (auto& [id, s] : sessions_) all.push_back(s);
  for (auto& s : all) {
    produce(*s);
    arm(s);
  }
}

void Node::arm(const std::shared_ptr<Session>& s) {
  if (s->closed) return;
  const ngtcp2_tstamp at = ngtcp2_conn_get_expiry(s->conn);
  // ngtcp2 gives UINT64_MAX when no timer is pending.
  if (at == UINT64_MAX) return;
  const ngtcp2_tstamp now = quic_now();
  // Setting a new time cancels the wait before it, whose handler then returns on its error, so one
  // timer at most is live per session. With expiry at 5000000 and now at 2000000 it waits 3 ms; an
  // expiry already past gives 0, where the unsigned difference would wrap to a huge wait.
  s->expiry.expires_after(std::chrono::nanoseconds(at > now ? at - now : 0));
  std::weak_ptr<Session> weak = s;
  s->expiry.async_wait([this, weak](asio::error_code ec) {
    auto s = weak.lock();
    if (ec || !s || s->closed) return;
    // Runs loss detection, delayed acks and the idle timeout. A nonzero result, as on an idle
    // timeout, means the connection is over.
    if (ngtcp2_conn_handle_expiry(s->conn, quic_now()) != 0) {
      drop(s->id);
      return;
    }
    produce(*s);
    arm(s);
  });
}

// `closed` is set first, so whatever wakes up from the cancelled timer or the closed socket sees
// it. Erasing gives up only the map's reference: a coroutine in the middle of a step keeps the
// session until it returns. An id already gone is ignored.
void Node::drop(std::uint32_t id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  it->second->closed = true;
  it->second->expiry.cancel();
  if (it->second->udp) {
    asio::error_code ec;
    it->second->udp->close(ec);
  }
  sessions_.erase(it);
}

std::vector<Part> parse_parts(char** begin, char** end) {
  std::vector<Part> parts;
  for (char** arg = begin; arg != end; ++arg) {
    std::string spec = *arg;
    Part part;
    // Splits at the last colon: `a.bin:3` is the file a.bin three times, and `x:y:2` the file x:y
    // twice. A path with a colon in it therefore needs a count, or the text after the colon is
    // read as one, and stoll throws if that is no number.
    if (const auto colon = spec.rfind(':'); colon != std::string::npos) {
      part.times = std::stoll(spec.substr(colon + 1));
      spec.resize(colon);
    }
    std::ifstream in(spec, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + spec);
    std::ostringstream all;
    all << in.rdbuf();
    part.bytes = std::move(all).str();
    // Empty files and counts below 1 are left out here. Answer::advance compares the count only
    // after a repetition, so a part with 0 times would still be sent once.
    if (!part.bytes.empty() && part.times > 0) parts.push_back(std::move(part));
  }
  return parts;
}

// Stateless: each request gets its reply at once, or nothing.
asio::awaitable<void> discovery_service(asio::ip::udp::socket socket) {
  std::array<char, 2048> buf;
  for (;;) {
    asio::ip::udp::endpoint from;
    asio::error_code ec;
    const std::size_t n =
        co_await socket.async_receive_from(asio::buffer(buf), from, asio::redirect_error(use_awaitable, ec));
    // Only a cancelled receive ends the service. Other errors belong to a single datagram, and the
    // loop goes on to the next.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;  // an ICMP error from an earlier reply
    if (auto reply = discovery::answer(std::string_view(buf.data(), n), from))
      co_await socket.async_send_to(asio::buffer(*reply), from, asio::redirect_error(use_awaitable, ec));
  }
}

int relay_main(const char* cert, const char* key, std::uint16_t discovery_port, const std::string& host) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
    std::cerr << "cannot load the relay's certificate" << std::endl;
    return 2;
  }
  // The relay's maps and the links' flags have no locks, so a second thread must not run this
  // context.
  asio::io_context io(1);
  Relay relay(io, ctx);
  // Both sockets are bound before their ports are printed, so a client that reads these lines can
  // connect even before io.run begins.
  std::printf("port %u\n", relay.listen(host));
  asio::ip::udp::socket discovery(io, asio::ip::udp::endpoint(asio::ip::make_address(host), discovery_port));
  std::printf("discovery %u\n", discovery.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(io, relay.run(), asio::detached);
  asio::co_spawn(io, discovery_service(std::move(discovery)), asio::detached);
  io.run();
  return 0;
}

int node_main(int argc, char** argv) {
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[2]));
  int next = 3;
  std::size_t datagram = 1452;
  // The options are looked for in this order only: datagram, discovery, relay. One given out of
  // order is taken for a part, and parse_parts then tries to open it as a file.
  if (argc > next + 1 && std::string(argv[next]) == "--datagram") {
    datagram = std::min<std::size_t>(std::stoul(argv[next + 1]), rf::kMaxDatagram);
    next += 2;
  }
  std::uint16_t discovery_port = 0;
  if (argc > next + 1 && std::string(argv[next]) == "--discovery") {
    discovery_port = static_cast<std::uint16_t>(std::stoi(argv[next + 1]));
    next += 2;
  }
  std::string relay_host = "127.0.0.1";
  if (argc > next + 1 && std::string(argv[next]) == "--relay") {
    relay_host = argv[next + 1];
    next += 2;
  }
  asio::io_context io(1);
  Node node(io, parse_parts(argv + next, argv + argc), datagram);
  node.discovery_port = discovery_port;
  node.relay_host = relay_host;
  if (!node.make_identity()) {
    std::cerr << "cannot make the node's key" << std::endl;
    return 2;
  }
  int rc = 0;
  asio::co_spawn(io, node.run(port), [&](std::exception_ptr, int result) {
    rc = result;
    // Without this, io.run would go on as long as some session's timer or socket wait was pending,
    // and the process would outlive its link to the relay.
    io.stop();
  });
  io.run();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // The program name, the mode and two files make 4, and each option adds a name and a value, so a
  // valid argc is even: 6 with one option, 8 with two. An odd count means a value is missing and
  // leads to the usage text.
  if (mode == "relay" && argc >= 4 && argc % 2 == 0) {
    std::uint16_t discovery_port = 0;
    std::string host = "127.0.0.1";
    for (int i = 4; i + 1 < argc; i += 2) {
      const std::string option = argv[i];
      if (option == "--discovery") discovery_port = static_cast<std::uint16_t>(std::stoi(argv[i + 1]));
      if (option == "--listen") host = argv[i + 1];
    }
    return relay_main(argv[2], argv[3], discovery_port, host);
  }
  if (mode == "node" && argc >= 3) return node_main(argc, argv);
  std::cerr
      << "usage: korvane_vantrel_peer relay <cert.pem> <key.pem> [--discovery <port>] [--listen <address>]\n"
         "       korvane_vantrel_peer node <relay port> [--datagram <bytes>] [--discovery <port>] [--relay <address>] "
         "<part>[:<times>]...\n";
  return 2;
}
