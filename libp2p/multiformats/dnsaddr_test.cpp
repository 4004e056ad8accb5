#include "libp2p/multiformats/dnsaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace libp2p {
namespace {

// A DNS server on 127.0.0.1 that answers TXT queries from a table. Names it
// does not know get NXDOMAIN; names in `silent` get no answer at all.
class TxtServer {
 public:
  TxtServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TxtServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  std::string servers() const { return "127.0.0.1:" + std::to_string(port_); }
  void Add(const std::string& name, const std::string& txt) {
    std::lock_guard lock(mu_);
    records_[name].push_back(txt);
  }
  void Silence(const std::string& name) {
    std::lock_guard lock(mu_);
    silent_.push_back(name);
  }
  int queries() const { return queries_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[512];
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 12) continue;
      ++queries_;
      // Question: labels from offset 12, then type and class.
      std::string name;
      size_t pos = 12;
      while (pos < static_cast<size_t>(n) && buf[pos] != 0) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(buf + pos + 1), buf[pos]);
        pos += buf[pos] + 1;
      }
      size_t question_end = pos + 5;
      if (question_end > static_cast<size_t>(n)) continue;
      std::vector<std::string> answers;
      {
        std::lock_guard lock(mu_);
        if (std::find(silent_.begin(), silent_.end(), name) != silent_.end()) continue;
        auto it = records_.find(name);
        if (it != records_.end())
          answers = it->second;
        else
          answers = {"\x01"};  // marker for NXDOMAIN
      }
      bool nxdomain = answers.size() == 1 && answers[0] == "\x01";
      std::vector<uint8_t> out(buf, buf + question_end);
      out[2] = 0x81;  // response, recursion desired
      out[3] = nxdomain ? 0x83 : 0x80;
      out[6] = 0;
      out[7] = nxdomain ? 0 : static_cast<uint8_t>(answers.size());
      out[8] = out[9] = out[10] = out[11] = 0;
      if (!nxdomain) {
        for (const auto& txt : answers) {
          // Character strings of at most 255 bytes each.
          std::vector<uint8_t> rdata;
          for (size_t i = 0; i < txt.size(); i += 255) {
            size_t len = std::min<size_t>(255, txt.size() - i);
            rdata.push_back(static_cast<uint8_t>(len));
            rdata.insert(rdata.end(), txt.begin() + i, txt.begin() + i + len);
          }
          uint8_t rr[] = {0xc0,
                          0x0c,
                          0,
                          16,
                          0,
                          1,
                          0,
                          0,
                          0,
                          60,
                          static_cast<uint8_t>(rdata.size() >> 8),
                          static_cast<uint8_t>(rdata.size())};
          out.insert(out.end(), rr, rr + sizeof rr);
          out.insert(out.end(), rdata.begin(), rdata.end());
        }
      }
      sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> records_;
  std::vector<std::string> silent_;
  std::thread thread_;
};

constexpr char kA[] = "QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN";
constexpr char kB[] = "12D3KooWLGuL93z6dPNUmTAFaWvoVe6NW22igSpLf81qKZWrjCqd";

Multiaddr Ma(const std::string& text) { return Multiaddr::FromString(text).value(); }

std::vector<std::string> Texts(const std::vector<Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.ToString());
  return out;
}

class Dnsaddr : public testing::Test {
 protected:
  void SetUp() override {
    std::string a = kA, b = kB;
    // bootstrap.example: two peers directly, and a nested name for more of A.
    server_.Add("_dnsaddr.bootstrap.example", "dnsaddr=/ip4/192.0.2.1/tcp/4001/p2p/" + a);
    server_.Add("_dnsaddr.bootstrap.example", "dnsaddr=/ip4/192.0.2.2/udp/4001/quic-v1/p2p/" + b);
    server_.Add("_dnsaddr.bootstrap.example", "dnsaddr=/dnsaddr/sub.example/p2p/" + a);
    server_.Add("_dnsaddr.bootstrap.example", "unrelated text record");
    server_.Add("_dnsaddr.bootstrap.example", "dnsaddr=/ip4/not-an-address");
    server_.Add("_dnsaddr.sub.example", "dnsaddr=/ip6/2001:db8::1/tcp/4001/p2p/" + a);
    server_.Add("_dnsaddr.sub.example", "dnsaddr=/ip6/2001:db8::2/tcp/4001/p2p/" + b);
    // A record longer than one character string.
    server_.Add("_dnsaddr.long.example",
                "dnsaddr=/dns4/" + std::string(200, 'x') + ".example/tcp/443/wss/p2p/" + a);
    server_.Add("_dnsaddr.loop1.example", "dnsaddr=/dnsaddr/loop2.example");
    server_.Add("_dnsaddr.loop2.example", "dnsaddr=/dnsaddr/loop1.example");
    server_.Add("_dnsaddr.loop2.example", "dnsaddr=/ip4/192.0.2.9/tcp/1");
    server_.Silence("_dnsaddr.silent.example");
    options_.servers = server_.servers();
    options_.timeout = std::chrono::milliseconds(3000);
  }

  TxtServer server_;
  DnsaddrOptions options_;
};

TEST_F(Dnsaddr, ResolvesRecursivelyAndFiltersByPeer) {
  std::string a = kA, b = kB;
  struct {
    std::string addr;
    std::vector<std::string> want;
  } cases[] = {
      {"/dnsaddr/bootstrap.example",
       {"/ip4/192.0.2.1/tcp/4001/p2p/" + a, "/ip4/192.0.2.2/udp/4001/quic-v1/p2p/" + b,
        "/ip6/2001:db8::1/tcp/4001/p2p/" + a}},
      {"/dnsaddr/bootstrap.example/p2p/" + a,
       {"/ip4/192.0.2.1/tcp/4001/p2p/" + a, "/ip6/2001:db8::1/tcp/4001/p2p/" + a}},
      {"/dnsaddr/bootstrap.example/p2p/" + b, {"/ip4/192.0.2.2/udp/4001/quic-v1/p2p/" + b}},
      {"/dnsaddr/long.example", {"/dns4/" + std::string(200, 'x') + ".example/tcp/443/wss/p2p/" + a}},
      {"/dnsaddr/missing.example", {}},
      {"/ip4/192.0.2.5/tcp/1", {"/ip4/192.0.2.5/tcp/1"}},
  };
  for (const auto& c : cases) {
    auto got = ResolveDnsaddr(Ma(c.addr), options_);
    ASSERT_TRUE(got.ok()) << c.addr << ": " << got.error().message();
    EXPECT_EQ(Texts(*got), c.want) << c.addr;
  }
}

TEST_F(Dnsaddr, StopsAtTheDepthLimit) {
  options_.max_depth = 3;
  auto got = ResolveDnsaddr(Ma("/dnsaddr/loop1.example"), options_);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Each pass through loop2 yields the same address until the limit cuts the loop.
  EXPECT_EQ(Texts(*got), std::vector<std::string>{"/ip4/192.0.2.9/tcp/1"});
  EXPECT_LE(server_.queries(), 2 * (options_.max_depth + 1));

  options_.max_results = 1;
  got = ResolveDnsaddr(Ma("/dnsaddr/bootstrap.example"), options_);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 1u);
}

TEST_F(Dnsaddr, TimesOutOnASilentServer) {
  options_.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto got = ResolveDnsaddr(Ma("/dnsaddr/silent.example"), options_);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("timed out"), std::string::npos) << got.error().message();
  // Generous bound: the point is that it returns, not how fast.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(DnsaddrOptions, RejectsBadServerList) {
  DnsaddrOptions options;
  options.servers = "not a server";
  EXPECT_FALSE(ResolveDnsaddr(Multiaddr::FromString("/dnsaddr/a.example").value(), options).ok());
}

}  // namespace
}  // namespace libp2p
