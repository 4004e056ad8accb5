// One of our hosts for the relay and hole punch tests, living on a thread
// of the test (usually inside a network namespace): identify, ping and
// either the relay client with hole punching or the relay service.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "libp2p/host/host.h"
#include "libp2p/protocols/identify.h"
#include "libp2p/protocols/ping.h"
#include "libp2p/relay/client.h"
#include "libp2p/relay/holepunch.h"
#include "libp2p/relay/service.h"
#include "tests/support/io_thread.h"

namespace libp2p::testing {

// One of our nodes as the engine assembles it for NAT traversal, or (relay)
// the network's relay.
struct RelayNode {
  RelayNode(divi::testing::IoThread& t, const char* listen, bool relay = false) : thread(t) {
    thread.Call([&]() -> awaitable<void> {
      HostOptions options;
      options.listen_addrs = {*Multiaddr::FromString(listen)};
      auto h = NewHost(thread.executor(), std::move(options));
      EXPECT_TRUE(h.ok()) << (h.ok() ? "" : h.error().message());
      if (!h) co_return;
      host = std::move(*h);
      identify = std::make_unique<IdentifyService>(*host);
      ping = std::make_unique<PingService>(*host);
      if (relay) {
        service = std::make_unique<RelayService>(*host);
      } else {
        client = std::make_unique<RelayClient>(*host);
        punch = std::make_unique<HolePunchService>(*host);
      }
    });
  }
  ~RelayNode() {
    if (host) thread.Call([&]() -> awaitable<void> { co_await host->Close(); });
    service.reset();
    punch.reset();
    client.reset();
    ping.reset();
    identify.reset();
    host.reset();
  }

  divi::testing::IoThread& thread;
  std::unique_ptr<Host> host;
  std::unique_ptr<IdentifyService> identify;
  std::unique_ptr<PingService> ping;
  std::unique_ptr<RelayClient> client;
  std::unique_ptr<HolePunchService> punch;
  std::unique_ptr<RelayService> service;
};

}  // namespace libp2p::testing
