// The parts of the STUN client that read untrusted datagrams, visible to
// their tests and fuzz target.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace divi::utils::stun_detail {

// An endpoint as bytes and port, comparable whatever its socket form.
struct Endpoint {
  int family = 0;  // AF_INET / AF_INET6
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;

  bool SameIp(const Endpoint& o) const {
    size_t n = family == AF_INET ? 4 : 16;
    return family == o.family && std::memcmp(addr.data(), o.addr.data(), n) == 0;
  }
  bool operator==(const Endpoint& o) const { return SameIp(o) && port == o.port; }

  std::string Ip() const {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, addr.data(), text, sizeof(text));
    return text;
  }
  socklen_t ToSockaddr(sockaddr_storage* ss) const {
    *ss = {};
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      std::memcpy(&a->sin_addr, addr.data(), 4);
      return sizeof(sockaddr_in);
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    std::memcpy(&a->sin6_addr, addr.data(), 16);
    return sizeof(sockaddr_in6);
  }
  static Endpoint From(const sockaddr_storage& ss) {
    Endpoint e;
    if (ss.ss_family == AF_INET) {
      auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
      e.family = AF_INET;
      e.port = ntohs(a->sin_port);
      std::memcpy(e.addr.data(), &a->sin_addr, 4);
    } else if (ss.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
      e.family = AF_INET6;
      e.port = ntohs(a->sin6_port);
      std::memcpy(e.addr.data(), &a->sin6_addr, 16);
    }
    return e;
  }
};

struct Response {
  Endpoint source;  // where the answer came from
  std::optional<Endpoint> mapped;
  std::optional<Endpoint> changed;  // CHANGED-ADDRESS, else OTHER-ADDRESS
};

// A binding response carrying txid, or nullopt for anything else; the source
// is left for the caller to fill in.
std::optional<Response> ParseResponse(const uint8_t* msg, size_t len, const std::array<uint8_t, 16>& txid);

}  // namespace divi::utils::stun_detail
