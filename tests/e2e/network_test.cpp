// A network as a user meets it: clients join through their management API,
// reach each other and a routed subnet through the tunnel, and ride out
// restarts of the server and of each other.
#include <sys/wait.h>

#include "tests/e2e/world.h"

namespace divi::e2e {
namespace {

// The saved entry for a network UUID in /getTokens.
std::optional<json> SavedToken(const Client& c, const std::string& uuid) {
  auto a = c.Api("POST", "/getTokens");
  if (a.status != 200 || !a.body.contains("list")) return std::nullopt;
  for (const auto& e : a.body["list"]) {
    if (e.value("token", "") == uuid) return e;
  }
  return std::nullopt;
}

bool Connected(const Client& c, const std::string& member) {
  auto m = c.Member(member);
  return m && m->value("status", "") == "已连接";
}

using E2eNetwork = World;

TEST_F(E2eNetwork, JoinByIdentifierAndUuidThenCloseAndStartAgain) {
  Client& a = AddClient("alpha", 11);
  Client& b = AddClient("bravo", 12);
  ASSERT_TRUE(a.Start(relay_));
  ASSERT_TRUE(b.Start(relay_));

  // Nothing joined yet: the page shows an idle client.
  EXPECT_EQ(a.Api("POST", "/getConnStatus").body, json({{"msg", "ok"}, {"open", 0}, {"time", 0}}));
  EXPECT_EQ(a.Api("GET", "/coreRoute").body, json::object());

  auto joined = a.Join(identifier_);
  ASSERT_EQ(joined.status, 200) << joined.body.dump();
  EXPECT_EQ(joined.body, json({{"msg", "ok"}}));
  joined = b.Join(uuid_);
  ASSERT_EQ(joined.status, 200) << joined.body.dump();

  auto status = a.Api("POST", "/getConnStatus");
  EXPECT_EQ(status.body.value("open", -1), 2);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_NEAR(status.body.value("time", int64_t{0}), now, 60);

  // The identifier is saved as the UUID it stands for, with the network's
  // name; a UUID brings no name.
  auto saved = SavedToken(a, uuid_);
  ASSERT_TRUE(saved) << a.Api("POST", "/getTokens").body.dump();
  EXPECT_EQ(saved->value("name", ""), "alpha");
  EXPECT_EQ(saved->value("areaName", "?"), "e2e");
  EXPECT_NEAR(saved->value("useTime", int64_t{0}), now, 60);
  saved = SavedToken(b, uuid_);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->value("name", ""), "bravo");
  EXPECT_EQ(saved->value("areaName", "?"), "");

  // A second connect while connected is refused.
  auto again = a.Join(uuid_);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, json({{"errmsg", "请关闭成功后再连接"}}));

  // Each sees itself and the other; the member stream brings the other one
  // within a tick or two.
  const std::string ip_a = a.OverlayIp(), ip_b = b.OverlayIp();
  ASSERT_TRUE(ip_a.starts_with("10.99.0.")) << ip_a;
  ASSERT_TRUE(ip_b.starts_with("10.99.0.")) << ip_b;
  EXPECT_NE(ip_a, ip_b);
  ASSERT_TRUE(WaitUntil([&] { return Connected(a, "bravo") && Connected(b, "alpha"); }, 60s))
      << a.Api("GET", "/p2p").body.dump();
  auto self = a.Member("alpha(本机)");
  ASSERT_TRUE(self);
  EXPECT_FALSE(self->contains("status"));

  ASSERT_TRUE(a.PingWithin(ip_b, 30s));
  ASSERT_TRUE(b.PingWithin(ip_a, 30s));
  // With traffic flowing the member is reached directly (both are on one
  // switch) and answers echo requests through the tunnel.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto m = a.Member("bravo");
        return m && m->value("mode", "") == "p2p" && m->value("rtt", "未知") != "未知";
      },
      30s))
      << a.Api("GET", "/p2p").body.dump();
  auto peer = a.Member("bravo");
  EXPECT_EQ(peer->value("ip", ""), ip_b);
  EXPECT_GE(std::stod(peer->value("rtt", "-1")), 0.0);
  // No subnet is routed: an empty route map once the stream has spoken.
  EXPECT_EQ(a.Api("GET", "/coreRoute").body, json::object());

  // Close: idle again, the member list and the tunnel are gone.
  auto closed = a.Api("POST", "/close");
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(closed.body, json({{"msg", "ok"}}));
  EXPECT_EQ(a.Api("POST", "/getConnStatus").body.value("open", -1), 0);
  EXPECT_EQ(a.Api("GET", "/p2p").body, json({{"msg", "ok"}, {"list", json::array()}}));
  EXPECT_FALSE(a.Ping(ip_b));
  auto twice = a.Api("POST", "/close");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, json({{"errmsg", "请连接后再关闭"}}));
  // The other member is told that alpha left.
  EXPECT_TRUE(WaitUntil([&] { return !b.Member("alpha"); }, 60s)) << b.Api("GET", "/p2p").body.dump();

  // Start again with the identifier: the same entry is reused.
  joined = a.Join(identifier_);
  ASSERT_EQ(joined.status, 200) << joined.body.dump();
  EXPECT_EQ(a.Api("POST", "/getConnStatus").body.value("open", -1), 2);
  auto tokens = a.Api("POST", "/getTokens").body["list"];
  EXPECT_EQ(tokens.size(), 1u) << tokens.dump();
  EXPECT_TRUE(a.PingWithin(b.OverlayIp(), 60s));
  EXPECT_TRUE(b.PingWithin(a.OverlayIp(), 60s));
}

TEST_F(E2eNetwork, RoutedSubnetIsReachedUntilTheServerWithdrawsIt) {
  Client& a = AddClient("alpha", 11);
  Client& b = AddClient("bravo", 12);
  NetNs& host = AddHostBehind(a, "10.88.0");
  ASSERT_TRUE(a.Start(relay_));
  ASSERT_TRUE(b.Start(relay_));
  ASSERT_EQ(a.Join(identifier_).status, 200);
  ASSERT_EQ(b.Join(identifier_).status, 200);
  const std::string ip_a = a.OverlayIp();
  ASSERT_FALSE(ip_a.empty());

  auto added = Admin({"route", "add", identifier_, "10.88.0.0/24", ip_a});
  ASSERT_EQ(added.status, 0) << added.output;

  // Both show the route with its gateway; the other member reaches the host
  // behind alpha, and the host answers it.
  for (Client* c : {&a, &b}) {
    ASSERT_TRUE(WaitUntil([&] { return c->Api("GET", "/coreRoute").body.contains("10.88.0.0/24"); }, 60s))
        << c->name() << ": " << c->Api("GET", "/coreRoute").body.dump();
    auto route = c->Api("GET", "/coreRoute").body["10.88.0.0/24"];
    EXPECT_EQ(route.value("gateway", ""), ip_a);
    EXPECT_FALSE(route.value("p2p_id", "").empty());
  }
  EXPECT_TRUE(b.PingWithin("10.88.0.2", 30s));
  EXPECT_EQ(host.Run({"ping", "-c", "1", "-W", "2", b.OverlayIp()}), 0);

  // Withdrawn: the route leaves the page, the system and the tunnel.
  auto deleted = Admin({"route", "del", identifier_, "10.88.0.0/24"});
  ASSERT_EQ(deleted.status, 0) << deleted.output;
  EXPECT_TRUE(WaitUntil([&] { return !b.Api("GET", "/coreRoute").body.contains("10.88.0.0/24"); }, 60s))
      << b.Api("GET", "/coreRoute").body.dump();
  EXPECT_TRUE(WaitUntil([&] { return !b.Ping("10.88.0.2"); }, 30s));
  auto routes = b.ns().Capture({"ip", "route", "show"});
  EXPECT_EQ(routes.output.find("10.88.0.0/24"), std::string::npos) << routes.output;
  // The members still reach each other.
  EXPECT_TRUE(b.Ping(ip_a));
}

TEST_F(E2eNetwork, RidesOutRestartsOfTheServerAndOfMembers) {
  Client& a = AddClient("alpha", 11);
  Client& b = AddClient("bravo", 12);
  Client& c = AddClient("charlie", 13);
  AddHostBehind(a, "10.88.0");
  for (Client* x : {&a, &b, &c}) {
    ASSERT_TRUE(x->Start(relay_)) << x->name();
    ASSERT_EQ(x->Join(identifier_).status, 200) << x->name();
  }
  const std::string ip_a = a.OverlayIp(), ip_b = b.OverlayIp(), ip_c = c.OverlayIp();
  ASSERT_EQ(Admin({"route", "add", identifier_, "10.88.0.0/24", ip_a}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return b.Api("GET", "/coreRoute").body.contains("10.88.0.0/24"); }, 60s));
  ASSERT_TRUE(b.PingWithin("10.88.0.2", 30s));
  ASSERT_TRUE(b.PingWithin(ip_c, 30s));

  // The server restarts while bravo pings alpha's host: the tunnel does not
  // depend on it, and no echo goes unanswered for long.
  {
    Process pinger(b.ns().Exec({"ping", "-i", "0.2", "-c", "60", "-W", "1", "10.88.0.2"}));
    std::this_thread::sleep_for(2s);
    StopServer();
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(StartServer());
    ASSERT_EQ(pinger.Wait(60s), 0);
    std::string out;
    while (auto line = pinger.ReadLine(1s)) out += *line + "\n";
    out += pinger.buffered();
    EXPECT_NE(out.find("60 packets transmitted, 60 received"), std::string::npos) << out;
  }
  // The routes stayed, and the member stream is back: a route added now
  // reaches the members.
  EXPECT_TRUE(b.Api("GET", "/coreRoute").body.contains("10.88.0.0/24"));
  ASSERT_EQ(Admin({"route", "add", identifier_, "10.66.0.0/24", ip_a}).status, 0);
  EXPECT_TRUE(WaitUntil([&] { return b.Api("GET", "/coreRoute").body.contains("10.66.0.0/24"); }, 60s))
      << b.Api("GET", "/coreRoute").body.dump();
  EXPECT_TRUE(b.Api("GET", "/coreRoute").body.contains("10.88.0.0/24"));
  EXPECT_TRUE(b.PingWithin("10.88.0.2", 10s));

  // Charlie restarts and connects by itself with its saved token.
  EXPECT_EQ(c.Stop(), 0);
  ASSERT_TRUE(c.Start(relay_));
  EXPECT_TRUE(WaitUntil([&] { return c.Api("POST", "/getConnStatus").body.value("open", -1) == 2; }, 30s));
  EXPECT_EQ(c.OverlayIp(), ip_c) << "the server keeps a member's address";
  EXPECT_TRUE(c.PingWithin(ip_b, 60s));
  EXPECT_TRUE(b.PingWithin(ip_c, 60s));

  // Bravo dies without a word: the server notices its stream end, and the
  // others drop it.
  b.Kill();
  for (Client* x : {&a, &c}) {
    EXPECT_TRUE(WaitUntil([&] { return !x->Member("bravo"); }, 60s))
        << x->name() << ": " << x->Api("GET", "/p2p").body.dump();
    auto routes = x->ns().Capture({"ip", "route", "show"});
    EXPECT_EQ(routes.output.find(ip_b + " "), std::string::npos) << x->name() << ": " << routes.output;
  }
  EXPECT_TRUE(c.Ping(ip_a));
}

}  // namespace
}  // namespace divi::e2e
