// Packets per second through the Linux TUN device, inside a network
// namespace made for the run (nothing leaves it):
//   EchoRoundTrip: write an ICMP echo request into the device, read the
//     kernel's reply back (two packets per iteration);
//   Read: a UDP socket in the namespace sends into the device as fast as it
//     can while the benchmark reads;
//   Write: UDP packets written into the device for a socket in the namespace.
// And one TCP flow between two namespaces, through two TUN devices joined by
// a reader/writer pair in this process (the ceiling of any tunnel built on
// the device), beside the same flow over a bare veth pair.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/device/device.h"
#include "tests/support/netns.h"

namespace {

using divi::core::device::BatchResult;
using divi::core::device::CreateTUN;
using divi::core::device::Device;
using divi::core::util::Prefix;
using divi::testing::NetNs;

constexpr size_t kOffset = 16;

struct Rig {
  std::unique_ptr<NetNs> ns;
  std::unique_ptr<Device> dev;
  int sink = -1;  // a UDP socket at 10.70.0.1:9000 that nobody reads

  static Rig& Get() {
    static Rig rig;
    return rig;
  }
  ~Rig() {
    if (sink >= 0) close(sink);
    dev.reset();  // before the namespace goes
  }

 private:
  Rig() {
    Rig& r = *this;
    if (!divi::testing::CanCreateNamespaces()) return;
    r.ns = std::make_unique<NetNs>("tunbench");
    if (!r.ns->ok()) return;
    r.ns->Within([&] {
      auto dev = CreateTUN("dvb0", 1420);
      if (!dev.ok()) return;
      r.dev = std::move(*dev);
      r.sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(9000);
      inet_pton(AF_INET, "10.70.0.1", &a.sin_addr);
      if (!r.dev->AddAddress(*Prefix::Parse("10.70.0.1/24")).ok() || !r.dev->Up().ok() ||
          bind(r.sink, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        r.dev.reset();
    });
  }
};

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 packet from 10.70.0.2 to 10.70.0.1 at kOffset of the buffer.
std::vector<uint8_t> Packet(uint8_t proto, size_t payload) {
  std::vector<uint8_t> buf(kOffset + 20 + 8 + payload);
  uint8_t* ip = buf.data() + kOffset;
  size_t len = 20 + 8 + payload;
  ip[0] = 0x45, ip[2] = len >> 8, ip[3] = len & 0xff, ip[8] = 64, ip[9] = proto;
  const uint8_t src[4] = {10, 70, 0, 2}, dst[4] = {10, 70, 0, 1};
  std::memcpy(ip + 12, src, 4);
  std::memcpy(ip + 16, dst, 4);
  uint16_t c = Checksum(ip, 20);
  ip[10] = c >> 8, ip[11] = c & 0xff;
  uint8_t* l4 = ip + 20;
  if (proto == 1) {  // ICMP echo request
    l4[0] = 8, l4[4] = 0x42, l4[7] = 1;
    c = Checksum(l4, 8 + payload);
    l4[2] = c >> 8, l4[3] = c & 0xff;
  } else {  // UDP to port 9000, no checksum
    l4[0] = 0x30, l4[1] = 0x39, l4[2] = 9000 >> 8, l4[3] = 9000 & 0xff;
    l4[4] = (8 + payload) >> 8, l4[5] = (8 + payload) & 0xff;
  }
  return buf;
}

void BM_EchoRoundTrip(benchmark::State& state) {
  Rig& rig = Rig::Get();
  if (!rig.dev) return state.SkipWithError("needs root and iproute2 for a network namespace");
  std::vector<uint8_t> req = Packet(1, state.range(0));
  std::array<std::span<const uint8_t>, 1> out{std::span<const uint8_t>(req)};
  std::vector<uint8_t> in(2016);
  std::array<std::span<uint8_t>, 1> bufs{std::span<uint8_t>(in)};
  std::array<size_t, 1> sizes{};
  for (auto _ : state) {
    BatchResult w = rig.dev->Write(out, kOffset);
    if (!w.status.ok()) return state.SkipWithError(w.status.error().message().c_str());
    for (;;) {  // skip anything that is not the echo reply
      BatchResult r = rig.dev->Read(bufs, sizes, kOffset);
      if (!r.status.ok()) return state.SkipWithError(r.status.error().message().c_str());
      const uint8_t* p = in.data() + kOffset;
      if (sizes[0] >= 28 && (p[0] >> 4) == 4 && p[9] == 1 && p[20] == 0) break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 2);
  state.SetBytesProcessed(state.iterations() * 2 * (req.size() - kOffset));
}
BENCHMARK(BM_EchoRoundTrip)->Arg(56)->Arg(1372)->UseRealTime();

void BM_Read(benchmark::State& state) {
  Rig& rig = Rig::Get();
  if (!rig.dev) return state.SkipWithError("needs root and iproute2 for a network namespace");
  std::atomic<bool> stop{false};
  const size_t payload = state.range(0);
  std::thread sender([&] {
    rig.ns->Within([&] {
      int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(9);
      inet_pton(AF_INET, "10.70.0.9", &a.sin_addr);  // routed into the device
      connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      std::vector<uint8_t> data(payload, 0x5a);
      while (!stop.load(std::memory_order_relaxed)) (void)!send(s, data.data(), data.size(), 0);
      close(s);
    });
  });
  std::vector<uint8_t> in(2016);
  std::array<std::span<uint8_t>, 1> bufs{std::span<uint8_t>(in)};
  std::array<size_t, 1> sizes{};
  size_t bytes = 0;
  for (auto _ : state) {
    BatchResult r = rig.dev->Read(bufs, sizes, kOffset);
    if (!r.status.ok()) {
      state.SkipWithError(r.status.error().message().c_str());
      break;
    }
    bytes += sizes[0];
  }
  stop = true;
  sender.join();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Read)->Arg(64)->Arg(1372)->UseRealTime();

void BM_Write(benchmark::State& state) {
  Rig& rig = Rig::Get();
  if (!rig.dev) return state.SkipWithError("needs root and iproute2 for a network namespace");
  std::vector<uint8_t> pkt = Packet(17, state.range(0));
  std::array<std::span<const uint8_t>, 1> out{std::span<const uint8_t>(pkt)};
  for (auto _ : state) {
    BatchResult w = rig.dev->Write(out, kOffset);
    if (!w.status.ok()) return state.SkipWithError(w.status.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (pkt.size() - kOffset));
}
BENCHMARK(BM_Write)->Arg(64)->Arg(1372)->UseRealTime();

// A TCP sender in `from` streaming to `port` on `to_addr` until stopped; the
// benchmark reads 1 MiB per iteration on the accepting side in `to`.
void TcpFlow(benchmark::State& state, const NetNs& from, const NetNs& to, const char* to_addr) {
  int lst = to.Within([&] {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5201);
    inet_pton(AF_INET, to_addr, &a.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0) {
      close(s);
      return -1;
    }
    return s;
  });
  if (lst < 0) return state.SkipWithError("cannot listen");
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    from.Within([&] {
      int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(5201);
      inet_pton(AF_INET, to_addr, &a.sin_addr);
      if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::vector<char> data(128 * 1024, 'x');
        while (!stop.load(std::memory_order_relaxed))
          if (send(s, data.data(), data.size(), MSG_NOSIGNAL) <= 0) break;
      }
      close(s);
    });
  });
  int conn = accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
  close(lst);
  if (conn < 0) {
    stop = true;
    sender.join();
    return state.SkipWithError("no connection");
  }
  std::vector<char> buf(256 * 1024);
  constexpr size_t kChunk = 1 << 20;
  for (auto _ : state) {
    size_t got = 0;
    while (got < kChunk) {
      ssize_t n = recv(conn, buf.data(), std::min(buf.size(), kChunk - got), 0);
      if (n <= 0) {
        state.SkipWithError("flow ended");
        break;
      }
      got += n;
    }
  }
  stop = true;
  shutdown(conn, SHUT_RDWR);  // unblocks the sender
  sender.join();
  close(conn);
  state.SetBytesProcessed(state.iterations() * kChunk);
  state.counters["Gbit"] =
      benchmark::Counter(state.iterations() * kChunk * 8.0 / 1e9, benchmark::Counter::kIsRate);
}

// Copies every packet read from one device into the other until either closes.
void Pump(Device* from, Device* to) {
  std::vector<uint8_t> in(kOffset + 2000);
  std::array<std::span<uint8_t>, 1> bufs{std::span<uint8_t>(in)};
  std::array<size_t, 1> sizes{};
  for (;;) {
    BatchResult r = from->Read(bufs, sizes, kOffset);
    if (!r.status.ok()) return;
    std::array<std::span<const uint8_t>, 1> out{std::span<const uint8_t>(in.data(), kOffset + sizes[0])};
    if (!to->Write(out, kOffset).status.ok()) return;
  }
}

void BM_TcpThroughTunPair(benchmark::State& state) {
  if (!divi::testing::CanCreateNamespaces())
    return state.SkipWithError("needs root and iproute2 for network namespaces");
  NetNs a("tunpa"), b("tunpb");
  auto make = [](const NetNs& ns, const char* name, const char* local, const char* route) {
    return ns.Within([&]() -> std::unique_ptr<Device> {
      auto dev = CreateTUN(name, 1420);
      if (!dev.ok() || !(*dev)->AddAddress(*Prefix::Parse(local)).ok() || !(*dev)->Up().ok() ||
          !(*dev)->AddRoute(*Prefix::Parse(route), 100).ok())
        return nullptr;
      return std::move(*dev);
    });
  };
  auto da = make(a, "dvpa", "10.80.0.1/24", "10.81.0.0/24");
  auto db = make(b, "dvpb", "10.81.0.1/24", "10.80.0.0/24");
  if (!da || !db) return state.SkipWithError("cannot make the devices");
  std::thread ab(Pump, da.get(), db.get()), ba(Pump, db.get(), da.get());
  TcpFlow(state, a, b, "10.81.0.1");
  (void)da->Close();
  (void)db->Close();
  ab.join();
  ba.join();
}
BENCHMARK(BM_TcpThroughTunPair)->UseRealTime()->MinTime(3);

void BM_TcpThroughVeth(benchmark::State& state) {
  if (!divi::testing::CanCreateNamespaces())
    return state.SkipWithError("needs root and iproute2 for network namespaces");
  NetNs a("vetha"), b("vethb");
  if (!divi::testing::Link(a, "eth0", "10.82.0.1/24", b, "eth0", "10.82.0.2/24"))
    return state.SkipWithError("cannot link the namespaces");
  TcpFlow(state, a, b, "10.82.0.2");
}
BENCHMARK(BM_TcpThroughVeth)->UseRealTime()->MinTime(3);

}  // namespace
