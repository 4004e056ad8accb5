// Our host against a js-libp2p node (host_peer.mjs) on loopback: dials in
// both directions, ping, identify and many concurrent echo streams.
#include <unistd.h>

#include <array>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "libp2p/host/host.h"
#include "libp2p/protocols/echo.h"
#include "libp2p/protocols/identify.h"
#include "libp2p/protocols/perf.h"
#include "libp2p/protocols/ping.h"
#include "tests/support/process.h"

namespace libp2p {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Walks a JSON array of strings and compares each element to x. An empty list gives false. An
// element that is not a string makes get<std::string>() throw.
bool Contains(const json& list, std::string_view x) {
  for (const auto& e : list) {
    if (e.get<std::string>() == x) return true;
  }
  return false;
}

// Runs the io_context on its own thread and builds one host with identify, ping and an echo
// handler on it. It also starts one js-libp2p process and reads its id and addresses from the
// first line the process prints.
class HostInterop : public ::testing::Test {
 protected:
  // Runs body (which makes an awaitable) on the host's executor and waits
  // for its result.
  template <typename F>
  auto Call(F body) {
    using T = typename decltype(body())::value_type;
    // With a void result the coroutine's future is simply waited on. Otherwise the result is
    // caught in an optional, so T needs no default constructor. The lambda captures body and out
    // by reference, and both stay alive because get() blocks until the coroutine has finished. An
    // exception thrown by body is rethrown by get().
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(io_, std::move(body), asio::use_future).get();
    } else {
      std::optional<T> out;
      asio::co_spawn(
          io_, [&]() -> awaitable<void> { out.emplace(co_await body()); }, asio::use_future)
          .get();
      // get() has returned, so the emplace inside the coroutine has already run.
      return std::move(*out);
    }
  }

  // The thread must be running before Call, or get() would wait forever. io_.run() does not return
  // early while work_ holds the context.
  void SetUp() override {
    if (access(HOST_PEER_DIR "/node_modules/libp2p", F_OK) != 0) {
      GTEST_SKIP() << "js-libp2p is not installed (npm ci in tests/interop)";
    }
    thread_ = std::thread([this] { io_.run(); });
    Call([this]() -> awaitable<void> {
      HostOptions options;
      options.listen_addrs = {*Multiaddr::FromString("/ip4/127.0.0.1/tcp/0")};
      auto host = NewHost(io_.get_executor(), std::move(options));
      // If the host cannot be made, host_ stays null and the assertion below stops the test.
      if (!host) co_return;
      host_ = std::move(*host);
      identify_ = std::make_unique<IdentifyService>(*host_);
      ping_ = std::make_unique<PingService>(*host_);
      host_->SetStreamHandler(std::string(kEchoProtocol), EchoHandler);
    });
    ASSERT_TRUE(host_ != nullptr);
    // The js process starts only after our host exists. It must print its hello line within 30 s.
    js_ = std::make_unique<divi::testing::Process>(
        std::vector<std::string>{"node", HOST_PEER_DIR "/host_peer.mjs"});
    auto hello = js_->ReadLine(30s);
    ASSERT_TRUE(hello.has_value()) << "the js peer did not start";
    auto j = json::parse(*hello);
    // The hello line is {"id", "addrs"}. The id is dereferenced without a check, so a malformed id
    // fails here.
    js_id_ = *PeerId::FromString(j["id"].get<std::string>());
    for (const auto& a : j["addrs"]) js_addrs_.push_back(*Multiaddr::FromString(a.get<std::string>()));
  }

  // The js process is stopped first by closing its stdin. Our host is then closed on the io
  // thread, and no host task may still be running. Resetting work_ lets run() return so the thread
  // can be joined. The services built on *host_ are destroyed before host_.
  void TearDown() override {
    if (js_) {
      js_->CloseStdin();
      js_->Wait(10s);
    }
    if (host_) {
      Call([this]() -> awaitable<void> { co_await host_->Close(); });
      EXPECT_EQ(host_->running_tasks(), 0u);
    }
    work_.reset();
    if (thread_.joinable()) thread_.join();
    identify_.reset();
    ping_.reset();
    host_.reset();
  }

  // Sends one command line and waits up to 60 s for one answer line. With no answer the reply is
  // built here as {"ok": false, "error": "no answer"}, so callers always get an object with "ok".
  json Js(json command) {
    EXPECT_TRUE(js_->WriteLine(command.dump()));
    auto line = js_->ReadLine(60s);
    if (!line) return json{{"ok", false}, {"error", "no answer"}};
    return json::parse(*line);
  }

  std::string OurP2pAddr() const { return host_->Addrs()[0].ToString() + "/p2p/" + host_->id().ToString(); }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<IdentifyService> identify_;
  std::unique_ptr<PingService> ping_;
  std::unique_ptr<divi::testing::Process> js_;
  PeerId js_id_;
  std::vector<Multiaddr> js_addrs_;
};

// Three pings must yield exactly three round-trip times. Identify must fill the peer store with
// js's protocols, its address and its agent string. The js side's view of us is then checked
// against our host.
TEST_F(HostInterop, WeDialJsPingAndIdentifyBothWays) {
  auto connected = Call([this]() -> awaitable<divi::Status> {
    AddrInfo info{js_id_, js_addrs_};
    co_return co_await host_->Connect(info);
  });
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  auto rtts = Call([this]() { return Ping(*host_, js_id_, 3); });
  ASSERT_TRUE(rtts.ok()) << rtts.error().message();
  EXPECT_EQ(rtts->size(), 3u);

  auto identified = Call([this]() { return identify_->IdentifyWait(host_->BestConnection(js_id_)); });
  ASSERT_TRUE(identified.ok()) << identified.error().message();
  auto protocols = host_->peer_store().Protocols(js_id_);
  EXPECT_NE(std::find(protocols.begin(), protocols.end(), "/ipfs/ping/1.0.0"), protocols.end());
  EXPECT_NE(std::find(protocols.begin(), protocols.end(), std::string(kEchoProtocol)), protocols.end());
  auto addrs = host_->peer_store().Addrs(js_id_);
  // The peer store keeps transport addresses, so the /p2p/<id> suffix of the hello address is
  // stripped before comparing.
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), js_addrs_[0].Decapsulate("p2p")), addrs.end());
  EXPECT_NE(host_->peer_store().Get(js_id_, kAgentVersionKey).value_or("").find("js-libp2p"),
            std::string::npos);
  // js saw our connection's source address and told us.
  EXPECT_FALSE(host_->ObservedAddrs().empty());

  auto peer = Js({{"cmd", "peer"}, {"id", host_->id().ToString()}, {"protocol", std::string(kEchoProtocol)}});
  ASSERT_TRUE(peer["ok"].get<bool>()) << peer.dump();
  EXPECT_TRUE(Contains(peer["protocols"], "/ipfs/id/1.0.0"));
  EXPECT_TRUE(Contains(peer["protocols"], "/ipfs/ping/1.0.0"));
  EXPECT_TRUE(Contains(peer["addrs"], host_->Addrs()[0].ToString())) << peer.dump();
  EXPECT_EQ(peer["agent"].get<std::string>(), host_->options().user_agent);
}

// Because js dialled, the one connection to it must be inbound.
TEST_F(HostInterop, JsDialsUsPingsAndEchoesOnManyStreams) {
  auto pinged = Js({{"cmd", "ping"}, {"addr", OurP2pAddr()}});
  ASSERT_TRUE(pinged["ok"].get<bool>()) << pinged.dump();
  EXPECT_TRUE(host_->IsConnected(js_id_));
  ASSERT_EQ(host_->ConnsToPeer(js_id_).size(), 1u);
  EXPECT_EQ(host_->ConnsToPeer(js_id_)[0]->direction(), Direction::kInbound);

  // 32 concurrent streams of 100000 bytes each, all echoed by our handler.
  auto echoed = Js({{"cmd", "echo"}, {"addr", OurP2pAddr()}, {"streams", 32}, {"size", 100000}});
  EXPECT_TRUE(echoed["ok"].get<bool>()) << echoed.dump();

  // After js hangs up, we dial it back over what identify taught us.
  auto hung_up = Js({{"cmd", "hangup"}, {"id", host_->id().ToString()}});
  ASSERT_TRUE(hung_up["ok"].get<bool>());
  // Polls for the disconnect for at most 200 × 10 ms = 2 s. The Ping that follows has to dial js
  // again from the addresses stored for it.
  for (int i = 0; i < 200 && host_->IsConnected(js_id_); i++) std::this_thread::sleep_for(10ms);
  auto rtts = Call([this]() { return Ping(*host_, js_id_, 1); });
  EXPECT_TRUE(rtts.ok()) << rtts.error().message();
}

// 1 << 20 = 1048576 bytes go up and 3 << 20 = 3145728 bytes come down, and both counts must match
// exactly.
TEST_F(HostInterop, PerfAgainstJsMovesTheBytesAskedFor) {
  auto r = Call([this]() -> awaitable<divi::Result<PerfResult>> {
    AddrInfo info{js_id_, js_addrs_};
    auto st = co_await host_->Connect(info);
    if (!st.ok()) co_return st.error();
    co_return co_await RunPerf(*host_, js_id_, 1 << 20, 3 << 20);
  });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->uploaded, 1u << 20);
  EXPECT_EQ(r->downloaded, 3u << 20);
}

// Writes size bytes and half-closes so the echo side sees the end of input. It then reads exactly
// size bytes back and expects nothing after them. The pattern i*7+size, truncated to a byte,
// depends on size: size 50000 gives byte 1 = 50007 mod 256 = 87. Streams of different sizes
// therefore carry different bytes.
awaitable<divi::Status> EchoOnce(Host* host, PeerId peer, size_t size) {
  auto s = co_await host->NewStream(peer, std::string(kEchoProtocol));
  if (!s) co_return s.error();
  Bytes payload(size);
  for (size_t i = 0; i < size; i++) payload[i] = static_cast<uint8_t>(i * 7 + size);
  auto written = co_await (*s)->Write(BytesView(payload));
  if (!written.ok()) co_return written.error();
  auto closed = co_await (*s)->CloseWrite();
  if (!closed.ok()) co_return closed.error();
  Bytes back(size);
  auto read = co_await (*s)->ReadExact(back);
  if (!read.ok()) co_return read.error();
  if (back != payload) co_return divi::Error("echo returned other bytes");
  std::array<uint8_t, 1> more;
  auto end = co_await (*s)->ReadSome(more);
  // Either an error or a zero-byte read counts as the end of the stream. Only data counts as
  // extra.
  if (end.ok() && *end > 0) co_return divi::Error("echo returned extra bytes");
  co_await (*s)->Close();
  co_return divi::Status();
}

// running counts the echo tasks not yet finished. errors collects their failure messages.
struct EchoTally {
  int running = 0;
  std::vector<std::string> errors;
};

awaitable<void> EchoInto(Host* host, PeerId peer, size_t size, EchoTally* tally) {
  auto st = co_await EchoOnce(host, peer, size);
  if (!st.ok()) tally->errors.push_back(st.error().message());
  // The count drops whether the echo failed or not, so the wait loop in the test always ends.
  tally->running--;
}

// Starts 32 echoes of 50000 to 50031 bytes at once and polls every 5 ms until all have finished.
// All of them must share the single connection.
TEST_F(HostInterop, WeEchoOnManyConcurrentStreamsToJs) {
  EchoTally tally;
  Call([this, &tally]() -> awaitable<void> {
    AddrInfo info{js_id_, js_addrs_};
    auto st = co_await host_->Connect(info);
    if (!st.ok()) {
      tally.errors.push_back(st.error().message());
      co_return;
    }
    for (int i = 0; i < 32; i++) {
      tally.running++;
      host_->Spawn(EchoInto(host_.get(), js_id_, 50000 + i, &tally));
    }
    asio::steady_timer t(io_);
    while (tally.running > 0) {
      t.expires_after(5ms);
      co_await t.async_wait(kUseAwaitableTuple);
    }
  });
  EXPECT_TRUE(tally.errors.empty()) << tally.errors.front();
  EXPECT_EQ(host_->ConnsToPeer(js_id_).size(), 1u);
}

}  // namespace
}  // namespace libp2p
