// The discovery's decision tree against a scripted RFC 3489 server on
// loopback: four sockets (127.0.0.1 and 127.0.0.2, two ports each) that
// answer, stay silent or misbehave as each case asks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "utils/stun.h"

namespace divi::utils {
namespace {

// Short retransmission so silent cases end quickly: by the header's rule each unanswered test
// costs three waits of 50, 100 and 100 ms, about a quarter second.
constexpr StunTiming kQuick{std::chrono::milliseconds(50), std::chrono::milliseconds(100), 3};

// Defaults answer every request from the socket it asks for and name the other address, which with
// the real source reported reads as no NAT.
struct Script {
  bool include_changed = true;
  bool answer_change_ip = true;
  bool answer_change_port = true;
  bool alt_answers = true;          // the other address answers at all
  bool wrong_source_first = false;  // test I answered from the other port
  bool ignore_change = false;       // change requests answered from where they came
  // The mapped address reported: the real source when empty.
  std::function<std::pair<std::string, uint16_t>(const sockaddr_in& from, bool to_alt_ip)> mapped;
};

class ScriptedServer {
 public:
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    for (int attempt = 0; attempt < 20 && !ok_; attempt++) ok_ = Open();
    // The serving thread starts only once all four sockets are bound; each test asserts ok()
    // before using the server.
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    // Serve polls with a 20 ms timeout, so it sees the flag within about that long; joining before
    // closing keeps the thread from polling closed descriptors.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  bool ok() const { return ok_; }
  std::string address() const { return fmt::format("127.0.0.1:{}", ports_[0]); }

 private:
  // Socket i: IP index i / 2 (127.0.0.1, 127.0.0.2), port index i % 2.
  bool Open() {
    // Clears sockets left by an earlier failed attempt, so a retry never leaks or reuses a
    // half-bound set.
    for (int& fd : fds_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    ports_ = {0, 0};
    for (int i = 0; i < 4; i++) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(i < 2 ? 0x7f000001 : 0x7f000002);
      a.sin_port = htons(ports_[i % 2]);
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        if (fd >= 0) close(fd);
        return false;
      }
      socklen_t len = sizeof(a);
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      ports_[i % 2] = ntohs(a.sin_port);
      fds_[i] = fd;
    }
    return true;
  }

  // Writes a 12-byte IPv4 address attribute: type, length 8, a zero byte, family 1, port high byte
  // first, then the four address bytes in network order; port 3478 becomes 0x0D 0x96.
  static void PutAddress(std::string& msg, uint16_t type, const std::string& ip, uint16_t port) {
    in_addr a{};
    inet_pton(AF_INET, ip.c_str(), &a);
    const auto* b = reinterpret_cast<const uint8_t*>(&a);
    uint8_t attr[12] = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0,    8,    0,    1,
                        static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), b[0], b[1], b[2], b[3]};
    msg.append(reinterpret_cast<char*>(attr), sizeof(attr));
  }

  void Serve() {
    while (!stop_) {
      std::array<pollfd, 4> p;
      for (int i = 0; i < 4; i++) p[i] = {fds_[i], POLLIN, 0};
      if (poll(p.data(), p.size(), 20) <= 0) continue;
      for (int i = 0; i < 4; i++) {
        if ((p[i].revents & POLLIN) == 0) continue;
        uint8_t buf[512];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(fds_[i], buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Only binding requests (type 0x0001) with a full 20-byte header get any answer.
        if (n < 20 || buf[0] != 0 || buf[1] != 1) continue;
        uint8_t change = 0;
        // CHANGE-REQUEST is recognised only as the first attribute; byte 27 is the last byte of
        // its value, where 4 asks for the other IP and 2 for the other port.
        if (n >= 28 && buf[20] == 0 && buf[21] == 3) change = buf[27];
        bool change_ip = (change & 4) != 0, change_port = (change & 2) != 0;
        bool at_alt = i >= 2;
        // These drops are how a case simulates filtering: the client just sees no answer to that
        // test.
        if (at_alt && !script_.alt_answers) continue;
        if (change_ip && !script_.answer_change_ip) continue;
        if (!change_ip && change_port && !script_.answer_change_port) continue;
        int out = i;
        if (!script_.ignore_change) {
          if (change_ip) out ^= 2;
          if (change_port) out ^= 1;
        }
        if (change == 0 && script_.wrong_source_first) out ^= 1;

        // Binding response type 0x0101 with a length patched below, followed by request bytes 4 to
        // 19 as the 16-byte transaction id.
        std::string msg("\x01\x01\x00\x00", 4);
        msg.append(reinterpret_cast<char*>(buf + 4), 16);
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
        auto mapped =
            script_.mapped ? script_.mapped(from, at_alt) : std::pair{std::string(ip), ntohs(from.sin_port)};
        PutAddress(msg, 0x0001, mapped.first, mapped.second);
        // Always names socket 3, the same socket that answers a change of both IP and port.
        if (script_.include_changed) PutAddress(msg, 0x0005, "127.0.0.2", ports_[1]);
        // Only the low length byte is set; the body is at most 24 bytes, so the high byte stays
        // zero.
        msg[3] = static_cast<char>(msg.size() - 20);
        sendto(fds_[out], msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  Script script_;
  std::array<int, 4> fds_{-1, -1, -1, -1};
  std::array<uint16_t, 2> ports_{0, 0};
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A router's public address in front of the client, the same for every
// destination.
std::pair<std::string, uint16_t> Translated(const sockaddr_in& from, bool) {
  // Same public address and the client's own port for every destination, so every test sees one
  // mapping.
  return {"203.0.113.5", ntohs(from.sin_port)};
}

TEST(DiscoverNat, DecisionTree) {
  struct Case {
    const char* name;
    Script script;
    NatType want;
  };
  std::vector<Case> cases;
  cases.push_back({"answers everything, real address", {}, NatType::kNoNat});
  {
    Script s;
    s.answer_change_ip = false;
    cases.push_back({"real address, other IP filtered", s, NatType::kSymmetricUdpFirewall});
  }
  {
    Script s;
    s.mapped = Translated;
    cases.push_back({"translated, everything passes", s, NatType::kFullCone});
  }
  {
    Script s;
    s.mapped = Translated;
    s.answer_change_ip = false;
    cases.push_back({"translated, only known IPs pass", s, NatType::kRestricted});
  }
  {
    Script s;
    s.mapped = Translated;
    s.answer_change_ip = false;
    s.answer_change_port = false;
    cases.push_back({"translated, only known IP and port pass", s, NatType::kPortRestricted});
  }
  {
    Script s;
    s.answer_change_ip = false;
    s.mapped = [](const sockaddr_in& from, bool alt) {
      return std::pair<std::string, uint16_t>{"203.0.113.5", ntohs(from.sin_port) + (alt ? 1 : 0)};
    };
    cases.push_back({"a new port per destination", s, NatType::kSymmetric});
  }
  {
    Script s;
    s.mapped = Translated;
    s.answer_change_ip = false;
    s.alt_answers = false;
    cases.push_back({"other address silent", s, NatType::kUnexpectedResponse});
  }
  for (auto& c : cases) {
    ScriptedServer server(c.script);
    ASSERT_TRUE(server.ok()) << c.name;
    auto r = DiscoverNat(server.address(), kQuick);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->nat, c.want) << c.name << ": got " << NatTypeName(r->nat);
    ASSERT_TRUE(r->mapped.has_value()) << c.name;
    EXPECT_EQ(r->mapped->family, 1);
    EXPECT_EQ(r->mapped->ip, c.script.mapped ? "203.0.113.5" : "127.0.0.1") << c.name;
  }
}

TEST(DiscoverNat, MisbehavingServers) {
  struct Case {
    const char* name;
    Script script;
    std::string error;
  };
  std::vector<Case> cases;
  {
    Script s;
    s.include_changed = false;
    cases.push_back({"no other address named", s, "Server error: no changed address."});
  }
  {
    Script s;
    s.wrong_source_first = true;
    cases.push_back({"test I answered from another port", s, "Server error: response IP/port"});
  }
  {
    Script s;
    s.ignore_change = true;
    cases.push_back({"change request answered from the same address", s, "Server error: response IP/port"});
  }
  for (auto& c : cases) {
    ScriptedServer server(c.script);
    ASSERT_TRUE(server.ok()) << c.name;
    auto r = DiscoverNat(server.address(), kQuick);
    // The message is only built when the assertion fails, that is when r holds a value, so reading
    // r->nat is then valid.
    ASSERT_FALSE(r.ok()) << c.name << ": " << NatTypeName(r->nat);
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

TEST(DiscoverNat, SilentServerMeansUdpBlocked) {
  // Bound so the requests are delivered, but nothing is read or sent back; silence is reported as
  // a result, not as an error.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);  // bound, never answers
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto r = DiscoverNat(fmt::format("127.0.0.1:{}", ntohs(a.sin_port)), kQuick);
  close(fd);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->nat, NatType::kUdpBlocked);
  EXPECT_FALSE(r->mapped.has_value());
}

}  // namespace
}  // namespace divi::utils
