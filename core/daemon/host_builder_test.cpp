/*
 * Checks that TunnelAddrFilter counts an address as inside only when its IP lies in the masked
 * tunnel prefix. It also checks that BuildHost wires the filter into both the advertised addresses
 * and the dial path.
 */
#include "core/daemon/host_builder.h"

#include <gtest/gtest.h>

#include "tests/support/io_thread.h"

namespace divi::core::daemon {
namespace {

using libp2p::Multiaddr;

TEST(TunnelAddrFilter, OnlyAddressesOfTheTunnelNetworkAreInside) {
  TunnelAddrFilter f(*util::Prefix::Parse("10.99.0.1/24"));
  struct Case {
    const char* addr;
    bool inside;
  } cases[] = {
      {"/ip4/10.99.0.7/tcp/4001", true},
      {"/ip4/10.99.0.1/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA", true},
      {"/ip4/10.99.1.7/tcp/4001", false},
      {"/ip4/203.0.113.5/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit",
       false},
      {"/ip6/::1/tcp/4001", false},
      {"/dns4/example.test/tcp/4001", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.Inside(*Multiaddr::FromString(c.addr)), c.inside) << c.addr;
  }
  // No tunnel address yet: nothing is inside.
  EXPECT_FALSE(TunnelAddrFilter(util::Prefix()).Inside(*Multiaddr::FromString("/ip4/10.99.0.7/tcp/1")));
}

// A host whose tunnel network covers its listen address neither announces
// that address nor dials into the network.
TEST(BuildHost, TunnelNetworkIsNeitherAnnouncedNorDialled) {
  divi::testing::IoThread io;
  config::Config cfg;
  cfg.LocalAddr = *util::Prefix::Parse("127.0.0.1/8");
  cfg.ListenAddrs = {"/ip4/127.0.0.1/tcp/0"};
  RelayList relays;
  auto log = mlog::Logger();
  auto key = *libp2p::PrivateKey::GenerateEd25519();
  auto parts = BuildHost(io.executor(), cfg, key, relays, log);
  ASSERT_TRUE(parts) << parts.error().message();
  auto& host = *parts->host;
  ASSERT_FALSE(host.ListenAddrs().empty());
  // The host still listens, but the address factory removes every listen address because each lies
  // in the tunnel network.
  EXPECT_TRUE(host.Addrs().empty());

  libp2p::HostOptions other_opts;
  other_opts.listen_addrs = {*Multiaddr::FromString("/ip4/127.0.0.2/tcp/0")};
  auto other = libp2p::NewHost(io.executor(), std::move(other_opts));
  ASSERT_TRUE(other);
  libp2p::AddrInfo info{(*other)->id(), (*other)->ListenAddrs()};
  auto st = io.Call([&]() -> asio::awaitable<Status> { co_return co_await host.Connect(info); });
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(host.IsConnected((*other)->id()));

  // Both hosts are closed on the I/O thread before they are destroyed.
  io.Call([&]() -> asio::awaitable<void> {
    co_await host.Close();
    co_await (*other)->Close();
  });
}

}  // namespace
}  // namespace divi::core::daemon
