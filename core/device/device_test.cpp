// The TUN device against the kernel: every case makes its own network
// namespace, creates the interface inside it and checks what the kernel shows.
#include "core/device/device.h"

#include <arpa/inet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "platform/linux/tun/tun.h"
#include "tests/support/netns.h"
#include "tests/support/packets.h"

namespace divi::core::device {
namespace {

using testing::NetNs;
using util::Prefix;

constexpr char kIf[] = "dvt0";

Prefix P(const char* text) {
  auto p = Prefix::Parse(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p.value_or(Prefix());
}

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DIVI_REQUIRE_NETNS();
    ns_ = std::make_unique<NetNs>("tun");
    ASSERT_TRUE(ns_->ok());
    dev_ = Create(kIf, 1380);
    ASSERT_TRUE(dev_) << create_error_;
  }

  std::unique_ptr<Device> Create(const std::string& name, int mtu) {
    return ns_->Within([&]() -> std::unique_ptr<Device> {
      auto dev = CreateTUN(name, mtu);
      if (!dev.ok()) {
        create_error_ = dev.error().message();
        return nullptr;
      }
      return std::move(*dev);
    });
  }

  std::string Ip(std::vector<std::string> args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = ns_->Capture(argv);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }

  std::unique_ptr<NetNs> ns_;
  std::unique_ptr<Device> dev_;
  std::string create_error_;
};

size_t CountLines(const std::string& s) { return std::count(s.begin(), s.end(), '\n'); }

TEST_F(DeviceTest, CreatesTheNamedInterfaceWithItsMTU) {
  auto name = dev_->Name();
  ASSERT_TRUE(name.ok()) << name.error().message();
  EXPECT_EQ(*name, kIf);
  auto mtu = dev_->MTU();
  ASSERT_TRUE(mtu.ok()) << mtu.error().message();
  EXPECT_EQ(*mtu, 1380);
  EXPECT_NE(Ip({"link", "show", kIf}).find("mtu 1380"), std::string::npos);
  EXPECT_GE(dev_->File(), 0);
  EXPECT_GT(dev_->BatchSize(), 1u);

  // No MTU asked: the usual tunnel MTU.
  auto other = Create("dvt1", 0);
  ASSERT_TRUE(other) << create_error_;
  EXPECT_EQ(other->MTU().value_or(-1), 1420);
  // A name already taken by another device fails.
  EXPECT_FALSE(Create(kIf, 0));
}

TEST_F(DeviceTest, RoutesNeedALocalAddress) {
  Status add = dev_->AddRoute(P("10.61.0.0/24"), 500);
  ASSERT_FALSE(add.ok());
  EXPECT_EQ(add.error().message(), "local is not valid");
  Status del = dev_->DelRoute(P("10.61.0.0/24"));
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.error().message(), "local is not valid");
  EXPECT_TRUE(dev_->Addresses().empty());
}

TEST_F(DeviceTest, AddRouteIsIdempotentAndCarriesTheMetric) {
  ASSERT_TRUE(dev_->AddAddress(P("10.60.0.1/24")).ok());
  ASSERT_TRUE(dev_->Up().ok());
  EXPECT_NE(Ip({"-4", "addr", "show", "dev", kIf}).find("inet 10.60.0.1/24"), std::string::npos);
  for (int i = 0; i < 2; ++i) {
    Status s = dev_->AddRoute(P("10.61.0.0/24"), 500);
    ASSERT_TRUE(s.ok()) << s.error().message();
  }
  std::string routes = Ip({"route", "show", "10.61.0.0/24"});
  EXPECT_EQ(CountLines(routes), 1u) << routes;
  EXPECT_NE(routes.find("via 10.60.0.1 dev dvt0"), std::string::npos) << routes;
  EXPECT_NE(routes.find("metric 500"), std::string::npos) << routes;

  // The kernel takes this route for traffic to the subnet.
  EXPECT_NE(Ip({"route", "get", "10.61.0.9"}).find("dev dvt0"), std::string::npos);
}

TEST_F(DeviceTest, DelRouteTouchesOnlyThisInterfacesRoute) {
  ASSERT_TRUE(dev_->AddAddress(P("10.60.0.1/24")).ok());
  ASSERT_TRUE(dev_->Up().ok());
  // Another interface with a route of its own.
  ASSERT_EQ(ns_->Ip({"link", "add", "oth0", "type", "veth", "peer", "name", "oth1"}), 0);
  ASSERT_EQ(ns_->Ip({"link", "set", "oth0", "up"}), 0);
  ASSERT_EQ(ns_->Ip({"route", "add", "10.62.0.0/24", "dev", "oth0", "metric", "100"}), 0);
  ASSERT_TRUE(dev_->AddRoute(P("10.63.0.0/24"), 500).ok());
  std::string before = Ip({"route", "show"});

  // Nothing of ours has these prefixes: success, no change.
  for (const char* missing : {"10.62.0.0/24", "10.63.0.0/25", "10.99.0.0/16", "fd00:99::/64"}) {
    Status s = dev_->DelRoute(P(missing));
    EXPECT_TRUE(s.ok()) << missing << ": " << s.error().message();
  }
  EXPECT_EQ(Ip({"route", "show"}), before);

  // The same prefix on both interfaces: only ours goes.
  ASSERT_TRUE(dev_->AddRoute(P("10.62.0.0/24"), 500).ok());
  ASSERT_EQ(CountLines(Ip({"route", "show", "10.62.0.0/24"})), 2u);
  ASSERT_TRUE(dev_->DelRoute(P("10.62.0.0/24")).ok());
  std::string left = Ip({"route", "show", "10.62.0.0/24"});
  EXPECT_EQ(CountLines(left), 1u) << left;
  EXPECT_NE(left.find("dev oth0"), std::string::npos) << left;

  ASSERT_TRUE(dev_->DelRoute(P("10.63.0.0/24")).ok());
  EXPECT_EQ(Ip({"route", "show", "10.63.0.0/24"}), "");
}

TEST_F(DeviceTest, RoutesGoThroughTheLatestAddress) {
  ASSERT_TRUE(dev_->AddAddress(P("10.60.0.1/24")).ok());
  ASSERT_TRUE(dev_->AddAddress(P("10.60.0.2/24")).ok());
  ASSERT_TRUE(dev_->Up().ok());
  EXPECT_EQ(dev_->Addresses(), (std::vector<Prefix>{P("10.60.0.1/24"), P("10.60.0.2/24")}));
  ASSERT_TRUE(dev_->AddRoute(P("10.61.0.0/24"), 500).ok());
  EXPECT_NE(Ip({"route", "show", "10.61.0.0/24"}).find("via 10.60.0.2 dev dvt0"), std::string::npos);
}

TEST_F(DeviceTest, FailedAddressIsNotRecorded) {
  EXPECT_FALSE(dev_->AddAddress(Prefix()).ok());
  EXPECT_TRUE(dev_->Addresses().empty());
  EXPECT_EQ(dev_->AddRoute(P("10.61.0.0/24"), 1).error().message(), "local is not valid");
}

TEST_F(DeviceTest, RouteOfTheOtherFamilyFailsWithBothAddresses) {
  ASSERT_TRUE(dev_->AddAddress(P("10.60.0.1/24")).ok());
  ASSERT_TRUE(dev_->Up().ok());
  Status s = dev_->AddRoute(P("fd00:61::/64"), 500);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("dst: fd00:61::/64, addr: 10.60.0.1: ", 0), 0u) << s.error().message();
  EXPECT_GT(s.error().message().size(), std::strlen("dst: fd00:61::/64, addr: 10.60.0.1: "));
  EXPECT_EQ(Ip({"-6", "route", "show", "fd00:61::/64"}), "");
}

TEST_F(DeviceTest, IPv6RoutesGoThroughTheInterface) {
  ASSERT_TRUE(dev_->AddAddress(P("fd00:60::1/64")).ok());
  ASSERT_TRUE(dev_->Up().ok());
  for (int i = 0; i < 2; ++i) {
    Status s = dev_->AddRoute(P("fd00:61::/64"), 700);
    ASSERT_TRUE(s.ok()) << s.error().message();
  }
  std::string routes = Ip({"-6", "route", "show", "fd00:61::/64"});
  EXPECT_EQ(CountLines(routes), 1u) << routes;
  EXPECT_NE(routes.find("dev dvt0"), std::string::npos) << routes;
  EXPECT_NE(routes.find("metric 700"), std::string::npos) << routes;
  ASSERT_TRUE(dev_->DelRoute(P("fd00:61::/64")).ok());
  EXPECT_EQ(Ip({"-6", "route", "show", "fd00:61::/64"}), "");
}

// Collects events from the device's thread for the test to wait on.
class EventLog {
 public:
  EventHandler Handler() {
    return [this](Event e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  // Waits (generously) for `e` to have arrived since the last Clear.
  bool WaitFor(Event e) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return std::find(events_.begin(), events_.end(), e) != events_.end(); });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

TEST_F(DeviceTest, UpDownStateAndEvents) {
  EventLog log;
  dev_->Events(log.Handler());
  EXPECT_TRUE(log.WaitFor(Event::kDown));  // the state at registration
  EXPECT_TRUE(dev_->State());

  log.Clear();
  ASSERT_TRUE(dev_->Up().ok());
  EXPECT_NE(Ip({"link", "show", kIf}).find(",UP"), std::string::npos);
  EXPECT_TRUE(log.WaitFor(Event::kUp));

  log.Clear();
  ASSERT_TRUE(dev_->Down().ok());
  EXPECT_EQ(Ip({"link", "show", kIf}).find(",UP"), std::string::npos);
  EXPECT_TRUE(log.WaitFor(Event::kDown));
  EXPECT_TRUE(dev_->State());

  log.Clear();
  ASSERT_EQ(ns_->Ip({"link", "set", kIf, "mtu", "1300"}), 0);
  EXPECT_TRUE(log.WaitFor(Event::kMTUUpdate));
  EXPECT_EQ(dev_->MTU().value_or(-1), 1300);
  dev_->Events({});
}

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 ICMP echo request from `src` to `dst` with `payload` bytes.
std::vector<uint8_t> EchoRequest(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, size_t payload) {
  std::vector<uint8_t> pkt(20 + 8 + payload);
  pkt[0] = 0x45;
  pkt[2] = pkt.size() >> 8;
  pkt[3] = pkt.size() & 0xff;
  pkt[8] = 64;  // TTL
  pkt[9] = 1;   // ICMP
  std::memcpy(&pkt[12], src.data(), 4);
  std::memcpy(&pkt[16], dst.data(), 4);
  uint16_t c = Checksum(pkt.data(), 20);
  pkt[10] = c >> 8;
  pkt[11] = c & 0xff;
  uint8_t* icmp = &pkt[20];
  icmp[0] = 8;  // echo request
  icmp[4] = 0x12, icmp[5] = 0x34, icmp[6] = 0, icmp[7] = 1;
  for (size_t i = 0; i < payload; ++i) icmp[8 + i] = static_cast<uint8_t>(i);
  c = Checksum(icmp, 8 + payload);
  icmp[2] = c >> 8;
  icmp[3] = c & 0xff;
  return pkt;
}

TEST_F(DeviceTest, KernelAnswersAnEchoWrittenIntoTheDevice) {
  ASSERT_TRUE(dev_->AddAddress(P("10.60.0.1/24")).ok());
  ASSERT_TRUE(dev_->Up().ok());
  constexpr size_t kOffset = 16;

  // A peer behind the interface (10.60.0.2) pings the node's address.
  std::vector<uint8_t> req = EchoRequest({10, 60, 0, 2}, {10, 60, 0, 1}, 56);
  std::vector<uint8_t> out(kOffset + req.size());
  std::memcpy(out.data() + kOffset, req.data(), req.size());
  std::array<std::span<const uint8_t>, 1> wbufs{std::span<const uint8_t>(out)};
  BatchResult w = dev_->Write(wbufs, kOffset);
  ASSERT_TRUE(w.status.ok()) << w.status.error().message();
  ASSERT_EQ(w.count, 1u);

  std::vector<uint8_t> in(2016);
  std::array<std::span<uint8_t>, 1> rbufs{std::span<uint8_t>(in)};
  std::array<size_t, 1> sizes{};
  // The kernel may also send other packets (e.g. IPv6 router solicitations
  // are off on a TUN, but be lenient): look for the IPv4 ICMP echo reply.
  const uint8_t* reply = nullptr;
  for (int i = 0; i < 8 && !reply; ++i) {
    BatchResult r = dev_->Read(rbufs, sizes, kOffset);
    ASSERT_TRUE(r.status.ok()) << r.status.error().message();
    ASSERT_EQ(r.count, 1u);
    const uint8_t* p = in.data() + kOffset;
    if (sizes[0] >= 28 && p[0] >> 4 == 4 && p[9] == 1 && p[20] == 0) reply = p;
  }
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(sizes[0], req.size());
  EXPECT_EQ(std::memcmp(reply + 12, "\x0a\x3c\x00\x01", 4), 0);             // from 10.60.0.1
  EXPECT_EQ(std::memcmp(reply + 16, "\x0a\x3c\x00\x02", 4), 0);             // to 10.60.0.2
  EXPECT_EQ(std::memcmp(reply + 24, req.data() + 24, req.size() - 24), 0);  // id, seq, payload

  // A packet longer than the room after the offset is cut to that room.
  std::vector<uint8_t> big = EchoRequest({10, 60, 0, 2}, {10, 60, 0, 1}, 400);
  std::vector<uint8_t> out2(kOffset + big.size());
  std::memcpy(out2.data() + kOffset, big.data(), big.size());
  std::array<std::span<const uint8_t>, 1> wbufs2{std::span<const uint8_t>(out2)};
  ASSERT_TRUE(dev_->Write(wbufs2, kOffset).status.ok());
  std::vector<uint8_t> small(kOffset + 100);
  std::array<std::span<uint8_t>, 1> sbufs{std::span<uint8_t>(small)};
  // Skip whatever else the kernel queued meanwhile (IPv6 multicast listener
  // reports once the link is up).
  bool got = false;
  for (int i = 0; i < 8 && !got; ++i) {
    BatchResult r = dev_->Read(sbufs, sizes, kOffset);
    ASSERT_TRUE(r.status.ok()) << r.status.error().message();
    ASSERT_EQ(r.count, 1u);
    got = small[kOffset] >> 4 == 4;
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(sizes[0], 100u);
  EXPECT_EQ(small[kOffset + 20], 0);  // still the echo reply's header
  EXPECT_EQ((small[kOffset + 2] << 8) | small[kOffset + 3], static_cast<int>(big.size()));
}

// A datagram sent from the namespace to a routed subnet comes out of the
// device, for both families (IPv6 routes cannot name the node's own address
// as gateway and go through the device instead).
TEST_F(DeviceTest, TrafficToARoutedSubnetComesOutOfTheDevice) {
  struct Case {
    const char* local;
    const char* route;
    const char* dst;
  };
  const Case cases[] = {
      {"10.60.0.1/24", "10.61.0.0/24", "10.61.0.9"},
      {"fd00:60::1/64", "fd00:61::/64", "fd00:61::9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dst);
    auto dev = Create("dvt2", 1400);
    ASSERT_TRUE(dev) << create_error_;
    ASSERT_TRUE(dev->AddAddress(P(c.local)).ok());
    ASSERT_TRUE(dev->Up().ok());
    ASSERT_TRUE(dev->AddRoute(P(c.route), 100).ok());
    auto dst = util::Addr::Parse(c.dst);
    ASSERT_TRUE(dst);
    bool sent = ns_->Within([&] {
      int family = dst->Is4() ? AF_INET : AF_INET6;
      int s = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_storage ss{};
      socklen_t len;
      if (dst->Is4()) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(5000);
        std::memcpy(&a->sin_addr, dst->Bytes().data(), 4);
        len = sizeof(sockaddr_in);
      } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(5000);
        std::memcpy(&a->sin6_addr, dst->Bytes().data(), 16);
        len = sizeof(sockaddr_in6);
      }
      bool ok = sendto(s, "hello", 5, 0, reinterpret_cast<sockaddr*>(&ss), len) == 5;
      close(s);
      return ok;
    });
    ASSERT_TRUE(sent);
    std::vector<uint8_t> in(2016);
    std::array<std::span<uint8_t>, 1> bufs{std::span<uint8_t>(in)};
    std::array<size_t, 1> sizes{};
    bool found = false;
    // The kernel may send packets of its own first (e.g. IPv6 multicast
    // listener reports); look for the datagram.
    for (int i = 0; i < 16 && !found; ++i) {
      BatchResult r = dev->Read(bufs, sizes, 16);
      ASSERT_TRUE(r.status.ok()) << r.status.error().message();
      const uint8_t* p = in.data() + 16;
      if (dst->Is4())
        found = sizes[0] == 20 + 8 + 5 && p[9] == 17 && std::memcmp(p + 16, dst->Bytes().data(), 4) == 0;
      else
        found = sizes[0] == 40 + 8 + 5 && p[6] == 17 && std::memcmp(p + 24, dst->Bytes().data(), 16) == 0;
      if (found) EXPECT_EQ(std::memcmp(p + sizes[0] - 5, "hello", 5), 0);
    }
    EXPECT_TRUE(found);
  }
}

// Packets that queued up while nobody read come out of one Read, each in its
// own buffer; a batch smaller than the queue leaves the rest for the next.
TEST_F(DeviceTest, OneReadTakesEveryQueuedPacket) {
  ASSERT_TRUE(dev_->AddAddress(P("10.60.0.1/24")).ok());
  ASSERT_TRUE(dev_->Up().ok());
  ASSERT_TRUE(dev_->AddRoute(P("10.61.0.0/24"), 100).ok());
  constexpr int kSent = 5;
  bool sent = ns_->Within([&] {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5000);
    inet_pton(AF_INET, "10.61.0.9", &to.sin_addr);
    bool ok = true;
    for (int i = 0; i < kSent; ++i) {
      char payload[8] = {'p', 'k', 't', char('0' + i)};
      ok = ok && sendto(s, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 8;
    }
    close(s);
    return ok;
  });
  ASSERT_TRUE(sent);
  std::vector<std::vector<uint8_t>> in(16, std::vector<uint8_t>(2016));
  std::vector<std::span<uint8_t>> bufs(in.begin(), in.end());
  std::vector<size_t> sizes(bufs.size());
  // The datagrams in order, from the first batch and the next.
  std::string seen;
  auto take = [&](size_t room) {
    BatchResult r = dev_->Read(std::span(bufs).first(room), sizes, 16);
    EXPECT_TRUE(r.status.ok());
    for (size_t i = 0; i < r.count; ++i) {
      const uint8_t* p = in[i].data() + 16;
      if (sizes[i] == 20 + 8 + 8 && p[9] == 17) seen += char(p[31]);
    }
    return r.count;
  };
  EXPECT_EQ(take(3), 3u);
  EXPECT_GE(take(bufs.size()), 2u);
  EXPECT_EQ(seen, "01234");
}

TEST_F(DeviceTest, CloseEndsABlockedReadAndRemovesTheInterface) {
  // Down, so that no packet of the kernel's own ends the Read first.
  BatchResult result{1, {}};
  std::thread reader([&] {
    std::vector<uint8_t> in(2016);
    std::array<std::span<uint8_t>, 1> bufs{std::span<uint8_t>(in)};
    std::array<size_t, 1> sizes{};
    result = dev_->Read(bufs, sizes, 16);
  });
  // Give the reader time to block; the outcome is the same if it has not.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(dev_->Close().ok());
  reader.join();
  EXPECT_FALSE(result.status.ok());
  EXPECT_EQ(result.count, 0u);

  EXPECT_NE(ns_->Capture({"ip", "link", "show", kIf}).status, 0);  // gone with its routes
  EXPECT_EQ(dev_->File(), -1);
  std::vector<uint8_t> in(64);
  std::array<std::span<uint8_t>, 1> bufs{std::span<uint8_t>(in)};
  std::array<size_t, 1> sizes{};
  EXPECT_FALSE(dev_->Read(bufs, sizes, 0).status.ok());
  EXPECT_FALSE(dev_->AddRoute(P("10.61.0.0/24"), 1).ok());
  EXPECT_TRUE(dev_->Close().ok());  // twice is fine
}

using testing::Sum16;

// Whether a packet read from the device is what a member may be sent: no
// longer than the MTU, with correct IPv4 header and TCP checksums.
bool WellFormed(const uint8_t* p, size_t n, size_t mtu) {
  if (n > mtu || n < 20) return false;
  const bool v4 = p[0] >> 4 == 4;
  const size_t l4 = v4 ? (p[0] & 0x0f) * 4 : 40;
  if (n < l4) return false;
  if (v4 && (Sum16(p, l4) != 0xffff || size_t(p[2] << 8 | p[3]) != n)) return false;
  if (!v4 && size_t(p[4] << 8 | p[5]) + 40 != n) return false;
  const uint8_t proto = v4 ? p[9] : p[6];
  if (proto != 6) return true;
  uint32_t pseudo = v4 ? Sum16(p + 12, 8) : Sum16(p + 8, 32);
  return Sum16(p + l4, n - l4, pseudo + 6 + uint32_t(n - l4)) == 0xffff;
}

uint8_t PatternByte(size_t i) { return uint8_t(i * 7 + (i >> 13)); }

struct TransferCase {
  const char* name;
  bool offload;
  bool v6;
};

class TunPairTest : public ::testing::TestWithParam<TransferCase> {};

// A TCP transfer between two namespaces whose only link is a pair of TUN
// devices joined by readers and writers here: every packet read is checked
// and the data must arrive unchanged.
TEST_P(TunPairTest, TcpTransferArrivesIntactInMTUSizedPackets) {
  DIVI_REQUIRE_NETNS();
  const TransferCase& c = GetParam();
  constexpr int kMTU = 1380;
  constexpr size_t kBytes = 8 << 20;
  NetNs a("tpa"), b("tpb");
  ASSERT_TRUE(a.ok() && b.ok());
  auto make = [&](const NetNs& ns, const char* name, const char* local, const char* route) {
    return ns.Within([&]() -> std::unique_ptr<Device> {
      auto dev = platform::CreateLinuxTUN(name, kMTU, {.offload = c.offload});
      if (!dev.ok() || !(*dev)->AddAddress(P(local)).ok() || !(*dev)->Up().ok() ||
          !(*dev)->AddRoute(P(route), 100).ok())
        return nullptr;
      return std::move(*dev);
    });
  };
  auto da = c.v6 ? make(a, "dvpa", "fd00:80::1/64", "fd00:81::/64")
                 : make(a, "dvpa", "10.80.0.1/24", "10.81.0.0/24");
  auto db = c.v6 ? make(b, "dvpb", "fd00:81::1/64", "fd00:80::/64")
                 : make(b, "dvpb", "10.81.0.1/24", "10.80.0.0/24");
  ASSERT_TRUE(da && db);
  for (Device* d : {da.get(), db.get()}) {
    ifreq ifr{};
    ASSERT_EQ(ioctl(d->File(), TUNGETIFF, &ifr), 0);
    EXPECT_EQ((ifr.ifr_flags & IFF_VNET_HDR) != 0, c.offload);
  }

  std::atomic<size_t> packets{0}, bad{0}, largest{0};
  auto pump = [&](Device* from, Device* to) {
    constexpr size_t kBatch = 8, kOff = 16;
    std::vector<std::vector<uint8_t>> in(kBatch, std::vector<uint8_t>(2016));
    std::vector<std::span<uint8_t>> bufs(in.begin(), in.end());
    std::vector<size_t> sizes(kBatch);
    for (;;) {
      // A run the writer keeps back goes in once nothing more is waiting.
      BatchResult r = from->ReadNow(bufs, sizes, kOff);
      if (r.status.ok() && r.count == 0) {
        if (to->Holding() && !to->Flush().ok()) return;
        r = from->Read(bufs, sizes, kOff);
      }
      if (!r.status.ok()) return;
      std::vector<std::span<const uint8_t>> out;
      for (size_t i = 0; i < r.count; ++i) {
        if (!WellFormed(in[i].data() + kOff, sizes[i], kMTU)) ++bad;
        size_t prev = largest.load();
        while (sizes[i] > prev && !largest.compare_exchange_weak(prev, sizes[i])) {
        }
        out.emplace_back(in[i].data(), kOff + sizes[i]);
      }
      packets += r.count;
      if (!to->Write(out, kOff).status.ok()) return;
    }
  };
  std::thread ab(pump, da.get(), db.get()), ba(pump, db.get(), da.get());

  const int family = c.v6 ? AF_INET6 : AF_INET;
  sockaddr_storage to{};
  socklen_t to_len;
  if (c.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&to);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(5301);
    inet_pton(AF_INET6, "fd00:81::1", &s6->sin6_addr);
    to_len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&to);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(5301);
    inet_pton(AF_INET, "10.81.0.1", &s4->sin_addr);
    to_len = sizeof *s4;
  }
  int lst = b.Within([&] {
    int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(s, reinterpret_cast<sockaddr*>(&to), to_len) != 0 || listen(s, 1) != 0) {
      close(s);
      return -1;
    }
    return s;
  });
  ASSERT_GE(lst, 0);
  std::thread sender([&] {
    a.Within([&] {
      int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(s, reinterpret_cast<sockaddr*>(&to), to_len) == 0) {
        std::vector<uint8_t> data(256 * 1024);
        for (size_t sent = 0; sent < kBytes;) {
          size_t n = std::min(data.size(), kBytes - sent);
          for (size_t i = 0; i < n; ++i) data[i] = PatternByte(sent + i);
          ssize_t w = send(s, data.data(), n, MSG_NOSIGNAL);
          if (w <= 0) break;
          sent += size_t(w);  // a short send: the next chunk starts where it ended
        }
      }
      close(s);
    });
  });
  int conn = accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
  close(lst);
  size_t got = 0, wrong = 0;
  if (conn >= 0) {
    timeval tv{20, 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> buf(256 * 1024);
    for (;;) {
      ssize_t n = recv(conn, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) wrong += buf[i] != PatternByte(got + i);
      got += size_t(n);
    }
    close(conn);
  }
  sender.join();
  (void)da->Close();
  (void)db->Close();
  ab.join();
  ba.join();
  EXPECT_EQ(got, kBytes);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(bad.load(), 0u) << "of " << packets.load() << " packets";
  EXPECT_GT(largest.load(), size_t(kMTU) - 100);  // full-sized segments went through
}

// The end of a TCP run that a batch cuts off waits in the device for the
// rest from the next batch, so the kernel takes the whole run at once; it
// goes in before anything else that follows it, and Flush puts it in.
TEST_F(DeviceTest, RunCutOffByTheBatchGoesOnWithTheNextWriteOrFlush) {
  ASSERT_TRUE(dev_->AddAddress(P("10.62.0.1/24")).ok());
  ASSERT_TRUE(dev_->Up().ok());
  // What the kernel receives from the device, one entry per packet (a
  // joined one whole), without what it sends back.
  int tap = testing::WatchInbound(*ns_, kIf, 200);
  ASSERT_GE(tap, 0);
  auto received = [&] {
    std::vector<size_t> lens;
    std::vector<uint8_t> buf(70000);
    for (ssize_t n; (n = recv(tap, buf.data(), buf.size(), MSG_TRUNC)) > 0;) lens.push_back(size_t(n));
    return lens;
  };
  constexpr size_t kMSS = 1000;
  auto Segment = [](uint16_t port, uint32_t seq, size_t payload, bool psh) {
    return testing::TcpSegment({10, 62, 0, 2}, {10, 62, 0, 1}, port, 5555, seq, payload, psh);
  };
  auto write = [&](std::vector<std::vector<uint8_t>> pkts) {
    std::vector<std::span<const uint8_t>> bufs(pkts.begin(), pkts.end());
    BatchResult r = dev_->Write(bufs, 0);
    EXPECT_TRUE(r.status.ok());
    EXPECT_EQ(r.count, pkts.size());  // kept back counts as taken
  };
  using Lens = std::vector<size_t>;

  // A run that ends with PSH goes in at once.
  write({Segment(4000, 0, kMSS, false), Segment(4000, kMSS, kMSS, true)});
  EXPECT_FALSE(dev_->Holding());
  EXPECT_EQ(received(), Lens{40 + 2 * kMSS});

  // Cut off by the batch: nothing yet, then the whole run with the rest.
  write({Segment(4001, 0, kMSS, false), Segment(4001, kMSS, kMSS, false)});
  EXPECT_TRUE(dev_->Holding());
  EXPECT_EQ(received(), Lens{});
  write({Segment(4001, 2 * kMSS, kMSS, false), Segment(4001, 3 * kMSS, kMSS, true)});
  EXPECT_FALSE(dev_->Holding());
  EXPECT_EQ(received(), Lens{40 + 4 * kMSS});

  // Another flow next: the held run goes in first.
  write({Segment(4002, 0, kMSS, false), Segment(4002, kMSS, kMSS, false)});
  EXPECT_TRUE(dev_->Holding());
  write({Segment(4003, 0, kMSS, true)});
  EXPECT_FALSE(dev_->Holding());
  EXPECT_EQ(received(), (Lens{40 + 2 * kMSS, 40 + kMSS}));

  // Flush puts a held run in.
  write({Segment(4004, 0, kMSS, false), Segment(4004, kMSS, kMSS, false)});
  EXPECT_TRUE(dev_->Holding());
  EXPECT_TRUE(dev_->Flush().ok());
  EXPECT_FALSE(dev_->Holding());
  EXPECT_EQ(received(), Lens{40 + 2 * kMSS});

  // Nothing is held after a short last segment or a lone segment.
  write({Segment(4005, 0, kMSS, false), Segment(4005, kMSS, kMSS / 2, false)});
  EXPECT_FALSE(dev_->Holding());
  write({Segment(4006, 0, kMSS, false)});
  EXPECT_FALSE(dev_->Holding());
  EXPECT_EQ(received(), (Lens{40 + kMSS + kMSS / 2, 40 + kMSS}));
  close(tap);
}

INSTANTIATE_TEST_SUITE_P(Offload, TunPairTest,
                         ::testing::Values(TransferCase{"v4_offload", true, false},
                                           TransferCase{"v6_offload", true, true},
                                           TransferCase{"v4_plain", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace divi::core::device
