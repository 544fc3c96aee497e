/*
 * Turns candidate addresses and probes into bytes and back, and picks which addresses are worth
 * using. On the sending side host_addresses feeds own_candidates, whose list goes into
 * encode_offer. On the receiving side parse_offer checks only the form of the bytes, so its result
 * still has to pass through probed_candidates before anything is sent to it. Both filters share
 * may_reach. No state is kept between calls: the caller holds the tokens, the host list and the
 * address it was seen from.
 */
#include "vantrel/path/candidates.h"

#include <gnutls/crypto.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace korvane::vantrel::candidates {

Token new_token() {
  Token token;
  gnutls_rnd(GNUTLS_RND_NONCE, token.data(), token.size());
  return token;
}

// Layout: 16 token bytes, a count, then 7 bytes per address (family, port, IPv4 bytes), so a full
// offer of 8 takes 17 + 56 = 73 bytes.
std::string encode_offer(const Offer& offer) {
  std::string out(reinterpret_cast<const char*>(offer.token.data()), offer.token.size());
  std::vector<asio::ip::udp::endpoint> v4;
  // Filtered before the count is written, so the count matches the entries that follow and stays
  // within what parse_offer accepts. Addresses past the eighth are dropped, which makes the
  // caller's order matter.
  for (const auto& a : offer.addresses)
    if (a.address().is_v4() && v4.size() < kMaxAddresses) v4.push_back(a);
  out.push_back(static_cast<char>(v4.size()));
  for (const auto& a : v4) {
    out.push_back(4);
    // High byte first: port 8080 goes out as 0x1f, 0x90.
    out.push_back(static_cast<char>(a.port() >> 8));
    out.push_back(static_cast<char>(a.port() & 0xff));
    const auto bytes = a.address().to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return out;
}

std::optional<Offer> parse_offer(std::string_view payload) {
  Offer offer;
  // The extra byte is the count, read below without another check.
  if (payload.size() < offer.token.size() + 1) return std::nullopt;
  std::memcpy(offer.token.data(), payload.data(), offer.token.size());
  const auto* at = reinterpret_cast<const std::uint8_t*>(payload.data()) + offer.token.size();
  const auto* end = reinterpret_cast<const std::uint8_t*>(payload.data()) + payload.size();
  const std::size_t count = *at++;
  if (count > kMaxAddresses) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) {
    if (end - at < 3) return std::nullopt;
    const std::uint8_t family = at[0];
    const std::uint16_t port = static_cast<std::uint16_t>((at[1] << 8) | at[2]);
    at += 3;
    // An IPv6 entry is stepped over by its known length. An unknown family has no known length, so
    // the next entry could not be found and the whole offer is refused.
    const std::size_t len = family == 4 ? 4 : family == 6 ? 16 : 0;
    if (len == 0 || static_cast<std::size_t>(end - at) < len) return std::nullopt;
    if (family == 4) {
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), at, 4);
      offer.addresses.emplace_back(asio::ip::address_v4(bytes), port);
    }
    at += len;
  }
  // Bytes left over mean the count and the entries disagree.
  if (at != end) return std::nullopt;
  return offer;
}

std::string encode_probe(const Probe& probe) {
  std::string out(2, '\0');
  out[1] = static_cast<char>(probe.kind);
  out.append(reinterpret_cast<const char*>(probe.to.data()), probe.to.size());
  out.append(reinterpret_cast<const char*>(probe.from.data()), probe.from.size());
  return out;
}

std::optional<Probe> probe_to(std::string_view datagram, const Token& mine) {
  // The size is tested first, so the reads and copies below stay inside the datagram, even an
  // empty one.
  if (datagram.size() != kProbeSize || datagram[0] != '\0') return std::nullopt;
  const auto kind = static_cast<std::uint8_t>(datagram[1]);
  // Checked before the cast, so a Probe holds only a named kind.
  if (kind != static_cast<std::uint8_t>(ProbeKind::Probe) && kind != static_cast<std::uint8_t>(ProbeKind::Answer))
    return std::nullopt;
  Probe probe{static_cast<ProbeKind>(kind), {}, {}};
  std::memcpy(probe.to.data(), datagram.data() + 2, 16);
  std::memcpy(probe.from.data(), datagram.data() + 18, 16);
  if (probe.to != mine) return std::nullopt;
  return probe;
}

std::vector<HostAddress> host_addresses() {
  std::vector<HostAddress> found;
  ifaddrs* all = nullptr;
  // On failure the list is empty, and own_candidates is left with `seen` alone.
  if (getifaddrs(&all) != 0) return found;
  for (ifaddrs* i = all; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    HostAddress host{asio::ip::address_v4(ntohl(in->sin_addr.s_addr)), std::nullopt};
    // From the mask rather than the interface's own broadcast field, which
    // an address added without one leaves empty while the kernel still
    // routes the network's last address as a broadcast.
    if (i->ifa_netmask && i->ifa_netmask->sa_family == AF_INET) {
      const std::uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
      if (~mask > 1) host.broadcast = asio::ip::address_v4(host.address.to_uint() | ~mask);
    }
    found.push_back(host);
  }
  freeifaddrs(all);
  return found;
}

namespace {

// A datagram to 0.0.0.0/8 reaches this host's own services on Linux, to a
// multicast or broadcast address every listener of a group or network: none
// of them is the other side. A loopback address is this host, which is the
// other side's only when this side, and so the relay, is on loopback too.
bool may_reach(const asio::ip::udp::endpoint& at, bool loopback_ok, const std::vector<HostAddress>& host) {
  if (!at.address().is_v4()) return false;
  const auto a = at.address().to_v4();
  if ((a.to_uint() >> 24) == 0 || a.is_multicast() || a == asio::ip::address_v4::broadcast()) return false;
  // An empty broadcast equals no address, so such hosts exclude nothing.
  for (const auto& h : host)
    if (h.broadcast == a) return false;
  return loopback_ok || !a.is_loopback();
}

bool on_loopback(const asio::ip::udp::endpoint& seen) {
  return seen.address().is_v4() && seen.address().to_v4().is_loopback();
}

}  // namespace

std::vector<asio::ip::udp::endpoint> own_candidates(const asio::ip::udp::endpoint& seen, std::uint16_t port,
                                                    const std::vector<HostAddress>& host) {
  std::vector<asio::ip::udp::endpoint> found{seen}, loopback;
  // Loopback addresses are held back so that they come last and are the first to go when
  // encode_offer cuts the list.
  for (const auto& h : host) (h.address.is_loopback() ? loopback : found).emplace_back(h.address, port);
  found.insert(found.end(), loopback.begin(), loopback.end());
  std::vector<asio::ip::udp::endpoint> out;
  // Without a NAT, `seen` can equal a host address with the same port; the first copy stays, which
  // keeps `seen` in front.
  for (const auto& a : found)
    if (may_reach(a, on_loopback(seen), host) && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

std::vector<asio::ip::udp::endpoint> probed_candidates(const std::vector<asio::ip::udp::endpoint>& offered,
                                                       const asio::ip::udp::endpoint& seen,
                                                       const std::vector<HostAddress>& host) {
  std::vector<asio::ip::udp::endpoint> out;
  // Keeps the offered order and may leave nothing, in which case the caller sends no probes.
  for (const auto& a : offered)
    if (may_reach(a, on_loopback(seen), host)) out.push_back(a);
  return out;
}

}  // namespace korvane::vantrel::candidates
