/*
 * Classifies the NAT between this host and a STUN server with binding tests that use
 * CHANGE-REQUEST. DiscoverNat resolves the server, binds one UDP socket on a kernel-chosen port,
 * and runs up to four tests through a Session on that socket. Each test sends a binding request
 * with a fresh random transaction ID, retransmits with a growing wait, and accepts only a reply
 * that ParseResponse matches to that ID. The mapped and changed addresses and the source of each
 * reply then choose the NatType; an error results when the server answers from an unexpected
 * address.
 */
#include "utils/stun.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "settings/settings.h"
#include "utils/stun_internal.h"

namespace divi::utils {
namespace {

// Message types, attribute types and CHANGE-REQUEST flag bits. kChangeIp and kChangePort are OR-ed
// into the last byte of the CHANGE-REQUEST value.
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingResponse = 0x0101;
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kChangeRequest = 0x0003;
constexpr uint16_t kChangedAddress = 0x0005;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint16_t kOtherAddress = 0x802c;
constexpr uint32_t kMagicCookie = 0x2112a442;
constexpr uint8_t kChangeIp = 0x04;
constexpr uint8_t kChangePort = 0x02;
// One message shared by every case where a reply comes from an address the test did not expect.
constexpr char kResponseIpPort[] = "Server error: response IP/port";

}  // namespace

namespace stun_detail {
namespace {

// Reads a big-endian 16-bit value; the caller must make sure both bytes are in range.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// MAPPED-ADDRESS-style value: reserved, family (1 IPv4, 2 IPv6), port, address.
std::optional<Endpoint> ParseAddress(const uint8_t* v, size_t len, bool xored, const uint8_t* txid) {
  // Eight bytes cover an IPv4 value. IPv6 needs 20 (4 header bytes plus 16 address bytes), which
  // the next check enforces. Family 2 with fewer bytes, or any other family, is rejected.
  if (len < 8) return std::nullopt;
  Endpoint e;
  uint8_t fam = v[1];
  e.port = Get16(v + 2);
  if (fam == 1) {
    e.family = AF_INET;
    std::memcpy(e.addr.data(), v + 4, 4);
  } else if (fam == 2 && len >= 20) {
    e.family = AF_INET6;
    std::memcpy(e.addr.data(), v + 4, 16);
  } else {
    return std::nullopt;
  }
  // The port is XOR-ed with the cookie's high 16 bits, so 0x1234 becomes 0x3326. The address is
  // XOR-ed with the cookie followed by transaction ID bytes 4 to 15, so an IPv4 address uses the
  // cookie bytes alone.
  if (xored) {
    e.port ^= static_cast<uint16_t>(kMagicCookie >> 16);
    uint8_t key[16];
    key[0] = kMagicCookie >> 24;
    key[1] = (kMagicCookie >> 16) & 0xff;
    key[2] = (kMagicCookie >> 8) & 0xff;
    key[3] = kMagicCookie & 0xff;
    std::memcpy(key + 4, txid + 4, 12);
    for (size_t i = 0; i < (e.family == AF_INET ? 4u : 16u); i++) e.addr[i] ^= key[i];
  }
  return e;
}

}  // namespace

// Accepts only a binding response whose declared body fits within len and whose 16 bytes after the
// type and length equal txid. Anything else gives nullopt, so stray or stale datagrams are
// ignored.
std::optional<Response> ParseResponse(const uint8_t* msg, size_t len, const std::array<uint8_t, 16>& txid) {
  if (len < 20 || Get16(msg) != kBindingResponse) return std::nullopt;
  size_t body = Get16(msg + 2);
  if (20 + body > len || std::memcmp(msg + 4, txid.data(), 16) != 0) return std::nullopt;
  Response r;
  std::optional<Endpoint> xor_mapped, other;
  // Walks the attributes inside the declared body. An attribute whose value would run past the
  // body ends the walk, but what was found so far is kept. Values are padded to four bytes, so a
  // length of 5 advances by 4 + 8. A repeated attribute overwrites the earlier one, and an
  // unparseable value resets that field to nullopt.
  for (size_t pos = 20; pos + 4 <= 20 + body;) {
    uint16_t type = Get16(msg + pos);
    size_t alen = Get16(msg + pos + 2);
    const uint8_t* v = msg + pos + 4;
    if (pos + 4 + alen > 20 + body) break;
    switch (type) {
      case kMappedAddress:
        r.mapped = ParseAddress(v, alen, false, txid.data());
        break;
      case kXorMappedAddress:
        xor_mapped = ParseAddress(v, alen, true, txid.data());
        break;
      case kChangedAddress:
        r.changed = ParseAddress(v, alen, false, txid.data());
        break;
      case kOtherAddress:
        other = ParseAddress(v, alen, false, txid.data());
        break;
      default:
        break;
    }
    pos += 4 + ((alen + 3) & ~size_t{3});
  }
  // XOR-MAPPED-ADDRESS is only meaningful with the RFC 5389 cookie in front.
  bool cookie =
      Get16(txid.data()) == (kMagicCookie >> 16) && Get16(txid.data() + 2) == (kMagicCookie & 0xffff);
  // MAPPED-ADDRESS wins when present, and XOR-MAPPED-ADDRESS is only a fallback. CHANGED-ADDRESS
  // likewise wins over OTHER-ADDRESS.
  if (!r.mapped && xor_mapped && cookie) r.mapped = xor_mapped;
  if (!r.changed) r.changed = other;
  return r;
}

}  // namespace stun_detail

namespace {

using stun_detail::Endpoint;
using stun_detail::ParseResponse;
using stun_detail::Response;

// Every test goes through one socket, so all requests leave from the same local port; comparing
// mapped addresses across tests depends on that.
class Session {
 public:
  Session(int fd, StunTiming timing) : fd_(fd), timing_(timing) {}

  // One test: a binding request to dest, retransmitted until an answer.
  Result<std::optional<Response>> Test(const Endpoint& dest, uint8_t change) {
    // The random bytes fill the whole 16-byte field after the type and length, including the
    // cookie position.
    std::array<uint8_t, 16> txid;
    if (getrandom(txid.data(), txid.size(), 0) != static_cast<ssize_t>(txid.size()))
      return Error("no random bytes");
    // The request is the 20-byte header, plus an 8-byte CHANGE-REQUEST attribute when change is
    // non-zero. The header's length field counts only that attribute.
    std::array<uint8_t, 28> req{};
    req[0] = kBindingRequest >> 8;
    req[1] = kBindingRequest & 0xff;
    req[3] = change != 0 ? 8 : 0;
    std::memcpy(req.data() + 4, txid.data(), 16);
    size_t req_len = 20;
    if (change != 0) {
      req[21] = kChangeRequest;
      req[23] = 4;
      req[27] = change;
      req_len = 28;
    }
    sockaddr_storage to;
    socklen_t to_len = dest.ToSockaddr(&to);
    // The wait starts at timing_.initial and doubles after each unanswered send, up to
    // timing_.max_wait; with 100 ms and a 400 ms cap the waits run 100, 200, 400, 400. After
    // timing_.requests sends with no reply, the result is an empty optional, not an error.
    auto wait = timing_.initial;
    for (int sent = 0; sent < timing_.requests; sent++) {
      if (sendto(fd_, req.data(), req_len, 0, reinterpret_cast<sockaddr*>(&to), to_len) < 0)
        return Error(fmt::format("stun send: {}", std::strerror(errno)), errno);
      auto deadline = std::chrono::steady_clock::now() + wait;
      // Waits out the full deadline for this send. Poll timeouts, failed reads and non-matching
      // datagrams all keep waiting instead of resending early.
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        int pr = poll(&p, 1, static_cast<int>(left.count()));
        if (pr <= 0) continue;
        std::array<uint8_t, 1500> buf;
        sockaddr_storage from{};
        socklen_t from_len = sizeof(from);
        ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n <= 0) continue;  // ICMP errors surface here; the test goes on waiting
        auto r = ParseResponse(buf.data(), static_cast<size_t>(n), txid);
        if (!r) continue;
        // The sender's address is recorded so DiscoverNat can check which server address answered.
        r->source = Endpoint::From(from);
        return std::optional<Response>(std::move(*r));
      }
      wait = std::min(wait * 2, timing_.max_wait);
    }
    return std::optional<Response>();
  }

 private:
  int fd_;
  StunTiming timing_;
};

// Splits the text into host and port, with 3478 as the default. Brackets give "[v6]:port", and
// exactly one colon gives "host:port". Text with several colons and no brackets is taken as a bare
// IPv6 host. "[::1]" alone keeps the default port, and a missing ']' is an error.
Result<Endpoint> Resolve(const std::string& server) {
  std::string host = server, port = "3478";
  if (!server.empty() && server.front() == '[') {
    auto close = server.find(']');
    if (close == std::string::npos) return Errorf("bad STUN server address: {}", server);
    host = server.substr(1, close - 1);
    if (close + 1 < server.size() && server[close + 1] == ':') port = server.substr(close + 2);
  } else if (auto colon = server.rfind(':'); colon != std::string::npos && server.find(':') == colon) {
    host = server.substr(0, colon);
    port = server.substr(colon + 1);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) return Errorf("lookup {}: {}", host, gai_strerror(rc));
  // Takes the first IPv4 result if there is one, otherwise the first result of any family.
  const addrinfo* pick = res;
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  sockaddr_storage ss{};
  std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
  freeaddrinfo(res);
  return Endpoint::From(ss);
}

}  // namespace

// The return after the switch covers values outside the listed enumerators.
const char* NatTypeName(NatType type) {
  switch (type) {
    case NatType::kUnexpectedResponse:
      return "Unexpected response from the STUN server";
    case NatType::kNoNat:
      return "Not behind a NAT";
    case NatType::kUdpBlocked:
      return "UDP is blocked";
    case NatType::kFullCone:
      return "Full cone NAT";
    case NatType::kSymmetric:
      return "Symmetric NAT";
    case NatType::kRestricted:
      return "Restricted NAT";
    case NatType::kPortRestricted:
      return "Port restricted NAT";
    case NatType::kSymmetricUdpFirewall:
      return "Symmetric UDP firewall";
  }
  return "Unexpected response from the STUN server";
}

Result<StunDiscovery> DiscoverNat(const std::string& server_text, StunTiming timing) {
  auto server = Resolve(server_text);
  if (!server) return server.error();
  // The socket family follows the server's address, so an IPv6 server gets an IPv6 socket.
  int fd = socket(server->family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("stun socket: {}", std::strerror(errno));
  // Closes fd on every return below, errors included.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  // A zeroed address of the right family binds the wildcard address with port 0, so the kernel
  // picks the port; getsockname reads it back.
  sockaddr_storage any{};
  any.ss_family = static_cast<sa_family_t>(server->family);
  socklen_t any_len = server->family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), any_len) != 0)
    return Errorf("stun bind: {}", std::strerror(errno));
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof(bound);
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);

  // Our own address towards the server, as the routing table picks it.
  Endpoint local = Endpoint::From(bound);
  {
    // The bound address is the wildcard, so a second UDP socket is connected to the server, which
    // sends nothing, to learn the source address routing picks. The port is kept from fd. If any
    // step fails, local keeps the wildcard address.
    int probe = socket(server->family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage to;
    socklen_t to_len = server->ToSockaddr(&to);
    sockaddr_storage me{};
    socklen_t me_len = sizeof(me);
    if (probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&to), to_len) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&me), &me_len) == 0) {
      uint16_t port = local.port;
      local = Endpoint::From(me);
      local.port = port;
    }
    if (probe >= 0) close(probe);
  }

  Session s(fd, timing);
  StunDiscovery out;

  // Test I.
  auto r1 = s.Test(*server, 0);
  // Test I: errors pass straight through. No reply after all retries means UDP is blocked, and no
  // mapped address is reported.
  if (!r1) return r1.error();
  if (!r1->has_value()) return StunDiscovery{NatType::kUdpBlocked, std::nullopt};
  const Response& first = **r1;
  // The first reply must come from exactly the resolved address and port, and it must name a
  // changed address for the later tests.
  if (!(first.source == *server)) return Error(kResponseIpPort);
  if (!first.changed) return Error("Server error: no changed address.");
  if (first.mapped)
    out.mapped = StunAddress{first.mapped->family == AF_INET ? 1 : 2, first.mapped->Ip(), first.mapped->port};
  const Endpoint changed = *first.changed;

  // Test II: change IP and port.
  auto r2 = s.Test(*server, kChangeIp | kChangePort);
  if (!r2) return r2.error();
  // A reply to change-IP-and-port must differ from the server in both address and port.
  if (r2->has_value() && ((*r2)->source.SameIp(*server) || (*r2)->source.port == server->port))
    return Error(kResponseIpPort);
  // A mapped address equal to our own means no translation. Then a reply to Test II means no NAT,
  // and silence means a symmetric UDP firewall.
  if (first.mapped && *first.mapped == local) {
    out.nat = r2->has_value() ? NatType::kNoNat : NatType::kSymmetricUdpFirewall;
    return out;
  }
  // Behind a NAT, a reply from the other IP and port means the mapping accepts packets from any
  // outside host: full cone.
  if (r2->has_value()) {
    out.nat = NatType::kFullCone;
    return out;
  }

  // Test I to the other address.
  auto r3 = s.Test(changed, 0);
  if (!r3) return r3.error();
  if (!r3->has_value()) {
    out.nat = NatType::kUnexpectedResponse;
    return out;
  }
  if (!((*r3)->source == changed)) return Error(kResponseIpPort);
  if (!first.mapped || !(*r3)->mapped || !(*(*r3)->mapped == *first.mapped)) {
    out.nat = NatType::kSymmetric;
    return out;
  }

  // Test III: change port only.
  auto r4 = s.Test(changed, kChangePort);
  // Test III: no reply to change-port-only means port restricted. A reply from the same IP on
  // another port means restricted, and any other source is an error.
  if (!r4) return r4.error();
  if (!r4->has_value()) {
    out.nat = NatType::kPortRestricted;
    return out;
  }
  if ((*r4)->source.SameIp(changed) && (*r4)->source.port != changed.port) {
    out.nat = NatType::kRestricted;
    return out;
  }
  return Error(kResponseIpPort);
}

// Uses the configured server and the default value of the timing parameter.
Result<StunDiscovery> DiscoverNat() { return DiscoverNat(settings::StunServer()); }

}  // namespace divi::utils
