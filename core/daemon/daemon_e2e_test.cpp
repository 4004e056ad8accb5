// Engines in network namespaces on one bridged segment, with real TUN
// devices, driven through divi-engine-test-node.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/daemon/engine_node_fixture.h"
#include "tests/support/netns.h"
#include "tests/support/packets.h"
#include "tests/support/process.h"

namespace divi::core::daemon {
namespace {

using namespace std::chrono_literals;
using divi::testing::NetNs;
using divi::testing::Process;

using testing::kGhost;
using testing::Node;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DIVI_REQUIRE_NETNS();
    // Provider lookups go to a closed loopback port.
    setenv("DIVI_PROVIDER_SERVERS", "https://127.0.0.1:9", 1);
    sw_ = std::make_unique<NetNs>("sw");
    ASSERT_TRUE(divi::testing::AddBridge(*sw_, "br0"));
    for (int i = 0; i < 3; ++i) {
      ns_.push_back(std::make_unique<NetNs>(std::string(1, char('a' + i))));
      ASSERT_TRUE(divi::testing::Attach(*ns_[i], "eth0", "10.1.0." + std::to_string(i + 1) + "/24", *sw_,
                                        "br0", "p" + std::to_string(i)));
    }
  }
  std::unique_ptr<Node> Start(int i) {
    return std::make_unique<Node>(*ns_[i], std::string(1, char('a' + i)), "10.1.0." + std::to_string(i + 1),
                                  "10.77.0." + std::to_string(i + 1) + "/32");
  }
  int Ping(int from, const std::string& to, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"ping", "-c", "3", "-i", "0.2", "-W", "3"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(to);
    return ns_[from]->Run(argv);
  }

  std::unique_ptr<NetNs> sw_;
  std::vector<std::unique_ptr<NetNs>> ns_;
};

TEST_F(EngineTest, PingAndTcpBothWays) {
  auto a = Start(0), b = Start(1);
  a->AddMember(*b);
  b->AddMember(*a);
  EXPECT_EQ(Ping(0, b->vpn()), 0);
  EXPECT_EQ(Ping(1, a->vpn()), 0);
  // iperf3 -n counts what the sender wrote to its socket, not what arrived
  // (under load much of it may still be queued when the test ends), so the
  // counters are held against the bytes the receiver reports.
  auto transfer = [&](bool reverse) -> uint64_t {
    Process server(ns_[1]->Exec({"iperf3", "-s", "-1", "--forceflush", "-B", b->vpn()}));
    EXPECT_TRUE(server.WaitForText("listening", 10s));
    std::vector<std::string> argv{"iperf3", "-c", b->vpn(), "-n", "2M", "-J"};
    if (reverse) argv.push_back("-R");
    auto run = ns_[0]->Capture(argv);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(server.Wait(10s), 0);
    auto report = nlohmann::json::parse(run.output, nullptr, false);
    if (report.is_discarded()) return 0;
    return report["end"]["sum_received"]["bytes"].get<uint64_t>();
  };
  const uint64_t b0 = b->Rx(), up = transfer(false);
  EXPECT_GT(up, 0u);
  // B's device took at least the payload B's receiver got.
  EXPECT_GE(b->Rx() - b0, up);
  const uint64_t a0 = a->Rx(), down = transfer(true);
  EXPECT_GT(down, 0u);
  EXPECT_GE(a->Rx() - a0, down);
  EXPECT_EQ(a->Command("state " + b->id(), "state "), "state p2p");
}

TEST_F(EngineTest, RoutedSubnetFollowsRouteChanges) {
  // The same subnet sits behind B and C.
  for (int i : {1, 2}) {
    ASSERT_EQ(ns_[i]->Ip({"addr", "add", "192.168.50.1/24", "dev", "lo"}), 0);
  }
  auto a = Start(0), b = Start(1), c = Start(2);
  a->AddMember(*b);
  a->AddMember(*c, "192.168.50.0/24=200");
  b->AddMember(*a);
  c->AddMember(*a);
  uint64_t b0 = b->Rx(), c0 = c->Rx();
  EXPECT_EQ(Ping(0, "192.168.50.1"), 0);
  EXPECT_GT(c->Rx(), c0);
  EXPECT_EQ(b->Rx(), b0);

  // B announces it with a higher priority: the traffic moves to B at once.
  a->Command("add " + b->id() + " - 192.168.50.0/24=250");
  b0 = b->Rx();
  c0 = c->Rx();
  EXPECT_EQ(Ping(0, "192.168.50.1"), 0);
  EXPECT_GT(b->Rx(), b0);
  EXPECT_EQ(c->Rx(), c0);

  // B withdraws it: back to C, and the system route stays for C.
  a->Command("set " + b->id() + " " + b->vpn() + "/32 -");
  c0 = c->Rx();
  EXPECT_EQ(Ping(0, "192.168.50.1"), 0);
  EXPECT_GT(c->Rx(), c0);

  // Nobody routes it any more: the system route is gone.
  a->Command("set " + c->id() + " " + c->vpn() + "/32 -");
  auto routes = ns_[0]->Capture({"ip", "route", "show", "dev", "tun0"});
  EXPECT_EQ(routes.output.find("192.168.50.0/24"), std::string::npos) << routes.output;
  EXPECT_NE(routes.output.find("10.77.0.3"), std::string::npos) << routes.output;
}

TEST_F(EngineTest, NonMemberStreamIsReset) {
  auto a = Start(0), b = Start(1);
  a->AddMember(*b);  // B does not know A
  uint64_t b0 = b->Rx();
  EXPECT_NE(Ping(0, b->vpn()), 0);
  EXPECT_EQ(b->Rx(), b0);
  EXPECT_TRUE(a->Logged("error: yamux: stream reset"));
  b->AddMember(*a);
  EXPECT_EQ(Ping(0, b->vpn()), 0);
}

TEST_F(EngineTest, SpoofedSourceIsDropped) {
  auto a = Start(0), b = Start(1);
  a->AddMember(*b);
  b->AddMember(*a);
  ASSERT_EQ(ns_[1]->Ip({"addr", "add", "10.77.0.99/32", "dev", "lo"}), 0);
  uint64_t a0 = a->Rx();
  EXPECT_NE(Ping(1, a->vpn(), {"-I", "10.77.0.99"}), 0);
  EXPECT_EQ(a->Rx(), a0);
  EXPECT_TRUE(a->Logged("source 10.77.0.99 is not one of its addresses or routes"));
  // Once B routes that address, the same packets are let in.
  a->Command("add " + b->id() + " - 10.77.0.99/32=100");
  EXPECT_EQ(Ping(1, a->vpn(), {"-I", "10.77.0.99"}), 0);
  // Withdrawn again: dropped again, though the address was let in before.
  a->Command("set " + b->id() + " " + b->vpn() + "/32 -");
  a0 = a->Rx();
  EXPECT_NE(Ping(1, a->vpn(), {"-I", "10.77.0.99"}), 0);
  EXPECT_EQ(a->Rx(), a0);
}

// TCP segments from a member that stop on a full segment without PSH (the
// receiving device keeps such a run back for its rest) still reach the
// kernel when no rest follows; runs that end with PSH arrive joined.
TEST_F(EngineTest, RunWithoutItsRestStillReachesTheDevice) {
  auto a = Start(0), b = Start(1);
  a->AddMember(*b);
  b->AddMember(*a);
  ASSERT_EQ(Ping(0, b->vpn()), 0);
  int tap = divi::testing::WatchInbound(*ns_[1], "tun0", 3000);
  ASSERT_GE(tap, 0);
  int raw = ns_[0]->Within([] { return socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW); });
  ASSERT_GE(raw, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, b->vpn().c_str(), &to.sin_addr);
  constexpr size_t kMSS = 1000;
  constexpr int kFlows = 20;
  // Each flow two full segments sent at once, so that they mostly travel in
  // one batch; the first half ends with PSH, the second half does not.
  for (int f = 0; f < 2 * kFlows; ++f) {
    const bool push = f < kFlows;
    std::vector<uint8_t> segs[2];
    iovec iov[2];
    mmsghdr msgs[2] = {};
    for (int k = 0; k < 2; ++k) {
      segs[k] = divi::testing::TcpSegment({10, 77, 0, 1}, {10, 77, 0, 2}, uint16_t(6000 + f), 5555,
                                          uint32_t(k * kMSS), kMSS, push && k == 1);
      iov[k] = {segs[k].data(), segs[k].size()};
      msgs[k].msg_hdr.msg_name = &to;
      msgs[k].msg_hdr.msg_namelen = sizeof to;
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    ASSERT_EQ(sendmmsg(raw, msgs, 2, 0), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(raw);
  // Payload bytes and joined packets per half, from what B's kernel received.
  size_t bytes[2] = {}, joined[2] = {};
  std::vector<uint8_t> buf(70000);
  while (bytes[0] + bytes[1] < 4 * kFlows * kMSS) {
    ssize_t n = recv(tap, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (n < 40 || buf[9] != 6 || (buf[22] << 8 | buf[23]) != 5555) continue;
    const int half = (buf[20] << 8 | buf[21]) - 6000 < kFlows ? 0 : 1;
    bytes[half] += size_t(n) - 40;
    joined[half] += size_t(n) == 40 + 2 * kMSS;
  }
  close(tap);
  EXPECT_EQ(bytes[0], 2 * kFlows * kMSS);
  EXPECT_EQ(bytes[1], 2 * kFlows * kMSS);
  // Most pairs come in one batch; at least one of each half is joined.
  EXPECT_GT(joined[0], 0u);
  EXPECT_GT(joined[1], 0u);
}

TEST_F(EngineTest, CloseLeavesNoInterfaceRouteOrThread) {
  auto a = Start(0), b = Start(1);
  a->AddMember(*b);
  b->AddMember(*a);
  EXPECT_EQ(Ping(0, b->vpn()), 0);
  EXPECT_EQ(a->Command("close", "closed"), "closed threads=1");
  EXPECT_NE(ns_[0]->Run({"ip", "link", "show", "tun0"}), 0);
  auto routes = ns_[0]->Capture({"ip", "route", "show"});
  EXPECT_EQ(routes.output.find("10.77."), std::string::npos) << routes.output;
}

// Sends n UDP datagrams of `size` bytes (at least 4) to dst:port from inside
// ns without waiting for anything back (ping slows to a few dozen packets a
// second when no reply comes, far too few to fill a member's queue). Each
// starts with its sequence number.
int SendDatagrams(const NetNs& ns, const std::string& dst, int n, uint16_t port = 9, size_t size = 16,
                  int burst = 100) {
  return ns.Within([&]() -> int {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, dst.c_str(), &to.sin_addr);
    std::vector<char> data(size);
    int sent = 0;
    for (uint32_t i = 0; i < uint32_t(n); ++i) {
      memcpy(data.data(), &i, sizeof i);
      if (sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
          ssize_t(data.size()))
        ++sent;
      // Paced in bursts below the device's own queue (500 packets) so that it
      // does not overflow before the engine has read them.
      if (int(i % burst) == burst - 1) std::this_thread::sleep_for(2ms);
    }
    close(fd);
    return sent;
  });
}

// A flow's packets leave the tunnel in the order they entered it, also while
// the member's queue backs up and several streams to the member are open.
TEST_F(EngineTest, PacketsOfAFlowStayInOrder) {
  auto a = Start(0), b = Start(1);
  a->AddMember(*b);
  b->AddMember(*a);
  ASSERT_EQ(Ping(0, b->vpn()), 0);
  ASSERT_EQ(Ping(1, a->vpn()), 0);
  const std::string dst = b->vpn();
  int fd = ns_[1]->Within([&]() -> int {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    timeval tv{2, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(9999);
    inet_pton(AF_INET, dst.c_str(), &at.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return -1;
    return s;
  });
  ASSERT_GE(fd, 0);
  constexpr int kCount = 20000;
  std::vector<uint32_t> got;
  std::thread receiver([&] {
    char buf[2048];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 4) break;  // two seconds without a datagram
      uint32_t seq;
      memcpy(&seq, buf, sizeof seq);
      got.push_back(seq);
      if (seq == kCount - 1) break;
    }
  });
  // Bursts of 400 full-sized datagrams back the member's queue up enough for
  // several of its streams to be writing at once.
  EXPECT_EQ(SendDatagrams(*ns_[0], dst, kCount, 9999, 1200, 400), kCount);
  receiver.join();
  close(fd);
  // Bursts this size overflow some queue now and then; what matters is the
  // order of what came through, as long as enough did.
  ASSERT_GT(got.size(), size_t(kCount / 10)) << "too few datagrams came through to judge";
  size_t out_of_order = 0;
  for (size_t i = 1; i < got.size(); ++i) out_of_order += got[i] < got[i - 1];
  EXPECT_EQ(out_of_order, 0u) << got.size() << " datagrams arrived";
}

TEST_F(EngineTest, UnreachableMemberOverflowsAloneAndCloseLeavesNothing) {
  auto a = Start(0), b = Start(1);
  a->AddMember(*b);
  b->AddMember(*a);
  a->Command(std::string("add ") + kGhost + " 10.77.0.9/32 -");
  EXPECT_EQ(SendDatagrams(*ns_[0], "10.77.0.9", 2500), 2500);
  EXPECT_TRUE(
      a->Logged("[routineWriteToNode] drop packet: 10.77.0.9, because the sending queue is already full"));
  EXPECT_EQ(Ping(0, b->vpn()), 0);

  EXPECT_EQ(a->Command("close", "closed"), "closed threads=1");
  EXPECT_NE(ns_[0]->Run({"ip", "link", "show", "tun0"}), 0);
  auto routes = ns_[0]->Capture({"ip", "route", "show"});
  EXPECT_EQ(routes.output.find("10.77."), std::string::npos) << routes.output;
}

}  // namespace
}  // namespace divi::core::daemon
