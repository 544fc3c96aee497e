// The QUIC connection behind ConnectionHandle and RecvStream, and the
// endpoint state it uses. Everything of one connection runs on its strand.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <asio/awaitable.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "vantrel/lib.h"

namespace korvane::vantrel {

// What an earlier connection to a node leaves for the next one's early data.
struct Ticket {
  std::string session;               // the TLS session data
  ngtcp2_transport_params params{};  // the node's, as they were then
};

struct Endpoint::State {
  NodeKey identity{};
  gnutls_certificate_credentials_t credentials = nullptr;
  // The environment's when bound, the Client's once its slot has it.
  transport::Settings transport;
  std::mutex tickets_lock;
  std::map<NodeKey, Ticket> tickets;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;

  // Reaches the node through the first relay that knows it and sends the
  // first flight; with a ticket for the node the connection may send early
  // data at once. A stop request drops the connection at whatever step it
  // is, its relay link with it, and never sends the "done" close: the
  // caller has walked away, and the node must hear nothing more from it.
  static asio::awaitable<Result<std::shared_ptr<Connection>, Error>> start(std::shared_ptr<Endpoint> endpoint,
                                                                           PeerAddress address,
                                                                           std::stop_token stop = {});

  virtual bool early_data_possible() const = 0;
  // Waits for the handshake: ConnectionFailed with its cause when it fails.
  virtual asio::awaitable<Status<Error>> handshake() = 0;
  // After the handshake: whether the node took the early data.
  virtual bool early_data_accepted() const = 0;

  // early: opened for early data; once the node has refused that, such a
  // stream is a dead one and nothing sent on it goes out.
  virtual asio::awaitable<Result<std::int64_t, Error>> open_bidi(bool early) = 0;
  virtual asio::awaitable<Status<Error>> write(std::int64_t id, std::string bytes) = 0;
  virtual asio::awaitable<Status<Error>> finish(std::int64_t id) = 0;
  // The chunks that have arrived, in order; none at the stream's end.
  // A stop request ends the wait with ReadFailed.
  virtual asio::awaitable<Result<std::deque<ChunkBytes>, Error>> read(std::int64_t id, std::stop_token stop) = 0;
  virtual void forget_stream(std::int64_t id) = 0;
  // done: send the application close "done" first; else just drop.
  virtual void shut(bool done) = 0;
};

}  // namespace korvane::vantrel
