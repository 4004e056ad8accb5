#include "cloud/client.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "applog/applog.h"
#include "cloud/lookup.h"
#include "cloud/testing.h"
#include "core/mlog/testing.h"
#include "settings/settings.h"

namespace divi::cloud {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::EngineLog;
using testing::Eventually;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::TestServer;

// Shortened pauses so the stream, retry and probe loops cycle several times within one Eventually
// wait; the 5s deadline still leaves room for a slow unary call.
Timings Fast() {
  Timings t;
  t.call_deadline = 5s;
  t.stream_period = 100ms;
  t.retry_pause = 50ms;
  t.reopen_pause = 100ms;
  t.probe_period = 300ms;
  return t;
}

// Every outside address points at loopback ports nothing listens on.
void IsolateSettings() {
  // One port with no listener serves every setting, so any outside request fails at once instead
  // of reaching the real network.
  int closed = testing::UnusedPort();
  // The last argument 1 overwrites values left by an earlier test or by the environment.
  setenv("DIVI_IP_ECHO_URLS", fmt::format("http://127.0.0.1:{}/", closed).c_str(), 1);
  setenv("DIVI_BOOTSTRAPS",
         fmt::format("/ip4/127.0.0.1/tcp/{}/p2p/12D3KooWBootstrapPlaceholder", closed).c_str(), 1);
  setenv("DIVI_RELAYS", fmt::format("/ip4/127.0.0.1/tcp/{}/p2p/12D3KooWRelayPlaceholder", closed).c_str(), 1);
  setenv("DIVI_PROVIDER_SERVERS", fmt::format("https://127.0.0.1:{}", closed).c_str(), 1);
}

// rfind(prefix, 0) only matches at position 0, so this drops exactly the lines that start with
// prefix.
std::vector<std::string> Without(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // Used with "ping ", because the prober adds ping lines at timing-dependent points and would
    // make exact-order checks flaky.
    if (l.rfind(prefix, 0) != 0) out.push_back(l);
  }
  return out;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class ClientTest : public ::testing::Test {
 protected:
  // Each test gets a fresh state file in its own temp dir, so networks, members and addresses
  // never carry over between tests.
  void SetUp() override {
    IsolateSettings();
    server_ = std::make_unique<TestServer>(dir_.File("state.db"));
    // The /24 here is what the client's engine config and member addresses are later checked
    // against (10.8.0.x).
    auto net = server_->store().CreateNetwork("office", "10.8.0.0/24");
    ASSERT_TRUE(net.ok()) << net.error().message();
    net_ = *net;
    capture_ = std::make_shared<mlog::testing::CaptureWriter>();
    // The client writes through applog::Saas(), so redirecting it lets LogLines search what the
    // client logged.
    applog::Saas().SetOutput(capture_);
  }
  void TearDown() override {
    // Clients go first: dropping them runs their destructors, which shut them down while the
    // server still answers.
    clients_.clear();
    server_.reset();
  }

  struct Node {
    std::shared_ptr<Client> client;
    // Each node has its own log; a rejoin reuses it, so lines of an old and a new engine appear in
    // one list.
    std::shared_ptr<EngineLog> engine = std::make_shared<EngineLog>();
    std::string node_id;
  };

  Node MakeNode(const std::string& node_id, const std::string& name, Timings timings = Fast(),
                std::string address = "") {
    Node n;
    n.node_id = node_id;
    // A fresh key per node, passed as text so NewClient goes through the same parsing as real key
    // text.
    auto key = core::config::NewPrivateKey();
    EXPECT_TRUE(key.ok());
    auto c = NewClient({WithAddress(address.empty() ? server_->address() : address), WithNodeID(node_id),
                        WithVersion("1.2.3"), WithName(name), WithPrivateKey(key->MarshalText()),
                        WithEngineFactory(testing::FakeFactory(n.engine)), WithTimings(timings)});
    EXPECT_TRUE(c.ok()) << c.error().message();
    n.client = *c;
    clients_.push_back(n.client);
    return n;
  }

  // The engine's own peer ID once it joined.
  static std::string EngineId(const Node& n) {
    auto cur = n.client->Cur();
    // Empty when no network is joined or no engine was built, so tests can compare it without null
    // checks.
    return cur && cur->Daemon ? cur->Daemon->LocalID() : "";
  }
  static std::string Addr(const Node& n) {
    auto cur = n.client->Cur();
    // Keeps the "/32" suffix; callers strip the last three characters when they need the bare
    // address.
    return cur ? cur->Ip : "";
  }

  std::vector<std::string> LogLines(const std::string& containing) const {
    std::vector<std::string> out;
    for (const auto& e : capture_->entries()) {
      if (e.find(containing) != std::string::npos) out.push_back(e);
    }
    return out;
  }

  TempDir dir_;
  std::unique_ptr<TestServer> server_;
  server::Network net_;
  std::shared_ptr<mlog::testing::CaptureWriter> capture_;
  std::vector<std::shared_ptr<Client>> clients_;
};

// No WithNodeID means NewClient must fail before connecting; the exact message is compared because
// callers rely on it.
TEST_F(ClientTest, NodeIdIsRequiredAndKeyTextMustParse) {
  auto none = NewClient({WithAddress(server_->address())});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "nodeId is required");
  // "0OIl" does not parse as Base58 key text, so the key option's error fails NewClient.
  auto bad = NewClient({WithAddress(server_->address()), WithNodeID("n"), WithPrivateKey("0OIl")});
  EXPECT_FALSE(bad.ok());
}

TEST_F(ClientTest, TheServerSeesExactlyTheIdentityMetadata) {
  Node a = MakeNode("node-a", "alpha");
  ASSERT_TRUE(a.client->UpdateVersion("2.0.0").ok());
  ASSERT_TRUE(a.client->JointNetwork(net_.uuid).ok());

  using MD = std::multimap<std::string, std::string>;
  // A multimap, so a duplicated key would make the comparison fail rather than hide; arch and os
  // are the values this build sends.
  const MD identity = {{"node_id-bin", "node-a"}, {"arch-bin", "amd64"},    {"os-bin", "windows"},
                       {"name-bin", "alpha"},     {"version-bin", "2.0.0"}, {"mac-bin", ""}};
  std::map<std::string, MD> first;
  // emplace keeps the first entry per method, so first holds the metadata of each method's
  // earliest call.
  for (const auto& call : server_->service().calls()) first.emplace(call.method, call.metadata);
  EXPECT_EQ(first["UpdateVersion"], identity);
  EXPECT_EQ(first["JoinNetwork"], identity);

  // After the join every call also names the join's log record.
  MD after = first["UpdateMemberP2PID"];
  // The join's log record id joins the identity only after the join, and must be a positive
  // number.
  ASSERT_EQ(after.count("log_record_id"), 1u);
  std::string record = after.find("log_record_id")->second;
  EXPECT_GT(std::stoll(record), 0);
  after.erase("log_record_id");
  EXPECT_EQ(after, identity);
  // The member stream also reaches the server once joined; waiting here keeps the test from ending
  // before it opens.
  ASSERT_TRUE(Eventually([&] { return server_->service().Count("Stream") > 0; }));
}

TEST_F(ClientTest, JoinBuildsTheEngineAndReportsItsPeerId) {
  Node a = MakeNode("node-a", "alpha");
  ASSERT_TRUE(a.client->JointNetwork(net_.uuid).ok());
  auto cur = a.client->Cur();
  ASSERT_NE(cur, nullptr);
  EXPECT_EQ(cur->Uid, net_.uuid);
  EXPECT_EQ(cur->id, net_.id);
  EXPECT_EQ(cur->Name, "office");
  EXPECT_THAT(cur->Ip, ::testing::MatchesRegex(R"(10\.8\.0\.[0-9]+/32)"));

  ASSERT_EQ(a.engine->configs().size(), 1u);
  const auto& cfg = *a.engine->configs()[0];
  // NextTunName() is asked again here, after the join, so both sides see the same interfaces.
  EXPECT_EQ(cfg.TUNName, NextTunName());
  EXPECT_EQ(cfg.MTU, 1420);
  EXPECT_EQ(cfg.Metric, 500u);
  EXPECT_EQ(cfg.LocalAddr.ToString(), cur->Ip.substr(0, cur->Ip.size() - 3) + "/24");
  EXPECT_EQ(cfg.StreamNum, 5);
  EXPECT_TRUE(cfg.EnableMdns);
  EXPECT_TRUE(cfg.EnableNATMap);
  EXPECT_EQ(cfg.path, "");
  EXPECT_EQ(cfg.PeerID, "");
  EXPECT_THAT(cfg.ListenAddrs, ElementsAre("/ip4/0.0.0.0/tcp/0", "/ip4/0.0.0.0/udp/0/quic-v1",
                                           "/ip6/::/tcp/0", "/ip6/::/udp/0/quic-v1"));
  EXPECT_EQ(cfg.Bootstraps, settings::Bootstraps());
  EXPECT_EQ(cfg.Relays, settings::Relays());
  EXPECT_EQ(cfg.ProviderServers, settings::ProviderServers());
  ASSERT_NE(cfg.PrivateKey, nullptr);
  // The engine gets the client's own key, compared by value.
  EXPECT_EQ(*cfg.PrivateKey, *a.client->privateKey());

  std::string id = EngineId(a);
  // Exactly two engine calls at join: construction with tun name, local address and peer ID, then
  // start.
  EXPECT_THAT(
      a.engine->lines(),
      ElementsAre(fmt::format("new {} {} {}", cfg.TUNName, cfg.LocalAddr.ToString(), id), "start " + id));
  auto members = server_->store().Members(net_.id);
  ASSERT_TRUE(members.ok());
  ASSERT_EQ(members->size(), 1u);
  // The ID reported to the server is the engine's, and the stored address matches Cur's without
  // its "/32".
  EXPECT_EQ((*members)[0].p2p_id, id);
  EXPECT_EQ((*members)[0].ip + "/32", cur->Ip);
}

TEST_F(ClientTest, PublicAddressFromTheFirstEchoServiceThatAnswers) {
  httplib::Server echo;
  // Answers with a well-formed address but a 500 status, so the lookup must skip it on status, not
  // on body.
  echo.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("198.51.100.1", "text/plain");
  });
  echo.Get("/ip", [](const httplib::Request&, httplib::Response& res) {
    // Leading space and trailing newline must be trimmed from the answer.
    res.set_content(" 203.0.113.9\n", "text/plain");
  });
  // Binding before the serving thread starts means the port is known and connects queue until the
  // accept loop runs.
  int port = echo.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { echo.listen_after_bind(); });
  // The socket listens from bind on; requests wait for the accept loop.
  std::string base = fmt::format("http://127.0.0.1:{}", port);
  std::string closed = fmt::format("http://127.0.0.1:{}/", testing::UnusedPort());

  struct Case {
    std::vector<std::string> urls;
    std::string want;
  } cases[] = {
      {{base + "/ip"}, "203.0.113.9"},
      {{closed, base + "/broken", base + "/ip"}, "203.0.113.9"},
      {{base + "/missing", base + "/broken"}, ""},
      {{closed}, ""},
      {{}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LookupPublicIp(c.urls), c.want) << fmt::format("{}", fmt::join(c.urls, ","));

  // The join carries it to the server.
  setenv("DIVI_IP_ECHO_URLS", (closed + "," + base + "/ip").c_str(), 1);
  Node a = MakeNode("node-a", "alpha");
  ASSERT_TRUE(a.client->JointNetwork(net_.uuid).ok());
  auto members = server_->store().Members(net_.id);
  ASSERT_TRUE(members.ok());
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].public_ip, "203.0.113.9");
  echo.stop();
  serving.join();
}

TEST_F(ClientTest, MemberStreamTurnsIntoEngineCalls) {
  // b joins first, so a's first stream answer already holds both members.
  Node b = MakeNode("node-b", "beta");
  ASSERT_TRUE(b.client->JointNetwork(net_.uuid).ok());
  Node a = MakeNode("node-a", "alpha");
  ASSERT_TRUE(a.client->JointNetwork(net_.uuid).ok());
  std::string ida = EngineId(a), idb = EngineId(b);
  std::string ipa = Addr(a), ipb = Addr(b);
  // b's address without "/32"; the server names it as gateway of b's routes.
  std::string gw = ipb.substr(0, ipb.size() - 3);

  // Both members, sorted by peer ID.
  auto adds = [&] {
    // Engine adds arrive sorted by peer ID, so the expected lines are sorted the same way.
    std::vector<std::pair<std::string, std::string>> v = {{ida, ipa}, {idb, ipb}};
    std::sort(v.begin(), v.end());
    std::vector<std::string> out;
    for (const auto& [id, ip] : v) out.push_back(fmt::format("add {} [{}] {{}}", id, ip));
    return out;
  }();
  auto lines = [&] { return Without(a.engine->lines(), "ping "); };
  // Four lines: new, start and one add per member.
  ASSERT_TRUE(Eventually([&] { return lines().size() >= 4; }));

  // A subnet routed through b changes b's entry.
  ASSERT_TRUE(server_->store().AddRoute(net_.id, "192.168.50.0/24", "node-b").ok());
  // b's entry gains the gateway's /32 next to its own address (here the same address twice) and
  // the subnet at priority 200, and is sent as "set" because b is already known.
  std::string set = fmt::format("set {} [{} {}] {{192.168.50.0/24:200}}", idb, ipb, gw + "/32");
  ASSERT_TRUE(Eventually([&] { return Contains(lines(), set); }));
  // The client keeps its own record of the route once the engine has it.
  ASSERT_TRUE(Eventually([&] { return a.client->Cur()->Routes().count("192.168.50.0/24") == 1; }));
  EXPECT_EQ(a.client->Cur()->Routes().at("192.168.50.0/24").gateway(), gw);

  // b leaves.
  ASSERT_TRUE(b.client->CloseNetwork(net_.uuid).ok());
  ASSERT_TRUE(Eventually([&] { return Contains(lines(), "delete " + idb); }));
  // The complete engine history for a, in order, with no extra set or add from the repeated stream
  // answers in between.
  EXPECT_THAT(lines(), ElementsAre(::testing::StartsWith("new "), "start " + ida, adds[0], adds[1], set,
                                   "delete " + idb));
  EXPECT_EQ(a.client->Cur()->LocalPeers().size(), 1u);
  // Only a itself remains in the applied routing after b's delete.
  EXPECT_EQ(a.client->OldRoute().size(), 1u);
  EXPECT_FALSE(LogLines(fmt::format("delete peer route {}", idb)).empty());
  EXPECT_FALSE(LogLines(fmt::format("add peer route id: {},routes:addrs :{},", idb, ipb)).empty());
  EXPECT_FALSE(
      LogLines(fmt::format("set peer route id:{} routes:192.168.50.0/24,addrs : {}, {}/32,", idb, ipb, gw))
          .empty());
}

// Builds a stream answer by hand; members are keyed by an arbitrary key with (p2p id, ip), routes
// by CIDR with (gateway, p2p id).
pb::StreamResponse Update(std::vector<std::tuple<std::string, std::string, std::string>> members,
                          std::vector<std::tuple<std::string, std::string, std::string>> routes,
                          int code = 0) {
  pb::StreamResponse r;
  r.set_code(code);
  for (const auto& [key, p2p, ip] : members) {
    auto& m = (*r.mutable_members())[key];
    m.set_p2p_id(p2p);
    m.set_ip(ip);
  }
  for (const auto& [cidr, gw, p2p] : routes) {
    auto& info = (*r.mutable_routes())[cidr];
    info.set_gateway(gw);
    info.set_p2p_id(p2p);
  }
  return r;
}

TEST_F(ClientTest, MemberUpdateDiff) {
  Timings quiet = Fast();
  // With an hour between stream requests, the first real answer has already been applied after the
  // join and no later one arrives during the steps.
  quiet.stream_period = 1h;  // only the updates below reach the engine
  Node a = MakeNode("node-a", "alpha", quiet);
  ASSERT_TRUE(a.client->JointNetwork(net_.uuid).ok());
  // Drops the new/start lines so each step below sees only its own calls.
  a.engine->clear();

  struct Step {
    const char* name;
    pb::StreamResponse update;
    std::vector<std::string> calls;
  } steps[] = {
      {"error answer", Update({{"x", "P1", "10.8.0.5"}}, {}, 3), {}},
      {"empty answer", Update({}, {}), {}},
      {"members and routes, merged per peer",
       Update(
           {{"x", "P1", "10.8.0.5"}, {"y", "P2", "10.8.0.6"}, {"bad", "P3", "10.8.0"}},
           {{"10.9.0.0/16", "10.8.0.5", "P1"}, {"nonsense", "10.8.0.6", "P2"}, {"10.7.0.0/16", "x", "P2"}}),
       {"add P1 [10.8.0.5/32 10.8.0.5/32] {10.9.0.0/16:200}", "add P2 [10.8.0.6/32] {}"}},
      {"the same again",
       Update({{"x", "P1", "10.8.0.5"}, {"y", "P2", "10.8.0.6"}}, {{"10.9.0.0/16", "10.8.0.5", "P1"}}),
       {}},
      {"a subnet moves",
       Update({{"x", "P1", "10.8.0.5"}, {"y", "P2", "10.8.0.6"}}, {{"10.9.0.0/16", "10.8.0.6", "P2"}}),
       {"set P1 [10.8.0.5/32] {}", "set P2 [10.8.0.6/32 10.8.0.6/32] {10.9.0.0/16:200}"}},
      {"a member leaves, one joins",
       Update({{"y", "P2", "10.8.0.6"}, {"z", "P0", "10.8.0.4"}}, {{"10.9.0.0/16", "10.8.0.6", "P2"}}),
       {"add P0 [10.8.0.4/32] {}", "delete P1"}},
      {"everyone left: ignored", Update({}, {}), {}},
  };
  for (auto& step : steps) {
    a.engine->clear();
    a.client->ApplyUpdate(step.update);
    EXPECT_EQ(Without(a.engine->lines(), "ping "), step.calls) << step.name;
  }
  std::vector<std::string> ids;
  for (const auto& e : a.client->OldRoute()) ids.push_back(e.id);
  // OldRoute is kept sorted by peer ID, so P0 comes before P2.
  EXPECT_THAT(ids, ElementsAre("P0", "P2"));

  // Identical answers log the maps and nothing more.
  capture_->clear();
  // steps[5] matches what was applied last, so this is an unchanged answer: its maps are logged
  // once and no peer route line is written.
  a.client->ApplyUpdate(steps[5].update);
  EXPECT_EQ(LogLines("members: ").size(), 1u);
  EXPECT_EQ(LogLines("routes: ").size(), 1u);
  EXPECT_TRUE(LogLines("peer route").empty());
}

TEST(RouteHelper, EqualAndSortFunc) {
  auto p = [](const char* s) { return *core::util::Prefix::Parse(s); };
  // Two addresses and one subnet at priority 200, the shape the client builds for a member with a
  // routed subnet.
  addPeerRoutesHelper base{"P1", {p("10.0.0.1/32"), p("10.0.0.2/32")}, {{p("10.9.0.0/16"), 200}}};
  struct Case {
    const char* name;
    addPeerRoutesHelper other;
    bool equal;
  } cases[] = {
      {"same", base, true},
      {"addresses reordered", {"P1", {p("10.0.0.2/32"), p("10.0.0.1/32")}, {{p("10.9.0.0/16"), 200}}}, true},
      {"other id", {"P2", base.addrs, base.routes}, false},
      {"fewer addresses", {"P1", {p("10.0.0.1/32")}, base.routes}, false},
      {"other address", {"P1", {p("10.0.0.1/32"), p("10.0.0.3/32")}, base.routes}, false},
      {"other priority", {"P1", base.addrs, {{p("10.9.0.0/16"), 100}}}, false},
      {"other subnet", {"P1", base.addrs, {{p("10.8.0.0/16"), 200}}}, false},
      {"no subnet", {"P1", base.addrs, {}}, false},
  };
  // Equal is called on the case with base as the old entry.
  for (const auto& c : cases) EXPECT_EQ(c.other.Equal(base), c.equal) << c.name;
  auto id = [](const char* s) { return addPeerRoutesHelper{s, {}, {}}; };
  EXPECT_EQ(sortFunc(id("a"), id("b")), -1);
  // Equal IDs also give -1, so sortFunc never reports equality.
  EXPECT_EQ(sortFunc(id("a"), id("a")), -1);
  EXPECT_EQ(sortFunc(id("b"), id("a")), 1);
  // "B" is byte 0x42 and "a" is 0x61, so uppercase sorts first; no case folding.
  EXPECT_EQ(sortFunc(id("B"), id("a")), -1);  // byte-wise
}

// These functions come from cloud/lookup.h and need no server.
TEST(Lookup, TunNamesDurationsAndErrors) {
  struct {
    std::vector<std::string> names;
    std::string want;
  } tun[] = {
      {{"lo", "eth0"}, "tun0"},   {{"tun0", "tun3"}, "tun4"},     {{"tunnel"}, "tun0"},
      {{"tun65535"}, "tun65536"}, {{"tun65536", "tun1"}, "tun2"}, {{"tun-1", "tun", "tun1a", "tun7"}, "tun8"},
  };
  for (const auto& c : tun)
    EXPECT_EQ(NextTunName(c.names), c.want) << fmt::format("{}", fmt::join(c.names, ","));

  struct {
    std::chrono::nanoseconds d;
    const char* want;
  } durations[] = {{1500ms, "1.5s"},   {2250ms, "2.25s"},
                   {3375ms, "3.375s"}, {30s, "30s"},
                   {250ms, "250ms"},   {std::chrono::nanoseconds(25628906250), "25.62890625s"},
                   {90s, "1m30s"},     {0ns, "0s"}};
  for (const auto& c : durations) EXPECT_EQ(DurationText(c.d), c.want);

  // Status codes are written by name, with the message after "desc = ".
  EXPECT_EQ(GrpcError(grpc::Status(grpc::StatusCode::NOT_FOUND, "no such network")).message(),
            "rpc error: code = NotFound desc = no such network");
}

TEST_F(ClientTest, CloseReportsOfflineAndARejoinAddsEveryoneAgain) {
  Node a = MakeNode("node-a", "alpha");
  ASSERT_TRUE(a.client->JointNetwork(net_.uuid).ok());
  std::string first = EngineId(a);
  // Waiting for a first stream answer makes the close below also clear an applied routing.
  ASSERT_TRUE(Eventually([&] { return !a.client->OldRoute().empty(); }));

  // Closing a network that is not the current one succeeds and leaves the joined network as it is.
  EXPECT_TRUE(a.client->CloseNetwork("some-other-network").ok());
  EXPECT_NE(a.client->Cur(), nullptr);
  ASSERT_TRUE(a.client->CloseNetwork(net_.uuid).ok());
  EXPECT_EQ(a.client->Cur(), nullptr);
  EXPECT_TRUE(a.client->OldRoute().empty());
  EXPECT_TRUE(Contains(a.engine->lines(), "close " + first));
  // The uuid follows "network closed" with no separator, so the search string joins them directly.
  EXPECT_FALSE(LogLines("network closed" + net_.uuid).empty());
  auto members = server_->store().Members(net_.id);
  ASSERT_TRUE(members.ok());
  // The server keeps the member row and only marks it offline.
  EXPECT_EQ((*members)[0].state, "offline");

  a.engine->clear();
  ASSERT_TRUE(a.client->JointNetwork(net_.uuid).ok());
  std::string second = EngineId(a);
  ASSERT_TRUE(Eventually(
      [&] { return Contains(a.engine->lines(), fmt::format("add {} [{}] {{}}", second, Addr(a))); }));
  // members was read before the rejoin, so this checks the server handed back the same address.
  EXPECT_EQ(Addr(a), (*members)[0].ip + "/32");  // the address is stable across rejoins
}

TEST_F(ClientTest, RejoiningTheCurrentNetworkReplacesItsEngine) {
  Node a = MakeNode("node-a", "alpha");
  ASSERT_TRUE(a.client->JointNetwork(net_.uuid).ok());
  std::string first = EngineId(a);
  // Waiting for OldRoute to be filled makes sure the first engine has been given a routing before
  // it is replaced.
  ASSERT_TRUE(Eventually([&] { return !a.client->OldRoute().empty(); }));
  ASSERT_TRUE(a.client->JointNetwork(net_.uuid).ok());
  std::string second = EngineId(a);
  EXPECT_TRUE(Contains(a.engine->lines(), "close " + first));
  // The new engine learns the members although nothing changed at the server.
  ASSERT_TRUE(Eventually([&] {
    auto l = a.engine->lines();
    return std::count_if(l.begin(), l.end(), [](const auto& s) { return s.rfind("add ", 0) == 0; }) == 2;
  }));
}

TEST_F(ClientTest, JoinAnswersThatAdmitNoNetwork) {
  Node a = MakeNode("node-a", "alpha");
  {
    std::lock_guard lock(server_->service().knobs_mu);
    // The knobs are read by the service on other threads, hence the lock.
    server_->service().join_status = "offline";
  }
  // A non-"online" status is not an error: the call succeeds but nothing is joined and no engine
  // is built.
  EXPECT_TRUE(a.client->JointNetwork(net_.uuid).ok());
  EXPECT_EQ(a.client->Cur(), nullptr);
  EXPECT_EQ(a.client->JoinStatus(), "offline");
  EXPECT_TRUE(a.engine->lines().empty());

  {
    std::lock_guard lock(server_->service().knobs_mu);
    server_->service().join_status = "";
    // A zero log record id turns the join into an error before any engine exists.
    server_->service().zero_log_record = true;
  }
  auto st = a.client->JointNetwork(net_.uuid);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "join network faild log record id is 0");
  EXPECT_EQ(a.client->Cur(), nullptr);
  EXPECT_TRUE(a.engine->lines().empty());

  // A well-formed but unknown uuid fails with the server's NotFound passed through.
  auto unknown = a.client->JointNetwork("00000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(unknown.ok());
  EXPECT_THAT(unknown.error().message(), HasSubstr("rpc error: code = NotFound"));
}

TEST_F(ClientTest, NetworkLookups) {
  Node a = MakeNode("node-a", "alpha");
  auto found = a.client->GetNetworkByIdentifier(net_.identifier);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->first, net_.uuid);
  EXPECT_EQ(found->second, "office");
  // An identifier the server does not know; the error text gets a prefix naming the look-up before
  // the gRPC text.
  auto unknown = a.client->GetNetworkByIdentifier("zzzzzzzzz");
  ASSERT_FALSE(unknown.ok());
  EXPECT_THAT(unknown.error().message(),
              ::testing::StartsWith("get network by identifier failed: rpc error: code = NotFound desc = "));
  auto name = a.client->GetNetworkNameByUUID(net_.uuid);
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "office");
  EXPECT_FALSE(a.client->GetNetworkNameByUUID("00000000-0000-4000-8000-000000000000").ok());
}

TEST_F(ClientTest, RenameAndVersionReachTheServer) {
  Node a = MakeNode("node-a", "alpha");
  ASSERT_TRUE(a.client->JointNetwork(net_.uuid).ok());
  ASSERT_TRUE(a.client->UpdateName("renamed").ok());
  ASSERT_TRUE(a.client->UpdateVersion("3.1.4").ok());
  EXPECT_EQ(a.client->Name(), "renamed");
  auto members = server_->store().Members(net_.id);
  ASSERT_TRUE(members.ok());
  EXPECT_EQ((*members)[0].node.name, "renamed");
  EXPECT_EQ((*members)[0].node.version, "3.1.4");
  // The last UpdateVersion call, searched from the end, must already carry the new name, so
  // metadata is updated before each call goes out.
  auto calls = server_->service().calls();
  auto last =
      std::find_if(calls.rbegin(), calls.rend(), [](const auto& c) { return c.method == "UpdateVersion"; });
  ASSERT_NE(last, calls.rend());
  EXPECT_EQ(last->metadata.find("name-bin")->second, "renamed");
  EXPECT_EQ(last->metadata.find("version-bin")->second, "3.1.4");
}

TEST_F(ClientTest, ServerDownAtStartBacksOff) {
  // A port with nothing listening, so the connection never becomes ready.
  Node a = MakeNode("node-a", "alpha", Fast(), fmt::format("127.0.0.1:{}", testing::UnusedPort()));
  ASSERT_TRUE(Eventually([&] { return !LogLines("waiting 2.25s before retry").empty(); }));
  auto waits = LogLines("Connection not ready, waiting ");
  ASSERT_GE(waits.size(), 2u);
  // The second wait is 1.5 times the first; the waits are logged at WARN level.
  EXPECT_THAT(waits[0], HasSubstr("Connection not ready, waiting 1.5s before retry"));
  EXPECT_THAT(waits[1], HasSubstr("Connection not ready, waiting 2.25s before retry"));
  EXPECT_THAT(waits[0], HasSubstr("\"level\":\"WARN\""));
  EXPECT_FALSE(LogLines("grpc state: ").empty());
  // The call fails because there is no connection, yet the local name was already replaced.
  auto st = a.client->UpdateName("x");
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(a.client->Name(), "x");  // changed although the call failed
}

TEST_F(ClientTest, StreamEndedByTheServerIsReopened) {
  {
    std::lock_guard lock(server_->service().knobs_mu);
    // The server ends each stream after one answer, forcing the client to reopen it.
    server_->service().end_streams_after = 1;
  }
  Node a = MakeNode("node-a", "alpha");
  ASSERT_TRUE(a.client->JointNetwork(net_.uuid).ok());
  // Three opens means at least two reopens after server-side ends.
  ASSERT_TRUE(Eventually([&] { return server_->service().Count("Stream") >= 3; }));
  EXPECT_FALSE(LogLines("Connection closed by server, will retry: EOF").empty());
  EXPECT_TRUE(Contains(a.engine->lines(), fmt::format("add {} [{}] {{}}", EngineId(a), Addr(a))));
  // Each reopen while joined reports the node back.
  EXPECT_TRUE(Eventually([&] { return server_->service().Count("UpdateStatus") >= 1; }));
}

TEST_F(ClientTest, ProbesConnectedMembers) {
  Node a = MakeNode("node-a", "alpha");
  // Before any join the status query fails with kNotJoined's text.
  EXPECT_EQ(a.client->GetPeerStatus("P").error().message(), "current network not connected");
  a.client->PingAndSore("P", 1s);  // nothing joined: nothing happens
  EXPECT_TRUE(a.engine->lines().empty());

  Node b = MakeNode("node-b", "beta");
  ASSERT_TRUE(b.client->JointNetwork(net_.uuid).ok());
  std::string idb = EngineId(b);
  {
    // Canned engine answers for b: a connection state and a 5ms round trip.
    std::lock_guard lock(a.engine->answers_mu);
    a.engine->states[idb] = "p2p";
    a.engine->rtts[idb] = 5ms;
  }
  ASSERT_TRUE(a.client->JointNetwork(net_.uuid).ok());
  std::string ida = EngineId(a);
  // b: pinged when added and again by the periodic pass; a itself is not
  // connected, so only the probe of the added peer reaches it, and its
  // failure leaves no entry.
  auto count = [&](const std::string& id) {
    auto l = a.engine->lines();
    return std::count(l.begin(), l.end(), "ping " + id);
  };
  // At least three pings of b: one when added plus periodic passes.
  ASSERT_TRUE(Eventually([&] { return count(idb) >= 3; }));
  // a's own engine is not connected to itself, so only the ping at its add happens and, failing,
  // leaves no round-trip entry.
  EXPECT_EQ(count(ida), 1);
  auto pings = a.client->Pings();
  EXPECT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[idb], 5ms);
  EXPECT_EQ(*a.client->GetPeerStatus(idb), "p2p");
  // A peer the engine reports no state for reads as "Not Connected".
  EXPECT_EQ(*a.client->GetPeerStatus(ida), "Not Connected");
}

TEST_F(ClientTest, ShutdownEndsEverything) {
  Node a = MakeNode("node-a", "alpha");
  ASSERT_TRUE(a.client->JointNetwork(net_.uuid).ok());
  std::string id = EngineId(a);
  ASSERT_TRUE(Eventually([&] { return server_->service().Count("Stream") > 0; }));
  a.client->Shutdown();
  EXPECT_EQ(a.client->Cur(), nullptr);
  EXPECT_TRUE(Contains(a.engine->lines(), "close " + id));
  // 4 is gRPC's shutdown state, so the channel itself was closed.
  EXPECT_EQ(a.client->ConnState(), 4);
  EXPECT_FALSE(LogLines("stream canceled").empty());
  a.client->Shutdown();  // again: nothing left to do
  // Calls after it are refused without reaching the server, and a join
  // starts no engine.
  size_t joins = server_->service().Count("JoinNetwork");
  EXPECT_FALSE(a.client->JointNetwork(net_.uuid).ok());
  EXPECT_FALSE(a.client->UpdateName("later").ok());
  EXPECT_FALSE(a.client->GetNetworkByIdentifier(net_.identifier).ok());
  EXPECT_EQ(server_->service().Count("JoinNetwork"), joins);
  EXPECT_EQ(a.client->Cur(), nullptr);
}

// A client replaced while a join is under way on another thread: the join
// either ends before the shutdown closes its engine, or is refused; nothing
// is left running and nothing crashes.
TEST_F(ClientTest, ShutdownDuringAJoin) {
  for (int i = 0; i < 5; ++i) {
    Node a = MakeNode("node-" + std::to_string(i), "alpha");
    std::thread join([&] { (void)a.client->JointNetwork(net_.uuid); });
    // The pause grows by 5ms each round (0 to 20ms), so the shutdown lands at different points of
    // the join.
    std::this_thread::sleep_for(std::chrono::milliseconds(i * 5));
    a.client->Shutdown();
    join.join();
    EXPECT_EQ(a.client->Cur(), nullptr);
    auto lines = a.engine->lines();
    size_t made = std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("new "); });
    size_t closed =
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("close "); });
    // Every engine built must be closed, whether the join finished before the shutdown or was cut
    // off.
    EXPECT_EQ(closed, made) << "round " << i;
  }
}

TEST(ClientRestart, NetworksAndAddressesSurviveAServerRestart) {
  IsolateSettings();
  TempDir dir;
  int port = testing::UnusedPort();
  // A fixed port and state file, so the restarted server listens where the clients already point
  // and reloads the same data.
  server::ControlServerOptions opts{fmt::format("127.0.0.1:{}", port), dir.File("state.db")};
  auto started = server::ControlServer::Start(opts);
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto srv = std::move(*started);
  auto net = srv->store().CreateNetwork("office", "10.8.0.0/24");
  ASSERT_TRUE(net.ok());

  auto make = [&](const std::string& node, std::shared_ptr<EngineLog> log) {
    auto key = core::config::NewPrivateKey();
    auto c = NewClient({WithAddress(opts.listen), WithNodeID(node), WithVersion("1.2.3"), WithName(node),
                        WithPrivateKey(key->MarshalText()), WithEngineFactory(testing::FakeFactory(log)),
                        WithTimings(Fast())});
    EXPECT_TRUE(c.ok());
    return *c;
  };
  auto la = std::make_shared<EngineLog>(), lb = std::make_shared<EngineLog>();
  auto a = make("node-a", la), b = make("node-b", lb);
  ASSERT_TRUE(a->JointNetwork(net->uuid).ok());
  ASSERT_TRUE(b->JointNetwork(net->uuid).ok());
  ASSERT_TRUE(srv->store().AddRoute(net->id, "192.168.7.0/24", "node-b").ok());
  auto settled = [&] {
    auto old = a->OldRoute();
    // Settled once a sees both members and exactly one routed subnet between them.
    return old.size() == 2 && (old[0].routes.size() + old[1].routes.size()) == 1;
  };
  ASSERT_TRUE(Eventually(settled));
  auto before = a->OldRoute();
  auto addresses = [&] {
    std::map<std::string, std::string> m;
    auto members = srv->store().Members(net->id);
    for (const auto& x : *members) m[x.node.node_id] = x.ip;
    return m;
  };
  auto ips = addresses();

  // Resetting srv stops the server; both clients keep running and see their connection drop.
  srv.reset();
  started = server::ControlServer::Start(opts);
  ASSERT_TRUE(started.ok()) << started.error().message();
  srv = std::move(*started);
  auto again = srv->store().NetworkByUuid(net->uuid);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->identifier, net->identifier);
  // Member addresses come back from the state file unchanged.
  EXPECT_EQ(addresses(), ips);

  // Both report themselves back and stream again; a's routing is as before.
  ASSERT_TRUE(Eventually([&] {
    // Both clients reconnect and report themselves reachable without any call from the test.
    auto online = srv->store().ReachableMembers(net->id);
    return online.ok() && online->size() == 2;
  }));
  ASSERT_TRUE(Eventually([&] {
    auto now = a->OldRoute();
    if (now.size() != before.size()) return false;
    for (size_t i = 0; i < now.size(); ++i) {
      // Entries compare in order; both lists are sorted by peer ID, so index-wise Equal is valid.
      if (!now[i].Equal(before[i])) return false;
    }
    return true;
  }));
  EXPECT_EQ(a->Cur()->Routes().size(), 1u);
  a->Shutdown();
  b->Shutdown();
}

}  // namespace
}  // namespace divi::cloud
