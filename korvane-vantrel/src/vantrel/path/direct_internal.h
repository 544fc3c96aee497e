// The direct path of a client's connection (docs/vantrel-relay.md, "Direct
// paths"): a UDP socket of its own, the address discovery, the candidate
// exchange through the relay, the probes, the move of the QUIC connection to
// the pair that answered, and the move back to the relay when that pair
// falls silent. Everything runs on the connection's strand.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "vantrel/lib.h"

namespace korvane::vantrel {

struct RelayPath;

class DirectPath {
 public:
  // What the path needs of the connection it moves.
  class Owner {
   public:
    virtual ~Owner() = default;
    virtual ngtcp2_conn* quic() = 0;
    virtual bool closed() const = 0;
    // Closed, or its close is on the way: nothing else may go out.
    virtual bool ending() const = 0;
    // Waits for the handshake; false when the connection ends first.
    virtual asio::awaitable<bool> handshake_done() = 0;
    // A CANDIDATES payload, through the relay.
    virtual void send_candidates(std::string payload) = 0;
    virtual void flush() = 0;
    // After a batch of datagrams: wakes the stream readers and answers.
    virtual void answer() = 0;
    // Stream data came since the readers were last woken.
    virtual bool data_arrived() const = 0;
    virtual void fail(std::string why) = 0;
  };

  // `relay_path` is the connection's, and outlives the path.
  static std::unique_ptr<DirectPath> make(const asio::any_io_executor& strand, const RelayPath& relay_path);
  virtual ~DirectPath() = default;

  // The whole attempt, beside the relay `relay`; `owner` lives until it
  // ends. The transfer goes on over the relay meanwhile.
  virtual void start(std::shared_ptr<Owner> owner, const RelayUrl& relay) = 0;
  // A CANDIDATES payload from the node, behind its session id.
  virtual void take_offer(std::string_view payload) = 0;
  // A packet of the connection, to a direct path's remote end: queued, and
  // sent with the others by push.
  virtual void send(const asio::ip::udp::endpoint& to, const void* data, std::size_t len) = 0;
  virtual void push() = 0;
  virtual void close() = 0;
};

}  // namespace korvane::vantrel
