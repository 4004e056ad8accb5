// The VPN stream protocol against a js-libp2p peer (vpn_peer.mjs): the js
// side opens "/vuv2o/vpn/0.0.1" streams to a member session of ours and
// writes well-formed and broken frames; our session delivers the packets it
// should, drops the malformed ones and ends the stream on framing errors.
#include <unistd.h>

#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/protocol/peer.h"
#include "libp2p/host/testing.h"
#include "libp2p/multiformats/varint.h"
#include "tests/support/io_thread.h"
#include "tests/support/process.h"

namespace divi::core::protocol {
namespace {

using namespace std::chrono_literals;
using libp2p::awaitable;
using libp2p::Bytes;
using nlohmann::json;

// An engine around a real host whose device is a list of the packets
// delivered to it.
class RecordingEngine final : public Engine {
 public:
  // The payload pool is built from MakePayload().
  explicit RecordingEngine(libp2p::Host& host) : host_(host), pool_(MakePayload()) {}

  libp2p::Host& host() override { return host_; }
  const mlog::Logger& log() const override { return log_; }
  PayloadPool& payloads() override { return pool_; }
  // Each span is copied out under the lock, because Take() runs on the test thread.
  void ToDevice(std::span<const std::span<const uint8_t>> packets) override {
    std::lock_guard lock(mu_);
    for (auto d : packets) delivered_.emplace_back(d.begin(), d.end());
  }
  // Every source is accepted, and no peer is a relay.
  bool AcceptSource(Peer&, const util::Addr&, const util::Addr&) override { return true; }
  // Lookups always find nothing.
  awaitable<Result<std::optional<libp2p::AddrInfo>>> FindPeer(const libp2p::PeerId&) override {
    co_return std::optional<libp2p::AddrInfo>();  // no provider server
  }
  bool IsRelay(const libp2p::PeerId&) override { return false; }
  void Spawn(awaitable<void> task) override { host_.Spawn(std::move(task)); }
  bool closing() const override { return closing_; }

  // Swaps the recorded list out, so each case sees only its own deliveries.
  std::vector<Bytes> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(delivered_, {});
  }
  // Set from TearDown before the peer and the host are closed.
  std::atomic<bool> closing_{false};

 private:
  libp2p::Host& host_;
  mlog::Logger log_;
  PayloadPool pool_;
  std::mutex mu_;
  std::vector<Bytes> delivered_;
};

// Lowercase hex, high nibble first: {0xab, 0x05} becomes "ab05".
std::string Hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    out += d[x >> 4];
    out += d[x & 15];
  }
  return out;
}

// Unsigned LEB128 varint: 300 encodes as 0xac 0x02.
Bytes Varint(uint64_t v) {
  Bytes out;
  libp2p::EncodeUvarint(v, out);
  return out;
}

// A varint length followed by the payload. A 20-byte header gets the prefix 0x14.
Bytes Frame(const Bytes& payload) {
  Bytes out = Varint(payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A minimal IPv4 header from src to dst (last octets given), size bytes long.
Bytes Ipv4(uint8_t src_a, uint8_t src_last, uint8_t dst_last, size_t size = 20) {
  // Byte 0 is 0x45: IPv4 with a 5-word header. Bytes 2 and 3 hold the total length big-endian, the
  // TTL is 64 and the protocol is 17 (UDP). The source is src_a.0.0.src_last and the destination
  // 10.0.0.dst_last. The checksum is left zero.
  Bytes p(size, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  p[8] = 64;
  p[9] = 17;
  p[12] = src_a, p[13] = 0, p[14] = 0, p[15] = src_last;
  p[16] = 10, p[17] = 0, p[18] = 0, p[19] = dst_last;
  return p;
}

// A 40-byte IPv6 header with zero payload length and hop limit 64, from fd00::src_last to fd00::1.
Bytes Ipv6(uint8_t src_last) {
  Bytes p(40, 0);
  p[0] = 0x60;
  p[6] = 59;  // no next header
  p[7] = 64;
  p[8] = 0xfd, p[23] = src_last;
  p[24] = 0xfd, p[39] = 1;
  return p;
}

class VpnInterop : public ::testing::Test {
 protected:
  // The js peer starts first because the session Peer is created for its id.
  void SetUp() override {
    if (access(INTEROP_DIR "/node_modules/libp2p", F_OK) != 0) {
      GTEST_SKIP() << "js-libp2p is not installed (npm ci in tests/interop)";
    }
    js_ = std::make_unique<divi::testing::Process>(
        std::vector<std::string>{"node", INTEROP_DIR "/vpn_peer.mjs"});
    auto hello = js_->ReadLine(30s);
    ASSERT_TRUE(hello.has_value()) << "the js peer did not start";
    auto j = json::parse(*hello);
    auto js_id = *libp2p::PeerId::FromString(j["id"].get<std::string>());
    thread_.Call([&]() -> awaitable<void> {
      host_ = libp2p::testing::MakeHost(thread_.executor());
      if (!host_) co_return;
      engine_ = std::make_unique<RecordingEngine>(*host_);
      peer_ = std::make_shared<Peer>(*engine_, js_id);
      // Only the member itself gets its streams served.
      host_->SetStreamHandler(std::string(kVPNProtocol),
                              [this](std::shared_ptr<libp2p::Stream> s) -> awaitable<void> {
                                auto conn = s->connection();
                                // A stream from any other peer is reset, not served.
                                if (!conn || !(conn->remote_peer() == peer_->id())) {
                                  s->Reset();
                                  co_return;
                                }
                                co_await peer_->streamWorker(std::move(s));
                              });
      addr_ = fmt::format("{}/p2p/{}", host_->Addrs()[0].ToString(), host_->id().ToString());
    });
    ASSERT_TRUE(host_ != nullptr);
  }

  // On the io thread the engine is marked closing, then the session and the host are closed. After
  // the thread stops, the objects are released in reverse order of dependence: the Peer was built
  // on *engine_, and the engine on *host_.
  void TearDown() override {
    if (js_) {
      js_->CloseStdin();
      js_->Wait(10s);
    }
    if (host_) {
      thread_.Call([&]() -> awaitable<void> {
        engine_->closing_ = true;
        peer_->Close();
        co_await host_->Close();
      });
    }
    thread_.Stop();
    peer_.reset();
    engine_.reset();
    host_.reset();
  }

  // Each part is {"hex": ...} or {"zeros": n}. js writes the parts on a new stream, waits wait_ms
  // and optionally closes. It answers with ok, whether the stream ended, and the data it read.
  json Send(json parts, int wait_ms = 500, bool close = false) {
    json cmd{
        {"cmd", "vpn"}, {"addr", addr_}, {"parts", std::move(parts)}, {"wait_ms", wait_ms}, {"close", close}};
    EXPECT_TRUE(js_->WriteLine(cmd.dump()));
    auto line = js_->ReadLine(60s);
    if (!line) return json{{"ok", false}, {"error", "no answer"}};
    return json::parse(*line);
  }

  // Waits until no stream of the session is left: each case starts afresh.
  bool NoStreams() {
    return thread_.Call([&]() -> awaitable<bool> {
      co_return co_await libp2p::testing::Eventually([&] { return peer_->streamNum() == 0; }, 5000ms);
    });
  }

  divi::testing::IoThread thread_;
  std::unique_ptr<libp2p::Host> host_;
  std::unique_ptr<RecordingEngine> engine_;
  std::shared_ptr<Peer> peer_;
  std::unique_ptr<divi::testing::Process> js_;
  std::string addr_;
};

TEST_F(VpnInterop, FramesFromJs) {
  const Bytes a = Ipv4(10, 2, 1), b = Ipv6(2), mcast_src = Ipv4(224, 5, 1), mcast_dst = [] {
    auto p = Ipv4(10, 2, 1);
    p[16] = 239;
    return p;
  }();
  // wire is what js writes and delivered what the device must receive. ended is whether js saw the
  // stream end, and close makes js close after writing. In the framing cases, 0x80 0x00 encodes
  // zero and 0x94 0x00 encodes 20, each in two bytes. Nine 0xff bytes then 0x01 form a ten-byte
  // length. 4194305 is one byte over 4 MiB. Varint(40) announces 40 bytes but only 10 follow
  // before the close.
  struct Case {
    const char* name;
    Bytes wire;
    std::vector<Bytes> delivered;
    bool ended;
    bool close = false;
  } cases[] = {
      {"two packets", Cat({Frame(a), Frame(b)}), {a, b}, false},
      // A payload that is not an IP packet is dropped, not a framing error.
      {"ten bytes dropped", Cat({Frame(Bytes(10, 0x45)), Frame(a)}), {a}, false},
      {"empty payload dropped", Cat({Frame({}), Frame(a)}), {a}, false},
      {"multicast dropped", Cat({Frame(mcast_src), Frame(mcast_dst), Frame(b)}), {b}, false},
      // The whole payload goes to the device, whatever the IP header says.
      {"longer than its header", Frame(Cat({a, Bytes(7, 1)})), {Cat({a, Bytes(7, 1)})}, false},
      {"non-minimal zero length", Cat({Frame(a), Bytes{0x80, 0x00}, Frame(b)}), {a}, true},
      {"non-minimal length", Cat({Bytes{0x94, 0x00}, a}), {}, true},
      {"length of ten bytes", Cat({Bytes(9, 0xff), Bytes{0x01}}), {}, true},
      {"over 4 MiB", Cat({Varint(4194305), Bytes(64, 0)}), {}, true},
      {"truncated, then end of stream", Cat({Frame(a), Varint(40), Bytes(10, 0)}), {a}, true, true},
  };
  // Each case uses its own stream. NoStreams makes sure the previous stream is gone before Take
  // reads the deliveries.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send(json::array({{{"hex", Hex(c.wire)}}}), 500, c.close);
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["ended"].get<bool>(), c.ended);
    ASSERT_TRUE(NoStreams());
    auto got = engine_->Take();
    ASSERT_EQ(got.size(), c.delivered.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.delivered[i]) << i;
  }
}

TEST_F(VpnInterop, FourMebibytesIsTheLimit) {
  // Exactly 4 MiB is taken and delivered whole; the stream stays up.
  auto big = Ipv4(10, 2, 1);
  // The length 4194304 is followed by a 20-byte header and 4194284 zeros, exactly 4 MiB in all. A
  // normal frame after it shows the stream is still read.
  auto r = Send(json::array({{{"hex", Hex(Cat({Varint(4194304), big}))}},
                             {{"zeros", 4194304 - big.size()}},
                             {{"hex", Hex(Frame(big))}}}),
                3000);
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_FALSE(r["ended"].get<bool>());
  ASSERT_TRUE(NoStreams());
  auto got = engine_->Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), 4194304u);
  EXPECT_TRUE(std::equal(big.begin(), big.end(), got[0].begin()));
  EXPECT_EQ(got[1], big);
}

TEST_F(VpnInterop, QueuedPacketsGoToTheMembersStream) {
  // Packets queued for the member leave on the stream it opened, framed.
  const Bytes a = Ipv4(10, 1, 2), b = Ipv6(1);
  // Two packets are queued before js connects. Each comes from the pool with kHeadroom reserved in
  // front, and is released from its unique_ptr before Enqueue takes the raw pointer.
  thread_.Call([&]() -> awaitable<void> {
    for (const auto* pkt : {&a, &b}) {
      Payload* p = engine_->payloads().Get().release();
      auto room = p->Prepare(kHeadroom, pkt->size());
      std::copy(pkt->begin(), pkt->end(), room.begin());
      EXPECT_TRUE(peer_->Enqueue(p));
    }
    co_return;
  });
  // js reads for 1000 ms. It must receive a then b, each framed, while its own single packet
  // reaches our device.
  auto r = Send(json::array({{{"hex", Hex(Frame(Ipv4(10, 2, 1)))}}}), 1000);
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_FALSE(r["ended"].get<bool>());
  EXPECT_EQ(r["data"].get<std::string>(), Hex(Cat({Frame(a), Frame(b)})));
  ASSERT_TRUE(NoStreams());
  EXPECT_EQ(engine_->Take().size(), 1u);
}

}  // namespace
}  // namespace divi::core::protocol
