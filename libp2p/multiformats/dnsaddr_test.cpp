/*
 * Tests /dnsaddr and /dns resolution against a local DNS server that the fixture fills with TXT
 * and address records. The tests cover recursive resolution with peer filtering, the depth and
 * result limits, the timeout on a name that never gets an answer, name-to-address rewriting, and
 * rejection of a bad server list.
 */
#include "libp2p/multiformats/dnsaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/dns_server.h"

namespace libp2p {
namespace {

constexpr char kA[] = "QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN";
constexpr char kB[] = "12D3KooWLGuL93z6dPNUmTAFaWvoVe6NW22igSpLf81qKZWrjCqd";

// Meant only for text known to parse, since the Result is unwrapped with value().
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
    // The nested name carries /p2p/A as its suffix, so only sub.example's record for A survives,
    // not the one for B.
    server_.Add("_dnsaddr.bootstrap.example", "dnsaddr=/dnsaddr/sub.example/p2p/" + a);
    // Neither this record, which lacks the "dnsaddr=" prefix, nor the next one, whose ip4 value is
    // invalid, may contribute an address.
    server_.Add("_dnsaddr.bootstrap.example", "unrelated text record");
    server_.Add("_dnsaddr.bootstrap.example", "dnsaddr=/ip4/not-an-address");
    server_.Add("_dnsaddr.sub.example", "dnsaddr=/ip6/2001:db8::1/tcp/4001/p2p/" + a);
    server_.Add("_dnsaddr.sub.example", "dnsaddr=/ip6/2001:db8::2/tcp/4001/p2p/" + b);
    // A record longer than one character string.
    server_.Add("_dnsaddr.long.example",
                "dnsaddr=/dns4/" + std::string(200, 'x') + ".example/tcp/443/wss/p2p/" + a);
    // loop1 and loop2 name each other, so only the depth limit ends the recursion. loop2's ip4
    // record is the only address they can give.
    server_.Add("_dnsaddr.loop1.example", "dnsaddr=/dnsaddr/loop2.example");
    server_.Add("_dnsaddr.loop2.example", "dnsaddr=/dnsaddr/loop1.example");
    server_.Add("_dnsaddr.loop2.example", "dnsaddr=/ip4/192.0.2.9/tcp/1");
    // Marks the name that the timeout test expects to get no answer for.
    server_.Silence("_dnsaddr.silent.example");
    options_.servers = server_.servers();
    options_.timeout = std::chrono::milliseconds(3000);
  }

  divi::testing::DnsServer server_;
  DnsaddrOptions options_;
};

TEST_F(Dnsaddr, ResolvesRecursivelyAndFiltersByPeer) {
  std::string a = kA, b = kB;
  // The first case expects both direct records plus only sub.example's ::1 address. The
  // long.example case checks that a record over 255 bytes comes back joined, with its /dns4 name
  // left unresolved.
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
    // missing.example must give an empty list with no error, and a plain ip4 address must come
    // back unchanged.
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
  // The four TXT queries fit well within 2 × (3 + 1) = 8.
  EXPECT_LE(server_.queries(), 2 * (options_.max_depth + 1));

  // The cap stops the first level after one of bootstrap.example's three addresses.
  options_.max_results = 1;
  got = ResolveDnsaddr(Ma("/dnsaddr/bootstrap.example"), options_);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 1u);
}

TEST_F(Dnsaddr, TimesOutOnASilentServer) {
  // A 300 ms budget gives each try the 100 ms floor, and the overall deadline ends the wait with
  // "timed out".
  options_.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto got = ResolveDnsaddr(Ma("/dnsaddr/silent.example"), options_);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("timed out"), std::string::npos) << got.error().message();
  // Generous bound: the point is that it returns, not how fast.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(Dnsaddr, ResolvesDnsNamesToAddresses) {
  server_.AddAddress("node.example", "192.0.2.7");
  server_.AddAddress("node.example", "2001:db8::7");
  server_.AddAddress("v4only.example", "192.0.2.8");
  std::string a = kA;
  // /dns6 on a name that has only an A record gives an empty list, as a missing name does, not an
  // error.
  struct {
    std::string addr;
    std::vector<std::string> want;  // in any order
  } cases[] = {
      {"/dns4/node.example/tcp/4001/p2p/" + a, {"/ip4/192.0.2.7/tcp/4001/p2p/" + a}},
      {"/dns6/node.example/tcp/4001", {"/ip6/2001:db8::7/tcp/4001"}},
      {"/dns/node.example/tcp/1", {"/ip4/192.0.2.7/tcp/1", "/ip6/2001:db8::7/tcp/1"}},
      {"/dns6/v4only.example/tcp/1", {}},
      {"/dns4/missing.example/tcp/1", {}},
      {"/ip4/192.0.2.5/tcp/1", {"/ip4/192.0.2.5/tcp/1"}},
  };
  for (const auto& c : cases) {
    auto got = ResolveDns(Ma(c.addr), options_);
    ASSERT_TRUE(got.ok()) << c.addr << ": " << got.error().message();
    auto texts = Texts(*got);
    // Sorting removes any dependence on answer order; the want lists are already written in sorted
    // order.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, c.want) << c.addr;
  }
  EXPECT_TRUE(IsDnsMultiaddr(Ma("/dns/x.example/tcp/1")));
  // /dnsaddr is not one of the prefixes that ResolveDns looks up.
  EXPECT_FALSE(IsDnsMultiaddr(Ma("/dnsaddr/x.example")));
}

TEST(DnsaddrOptions, RejectsBadServerList) {
  DnsaddrOptions options;
  // Init fails when c-ares rejects the list, so the call errors before any query is sent.
  options.servers = "not a server";
  EXPECT_FALSE(ResolveDnsaddr(Multiaddr::FromString("/dnsaddr/a.example").value(), options).ok());
}

}  // namespace
}  // namespace libp2p
