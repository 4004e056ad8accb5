// Our DHT against js-libp2p DHT nodes (tests/interop/dht_peer.mjs) on
// loopback: we bootstrap against them and find what they put, and they find
// what we put.
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libp2p/kad/dht.h"
#include "libp2p/kad/discovery.h"
#include "libp2p/protocols/identify.h"
#include "tests/support/io_thread.h"
#include "tests/support/process.h"

namespace libp2p::kad {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs one js DHT peer as a child process. On start it prints a single JSON line with its id and
// addresses. After that, each command is one JSON line written in and one JSON line read back.
struct JsNode {
  JsNode() : proc({"node", INTEROP_DIR "/dht_peer.mjs"}) {
    auto hello = proc.ReadLine(30s);
    // If no hello line arrives within 30s, info.id stays empty, and SetUp's check reports that the
    // peers did not start.
    if (!hello) return;
    auto j = json::parse(*hello);
    info.id = *PeerId::FromString(j["id"].get<std::string>());
    for (const auto& a : j["addrs"]) {
      // Removing the /p2p component leaves the bare transport addresses, so they can be compared
      // with addresses our side reports.
      info.addrs.push_back(Multiaddr::FromString(a.get<std::string>())->Decapsulate("p2p"));
    }
    // The first address is kept whole, peer id included, because it is what a connect command
    // dials.
    p2p_addr = j["addrs"][0].get<std::string>();
  }
  // Closing stdin ends the command stream; the destructor then waits up to 10s for the process to
  // exit.
  ~JsNode() {
    proc.CloseStdin();
    proc.Wait(10s);
  }
  // A failed write or a missing reply becomes an {"ok": false} answer. Callers can therefore check
  // ["ok"] and print the error instead of stalling for longer than 60s.
  json Do(json command) {
    if (!proc.WriteLine(command.dump())) return json{{"ok", false}, {"error", "js peer gone"}};
    auto line = proc.ReadLine(60s);
    if (!line) return json{{"ok", false}, {"error", "no answer"}};
    return json::parse(*line);
  }

  divi::testing::Process proc;
  AddrInfo info;
  std::string p2p_addr;
};

bool HasId(const json& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&](const json& e) { return e["id"] == id; });
}

// js also reports addresses it observed; ours must be among them.
bool ContainsAll(const std::vector<Multiaddr>& have, const std::vector<Multiaddr>& want) {
  // True when every wanted address is in have, so an empty want always passes.
  return std::all_of(want.begin(), want.end(), [&](const Multiaddr& a) {
    return std::find(have.begin(), have.end(), a) != have.end();
  });
}

class KadInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(INTEROP_DIR "/node_modules/@libp2p/kad-dht", F_OK) != 0) {
      GTEST_SKIP() << "js-libp2p is not installed (npm ci in tests/interop)";
    }
    js1_ = std::make_unique<JsNode>();
    js2_ = std::make_unique<JsNode>();
    ASSERT_FALSE(js1_->info.id.empty() || js2_->info.id.empty()) << "js peers did not start";
    // The js nodes know each other.
    auto linked = js2_->Do({{"cmd", "connect"}, {"addr", js1_->p2p_addr}});
    ASSERT_TRUE(linked["ok"].get<bool>()) << linked.dump();
    // js1 puts js2 in its table only once identify has shown js2 speaks the
    // DHT protocol, a moment after the dial returns; a bootstrap before that
    // would not hear of js2.
    bool known = false;
    // This polls for up to 100 × 100ms, about 10s, before giving up.
    for (int i = 0; i < 100 && !known; ++i) {
      auto table = js1_->Do({{"cmd", "routing"}});
      const auto& peers = table["peers"];
      known = table["ok"].get<bool>() &&
              std::find(peers.begin(), peers.end(), js2_->info.id.ToString()) != peers.end();
      if (!known) usleep(100 * 1000);
    }
    ASSERT_TRUE(known) << "js1 never put js2 in its routing table";

    // The host, identify and DHT are built on the io thread because the DHT runs on the host's
    // executor. Server mode is fixed so the js peers can query us without any reachability event.
    io_.Call([this]() -> awaitable<void> {
      HostOptions options;
      options.listen_addrs = {*Multiaddr::FromString("/ip4/127.0.0.1/tcp/0")};
      auto host = NewHost(io_.executor(), std::move(options));
      // On failure host_ stays null, and the ASSERT right after io_.Call fails the test.
      if (!host) co_return;
      host_ = std::move(*host);
      identify_ = std::make_unique<IdentifyService>(*host_);
      DhtOptions dht_options;
      dht_options.mode = Mode::kServer;
      dht_options.bootstrap_peers = {js1_->info};
      dht_ = std::make_unique<Dht>(*host_, dht_options);
    });
    ASSERT_TRUE(host_ != nullptr);
  }

  // The host is closed on the io thread before that thread stops. Only then are the DHT, identify
  // and host destroyed, in that order, matching the rule that the DHT goes after the host's Close.
  // The js processes are stopped last.
  void TearDown() override {
    if (host_) io_.Call([this]() -> awaitable<void> { co_await host_->Close(); });
    io_.Stop();
    dht_.reset();
    identify_.reset();
    host_.reset();
    js1_.reset();
    js2_.reset();
  }

  divi::testing::IoThread io_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<IdentifyService> identify_;
  std::unique_ptr<Dht> dht_;
  std::unique_ptr<JsNode> js1_, js2_;
};

TEST_F(KadInterop, BootstrapAndFindWhatJsPut) {
  // io_.Call runs the coroutine on the io thread and blocks until its result is ready.
  auto boot = io_.Call([this]() { return dht_->Bootstrap(); });
  ASSERT_TRUE(boot.ok()) << boot.error().message();
  // js1 answered and told us of js2.
  auto in_table = io_.Call([this]() -> awaitable<std::pair<bool, bool>> {
    co_return std::make_pair(dht_->routing_table().Contains(js1_->info.id),
                             dht_->routing_table().Contains(js2_->info.id));
  });
  EXPECT_TRUE(in_table.first);
  EXPECT_TRUE(in_table.second);

  // js2 provides a CID; we find js2 as its provider, with its address.
  const std::string ns = "divi-interop-from-js";
  auto provided = js2_->Do({{"cmd", "provide"}, {"cid", RoutingDiscovery::NamespaceCid(ns)}});
  ASSERT_TRUE(provided["ok"].get<bool>()) << provided.dump();
  auto found = io_.Call([this, ns]() -> awaitable<divi::Result<std::vector<AddrInfo>>> {
    RoutingDiscovery discovery(*dht_);
    co_return co_await discovery.FindPeers(ns, 10);
  });
  ASSERT_TRUE(found.ok()) << found.error().message();
  // Exactly one provider is expected, js2. Nobody else has provided this namespace, and we have
  // not advertised it.
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].id, js2_->info.id);
  EXPECT_TRUE(ContainsAll((*found)[0].addrs, js2_->info.addrs));

  // js2's addresses through a lookup, once we have hung up on it.
  io_.Call([this]() -> awaitable<void> { co_await host_->ClosePeer(js2_->info.id); });
  auto peer = io_.Call([this]() { return dht_->FindPeer(js2_->info.id); });
  ASSERT_TRUE(peer.ok()) << peer.error().message();
  EXPECT_TRUE(ContainsAll(peer->addrs, js2_->info.addrs));
}

TEST_F(KadInterop, JsFindsWhatWePut) {
  auto boot = io_.Call([this]() { return dht_->Bootstrap(); });
  ASSERT_TRUE(boot.ok()) << boot.error().message();
  const std::string ns = "divi-interop-from-us";
  auto advertised = io_.Call([this, ns]() -> awaitable<divi::Result<std::chrono::seconds>> {
    RoutingDiscovery discovery(*dht_);
    co_return co_await discovery.Advertise(ns);
  });
  ASSERT_TRUE(advertised.ok()) << advertised.error().message();
  auto providers =
      js2_->Do({{"cmd", "findProviders"}, {"cid", RoutingDiscovery::NamespaceCid(ns)}, {"limit", 1}});
  ASSERT_TRUE(providers["ok"].get<bool>()) << providers.dump();
  EXPECT_TRUE(HasId(providers["providers"], host_->id().ToString())) << providers.dump();

  auto found = js2_->Do({{"cmd", "findPeer"}, {"id", host_->id().ToString()}});
  ASSERT_TRUE(found["ok"].get<bool>()) << found.dump();
  // The test only requires js's answer to begin with our first listen address. Anything js appends
  // after it still matches, which is what the rfind at position 0 checks.
  auto want = host_->Addrs()[0].ToString();
  auto addrs = found["addrs"];
  EXPECT_TRUE(std::any_of(addrs.begin(), addrs.end(), [&](const json& a) {
    return a.get<std::string>().rfind(want, 0) == 0;
  })) << found.dump();
}

}  // namespace
}  // namespace libp2p::kad
