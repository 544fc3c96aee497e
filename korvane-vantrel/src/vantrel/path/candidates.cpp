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

std::string encode_offer(const Offer& offer) {
  std::string out(reinterpret_cast<const char*>(offer.token.data()), offer.token.size());
  std::vector<asio::ip::udp::endpoint> v4;
  for (const auto& a : offer.addresses)
    if (a.address().is_v4() && v4.size() < kMaxAddresses) v4.push_back(a);
  out.push_back(static_cast<char>(v4.size()));
  for (const auto& a : v4) {
    out.push_back(4);
    out.push_back(static_cast<char>(a.port() >> 8));
    out.push_back(static_cast<char>(a.port() & 0xff));
    const auto bytes = a.address().to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return out;
}

std::optional<Offer> parse_offer(std::string_view payload) {
  Offer offer;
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
    const std::size_t len = family == 4 ? 4 : family == 6 ? 16 : 0;
    if (len == 0 || static_cast<std::size_t>(end - at) < len) return std::nullopt;
    if (family == 4) {
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), at, 4);
      offer.addresses.emplace_back(asio::ip::address_v4(bytes), port);
    }
    at += len;
  }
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

bool is_probe(std::string_view datagram) { return !datagram.empty() && datagram[0] == '\0'; }

std::optional<Probe> parse_probe(std::string_view datagram) {
  if (datagram.size() != kProbeSize || datagram[0] != '\0') return std::nullopt;
  const auto kind = static_cast<std::uint8_t>(datagram[1]);
  if (kind != static_cast<std::uint8_t>(ProbeKind::Probe) && kind != static_cast<std::uint8_t>(ProbeKind::Answer))
    return std::nullopt;
  Probe probe{static_cast<ProbeKind>(kind), {}, {}};
  std::memcpy(probe.to.data(), datagram.data() + 2, 16);
  std::memcpy(probe.from.data(), datagram.data() + 18, 16);
  return probe;
}

std::vector<asio::ip::udp::endpoint> local_addresses(std::uint16_t port) {
  std::vector<asio::ip::udp::endpoint> found, loopback;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return found;
  for (ifaddrs* i = all; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    const asio::ip::address_v4 address(ntohl(in->sin_addr.s_addr));
    (address.is_loopback() ? loopback : found).emplace_back(address, port);
  }
  freeifaddrs(all);
  found.insert(found.end(), loopback.begin(), loopback.end());
  return found;
}

}  // namespace korvane::vantrel::candidates
