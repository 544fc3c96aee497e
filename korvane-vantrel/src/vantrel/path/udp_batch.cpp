#include "vantrel/path/udp_batch.h"

#include <netinet/udp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace korvane::vantrel::udp {

namespace {

// The kernel's limits for one segmented send: 64 segments, and what fits
// the length field of one UDP datagram.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmented = 65000;
constexpr std::size_t kMessages = 64;

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS; }

// What a send with UDP_SEGMENT meets where the device cannot take it: EIO
// without checksum offload, the others from kernels or paths without it.
bool segmenting_refused(int e) {
  return e == EIO || e == EINVAL || e == EOPNOTSUPP || e == ENOPROTOOPT || e == EMSGSIZE;
}

union Control {
  cmsghdr align;
  char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
};

union GroControl {
  cmsghdr align;
  char bytes[CMSG_SPACE(sizeof(int))];
};

bool same(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

bool batching_allowed() {
  const char* value = std::getenv(kBatchEnv);
  if (!value) return true;
  const std::string_view v(value);
  return v != "off" && v != "0";
}

bool Sender::add(const sockaddr_in& to, const void* data, std::size_t len) {
  const std::size_t at = bytes_.size();
  const auto* from = static_cast<const std::uint8_t*>(data);
  bytes_.insert(bytes_.end(), from, from + len);  // resize would clear the bytes first
  packets_.push_back({to, at, len});
  if (packets_.size() < kMessages) return true;
  return push();
}

bool Sender::push_one_by_one() {
  bool room = true;
  for (const auto& p : packets_) {
    const auto sent =
        ::sendto(fd_, bytes_.data() + p.at, p.len, 0, reinterpret_cast<const sockaddr*>(&p.to), sizeof(p.to));
    if (sent < 0 && would_block(errno)) {
      room = false;
      break;
    }
  }
  packets_.clear();
  bytes_.clear();
  return room;
}

bool Sender::push() {
  if (packets_.empty() || fd_ < 0) {
    packets_.clear();
    bytes_.clear();
    return true;
  }
  if (!batching_) return push_one_by_one();
  mmsghdr msgs[kMessages];
  iovec iov[kMessages];
  Control control[kMessages];
  std::size_t counts[kMessages];
  std::size_t next = 0;
  bool room = true;
  while (next < packets_.size()) {
    // Runs of packets to one address, each as long as the first but the
    // last, go as the segments of one datagram.
    std::size_t m = 0;
    for (std::size_t i = next; i < packets_.size() && m < kMessages; ++m) {
      const Packet& first = packets_[i];
      std::size_t j = i + 1, total = first.len;
      if (segmenting_) {
        while (j < packets_.size() && j - i < kMaxSegments && same(packets_[j].to, first.to) &&
               packets_[j - 1].len == first.len && packets_[j].len <= first.len &&
               total + packets_[j].len <= kMaxSegmented) {
          total += packets_[j].len;
          ++j;
        }
      }
      std::memset(&msgs[m], 0, sizeof(msgs[m]));
      iov[m].iov_base = bytes_.data() + first.at;
      iov[m].iov_len = total;
      auto& h = msgs[m].msg_hdr;
      h.msg_name = const_cast<sockaddr_in*>(&first.to);
      h.msg_namelen = sizeof(first.to);
      h.msg_iov = &iov[m];
      h.msg_iovlen = 1;
      if (j - i > 1) {
        h.msg_control = control[m].bytes;
        h.msg_controllen = sizeof(control[m].bytes);
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment = static_cast<std::uint16_t>(first.len);
        std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
      }
      counts[m] = j - i;
      i = j;
    }
    const int sent = ::sendmmsg(fd_, msgs, static_cast<unsigned>(m), 0);
    if (sent < 0) {
      const int e = errno;
      if (would_block(e)) {
        room = false;
        break;
      }
      if (e == EINTR) continue;
      if (counts[0] > 1 && segmenting_refused(e)) {
        // Made again below, one datagram per packet, from now on.
        segmenting_ = false;
        continue;
      }
      next += counts[0];  // that one datagram is lost, as the network might lose it
      continue;
    }
    for (int k = 0; k < sent; ++k) next += counts[k];
  }
  packets_.clear();
  bytes_.clear();
  return room;
}

void Receiver::attach(int fd) {
  fd_ = fd;
  if (batching_) {
    const int on = 1;
    // Without it the kernel hands segmented datagrams over one by one.
    ::setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof(on));
    slots_ = kSlots;
  }
  buffers_ = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(slots_) * kSlot);
}

int Receiver::fill() {
  mmsghdr msgs[kSlots];
  iovec iov[kSlots];
  GroControl control[kSlots];
  for (int i = 0; i < slots_; ++i) {
    std::memset(&msgs[i], 0, sizeof(msgs[i]));
    iov[i].iov_base = buffers_.get() + static_cast<std::size_t>(i) * kSlot;
    iov[i].iov_len = kSlot;
    auto& h = msgs[i].msg_hdr;
    h.msg_name = &from_[i];
    h.msg_namelen = sizeof(from_[i]);
    h.msg_iov = &iov[i];
    h.msg_iovlen = 1;
    h.msg_control = control[i].bytes;
    h.msg_controllen = sizeof(control[i].bytes);
  }
  int got = 0;
  if (slots_ == 1) {
    const auto n = ::recvmsg(fd_, &msgs[0].msg_hdr, 0);
    if (n >= 0) {
      msgs[0].msg_len = static_cast<unsigned>(n);
      got = 1;
    } else {
      got = -1;
    }
  } else {
    got = ::recvmmsg(fd_, msgs, static_cast<unsigned>(slots_), 0, nullptr);
  }
  if (got < 0) {
    // An ICMP error for an earlier send, or the like: the socket may
    // still hold datagrams.
    return would_block(errno) || errno == EBADF || errno == ENOTSOCK ? -1 : 0;
  }
  for (int i = 0; i < got; ++i) {
    lens_[i] = msgs[i].msg_len;
    segments_[i] = 0;
    if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) lens_[i] = 0;  // cut short: useless
    if (from_[i].sin_family != AF_INET) lens_[i] = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int segment = 0;
        std::memcpy(&segment, CMSG_DATA(c), sizeof(segment));
        if (segment > 0) segments_[i] = static_cast<std::size_t>(segment);
      }
    }
  }
  return got;
}

}  // namespace korvane::vantrel::udp
