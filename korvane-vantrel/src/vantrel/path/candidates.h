// Direct paths between a client and a node: the candidate addresses each
// side offers the other through the relay (a CANDIDATES frame), and the
// plain UDP probes that open NAT mappings on a pair of them
// (docs/vantrel-relay.md, "Direct paths").
#pragma once

#include <array>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::vantrel::candidates {

inline constexpr std::size_t kMaxAddresses = 8;

// Names the side a probe is for; random per connection and side.
using Token = std::array<std::uint8_t, 16>;

Token new_token();

struct Offer {
  Token token{};
  std::vector<asio::ip::udp::endpoint> addresses;  // IPv4 only, at most kMaxAddresses
};

// The payload of a CANDIDATES frame behind its session id.
std::string encode_offer(const Offer& offer);
// Addresses that are not IPv4 are skipped; a payload that does not parse
// whole is none.
std::optional<Offer> parse_offer(std::string_view payload);

enum class ProbeKind : std::uint8_t { Probe = 0x01, Answer = 0x02 };

struct Probe {
  ProbeKind kind;
  Token to;    // the token of the side it is sent to
  Token from;  // the sender's
};

inline constexpr std::size_t kProbeSize = 34;

std::string encode_probe(const Probe& probe);
// The probe sent to the side whose token is `mine`, or nothing. A QUIC
// packet can begin with 0 too: ngtcp2 always offers to take packets with the
// QUIC bit greased, and a peer that greases clears it on every packet of the
// connection, after which header protection leaves the whole first byte 0
// in one packet of 32. So a datagram is a probe only when it is one to this
// side; anything else goes to QUIC, which drops what is not its own.
std::optional<Probe> probe_to(std::string_view datagram, const Token& mine);

// An IPv4 address of this host, and the broadcast address of its network
// (none for a /31 or /32).
struct HostAddress {
  asio::ip::address_v4 address;
  std::optional<asio::ip::address_v4> broadcast;
};

std::vector<HostAddress> host_addresses();

// A side offers and probes no address that could not be the other side's:
// no unspecified, multicast or broadcast one, and a loopback one only when
// the discovery service saw this side, from `seen`, on loopback.
//
// What this side offers for its socket on `port`: `seen`, then the host's
// own addresses, loopback last.
std::vector<asio::ip::udp::endpoint> own_candidates(const asio::ip::udp::endpoint& seen, std::uint16_t port,
                                                    const std::vector<HostAddress>& host);
// The part of the other side's offer that this side probes and takes
// probes from.
std::vector<asio::ip::udp::endpoint> probed_candidates(const std::vector<asio::ip::udp::endpoint>& offered,
                                                       const asio::ip::udp::endpoint& seen,
                                                       const std::vector<HostAddress>& host);

}  // namespace korvane::vantrel::candidates
