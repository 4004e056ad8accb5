// One of our hosts for the AutoNAT namespace tests: identify, an AutoNAT
// server or client when the test adds one, and the reachability changes it
// published, all on its own thread inside a network namespace.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "libp2p/autonat/autonat.h"
#include "libp2p/protocols/identify.h"
#include "tests/support/io_thread.h"
#include "tests/support/netns.h"

namespace libp2p::autonat::testing {

// One host with identify and AutoNAT, living on its own thread inside ns.
struct NsNode {
  explicit NsNode(const ::divi::testing::NetNs& ns, const std::string& listen) : io(&ns) {
    io.Call([&]() -> awaitable<void> {
      HostOptions options;
      options.listen_addrs = {*Multiaddr::FromString(listen)};
      auto h = NewHost(io.executor(), std::move(options));
      if (!h) co_return;
      host = std::move(*h);
      identify = std::make_unique<IdentifyService>(*host);
      sub = host->event_bus().Subscribe<EvtLocalReachabilityChanged>(
          [this](const EvtLocalReachabilityChanged& e) { events.push_back(e.reachability); });
      co_return;
    });
  }
  ~NsNode() {
    if (host) io.Call([&]() -> awaitable<void> { co_await host->Close(); });
    io.Stop();
    client.reset();
    server.reset();
    sub.Reset();
    identify.reset();
    host.reset();
  }

  ::divi::testing::IoThread io;
  std::unique_ptr<Host> host;
  std::unique_ptr<IdentifyService> identify;
  std::unique_ptr<Server> server;
  std::unique_ptr<Client> client;
  EventBus::Subscription sub;
  std::vector<Reachability> events;
};

}  // namespace libp2p::autonat::testing
