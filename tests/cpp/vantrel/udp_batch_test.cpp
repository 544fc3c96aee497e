#include "vantrel/path/udp_batch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::vantrel::udp {
namespace {

// A bound, non-blocking UDP socket on 127.0.0.1.
struct Socket {
  int fd = -1;
  sockaddr_in at{};
  explicit Socket(int rcvbuf = 8 << 20) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at));
    socklen_t len = sizeof(at);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  }
  ~Socket() { ::close(fd); }
};

std::string packet(std::size_t n, std::size_t len) {
  std::string p(len, '\0');
  for (std::size_t i = 0; i < len; ++i) p[i] = static_cast<char>((n * 131 + i) & 0xff);
  return p;
}

struct Heard {
  std::string bytes;
  std::uint16_t from_port;
};

std::vector<Heard> drain(Receiver& receiver) {
  std::vector<Heard> heard;
  auto each = [&](std::string_view d, const sockaddr_in& from) {
    heard.push_back({std::string(d), ntohs(from.sin_port)});
  };
  while (receiver.read(each)) {}
  return heard;
}

// Whatever the mix of sizes and addresses, each datagram arrives whole, once
// and in order, whether the sender segments and the receiver coalesces or
// neither does, and across each side's own batch limits.
TEST(UdpBatch, EveryDatagramArrivesWholeAndInOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // of the packets to the first receiver
    bool two_receivers;              // every other packet to a second one
  };
  std::vector<std::size_t> equal(200, 1452), tails, shrinking, mixed;
  for (int i = 0; i < 30; ++i) {
    for (int k = 0; k < 5; ++k) tails.push_back(1200);
    tails.push_back(static_cast<std::size_t>(40 + i));  // a short one ends each run
  }
  for (std::size_t i = 0; i < 100; ++i) shrinking.push_back(1452 - i);  // no two alike
  for (std::size_t i = 0; i < 150; ++i) mixed.push_back(i % 7 == 0 ? 1452 : 1000 + (i % 3));
  const std::vector<std::size_t> one{1452}, largest(3, 65000 / 2);
  const Case table[] = {
      {"one packet", one, false},
      {"runs longer than a segmented send and a batch", equal, false},
      {"short packets ending runs", tails, false},
      {"each a size of its own", shrinking, false},
      {"mixed", mixed, false},
      {"two addresses in turn", equal, true},
      {"datagrams near the size limit", largest, false},
  };
  for (const auto& c : table) {
    for (const bool send_batched : {true, false}) {
      for (const bool receive_batched : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + (send_batched ? ", batched sends" : ", single sends") +
                     (receive_batched ? ", batched reads" : ", single reads"));
        Socket from, to, other;
        Sender sender(send_batched);
        sender.attach(from.fd);
        Receiver receiver(receive_batched), second(receive_batched);
        receiver.attach(to.fd);
        second.attach(other.fd);
        std::vector<std::string> want, want_second;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
          const std::string p = packet(i, c.sizes[i]);
          const bool to_second = c.two_receivers && i % 2;
          ASSERT_TRUE(sender.add(to_second ? other.at : to.at, p.data(), p.size()));
          (to_second ? want_second : want).push_back(p);
        }
        ASSERT_TRUE(sender.push());
        for (auto [r, w] : {std::pair{&receiver, &want}, std::pair{&second, &want_second}}) {
          const auto heard = drain(*r);
          ASSERT_EQ(heard.size(), w->size());
          for (std::size_t i = 0; i < heard.size(); ++i) {
            ASSERT_EQ(heard[i].bytes, (*w)[i]) << "datagram " << i;
            ASSERT_EQ(heard[i].from_port, ntohs(from.at.sin_port));
          }
        }
        EXPECT_EQ(sender.segmenting(), send_batched);  // loopback takes segmented sends
      }
    }
  }
}

// A device without checksum offload cannot take a segmented send whole:
// older kernels refuse it with EIO (and the sender sends one by one from
// then on), newer ones cut it up themselves. Either way none of it is lost.
// In a network namespace of its own, on a veth device whose sent-packet
// count shows what left.
TEST(UdpBatch, SegmentedSendsRefusedByTheDeviceGoOutOneByOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  struct Case {
    const char* name;
    bool checksum_offload;
    long long least_packets;  // one segmented send, or each segment on its own
  };
  const Case table[] = {{"with checksum offload", true, 1}, {"without checksum offload", false, 10}};
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Exit codes: 0 as expected; 2 no namespace (skip); others fail.
      ::close(report[0]);
      if (::unshare(CLONE_NEWNET) != 0) ::_exit(2);
      // Sent to a neighbour that is not there: counted going out, and gone.
      if (std::system("ip link add kvd0 type veth peer name kvd1 && ip addr add 10.77.0.1/24 dev kvd0 && "
                      "ip link set kvd1 up && ip link set kvd0 up && "
                      "ip neigh add 10.77.0.2 lladdr 02:00:00:00:00:02 dev kvd0") != 0)
        ::_exit(2);
      const int ctl = ::socket(AF_INET, SOCK_DGRAM, 0);
      ethtool_value value{ETHTOOL_STXCSUM, c.checksum_offload ? 1u : 0u};
      ifreq ifr{};
      std::strcpy(ifr.ifr_name, "kvd0");
      ifr.ifr_data = reinterpret_cast<char*>(&value);
      if (::ioctl(ctl, SIOCETHTOOL, &ifr) != 0) ::_exit(3);
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9);
      ::inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
      Sender sender(true);
      sender.attach(fd);
      const std::string p = packet(0, 1200);
      for (int i = 0; i < 10; ++i) sender.add(to, p.data(), p.size());
      const bool pushed = sender.push();
      // The device's count of packets and bytes sent.
      std::ifstream dev("/proc/net/dev");
      std::string line, counts;
      while (std::getline(dev, line))
        if (line.find("kvd0:") != std::string::npos) counts = line.substr(line.find(':') + 1);
      const std::string out = std::to_string(pushed) + " " + std::to_string(sender.segmenting()) + " " + counts;
      (void)!::write(report[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(report[1]);
    std::string out(512, '\0');
    const auto n = ::read(report[0], out.data(), out.size());
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) {
      if (std::getenv("CI")) FAIL() << "no network namespace with a veth device";
      GTEST_SKIP() << "no network namespace with a veth device";
    }
    ASSERT_EQ(WEXITSTATUS(status), 0) << "could not set the device's checksum offload";
    std::istringstream fields(out);
    int pushed = 0, segmenting = 0;
    long long rx_bytes, rx_packets, skip, tx_bytes = 0, tx_packets = 0;
    fields >> pushed >> segmenting >> rx_bytes >> rx_packets;
    for (int i = 0; i < 6; ++i) fields >> skip;
    fields >> tx_bytes >> tx_packets;
    EXPECT_TRUE(pushed);
    if (!segmenting) EXPECT_GE(tx_packets, 10) << "refused, and then not sent one by one: " << out;
    // Ten payloads and their headers, however they were cut.
    EXPECT_GE(tx_bytes, 10 * 1200 + 42) << out;
    EXPECT_GE(tx_packets, c.least_packets) << out;
  }
}

}  // namespace
}  // namespace korvane::vantrel::udp
