// Socket helpers of the host layer that read the same on every system; each
// platform's host library compiles this file.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "platform/host.h"

namespace divi::platform {
namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void CloseSocket(Socket s) { closesocket(s); }
bool NetReady() {
  static const bool ok = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}
const char* GaiText(int rc) { return gai_strerrorA(rc); }
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void CloseSocket(Socket s) { close(s); }
bool NetReady() { return true; }
const char* GaiText(int rc) { return gai_strerror(rc); }
#endif

bool BindAndListen(Socket s, const sockaddr* a, socklen_t len) {
#ifndef _WIN32
  // As the real listeners do: connections of an earlier run that linger in
  // TIME_WAIT on the port do not keep it from being listened on again.
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
#endif
  return bind(s, a, len) == 0 && listen(s, 1) == 0;
}

}  // namespace

bool CanListenTcp(int port) {
  if (port < 0 || port > 65535 || !NetReady()) return false;
  // The dual-stack wildcard covers every local address; IPv4 alone where
  // the host has no IPv6.
  bool ok = false;
  Socket s = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  if (s != kNoSocket) {
    int off = 0;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof(off));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ok = BindAndListen(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  } else {
    s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == kNoSocket) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok = BindAndListen(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  CloseSocket(s);
  return ok;
}

Result<std::string> ResolveHost(const std::string& host) {
  if (!NetReady()) return Error("sockets unavailable");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) return Error(fmt::format("lookup {}: {}", host, GaiText(rc)));
  const addrinfo* pick = res;
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr =
      pick->ai_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(pick->ai_addr)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(pick->ai_addr)->sin6_addr);
  inet_ntop(pick->ai_family, addr, text, sizeof(text));
  freeaddrinfo(res);
  return std::string(text);
}

}  // namespace divi::platform
