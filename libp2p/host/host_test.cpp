/*
 * Runs pairs of in-process hosts on one executor through RunTest and checks the Host contract:
 * connection reuse, shared dials, protocol choice, notifications, advertised addresses, connection
 * limits, failed dials and shutdown. Each test builds hosts with MakeHost, connects them through
 * InfoOf, and uses Eventually for effects on the remote side, which the remote host records only
 * when its own inbound handling runs. EchoHandler serves streams, RoundTrip checks bytes through
 * them, ConnectInto counts dial outcomes and CountingNotifiee counts callbacks. Each test closes
 * every host it made before returning.
 */
#include "libp2p/host/host.h"

#include <array>
#include <atomic>
#include <vector>

#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "libp2p/host/testing.h"
#include "libp2p/net/errors.h"

namespace libp2p {
namespace {

using testing::Eventually;
using testing::InfoOf;
using testing::MakeHost;
using testing::RunTest;

// A string_view, so it is wrapped in std::string wherever the Host API takes a std::string.
constexpr std::string_view kEcho = "/test/echo/1.0.0";

// Echoes everything until the dialer closes its side.
StreamHandler EchoHandler() {
  return [](std::shared_ptr<Stream> s) -> awaitable<void> {
    // A message longer than the buffer is echoed in several ReadSome chunks, in order.
    std::array<uint8_t, 4096> buf;
    for (;;) {
      auto n = co_await s->ReadSome(buf);
      // A failed read or a zero count both end the loop, and the stream is still closed after it.
      if (!n || *n == 0) break;
      auto written = co_await s->Write(BytesView(buf.data(), *n));
      if (!written.ok()) break;
    }
    co_await s->Close();
  };
}

// Writes text and reads back exactly text.size() bytes; on failure it returns a marker string, so
// EXPECT_EQ shows which step failed. For "hello 0" it reads exactly 7 bytes.
awaitable<std::string> RoundTrip(Stream& s, std::string text) {
  auto written = co_await s.Write(AsBytes(text));
  if (!written.ok()) co_return "<write failed>";
  // Sized up front because ReadExact fills the whole span, no more and no less.
  std::string got(text.size(), '\0');
  auto st = co_await s.ReadExact(std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  co_return st ? got : "<read failed>";
}

// A coroutine function rather than a lambda: a spawned lambda's captures
// die with the lambda object, before the coroutine ends.
awaitable<void> ConnectInto(Host* host, AddrInfo info, int* ok, int* finished) {
  auto st = co_await host->Connect(info);
  if (st.ok()) ++*ok;
  ++*finished;
}

// Plain ints are enough because notifiees are called on the host's executor, the same one the test
// coroutine runs on.
struct CountingNotifiee : Notifiee {
  void Connected(Host&, const std::shared_ptr<MuxedConnection>&) override { connected++; }
  void Disconnected(Host&, const std::shared_ptr<MuxedConnection>&) override { disconnected++; }
  void Listen(Host&, const Multiaddr&) override { listen++; }
  void ListenClose(Host&, const Multiaddr&) override { listen_close++; }
  int connected = 0, disconnected = 0, listen = 0, listen_close = 0;
};

TEST(Host, ReusesTheConnectionForStreamsAndConnects) {
  RunTest([](asio::any_io_executor ex) -> awaitable<void> {
    auto a = MakeHost(ex);
    auto b = MakeHost(ex);
    b->SetStreamHandler(std::string(kEcho), EchoHandler());

    CO_ASSERT_TRUE(co_await a->Connect(InfoOf(*b)));
    // The second Connect finds the existing connection and returns ok without dialling again.
    CO_ASSERT_TRUE(co_await a->Connect(InfoOf(*b)));
    for (int i = 0; i < 3; i++) {
      auto s = co_await a->NewStream(b->id(), std::string(kEcho));
      CO_ASSERT_TRUE(s.ok());
      EXPECT_EQ((*s)->protocol(), kEcho);
      EXPECT_EQ(co_await RoundTrip(**s, "hello " + std::to_string(i)), "hello " + std::to_string(i));
      co_await (*s)->Close();
    }
    EXPECT_EQ(a->ConnsToPeer(b->id()).size(), 1u);
    // b learns of the inbound connection on its own accept path, so this is polled rather than
    // checked at once.
    EXPECT_TRUE(co_await Eventually([&] { return b->ConnsToPeer(a->id()).size() == 1; }));
    // The dialled address is remembered for as long as we are connected.
    EXPECT_EQ(a->peer_store().Addrs(b->id()), b->Addrs());
    co_await a->Close();
    co_await b->Close();
  });
}

// Eight detached Connect calls to one peer must all succeed with a single connection, and b must
// see Connected only once.
TEST(Host, ConcurrentConnectsShareOneDial) {
  RunTest([](asio::any_io_executor ex) -> awaitable<void> {
    auto a = MakeHost(ex);
    auto b = MakeHost(ex);
    auto seen_by_b = std::make_shared<CountingNotifiee>();
    b->Notify(seen_by_b);
    int ok = 0, finished = 0;
    constexpr int kDials = 8;
    for (int i = 0; i < kDials; i++) {
      // ok and finished are locals passed by pointer; they stay alive because the Eventually below
      // waits for all eight coroutines to finish.
      asio::co_spawn(ex, ConnectInto(a.get(), InfoOf(*b), &ok, &finished), asio::detached);
    }
    EXPECT_TRUE(co_await Eventually([&] { return finished == kDials; }));
    EXPECT_EQ(ok, kDials);
    EXPECT_EQ(a->Conns().size(), 1u);
    EXPECT_TRUE(co_await Eventually([&] { return seen_by_b->connected == 1; }));
    // Gives a late duplicate dial time to reach b; without the pause the check below could pass
    // before a second connection arrived.
    co_await testing::Sleep(std::chrono::milliseconds(50));
    EXPECT_EQ(seen_by_b->connected, 1);
    co_await a->Close();
    co_await b->Close();
  });
}

TEST(Host, NegotiatesTheFirstProtocolThePeerSupports) {
  struct Case {
    std::vector<std::string> offered;
    std::string agreed;  // "" when the peer supports none
  };
  // The third case: 3.0.0 is refused, then 1.5.0 satisfies the 1.x match function and is agreed
  // before 1.0.0 is ever offered.
  const std::vector<Case> cases = {
      {{"/test/echo/2.0.0"}, "/test/echo/2.0.0"},
      {{"/test/echo/3.0.0", "/test/echo/2.0.0"}, "/test/echo/2.0.0"},
      {{"/test/echo/3.0.0", "/test/echo/1.5.0", "/test/echo/1.0.0"}, "/test/echo/1.5.0"},
      {{"/test/echo/3.0.0"}, ""},
      {{"/test/removed/1.0.0"}, ""},
  };
  RunTest([&](asio::any_io_executor ex) -> awaitable<void> {
    auto a = MakeHost(ex);
    auto b = MakeHost(ex);
    b->SetStreamHandler("/test/echo/2.0.0", EchoHandler());
    b->SetStreamHandler("/test/removed/1.0.0", EchoHandler());
    // A removed handler must be refused like one never registered, which the last case checks.
    b->RemoveStreamHandler("/test/removed/1.0.0");
    b->SetStreamHandlerMatch(
        "/test/echo/1.x", [](std::string_view p) { return p.starts_with("/test/echo/1."); }, EchoHandler());
    CO_ASSERT_TRUE(co_await a->Connect(InfoOf(*b)));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.offered.front());
      // The vector binds to the span overload, so protocols are proposed in the order listed.
      auto s = co_await a->NewStream(b->id(), c.offered);
      if (c.agreed.empty()) {
        EXPECT_FALSE(s.ok());
        if (!s.ok()) {
          EXPECT_EQ(s.error().code(), kNetUnsupported) << s.error().message();
        }
        continue;
      }
      CO_ASSERT_TRUE(s.ok());
      EXPECT_EQ((*s)->protocol(), c.agreed);
      EXPECT_EQ(co_await RoundTrip(**s, "ping"), "ping");
      co_await (*s)->Close();
    }
    // A refused protocol leaves the connection usable.
    EXPECT_EQ(a->Conns().size(), 1u);
    // Protocols lists handlers by their registered names in registration order: the match handler
    // appears as "/test/echo/1.x", and the removed protocol is gone.
    EXPECT_EQ(b->Protocols(), (std::vector<std::string>{"/test/echo/2.0.0", "/test/echo/1.x"}));
    co_await a->Close();
    co_await b->Close();
  });
}

TEST(Host, NotifiesConnectionsListenersAndConnectedness) {
  RunTest([](asio::any_io_executor ex) -> awaitable<void> {
    auto a = MakeHost(ex);
    HostOptions ob;
    ob.listen_addrs = {};  // listens later, after Notify
    auto b = MakeHost(ex, ob);
    auto na = std::make_shared<CountingNotifiee>();
    auto nb = std::make_shared<CountingNotifiee>();
    a->Notify(na);
    b->Notify(nb);
    std::vector<bool> connectedness;
    auto sub = a->event_bus().Subscribe<EvtPeerConnectednessChanged>(
        [&](const EvtPeerConnectednessChanged& e) { connectedness.push_back(e.connected); });
    // Port 0 lets the listener bind any free port.
    CO_ASSERT_TRUE(b->Listen(*Multiaddr::FromString("/ip4/127.0.0.1/tcp/0")));
    EXPECT_EQ(nb->listen, 1);  // MakeHost listened before Notify

    CO_ASSERT_TRUE(co_await a->Connect(InfoOf(*b)));
    // a's own Connected notification has fired by the time Connect returns, so no polling is
    // needed here.
    EXPECT_EQ(na->connected, 1);
    EXPECT_TRUE(co_await Eventually([&] { return nb->connected == 1; }));
    co_await a->ClosePeer(b->id());
    // Likewise ClosePeer has run a's Disconnected notification before it returns.
    EXPECT_EQ(na->disconnected, 1);
    EXPECT_FALSE(a->IsConnected(b->id()));
    EXPECT_TRUE(co_await Eventually([&] { return nb->disconnected == 1; }));
    // One event for the connection and one for its end, in that order.
    EXPECT_EQ(connectedness, (std::vector<bool>{true, false}));
    // The address stays known for a while after the connection ended.
    EXPECT_FALSE(a->peer_store().Addrs(b->id()).empty());

    co_await b->Close();
    EXPECT_EQ(nb->listen_close, 2);
    co_await a->Close();
  });
}

TEST(Host, AdvertisesInterfaceAddressesForUnspecifiedListeners) {
  RunTest([](asio::any_io_executor ex) -> awaitable<void> {
    HostOptions o;
    o.listen_addrs = {*Multiaddr::FromString("/ip4/0.0.0.0/tcp/0")};
    auto a = MakeHost(ex, o);
    auto listen = a->ListenAddrs();
    CO_ASSERT_TRUE(listen.size() == 1);
    auto port = listen[0].ValueFor("tcp");
    auto addrs = a->Addrs();
    auto loopback = *Multiaddr::FromString("/ip4/127.0.0.1/tcp/" + *port);
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), loopback), addrs.end());
    // No advertised address may keep the unspecified IP.
    for (const auto& m : addrs) EXPECT_NE(m.ValueFor("ip4").value_or(""), std::string("0.0.0.0"));
    // And the advertised set really is reachable.
    auto b = MakeHost(ex);
    AddrInfo info{a->id(), {loopback}};
    EXPECT_TRUE(co_await b->Connect(info));
    co_await b->Close();
    co_await a->Close();
  });
}

TEST(Host, RefusesInboundConnectionsBeyondTheLimit) {
  RunTest([](asio::any_io_executor ex) -> awaitable<void> {
    HostOptions o;
    // With a limit of 1, b must close the second inbound connection and keep the first.
    o.max_connections = 1;
    auto b = MakeHost(ex, o);
    auto a = MakeHost(ex);
    auto c = MakeHost(ex);
    b->SetStreamHandler(std::string(kEcho), EchoHandler());
    CO_ASSERT_TRUE(co_await a->Connect(InfoOf(*b)));
    EXPECT_TRUE(co_await Eventually([&] { return b->Conns().size() == 1; }));
    co_await c->Connect(InfoOf(*b));  // may succeed before b drops it
    // c may have connected before b closed its connection, so the drop is awaited from c's side.
    EXPECT_TRUE(co_await Eventually([&] { return !c->IsConnected(b->id()); }));
    EXPECT_EQ(b->Conns().size(), 1u);
    EXPECT_TRUE(b->IsConnected(a->id()));
    co_await a->Close();
    co_await b->Close();
    co_await c->Close();
  });
}

TEST(Host, ConnectFailsCleanlyWithoutUsableAddresses) {
  RunTest([](asio::any_io_executor ex) -> awaitable<void> {
    auto a = MakeHost(ex);
    auto b = MakeHost(ex);
    // No addresses given and none stored for b, so the dial has nothing to try.
    AddrInfo info{b->id(), {}};
    auto st = co_await a->Connect(info);
    EXPECT_FALSE(st.ok());
    // A closed port.
    auto closed_port = MakeHost(ex);
    AddrInfo gone = InfoOf(*closed_port);
    co_await closed_port->Close();
    gone.id = b->id();
    // Removes any addresses a's store holds for b, so only the dead port is tried.
    a->peer_store().ClearAddrs(b->id());
    EXPECT_FALSE((co_await a->Connect(gone)).ok());
    // The failed dial is not cached: the right address works afterwards.
    EXPECT_TRUE((co_await a->Connect(InfoOf(*b))).ok());
    co_await a->Close();
    co_await b->Close();
  });
}

// A TCP server that accepts and then says nothing: dials to it hang in the
// handshake until someone gives up.
awaitable<void> SilentServer(asio::ip::tcp::acceptor& acceptor, std::vector<asio::ip::tcp::socket>& held) {
  for (;;) {
    // Closing the acceptor makes the accept fail, which ends this loop.
    auto [ec, sock] = co_await acceptor.async_accept(kUseAwaitableTuple);
    if (ec) co_return;
    // Sockets are kept open in held; if one closed, the dial would fail at once instead of waiting
    // in the handshake.
    held.push_back(std::move(sock));
  }
}

TEST(Host, CloseEndsDialsHandlersAndConnections) {
  RunTest([](asio::any_io_executor ex) -> awaitable<void> {
    auto a = MakeHost(ex);
    auto b = MakeHost(ex);
    auto nb = std::make_shared<CountingNotifiee>();
    b->Notify(nb);
    bool handler_ended = false;
    b->SetStreamHandler("/test/hang/1.0.0", [&](std::shared_ptr<Stream> s) -> awaitable<void> {
      std::array<uint8_t, 16> buf;
      co_await s->ReadSome(buf);  // never gets data
      handler_ended = true;
    });
    // a has no connection to b and no address for it yet, so NewStream cannot connect.
    auto s = co_await a->NewStream(b->id(), "/test/hang/1.0.0");
    EXPECT_FALSE(s.ok());  // not connected and no address known yet
    CO_ASSERT_TRUE(co_await a->Connect(InfoOf(*b)));
    s = co_await a->NewStream(b->id(), "/test/hang/1.0.0");
    CO_ASSERT_TRUE(s.ok());

    asio::ip::tcp::acceptor silent(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::vector<asio::ip::tcp::socket> held;
    asio::co_spawn(ex, SilentServer(silent, held), asio::detached);
    auto silent_addr =
        *Multiaddr::FromString("/ip4/127.0.0.1/tcp/" + std::to_string(silent.local_endpoint().port()));
    auto stranger = MakeHost(ex);
    int dial_ok = 0, dial_done = 0;
    AddrInfo stranger_info{stranger->id(), {silent_addr}};
    // b dials the silent server under stranger's id; the dial stays in the handshake until b's
    // Close ends it.
    asio::co_spawn(ex, ConnectInto(b.get(), stranger_info, &dial_ok, &dial_done),
                   asio::detached);
    EXPECT_TRUE(co_await Eventually([&] { return !held.empty(); }));
    // Only a's connection counts: the stalled dial never produced a connection.
    EXPECT_TRUE(co_await Eventually([&] { return b->Conns().size() == 1; }));

    co_await b->Close();
    EXPECT_TRUE(b->closed());
    // No spawned tasks remain once Close returns: the hanging handler and the stalled dial have
    // both finished.
    EXPECT_EQ(b->running_tasks(), 0u);
    EXPECT_TRUE(b->Conns().empty());
    // The handler's ReadSome returned only because Close ended its connection.
    EXPECT_TRUE(handler_ended);
    EXPECT_EQ(dial_done, 1);
    // The cancelled dial finished without success.
    EXPECT_EQ(dial_ok, 0);
    EXPECT_EQ(nb->disconnected, 1);
    // The peer sees the connection end.
    EXPECT_TRUE(co_await Eventually([&] { return a->Conns().empty(); }));
    // A closed host refuses new connections.
    EXPECT_FALSE((co_await b->Connect(InfoOf(*a))).ok());

    // Closing the acceptor ends SilentServer, and clearing held closes its sockets, so no work is
    // left on the executor.
    silent.close();
    held.clear();
    co_await a->Close();
    co_await stranger->Close();
    // RunTest then checks that the io_context has no work left.
  });
}

}  // namespace
}  // namespace libp2p
