// Circuit relay v2 against js-libp2p (relay_peer.mjs) on loopback: our node
// reserves on a js relay and a js node reaches it there; a js node reserves
// on our relay and our node reaches it there.
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libp2p/host/host.h"
#include "libp2p/protocols/identify.h"
#include "libp2p/protocols/ping.h"
#include "libp2p/relay/client.h"
#include "libp2p/relay/service.h"
#include "tests/support/io_thread.h"
#include "tests/support/process.h"

namespace libp2p {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct JsPeer {
  explicit JsPeer(std::vector<std::string> args) {
    std::vector<std::string> argv{"node", RELAY_PEER_DIR "/relay_peer.mjs"};
    argv.insert(argv.end(), args.begin(), args.end());
    process = std::make_unique<divi::testing::Process>(argv);
    auto hello = process->ReadLine(60s);
    if (!hello) return;
    auto j = json::parse(*hello);
    id = *PeerId::FromString(j["id"].get<std::string>());
    for (const auto& a : j["addrs"]) addrs.push_back(a.get<std::string>());
    started = true;
  }
  ~JsPeer() {
    process->CloseStdin();
    process->Wait(10s);
  }
  json Command(const json& cmd) {
    if (!process->WriteLine(cmd.dump())) return json{{"ok", false}};
    auto line = process->ReadLine(60s);
    return line ? json::parse(*line) : json{{"ok", false}, {"error", "no answer"}};
  }
  std::optional<std::string> AddrWith(std::string_view part) const {
    for (const auto& a : addrs) {
      if (a.find(part) != std::string::npos) return a;
    }
    return std::nullopt;
  }

  std::unique_ptr<divi::testing::Process> process;
  bool started = false;
  PeerId id;
  std::vector<std::string> addrs;
};

class RelayInterop : public ::testing::Test {
 protected:
  template <typename F>
  auto Call(F body) {
    return io_.Call(std::move(body));
  }

  void SetUp() override {
    if (access(RELAY_PEER_DIR "/node_modules/libp2p", F_OK) != 0) {
      GTEST_SKIP() << "js-libp2p is not installed (npm ci in tests/interop)";
    }
  }
  void TearDown() override {
    if (host_) Call([this]() -> awaitable<void> { co_await host_->Close(); });
    io_.Stop();
    service_.reset();
    client_.reset();
    ping_.reset();
    identify_.reset();
    host_.reset();
  }

  void StartHost(bool relay) {
    Call([&]() -> awaitable<void> {
      HostOptions options;
      options.listen_addrs = {*Multiaddr::FromString("/ip4/127.0.0.1/tcp/0")};
      auto h = NewHost(io_.executor(), std::move(options));
      if (!h) co_return;
      host_ = std::move(*h);
      identify_ = std::make_unique<IdentifyService>(*host_);
      ping_ = std::make_unique<PingService>(*host_);
      client_ = std::make_unique<RelayClient>(*host_);
      if (relay) service_ = std::make_unique<RelayService>(*host_);
    });
  }

  divi::testing::IoThread io_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<IdentifyService> identify_;
  std::unique_ptr<PingService> ping_;
  std::unique_ptr<RelayClient> client_;
  std::unique_ptr<RelayService> service_;
};

TEST_F(RelayInterop, JsReachesUsThroughJsRelay) {
  StartHost(false);
  ASSERT_TRUE(host_);
  JsPeer relay({"relay", "/ip4/127.0.0.1/tcp/0"});
  ASSERT_TRUE(relay.started);
  AddrInfo relay_info{relay.id, {}};
  for (const auto& a : relay.addrs) {
    auto m = Multiaddr::FromString(a);
    if (m && m->SplitPeerId()) relay_info.addrs.push_back(m->SplitPeerId()->first);
  }
  auto rsvp = Call([&]() { return client_->Reserve(relay_info); });
  ASSERT_TRUE(rsvp.ok()) << rsvp.error().message();
  auto relayed = RelayedAddrs(*rsvp);
  ASSERT_FALSE(relayed.empty());

  JsPeer js({"client", "/ip4/127.0.0.1/tcp/0"});
  ASSERT_TRUE(js.started);
  auto target = relayed[0].ToString() + "/p2p/" + host_->id().ToString();
  auto r = js.Command({{"cmd", "ping"}, {"addr", target}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  ASSERT_FALSE(r["remote"].empty());
  EXPECT_NE(r["remote"][0].get<std::string>().find("/p2p-circuit"), std::string::npos) << r.dump();
  // Our side holds the relayed connection the js node opened.
  auto ours = Call([&]() -> awaitable<std::string> {
    auto c = host_->BestConnection(js.id);
    co_return c ? c->remote_addr().ToString() : std::string();
  });
  EXPECT_NE(ours.find("/p2p/" + relay.id.ToString() + "/p2p-circuit"), std::string::npos) << ours;
}

TEST_F(RelayInterop, WeReachJsThroughOurRelay) {
  StartHost(true);
  ASSERT_TRUE(host_);
  auto relay_addr = host_->Addrs()[0].ToString() + "/p2p/" + host_->id().ToString();
  // A second host of ours dials; the first one is the relay.
  std::unique_ptr<Host> dialer;
  std::unique_ptr<RelayClient> dialer_client;
  Call([&]() -> awaitable<void> {
    HostOptions options;
    options.listen_addrs = {*Multiaddr::FromString("/ip4/127.0.0.1/tcp/0")};
    auto h = NewHost(io_.executor(), std::move(options));
    if (!h) co_return;
    dialer = std::move(*h);
    dialer_client = std::make_unique<RelayClient>(*dialer);
  });
  ASSERT_TRUE(dialer);

  JsPeer js({"client", "/ip4/127.0.0.1/tcp/0", relay_addr});
  ASSERT_TRUE(js.started);
  auto circuit = js.AddrWith("/p2p-circuit");
  ASSERT_TRUE(circuit.has_value()) << "the js node got no reservation on our relay";
  EXPECT_EQ(service_->reservations(), 1u);

  auto result = Call([&]() -> awaitable<divi::Result<std::string>> {
    // "<relay>/p2p/<relay id>/p2p-circuit/p2p/<js id>" without its last part.
    AddrInfo info{js.id, {Multiaddr::FromString(*circuit)->Decapsulate("p2p")}};
    if (auto st = co_await dialer->Connect(info); !st) co_return st.error();
    auto rtt = co_await Ping(*dialer, js.id, 2);
    if (!rtt) co_return rtt.error();
    co_return dialer->BestConnection(js.id)->remote_addr().ToString();
  });
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_NE(result->find("/p2p-circuit"), std::string::npos) << *result;
  Call([&]() -> awaitable<void> { co_await dialer->Close(); });
  dialer_client.reset();
  dialer.reset();
}

}  // namespace
}  // namespace libp2p
