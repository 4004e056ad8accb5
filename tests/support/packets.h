// IP packets made by hand for tests that write into a device, and a way to
// watch what the kernel receives from one.
#pragma once

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/support/netns.h"

namespace divi::testing {

// Ones' complement sum of 16-bit words, folded but not complemented.
inline uint32_t Sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i < n; i += 2) sum += i + 1 < n ? (p[i] << 8 | p[i + 1]) : p[i] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

using IPv4 = std::array<uint8_t, 4>;

// An IPv4 TCP segment src:sport -> dst:dport carrying `payload` bytes of the
// stream from `seq` (byte k of the stream is uint8_t(k)), with ACK (and PSH
// when asked) and correct checksums.
inline std::vector<uint8_t> TcpSegment(IPv4 src, IPv4 dst, uint16_t sport, uint16_t dport, uint32_t seq,
                                       size_t payload, bool psh) {
  std::vector<uint8_t> p(40 + payload);
  // clang-format off
  const uint8_t hdr[40] = {0x45, 0, uint8_t(p.size() >> 8), uint8_t(p.size()), 0, 1, 0x40, 0, 64, 6, 0, 0,
                           src[0], src[1], src[2], src[3], dst[0], dst[1], dst[2], dst[3],
                           uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport),
                           uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, 1,
                           0x50, uint8_t(0x10 | (psh ? 0x08 : 0)), 0xff, 0xff, 0, 0, 0, 0};
  // clang-format on
  std::memcpy(p.data(), hdr, sizeof hdr);
  for (size_t i = 0; i < payload; ++i) p[40 + i] = uint8_t(seq + i);
  const uint16_t ip = static_cast<uint16_t>(~Sum16(p.data(), 20));
  p[10] = uint8_t(ip >> 8);
  p[11] = uint8_t(ip);
  const uint32_t pseudo = Sum16(p.data() + 12, 8) + 6 + uint32_t(p.size() - 20);
  const uint16_t tcp = static_cast<uint16_t>(~Sum16(p.data() + 20, p.size() - 20, pseudo));
  p[36] = uint8_t(tcp >> 8);
  p[37] = uint8_t(tcp);
  return p;
}

// A packet socket in `ns` that receives what interface `ifname` hands to the
// kernel (IP packets, a joined one whole), not what leaves through it; reads
// give up after `timeout_ms`. -1 on failure.
inline int WatchInbound(const NetNs& ns, const char* ifname, int timeout_ms) {
  return ns.Within([&] {
    // Protocol 0 until the bind: a packet socket that listens from its
    // creation queues whatever any interface sends or receives (the kernel's
    // own router solicitations among them) before the bind and the filter.
    int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = int(if_nametoindex(ifname));
    int one = 1;
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    if (at.sll_ifindex == 0 || setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  });
}

}  // namespace divi::testing
