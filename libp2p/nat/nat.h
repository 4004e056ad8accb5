// NAT port mapping: asks the home router (NAT-PMP, else UPnP IGD) to
// forward our TCP listen ports, renews the mappings while the host lives,
// removes them on Close, and advertises the mapped external addresses as
// host addresses.
//
//   auto nat = std::make_shared<NatManager>(NatOptions{.enabled = true});
//   options.addrs_factory = nat->MakeAddrsFactory(options.addrs_factory);
//   auto host = NewHost(ex, options);
//   nat->Start(**host);
//   ...
//   nat->Close();            // before the host's Close
//
// Discovery sends packets to the default gateway (NAT-PMP) and SSDP
// multicast (UPnP); nothing is sent unless the options enable it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address_v4.hpp>

#include "base/result.h"
#include "libp2p/host/host.h"

namespace libp2p::nat {

enum class Proto { kTcp, kUdp };

struct Mapping {
  Proto proto = Proto::kTcp;
  uint16_t internal_port = 0;
  uint16_t external_port = 0;
  std::chrono::seconds lifetime{0};  // 0: permanent
};

// A router that maps ports. Calls block (short network exchanges); they
// run on the manager's own thread.
class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual std::string name() const = 0;
  virtual divi::Result<asio::ip::address_v4> ExternalAddress() = 0;
  // Asks for external_port; the router may grant another.
  virtual divi::Result<Mapping> Add(Proto proto, uint16_t internal_port, uint16_t external_port,
                                    std::chrono::seconds lifetime) = 0;
  virtual divi::Status Remove(const Mapping& mapping) = 0;
};

// NAT-PMP towards the default gateway.
divi::Result<std::unique_ptr<Gateway>> DiscoverNatPmp(std::chrono::milliseconds timeout);
// UPnP IGD found by SSDP.
divi::Result<std::unique_ptr<Gateway>> DiscoverUpnp(std::chrono::milliseconds timeout);

struct NatOptions {
  // Off unless asked for: discovery talks to the local network.
  bool enabled = false;
  bool try_natpmp = true;
  bool try_upnp = true;
  std::chrono::milliseconds discovery_timeout{3000};
  // Next discovery attempt after none was found.
  std::chrono::seconds rediscover_interval{300};
  // Lifetime asked for; mappings are renewed at half of it.
  std::chrono::seconds lifetime{7200};
};

class NatManager : public std::enable_shared_from_this<NatManager> {
 public:
  explicit NatManager(NatOptions options);
  ~NatManager();
  NatManager(const NatManager&) = delete;
  NatManager& operator=(const NatManager&) = delete;

  // Adds the mapped addresses to whatever next gives (next may be empty).
  // Safe to call from any thread.
  AddrsFactory MakeAddrsFactory(AddrsFactory next = {});
  // Maps the host's TCP listen ports and follows changes of them. Call on
  // the host's executor.
  void Start(Host& host);
  // Removes every mapping and stops; the mapped addresses go away. Blocks
  // for the removal exchanges. Close (or destroy) the manager before the
  // host is destroyed.
  void Close();

  // The gateway in use ("NAT-PMP", "UPnP"), empty when none was found.
  std::string gateway() const;
  std::vector<Mapping> mappings() const;
  std::vector<Multiaddr> MappedAddrs() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace libp2p::nat
