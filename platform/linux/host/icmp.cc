// ICMP echo through a ping socket (SOCK_DGRAM, no privilege needed where
// net.ipv4.ping_group_range allows it) or, failing that, a raw socket.
#include <arpa/inet.h>
#include <linux/icmp.h>
#include <linux/icmpv6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/host.h"

namespace divi::platform {
namespace {

// These are the standard ICMP type numbers for echo request and echo reply, in ICMPv4 and ICMPv6.
constexpr uint8_t kEchoRequest4 = 8, kEchoReply4 = 0;
constexpr uint8_t kEchoRequest6 = 128, kEchoReply6 = 129;
// kHeader is the 8-byte echo header: type, code, checksum, identifier and sequence. kToken is the
// random payload that ties a reply to this request.
constexpr size_t kHeader = 8;
constexpr size_t kToken = 16;

// This is the Internet one's-complement sum over big-endian 16-bit words; an odd last byte counts
// as a high byte, and carries are folded back in. For example, bytes 08 00 00 00 sum to 0x0800,
// and its complement is 0xF7FF.
uint16_t Checksum(const uint8_t* data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += (uint32_t(data[i]) << 8) | data[i + 1];
  if (len % 2 != 0) sum += uint32_t(data[len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Owns one descriptor and closes it on scope exit, which covers every early return in IcmpEcho.
// Copying is deleted so the descriptor is never closed twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::optional<std::chrono::microseconds>> IcmpEcho(const std::string& ip,
                                                          std::chrono::milliseconds timeout) {
  sockaddr_storage dst{};
  socklen_t dst_len = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&dst);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&dst);
  // IPv4 parsing is tried before IPv6. The port stays zero, which ICMP ignores.
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    dst_len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    dst_len = sizeof(sockaddr_in6);
  } else {
    return Error(fmt::format("not an IP address: {}", ip));
  }
  const int proto = family == AF_INET ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};

  bool raw = false;
  // The unprivileged ping socket is tried first. The raw socket is tried only on a permission or
  // protocol error, and any other failure is returned.
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, proto);
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EPROTONOSUPPORT)) {
    fd = socket(family, SOCK_RAW | SOCK_CLOEXEC, proto);
    raw = true;
  }
  if (fd < 0) return Error(fmt::format("icmp socket: {}", std::strerror(errno)), errno);
  Fd sock(fd);
  if (raw && family == AF_INET) {
    // Only echo replies reach this socket.
    uint32_t filter = ~(1u << ICMP_ECHOREPLY);
    setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof(filter));
  }

  std::array<uint8_t, kHeader + kToken> req{};
  uint16_t id = 0, seq = 1;
  // A fresh random token and identifier per call keep replies to other pings from matching.
  if (getrandom(req.data() + kHeader, kToken, 0) != static_cast<ssize_t>(kToken) ||
      getrandom(&id, sizeof(id), 0) != sizeof(id))
    return Error("no random bytes");
  req[0] = family == AF_INET ? kEchoRequest4 : kEchoRequest6;
  req[4] = static_cast<uint8_t>(id >> 8);
  req[5] = static_cast<uint8_t>(id);
  req[6] = static_cast<uint8_t>(seq >> 8);
  req[7] = static_cast<uint8_t>(seq);
  if (family == AF_INET) {  // ICMPv6 checksums are the kernel's
    // The checksum is computed while bytes 2 and 3 are still zero, as the ICMP checksum requires.
    uint16_t sum = Checksum(req.data(), req.size());
    req[2] = static_cast<uint8_t>(sum >> 8);
    req[3] = static_cast<uint8_t>(sum);
  }

  // start is taken before sendto, so the measured time includes the send.
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + timeout;
  if (sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&dst), dst_len) < 0)
    return Error(fmt::format("icmp send to {}: {}", ip, std::strerror(errno)), errno);

  std::array<uint8_t, 1500> buf;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A passed deadline gives an empty optional, meaning no reply, not an error.
    if (left.count() <= 0) return std::optional<std::chrono::microseconds>();
    pollfd p{fd, POLLIN, 0};
    // The extra millisecond covers the part that duration_cast truncated; for example, 1.6 ms left
    // polls for 2 ms rather than 1 ms.
    int pr = poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) continue;
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    auto now = std::chrono::steady_clock::now();
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // An ICMP error for our own request (ping sockets report them): no reply.
      continue;
    }
    const uint8_t* msg = buf.data();
    size_t len = static_cast<size_t>(n);
    if (raw && family == AF_INET) {  // raw IPv4 sockets see the IP header
      if (len < sizeof(iphdr)) continue;
      // IHL is the low nibble counted in 32-bit words, so 0x45 means a 20-byte header to skip.
      size_t ihl = (msg[0] & 0x0f) * 4u;
      if (len < ihl) continue;
      msg += ihl;
      len -= ihl;
    }
    // Anything shorter than the request cannot hold the full token.
    if (len < req.size()) continue;
    if (msg[0] != (family == AF_INET ? kEchoReply4 : kEchoReply6)) continue;
    // Ping sockets rewrite the identifier; the kernel matched it already.
    if (raw && (msg[4] != req[4] || msg[5] != req[5])) continue;
    // Sequence number and token must both match the request.
    if (msg[6] != req[6] || msg[7] != req[7]) continue;
    if (std::memcmp(msg + kHeader, req.data() + kHeader, kToken) != 0) continue;
    // The reply must come from the address that was pinged.
    if (from.ss_family != family) continue;
    if (family == AF_INET && reinterpret_cast<sockaddr_in*>(&from)->sin_addr.s_addr != v4->sin_addr.s_addr)
      continue;
    if (family == AF_INET6 &&
        std::memcmp(&reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, &v6->sin6_addr, 16) != 0)
      continue;
    // The round-trip time runs from just before sending to just after this datagram was received.
    return std::optional(std::chrono::duration_cast<std::chrono::microseconds>(now - start));
  }
}

}  // namespace divi::platform
