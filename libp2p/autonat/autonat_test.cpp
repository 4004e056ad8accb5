// AutoNAT between our own hosts on loopback: verdicts, the server's address
// rules and limits, the message codec and the verdict's state machine.
#include <algorithm>

#include <gtest/gtest.h>

#include "libp2p/autonat/autonat.h"
#include "libp2p/host/testing.h"
#include "libp2p/net/msgio.h"
#include "libp2p/net/public_addr.h"
#include "libp2p/protocols/identify.h"

namespace libp2p::autonat {
namespace {

using libp2p::testing::Eventually;
using libp2p::testing::InfoOf;
using libp2p::testing::MakeHost;
using libp2p::testing::RunTest;

// The result is dereferenced without a check, so this is only for literals known to parse.
Multiaddr Addr(std::string_view s) { return *Multiaddr::FromString(s); }

// A port on 127.0.0.1 that nothing listens on: bound, then closed again.
uint16_t DeadPort() {
  // Port 0 lets the system pick a free port. The acceptor is destroyed on return, so the caller
  // gets a port that is closed.
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// host must stay declared before identify, because identify's initializer dereferences host and
// members initialize in declaration order.
struct Node {
  explicit Node(asio::any_io_executor ex, HostOptions options = {})
      : host(MakeHost(ex, std::move(options))), identify(*host) {}
  std::unique_ptr<Host> host;
  IdentifyService identify;
};

// Loopback counts as private, and with default options the server answers such requests with
// kDialRefused, as a later test shows.
ServerOptions LoopbackServer() {
  ServerOptions o;
  o.allow_private_addrs = true;
  return o;
}

ClientOptions LoopbackClient() {
  ClientOptions o;
  o.allow_private_addrs = true;
  return o;
}

// Worked example for the {true,true,false,false} case with cap 3: the first true flips unknown to
// public at confidence 0 and the second raises it to 1. The first false spends that 1, down to 0,
// and the second false flips to private at 0, which makes two changes.
TEST(ReachabilityTracker, FollowsAnswersWithConfidence) {
  struct Case {
    const char* name;
    std::vector<bool> answers;
    Reachability want;
    int confidence;
    int changes;
  };
  const Case cases[] = {
      {"one success is public at once", {true}, Reachability::kPublic, 0, 1},
      {"one failure is private at once", {false}, Reachability::kPrivate, 0, 1},
      {"agreeing answers raise confidence up to the cap",
       {true, true, true, true, true},
       Reachability::kPublic,
       3,
       1},
      {"a failure spends confidence first", {true, true, true, false}, Reachability::kPublic, 1, 1},
      {"failures flip once confidence is gone", {true, true, false, false}, Reachability::kPrivate, 0, 2},
      {"a success flips private back at once", {false, false, false, true}, Reachability::kPublic, 0, 2},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh tracker, so no answers carry over between cases.
    ReachabilityTracker t(3);
    int changes = 0;
    // Record returns true only when the verdict changes, so this sum counts flips, not answers.
    for (bool a : c.answers) changes += t.Record(a) ? 1 : 0;
    EXPECT_EQ(t.status(), c.want) << c.name;
    EXPECT_EQ(t.confidence(), c.confidence) << c.name;
    EXPECT_EQ(changes, c.changes) << c.name;
  }
}

TEST(AutonatMessages, RoundTripAndRejectMalformed) {
  auto key = *PrivateKey::GenerateEd25519();
  DialRequest req{PeerId::FromPublicKey(key.GetPublic()),
                  {Addr("/ip4/198.51.100.7/tcp/4001"), Addr("/ip6/2001:db8::1/tcp/4001")}};
  auto parsed = ParseDialRequest(EncodeDialRequest(req));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->peer, req.peer);
  EXPECT_EQ(parsed->addrs, req.addrs);

  DialResponse resp{ResponseStatus::kOk, "", Addr("/ip4/198.51.100.7/tcp/4001")};
  auto presp = ParseDialResponse(EncodeDialResponse(resp));
  ASSERT_TRUE(presp.ok());
  EXPECT_EQ(presp->status, ResponseStatus::kOk);
  EXPECT_EQ(presp->addr, resp.addr);

  // A response is not a request and vice versa; garbage is neither.
  EXPECT_FALSE(ParseDialRequest(EncodeDialResponse(resp)).ok());
  EXPECT_FALSE(ParseDialResponse(EncodeDialRequest(req)).ok());
  const Bytes garbage = {0xff, 0xff, 0xff, 0x01};
  EXPECT_FALSE(ParseDialRequest(garbage).ok());
  EXPECT_FALSE(ParseDialResponse(garbage).ok());
  // A request whose peer id is not a multihash.
  const Bytes bad_id = {0x08, 0x00, 0x12, 0x05, 0x0a, 0x03, 0x01, 0x02, 0x03};
  EXPECT_FALSE(ParseDialRequest(bad_id).ok());
}

TEST(AutonatAddrs, PublicAddressFilter) {
  // Documentation ranges and ordinary unicast count as public. Private, shared, loopback,
  // link-local, unspecified, multicast, reserved, unique-local and DNS names do not, and
  // IPv4-mapped IPv6 addresses are judged by the IPv4 address they carry.
  const std::pair<const char*, bool> cases[] = {
      {"/ip4/198.51.100.7/tcp/1", true},
      {"/ip4/203.0.113.9/tcp/1", true},
      {"/ip4/8.8.8.8/tcp/1", true},
      {"/ip4/10.1.2.3/tcp/1", false},
      {"/ip4/172.16.0.1/tcp/1", false},
      {"/ip4/192.168.1.1/tcp/1", false},
      {"/ip4/100.64.0.1/tcp/1", false},
      {"/ip4/127.0.0.1/tcp/1", false},
      {"/ip4/169.254.1.1/tcp/1", false},
      {"/ip4/0.0.0.0/tcp/1", false},
      {"/ip6/2001:db8::1/tcp/1", true},
      {"/ip6/::1/tcp/1", false},
      {"/ip6/fe80::1/tcp/1", false},
      {"/ip6/fd00::1/tcp/1", false},
      {"/dns/x.example/tcp/1", false},
      {"/ip4/224.0.0.1/tcp/1", false},
      {"/ip4/240.0.0.1/tcp/1", false},
      {"/ip6/::ffff:10.0.0.1/tcp/1", false},
      {"/ip6/::ffff:203.0.113.1/tcp/1", true},
  };
  for (auto [text, want] : cases) EXPECT_EQ(IsPublicAddr(Addr(text)), want) << text;
}

TEST(Autonat, DialBackSucceedsAndPublishesPublic) {
  RunTest([](asio::any_io_executor ex) -> awaitable<void> {
    Node a(ex), b(ex);
    Server server(*b.host, LoopbackServer());
    Client client(*a.host, LoopbackClient());
    std::vector<Reachability> events;
    auto sub = a.host->event_bus().Subscribe<EvtLocalReachabilityChanged>(
        [&](const EvtLocalReachabilityChanged& e) { events.push_back(e.reachability); });

    // Probe takes only a peer id, so a connection to b has to exist first.
    CO_ASSERT_TRUE(co_await a.host->Connect(InfoOf(*b.host)));
    auto r = co_await client.Probe(b.host->id());
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, ResponseStatus::kOk) << r->status_text;
    // The server reports the listen address it reached.
    CO_ASSERT_TRUE(r->addr.has_value());
    auto ours = a.host->Addrs();
    // The reported address must be one that a advertises, which shows that the server dialled a
    // claimed address.
    EXPECT_NE(std::find(ours.begin(), ours.end(), *r->addr), ours.end());
    EXPECT_EQ(client.reachability(), Reachability::kPublic);
    EXPECT_EQ(events, std::vector<Reachability>{Reachability::kPublic});
    EXPECT_EQ(server.dials(), 1u);
    co_await a.host->Close();
    co_await b.host->Close();
  });
}

TEST(Autonat, FailedDialBackIsPrivate) {
  RunTest([](asio::any_io_executor ex) -> awaitable<void> {
    // We claim an address nobody listens on, as a node behind a NAT does.
    auto dead = Addr(fmt::format("/ip4/127.0.0.1/tcp/{}", DeadPort()));
    HostOptions options;
    // The factory ignores the real listen addresses and advertises only the dead one.
    options.addrs_factory = [dead](std::vector<Multiaddr>) { return std::vector<Multiaddr>{dead}; };
    // Dial from a fresh port, so that what b observes is no listener either.
    options.tcp.reuse_port = false;
    Node a(ex, options), b(ex);
    Server server(*b.host, LoopbackServer());
    Client client(*a.host, LoopbackClient());
    std::vector<Reachability> events;
    auto sub = a.host->event_bus().Subscribe<EvtLocalReachabilityChanged>(
        [&](const EvtLocalReachabilityChanged& e) { events.push_back(e.reachability); });

    const AddrInfo b_info{b.host->id(), b.host->ListenAddrs()};
    CO_ASSERT_TRUE(co_await a.host->Connect(b_info));
    auto r = co_await client.Probe(b.host->id());
    CO_ASSERT_TRUE(r.ok());
    // r.ok() only means the exchange itself worked; the failed dial shows up in the status.
    EXPECT_EQ(r->status, ResponseStatus::kDialError);
    // A single failure from unknown turns the verdict private at once.
    EXPECT_EQ(client.reachability(), Reachability::kPrivate);
    EXPECT_EQ(events, std::vector<Reachability>{Reachability::kPrivate});
    co_await a.host->Close();
    co_await b.host->Close();
  });
}

// Sends a hand-made request on a fresh stream and returns the answer.
awaitable<divi::Result<DialResponse>> RawRequest(Host& from, const PeerId& to, const DialRequest& req) {
  // Going around Client lets the test choose the peer id and addresses freely, which the filters
  // must then judge.
  auto stream = co_await from.NewStream(to, std::string(kProtocol));
  if (!stream) co_return stream.error();
  auto written = co_await WriteMessage(**stream, EncodeDialRequest(req));
  if (!written.ok()) co_return written.error();
  // Reading is capped at kMaxMessage, the same limit the protocol uses.
  MessageReader reader(**stream, kMaxMessage);
  auto raw = co_await reader.Read();
  if (!raw) co_return raw.error();
  auto out = ParseDialResponse(*raw);
  // The parse result is taken before closing and returned whatever Close does.
  co_await (*stream)->Close();
  co_return out;
}

TEST(AutonatServer, DialsOnlyTheRequestersOwnIpAndPeer) {
  RunTest([](asio::any_io_executor ex) -> awaitable<void> {
    Node a(ex), b(ex);
    Server server(*b.host, LoopbackServer());
    CO_ASSERT_TRUE(co_await a.host->Connect(InfoOf(*b.host)));
    // Only the port is reused, in addresses built below; "0" keeps the string building going if
    // the address has no tcp part.
    auto port = a.host->ListenAddrs()[0].ValueFor("tcp").value_or("0");

    struct Case {
      const char* name;
      DialRequest req;
      ResponseStatus want;
    };
    // A valid peer id that is not the peer on the connection carrying the request.
    auto other = PeerId::FromPublicKey((*PrivateKey::GenerateEd25519()).GetPublic());
    const Case cases[] = {
        // Someone else's address: the classic reflection attack.
        {"other ip", {a.host->id(), {Addr("/ip4/127.0.0.2/tcp/" + port)}}, ResponseStatus::kDialRefused},
        {"relayed address",
         {a.host->id(), {Addr("/ip4/127.0.0.1/tcp/" + port + "/p2p-circuit")}},
         ResponseStatus::kDialRefused},
        {"no address", {a.host->id(), {}}, ResponseStatus::kDialRefused},
        {"another peer", {other, {Addr("/ip4/127.0.0.1/tcp/" + port)}}, ResponseStatus::kBadRequest},
        {"own ip",
         {a.host->id(), {Addr("/ip4/127.0.0.2/tcp/1"), Addr("/ip4/127.0.0.1/tcp/" + port)}},
         ResponseStatus::kOk},
    };
    // Each request opens its own stream, so every case gets its own answer.
    for (const auto& c : cases) {
      auto r = co_await RawRequest(*a.host, b.host->id(), c.req);
      EXPECT_TRUE(r.ok()) << c.name;
      if (r.ok()) {
        EXPECT_EQ(r->status, c.want) << c.name << ": " << r->status_text;
      }
    }
    // Only the last request led to a dial.
    EXPECT_EQ(server.dials(), 1u);
    // requests() counts refused and bad requests as well, while dials() counts only the one real
    // dial.
    EXPECT_EQ(server.requests(), 5u);
    co_await a.host->Close();
    co_await b.host->Close();
  });
}

TEST(AutonatServer, RefusesPrivateAddressesByDefaultAndLimitsRate) {
  RunTest([](asio::any_io_executor ex) -> awaitable<void> {
    Node a(ex), b(ex), c(ex);
    Server strict(*b.host);  // default options: public addresses only
    ServerOptions limited = LoopbackServer();
    // With one dial per peer per throttle interval (a minute by default), a's second request to c
    // falls inside the same interval.
    limited.per_peer_limit = 1;
    Server lenient(*c.host, limited);
    CO_ASSERT_TRUE(co_await a.host->Connect(InfoOf(*b.host)));
    CO_ASSERT_TRUE(co_await a.host->Connect(InfoOf(*c.host)));
    DialRequest req{a.host->id(), a.host->ListenAddrs()};

    auto r = co_await RawRequest(*a.host, b.host->id(), req);
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, ResponseStatus::kDialRefused);
    EXPECT_EQ(strict.dials(), 0u);

    auto first = co_await RawRequest(*a.host, c.host->id(), req);
    auto second = co_await RawRequest(*a.host, c.host->id(), req);
    CO_ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first->status, ResponseStatus::kOk);
    // The refusal comes before any dial, so lenient.dials() stays at 1.
    EXPECT_EQ(second->status, ResponseStatus::kDialRefused);
    EXPECT_EQ(second->status_text, "too many dials");
    EXPECT_EQ(lenient.dials(), 1u);
    co_await a.host->Close();
    co_await b.host->Close();
    co_await c.host->Close();
  });
}

TEST(AutonatServer, MalformedRequestGetsBadRequest) {
  RunTest([](asio::any_io_executor ex) -> awaitable<void> {
    Node a(ex), b(ex);
    Server server(*b.host, LoopbackServer());
    CO_ASSERT_TRUE(co_await a.host->Connect(InfoOf(*b.host)));
    auto stream = co_await a.host->NewStream(b.host->id(), std::string(kProtocol));
    CO_ASSERT_TRUE(stream.ok());
    const Bytes garbage = {0xff, 0xff, 0xff, 0x01};
    // The framing is valid, so the server reads a whole message that then fails to parse, and it
    // still answers with a response.
    CO_ASSERT_TRUE((co_await WriteMessage(**stream, garbage)).ok());
    MessageReader reader(**stream, kMaxMessage);
    auto raw = co_await reader.Read();
    CO_ASSERT_TRUE(raw.ok());
    auto r = ParseDialResponse(*raw);
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, ResponseStatus::kBadRequest);
    EXPECT_EQ(server.dials(), 0u);
    co_await (*stream)->Close();
    co_await a.host->Close();
    co_await b.host->Close();
  });
}

TEST(AutonatClient, ProbesConnectedServersOnItsOwn) {
  RunTest([](asio::any_io_executor ex) -> awaitable<void> {
    Node a(ex), b(ex);
    ServerOptions server_options = LoopbackServer();
    // Reaching confidence 3 takes four successes: one to turn public at confidence 0 and three
    // more to reach 3. The default limit of 3 per peer per minute would refuse the fourth dial.
    server_options.per_peer_limit = 100;
    Server server(*b.host, server_options);
    ClientOptions options = LoopbackClient();
    // A zero boot delay and a short retry interval keep probes coming quickly while confidence is
    // below the cap.
    options.boot_delay = std::chrono::milliseconds(0);
    options.retry_interval = std::chrono::milliseconds(50);
    Client client(*a.host, options);
    // Start is called before connecting; the probing task finds b as a server once the connection
    // exists.
    client.Start();
    CO_ASSERT_TRUE(co_await a.host->Connect(InfoOf(*b.host)));
    // Probes go on, each raising the confidence, until it is settled.
    EXPECT_TRUE(co_await Eventually([&] { return client.confidence() == 3; }, std::chrono::seconds(20)));
    EXPECT_EQ(client.reachability(), Reachability::kPublic);
    // At least four dials, matching the four successes that confidence 3 takes.
    EXPECT_GE(server.dials(), 4u);
    co_await a.host->Close();
    co_await b.host->Close();
  });
}

}  // namespace
}  // namespace libp2p::autonat
