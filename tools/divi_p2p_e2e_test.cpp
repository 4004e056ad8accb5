// Two divi-p2p nodes in two network namespaces joined by a veth pair find
// each other over mDNS and then ping each other. Multicast never leaves the
// namespaces the test creates.
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tools/test_process.h"

namespace {

using divi::testing::Process;
using divi::testing::RunCommand;
using namespace std::chrono_literals;

class Namespaces {
 public:
  Namespaces() {
    std::string tag = std::to_string(getpid() % 100000);
    a_ = "dp2p-a-" + tag;
    b_ = "dp2p-b-" + tag;
    std::string va = "dpa" + tag, vb = "dpb" + tag;
    ok_ = RunCommand({"ip", "netns", "add", a_}) == 0 && RunCommand({"ip", "netns", "add", b_}) == 0 &&
          RunCommand({"ip", "link", "add", va, "netns", a_, "type", "veth", "peer", "name", vb, "netns", b_}) == 0 &&
          RunCommand({"ip", "-n", a_, "addr", "add", "10.231.7.1/24", "dev", va}) == 0 &&
          RunCommand({"ip", "-n", b_, "addr", "add", "10.231.7.2/24", "dev", vb}) == 0 &&
          RunCommand({"ip", "-n", a_, "link", "set", va, "up"}) == 0 && RunCommand({"ip", "-n", b_, "link", "set", vb, "up"}) == 0 &&
          RunCommand({"ip", "-n", a_, "link", "set", "lo", "up"}) == 0 && RunCommand({"ip", "-n", b_, "link", "set", "lo", "up"}) == 0;
  }
  ~Namespaces() {
    // Deleting a namespace removes its veth end, and with it the pair.
    RunCommand({"ip", "netns", "del", a_});
    RunCommand({"ip", "netns", "del", b_});
  }
  bool ok() const { return ok_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  std::string a_, b_;
  bool ok_ = false;
};

std::string PeerIdFrom(Process& p) {
  auto line = p.WaitFor("peer id: ", 20s);
  return line ? line->substr(9) : "";
}

TEST(DiviP2pE2e, NodesInTwoNamespacesDiscoverEachOtherOverMdnsAndPing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  if (RunCommand({"ip", "netns", "list"}) != 0) GTEST_SKIP() << "the ip tool (iproute2) is not available";
  Namespaces ns;
  ASSERT_TRUE(ns.ok()) << "could not set up the namespaces";
  {
    auto node = [](const std::string& netns, const std::string& ip) {
      return std::vector<std::string>{"ip", "netns", "exec", netns, DIVI_P2P_BIN, "listen",
                                      "--listen", "/ip4/" + ip + "/tcp/4001", "--mdns", "--mdns-service",
                                      "_r2idezu._udp", "--mdns-interface", ip, "--mdns-interval", "1"};
    };
    Process a(node(ns.a(), "10.231.7.1"));
    Process b(node(ns.b(), "10.231.7.2"));
    std::string id_a = PeerIdFrom(a);
    std::string id_b = PeerIdFrom(b);
    ASSERT_FALSE(id_a.empty());
    ASSERT_FALSE(id_b.empty());

    auto found_by_a = a.WaitFor("mdns found " + id_b, 30s);
    auto found_by_b = b.WaitFor("mdns found " + id_a, 30s);
    ASSERT_TRUE(found_by_a.has_value());
    ASSERT_TRUE(found_by_b.has_value());
    EXPECT_NE(found_by_a->find("/ip4/10.231.7.2/tcp/4001"), std::string::npos) << *found_by_a;
    EXPECT_NE(found_by_b->find("/ip4/10.231.7.1/tcp/4001"), std::string::npos) << *found_by_b;

    // The announced address works.
    Process ping({"ip", "netns", "exec", ns.a(), DIVI_P2P_BIN, "ping", "/ip4/10.231.7.2/tcp/4001/p2p/" + id_b,
                  "--count", "3"});
    EXPECT_TRUE(ping.WaitFor("pong from " + id_b, 20s).has_value());
    EXPECT_EQ(ping.Wait(20s), 0);
    // Both processes end, by pid, before the namespaces go.
  }
}

}  // namespace
