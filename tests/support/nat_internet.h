// A small internet in network namespaces: a public segment (documentation
// addresses, which address filters treat as public) with a relay, and two
// home networks, each behind its own NAT router.
//
//          a (10.0.1.2) -- nat-a (<net>.1) --+
//                                            +-- switch -- relay (<net>.10)
//          b (10.0.2.2) -- nat-b (<net>.2) --+
//
// The routers masquerade and drop unsolicited inbound connections instead
// of answering them with a reset, as home routers do. By default both keep
// the source port where they can (endpoint-independent mapping, so a hole
// punch works); symmetric_b makes b's router pick a new port for every
// connection, so that a hole punch towards b cannot succeed.
//
//   NatInternet net;
//   ASSERT_EQ(net.Build(), "");
//   net.a->Exec({...});   // a process in home network a
#pragma once

#include <optional>
#include <string>

#include "tests/support/netns.h"

namespace divi::testing {

struct NatInternet {
  struct Options {
    std::string public_net = "198.51.100";  // first three octets of a /24
    bool symmetric_b = false;
  };

  // Builds the namespaces and links; returns what failed, or "" when every
  // host reaches the relay.
  std::string Build(const Options& o) {
    public_net = o.public_net;
    sw.emplace("sw");
    relay.emplace("relay");
    nat_a.emplace("nata");
    nat_b.emplace("natb");
    a.emplace("a");
    b.emplace("b");
    for (auto* ns : {&*sw, &*relay, &*nat_a, &*nat_b, &*a, &*b}) {
      if (!ns->ok()) return "namespace " + ns->name();
    }
    if (!AddBridge(*sw, "br0")) return "bridge";
    if (!Attach(*relay, "eth0", RelayIp() + "/24", *sw, "br0", "p-relay") ||
        !Attach(*nat_a, "wan", o.public_net + ".1/24", *sw, "br0", "p-nata") ||
        !Attach(*nat_b, "wan", o.public_net + ".2/24", *sw, "br0", "p-natb")) {
      return "public segment";
    }
    if (!Link(*a, "eth0", "10.0.1.2/24", *nat_a, "lan", "10.0.1.1/24") ||
        !Link(*b, "eth0", "10.0.2.2/24", *nat_b, "lan", "10.0.2.1/24")) {
      return "home networks";
    }
    if (!a->DefaultRoute("10.0.1.1") || !b->DefaultRoute("10.0.2.1")) return "default routes";
    for (auto* router : {&*nat_a, &*nat_b}) {
      if (!router->EnableForwarding() || !router->Masquerade("wan", o.symmetric_b && router == &*nat_b) ||
          !router->DropUnsolicited("wan")) {
        return "router " + router->name();
      }
    }
    if (a->Run({"ping", "-c1", "-W2", RelayIp()}) != 0 || b->Run({"ping", "-c1", "-W2", RelayIp()}) != 0) {
      return "the relay is not reachable";
    }
    return "";
  }
  std::string Build() { return Build(Options{}); }

  std::string RelayIp() const { return public_net + ".10"; }
  std::string NatAIp() const { return public_net + ".1"; }
  std::string NatBIp() const { return public_net + ".2"; }

  std::string public_net;
  // Declared in the order they are torn down in reverse: hosts first.
  std::optional<NetNs> sw, relay, nat_a, nat_b, a, b;
};

}  // namespace divi::testing
