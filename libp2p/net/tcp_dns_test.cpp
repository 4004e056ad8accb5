// Dialling /dns, /dns4 and /dns6 addresses: names looked up through a DNS
// server of the test's own on loopback, then the addresses dialled.
#include <gtest/gtest.h>

#include "libp2p/net/tcp_transport.h"
#include "libp2p/net/test_util.h"
#include "tests/support/dns_server.h"

namespace libp2p {
namespace {

using testing::Addr;
using testing::NewTransport;
using testing::RunAsync;

// node.example has two records, and v4only.example has only an IPv4 record. The cases expect /dns4
// and /dns to reach the listener. /dns6 on the IPv4-only name is expected to fail, and so is an
// unknown name.
TEST(TcpDns, DialsTheAddressesANameStandsFor) {
  divi::testing::DnsServer dns;
  ASSERT_TRUE(dns.ok());
  dns.AddAddress("node.example", "127.0.0.1");
  dns.AddAddress("node.example", "192.0.2.1");  // not reached: loopback answers first
  dns.AddAddress("v4only.example", "127.0.0.1");
  RunAsync([&](asio::io_context& io) -> awaitable<void> {
    TcpTransportOptions tcp;
    tcp.dns.servers = dns.servers();
    tcp.dns.timeout = std::chrono::milliseconds(3000);
    tcp.connect_timeout = std::chrono::seconds(2);
    auto client = NewTransport(io, {}, tcp);
    auto server = NewTransport(io);
    auto l = server->Listen(Addr("/ip4/127.0.0.1/tcp/0"));
    CO_ASSERT_OK(l);
    // The listener bound port 0, so the real port is read back from its address.
    auto port = TcpEndpointFromMultiaddr((*l)->addr())->port();
    // Each address ends in /p2p/<id>, so Dial also checks that the peer answering is the server.
    auto id = server->upgrader()->local_peer().ToString();

    struct Case {
      std::string addr;
      bool ok;
    } cases[] = {
        {fmt::format("/dns4/node.example/tcp/{}/p2p/{}", port, id), true},
        {fmt::format("/dns/node.example/tcp/{}/p2p/{}", port, id), true},
        {fmt::format("/dns6/v4only.example/tcp/{}/p2p/{}", port, id), false},
        {fmt::format("/dns4/missing.example/tcp/{}/p2p/{}", port, id), false},
    };
    for (const auto& c : cases) {
      auto conn = co_await client->Dial(Addr(c.addr));
      EXPECT_EQ(conn.ok(), c.ok) << c.addr << ": " << (conn ? "" : conn.error().message());
      if (!conn) continue;
      EXPECT_EQ((*conn)->remote_peer(), server->upgrader()->local_peer());
      // The remote address is the resolved loopback IP, not the name, which shows the dial went to
      // the looked-up address.
      EXPECT_EQ((*conn)->remote_addr().ToString(), fmt::format("/ip4/127.0.0.1/tcp/{}", port));
      // Each successful dial leaves one inbound connection. It is accepted and closed here before
      // the next case runs.
      auto accepted = co_await (*l)->Accept();
      CO_ASSERT_OK(accepted);
      co_await (*conn)->Close();
      co_await (*accepted)->Close();
    }
    co_await (*l)->Close();
  });
}

}  // namespace
}  // namespace libp2p
