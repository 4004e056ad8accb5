// Circuit relay v2 between our own hosts on loopback: reservations, circuits,
// refusals and limits.
#include <gtest/gtest.h>

#include "libp2p/host/testing.h"
#include "libp2p/net/errors.h"
#include "libp2p/protocols/ping.h"
#include "libp2p/relay/circuit.pb.h"
#include "libp2p/relay/client.h"
#include "libp2p/relay/pb_util.h"
#include "libp2p/relay/service.h"

namespace libp2p {
namespace {

using testing::Eventually;
using testing::InfoOf;
using testing::MakeHost;
using testing::RunTest;

// The host is declared first because members are built in declaration order, and service and ping
// take *host in their constructors.
struct RelayNode {
  RelayNode(asio::any_io_executor ex, RelayServiceOptions options = {})
      : host(MakeHost(ex)), service(*host, options), ping(*host) {}
  std::unique_ptr<Host> host;
  RelayService service;
  PingService ping;
};

// Uses the same member order as RelayNode, so host exists before client and ping take *host.
struct ClientNode {
  explicit ClientNode(asio::any_io_executor ex) : host(MakeHost(ex)), client(*host), ping(*host) {}
  std::unique_ptr<Host> host;
  RelayClient client;
  PingService ping;
};

// Builds "<relay's first addr>/p2p/<relay id>/p2p-circuit/p2p/<dst>", a circuit address naming
// both the relay and the destination.
Multiaddr CircuitTo(const Host& relay, const PeerId& dst) {
  return *Multiaddr::FromString(fmt::format("{}/p2p/{}/p2p-circuit/p2p/{}", relay.Addrs()[0].ToString(),
                                            relay.id().ToString(), dst.ToString()));
}

// The circuit component counts anywhere in the address, even on its own. A /p2p part alone does
// not count.
TEST(IsRelay, LooksForTheCircuitComponent) {
  struct Case {
    const char* addr;
    bool relayed;
  } cases[] = {
      {"/ip4/198.51.100.1/tcp/4001", false},
      {"/ip4/198.51.100.1/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA", false},
      {"/ip4/198.51.100.1/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit",
       true},
      {"/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit/p2p/"
       "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
       true},
      {"/p2p-circuit", true},
      {"/ip6/::1/tcp/1/ws", false},
  };
  for (const auto& c : cases) {
    auto m = Multiaddr::FromString(c.addr);
    ASSERT_TRUE(m.ok()) << c.addr;
    EXPECT_EQ(IsRelay(*m), c.relayed) << c.addr;
  }
}

// Traced cases. In 0x80 0x00 the second byte is zero, giving kNetProtocol. 0x81 0x20 is 4097, over
// the limit, giving kNetLimit before any body is read. 0x05 asks for 5 bytes but only 2 follow,
// giving kNetEof. Nine continuation bytes hit the i == 9 stop, giving kNetProtocol.
TEST(RelayMessage, RejectsBadLengths) {
  struct Case {
    Bytes wire;
    int code;
  } cases[] = {
      {{0x80, 0x00}, kNetProtocol},                                                  // non-minimal zero
      {{0x81, 0x20}, kNetLimit},                                                     // 4097 > 4096
      {{0x05, 'a', 'b'}, kNetEof},                                                   // truncated
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, kNetProtocol},  // too long
  };
  for (const auto& c : cases) {
    RunTest([&](asio::any_io_executor ex) -> awaitable<void> {
      // Hands out the fixed bytes and then returns 0 on each read, which is how the end of data
      // reaches ReadExact.
      struct Fixed final : ReadWriter {
        BytesView data;
        awaitable<divi::Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
          size_t n = std::min(buf.size(), data.size());
          std::copy_n(data.begin(), n, buf.begin());
          data = data.subspan(n);
          co_return n;
        }
        awaitable<divi::Status> Write(std::span<const BytesView>) override { co_return divi::Status(); }
      } rw;
      rw.data = c.wire;
      auto r = co_await ReadRelayMessage(rw);
      CO_ASSERT_TRUE(!r.ok());
      EXPECT_EQ(r.error().code(), c.code) << r.error().message();
    });
  }
}

// Covers the full path: a reservation, a dial by relayed address alone, then pings in both
// directions over the circuit.
TEST(Relay, ReservedPeerIsReachedThroughTheRelay) {
  RunTest([](asio::any_io_executor ex) -> awaitable<void> {
    RelayNode relay(ex);
    ClientNode a(ex), b(ex);
    auto rsvp = co_await b.client.Reserve(InfoOf(*relay.host));
    CO_ASSERT_TRUE(rsvp.ok());
    EXPECT_EQ(rsvp->relay, relay.host->id());
    EXPECT_GT(rsvp->expire_unix, 0u);
    EXPECT_FALSE(rsvp->limit.data_bytes.has_value());  // no data limit by default
    EXPECT_EQ(relay.service.reservations(), 1u);
    auto relayed = RelayedAddrs(*rsvp);
    CO_ASSERT_TRUE(!relayed.empty());
    for (const auto& addr : relayed) EXPECT_TRUE(IsRelay(addr)) << addr.ToString();

    // a knows b only by its relayed address; the host dials through the
    // relay transport.
    AddrInfo info{b.host->id(), relayed};
    // Only relayed addresses are known, so Connect has to go through the relay.
    auto st = co_await a.host->Connect(info);
    CO_ASSERT_TRUE(st.ok());
    auto conn = a.host->BestConnection(b.host->id());
    CO_ASSERT_TRUE(conn != nullptr);
    EXPECT_TRUE(conn->IsRelayed());
    EXPECT_TRUE(IsRelay(conn->remote_addr()));
    // b learns of the inbound connection asynchronously, so the test waits for it rather than
    // checking once.
    CO_ASSERT_TRUE(co_await Eventually([&] { return b.host->IsConnected(a.host->id()); }));
    auto back = b.host->BestConnection(a.host->id());
    EXPECT_TRUE(IsRelay(back->remote_addr()));
    EXPECT_EQ(back->direction(), Direction::kInbound);
    EXPECT_EQ(relay.service.circuits(), 1u);

    auto rtts = co_await Ping(*a.host, b.host->id(), 3);
    CO_ASSERT_TRUE(rtts.ok());
    EXPECT_EQ(rtts->size(), 3u);
    // The ping back uses the connection b accepted, which shows the circuit carries streams opened
    // from either end.
    auto rtts_back = co_await Ping(*b.host, a.host->id(), 1);
    EXPECT_TRUE(rtts_back.ok());
    co_await a.host->Close();
    co_await b.host->Close();
    co_await relay.host->Close();
  });
}

// b is connected to the relay but never reserved, so the refusal reason must surface in a's error
// text.
TEST(Relay, RefusesPeersWithoutReservation) {
  RunTest([](asio::any_io_executor ex) -> awaitable<void> {
    RelayNode relay(ex);
    ClientNode a(ex), b(ex);
    // b is connected to the relay but reserved nothing.
    CO_ASSERT_TRUE(co_await b.host->Connect(InfoOf(*relay.host)));
    auto conn = co_await a.client.DialCircuit(b.host->id(), CircuitTo(*relay.host, b.host->id()));
    CO_ASSERT_TRUE(!conn.ok());
    EXPECT_NE(conn.error().message().find("NO_RESERVATION"), std::string::npos) << conn.error().message();
    // A circuit address that leads to someone else is not dialled.
    auto wrong = co_await a.client.DialCircuit(a.host->id(), CircuitTo(*relay.host, b.host->id()));
    EXPECT_FALSE(wrong.ok());
    EXPECT_EQ(relay.service.circuits(), 0u);
    co_await a.host->Close();
    co_await b.host->Close();
    co_await relay.host->Close();
  });
}

// With one slot, the same peer can reserve again without using a second slot, while a different
// peer gets RESERVATION_REFUSED.
TEST(Relay, ReservationTableIsBounded) {
  RunTest([](asio::any_io_executor ex) -> awaitable<void> {
    RelayServiceOptions options;
    options.max_reservations = 1;
    RelayNode relay(ex, options);
    ClientNode a(ex), b(ex);
    auto first = co_await a.client.Reserve(InfoOf(*relay.host));
    EXPECT_TRUE(first.ok());
    auto again = co_await a.client.Reserve(InfoOf(*relay.host));  // a refresh is not a new slot
    EXPECT_TRUE(again.ok());
    auto second = co_await b.client.Reserve(InfoOf(*relay.host));
    CO_ASSERT_TRUE(!second.ok());
    EXPECT_NE(second.error().message().find("RESERVATION_REFUSED"), std::string::npos);
    co_await a.host->Close();
    co_await b.host->Close();
    co_await relay.host->Close();
  });
}

// Up to 32 × 8192 = 256 KiB is written against a 64 KiB limit. Depending on buffering, the breach
// may show as a failed write or as the connection closing later.
TEST(Relay, DataLimitEndsTheCircuit) {
  RunTest([](asio::any_io_executor ex) -> awaitable<void> {
    RelayServiceOptions options;
    options.limit.data_bytes = 64 * 1024;
    RelayNode relay(ex, options);
    ClientNode a(ex), b(ex);
    auto rsvp = co_await b.client.Reserve(InfoOf(*relay.host));
    CO_ASSERT_TRUE(rsvp.ok());
    EXPECT_EQ(rsvp->limit.data_bytes, std::optional<uint64_t>(64 * 1024));
    // The sink drains until an error or end of stream, so writes are not held back by flow control
    // before the limit is reached.
    b.host->SetStreamHandler("/sink", [](std::shared_ptr<Stream> s) -> awaitable<void> {
      std::vector<uint8_t> buf(4096);
      for (;;) {
        auto n = co_await s->ReadSome(buf);
        if (!n || *n == 0) co_return;
      }
    });
    AddrInfo info{b.host->id(), RelayedAddrs(*rsvp)};
    CO_ASSERT_TRUE(co_await a.host->Connect(info));
    auto conn = a.host->BestConnection(b.host->id());
    CO_ASSERT_TRUE(conn && conn->IsRelayed());
    auto s = co_await a.host->NewStream(b.host->id(), "/sink");
    CO_ASSERT_TRUE(s.ok());
    std::vector<uint8_t> chunk(8192, 7);
    bool failed = false;
    for (int i = 0; i < 32 && !failed; i++) failed = !(co_await (*s)->Write(chunk)).ok();
    // Either the write failed or the connection ended soon after.
    CO_ASSERT_TRUE(co_await Eventually([&] { return failed || conn->IsClosed(); }));
    // Whichever way the breach first showed, the relayed connection itself must end.
    CO_ASSERT_TRUE(co_await Eventually([&] { return conn->IsClosed(); }));
    co_await a.host->Close();
    co_await b.host->Close();
    co_await relay.host->Close();
  });
}

// A well-framed body that is not a valid hop message must get a STATUS answer of
// MALFORMED_MESSAGE.
TEST(Relay, MalformedHopMessageIsAnsweredAndClosed) {
  RunTest([](asio::any_io_executor ex) -> awaitable<void> {
    RelayNode relay(ex);
    ClientNode a(ex);
    CO_ASSERT_TRUE(co_await a.host->Connect(InfoOf(*relay.host)));
    auto s = co_await a.host->NewStream(relay.host->id(), std::string(kRelayHopProtocol));
    CO_ASSERT_TRUE(s.ok());
    const uint8_t junk[] = {0xff, 0x01, 0x02};
    CO_ASSERT_TRUE(co_await WriteRelayMessage(**s, BytesView(junk, sizeof junk)));
    auto in = co_await ReadRelayMessage(**s);
    CO_ASSERT_TRUE(in.ok());
    circuit::pb::HopMessage m;
    CO_ASSERT_TRUE(relay_pb::Parse(m, *in));
    EXPECT_EQ(m.type(), circuit::pb::HopMessage::STATUS);
    EXPECT_EQ(m.status(), circuit::pb::MALFORMED_MESSAGE);
    co_await a.host->Close();
    co_await relay.host->Close();
  });
}

}  // namespace
}  // namespace libp2p
