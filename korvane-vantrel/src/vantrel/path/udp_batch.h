// Datagrams in and out of a UDP socket in batches: recvmmsg with UDP_GRO,
// and sendmmsg with UDP_SEGMENT, so a burst of packets costs one system
// call rather than one each. Each falls back on its own where the kernel
// or the device refuses, down to one datagram per call. Used from one
// thread (or strand) at a time; the socket stays its owner's.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace korvane::vantrel::udp {

// "off" or "0" turns batching off: one datagram per system call each way.
inline constexpr const char* kBatchEnv = "KORVANE_VANTREL_BATCH";
bool batching_allowed();

class Sender {
 public:
  explicit Sender(bool batching) : batching_(batching), segmenting_(batching) {}
  void attach(int fd) { fd_ = fd; }
  // Queues a copy of the datagram, and sends the batch once it is full.
  // False when the socket's buffer was full: what was queued is lost, as
  // on a full network queue.
  bool add(const sockaddr_in& to, const void* data, std::size_t len);
  // Sends what is queued; false as for add.
  bool push();
  // Whether sends still go out as segments of one large datagram.
  bool segmenting() const { return segmenting_; }

 private:
  struct Packet {
    sockaddr_in to;
    std::size_t at, len;
  };
  bool push_one_by_one();

  int fd_ = -1;
  bool batching_;
  bool segmenting_;
  std::vector<std::uint8_t> bytes_;
  std::vector<Packet> packets_;
};

class Receiver {
 public:
  explicit Receiver(bool batching) : batching_(batching) {}
  // Turns on UDP_GRO where the kernel has it.
  void attach(int fd);
  // One system call's worth of datagrams, each handed to
  // `each(std::string_view datagram, const sockaddr_in& from)`, coalesced
  // ones cut apart again. False once the socket is empty.
  template <class Each>
  bool read(Each&& each) {
    const int got = fill();
    if (got < 0) return false;
    for (int i = 0; i < got; ++i) {
      const auto* at = reinterpret_cast<const char*>(buffers_.get()) + static_cast<std::size_t>(i) * kSlot;
      std::size_t len = lens_[i];
      const std::size_t step = segments_[i] ? segments_[i] : len;
      while (len) {
        const std::size_t n = len < step ? len : step;
        each(std::string_view(at, n), from_[i]);
        at += n;
        len -= n;
      }
    }
    return true;
  }

 private:
  static constexpr std::size_t kSlot = 65536;
  static constexpr int kSlots = 16;
  int fill();

  int fd_ = -1;
  bool batching_;
  int slots_ = 1;
  std::unique_ptr<std::uint8_t[]> buffers_;
  std::size_t lens_[kSlots]{};
  std::size_t segments_[kSlots]{};
  sockaddr_in from_[kSlots]{};
};

}  // namespace korvane::vantrel::udp
