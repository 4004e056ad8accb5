/*
 * BuildHost turns the config into libp2p host options, creates the host, and attaches the services
 * that live with it. The addresses the host advertises pass through a chain of factories, each
 * wrapping the one before: the tunnel filter, then port mapping when enabled, then relay address
 * state when any relay parsed. The same TunnelAddrFilter object is also the connection gater.
 * RelayList keeps the parsed relays as an immutable shared vector behind a mutex, so AutoRelay
 * reads whatever list was last Set.
 */
#include "core/daemon/host_builder.h"

#include "libp2p/autonat/autonat.h"
#include "libp2p/protocols/identify.h"
#include "libp2p/protocols/ping.h"
#include "libp2p/relay/client.h"
#include "libp2p/relay/holepunch.h"

namespace divi::core::daemon {

std::vector<libp2p::AddrInfo> RelayList::Candidates(size_t n) const {
  // Get only copies the pointer under the lock, so a concurrent Set cannot change or free the
  // vector while it is copied below.
  auto list = Get();
  // Clamped to the list size: with 3 relays and n = 5 all 3 are returned; n = 0 gives an empty
  // vector.
  return {list->begin(), list->begin() + std::min(n, list->size())};
}

// Fails when the text is not a multiaddr; otherwise the result of AddrInfoFromP2pAddr is returned
// as it is.
Result<libp2p::AddrInfo> ParsePeerAddr(const std::string& text) {
  auto ma = libp2p::Multiaddr::FromString(text);
  if (!ma) return ma.error();
  return libp2p::AddrInfoFromP2pAddr(*ma);
}

bool TunnelAddrFilter::Inside(const libp2p::Multiaddr& addr) const {
  // An invalid prefix, as when no tunnel address is configured, puts nothing inside.
  if (!net_.IsValid()) return false;
  auto ip = addr.ValueFor("ip4");
  if (!ip) ip = addr.ValueFor("ip6");
  // Addresses with no IP component, such as /dns4 names, never count as inside.
  if (!ip) return false;
  auto a = util::Addr::Parse(*ip);
  return a && net_.Contains(*a);
}

std::vector<libp2p::Multiaddr> TunnelAddrFilter::Outside(std::vector<libp2p::Multiaddr> addrs) const {
  // Filters the by-value copy in place and returns it, leaving the caller's vector untouched.
  std::erase_if(addrs, [this](const libp2p::Multiaddr& a) { return Inside(a); });
  return addrs;
}

Result<HostParts> BuildHost(const asio::any_io_executor& ex, const config::Config& cfg,
                            const libp2p::PrivateKey& key, RelayList& relays, const mlog::Logger& log) {
  libp2p::HostOptions opts;
  opts.identity = key;
  // Listen on what our transports serve; other configured addresses
  // (QUIC, WebSocket) wait for their transports.
  for (const auto& text : cfg.ListenAddrs) {
    auto ma = libp2p::Multiaddr::FromString(text);
    // One malformed listen address fails the whole build, unlike relays, which are skipped.
    if (!ma) return ma.error();
    if (ma->Has("tcp") && !ma->Has("ws") && !ma->Has("wss")) {
      opts.listen_addrs.push_back(*ma);
    } else {
      log.Debugf("no transport for listen address {}", text);
    }
  }
  // No resource limits: max_connections stays 0.

  std::vector<libp2p::AddrInfo> parsed;
  for (const auto& text : cfg.Relays) {
    auto info = ParsePeerAddr(text);
    if (!info) {
      log.Warnf("failed to parse relay [{}]: {}", text, info.error());
      continue;
    }
    parsed.push_back(std::move(*info));
  }
  // Decided by what parsed, not by what was configured: a list whose entries all fail to parse
  // turns relaying off.
  bool relaying = !parsed.empty();
  // Stored even when empty, so any earlier list is replaced.
  relays.Set(std::move(parsed));

  // Shared by the gater and the factory lambda, whose captured pointer keeps it alive as long as
  // the factory.
  auto tunnel = std::make_shared<TunnelAddrFilter>(cfg.LocalAddr);
  opts.gater = tunnel;
  opts.addrs_factory = [tunnel](std::vector<libp2p::Multiaddr> addrs) {
    return tunnel->Outside(std::move(addrs));
  };

  // Advertised addresses: the mapped ones first, then, while we are not
  // publicly reachable, the relayed ones.
  std::shared_ptr<libp2p::nat::NatManager> nat;
  if (cfg.EnableNATMap) {
    libp2p::nat::NatOptions no;
    no.enabled = true;
    nat = std::make_shared<libp2p::nat::NatManager>(no);
    opts.addrs_factory = nat->MakeAddrsFactory(std::move(opts.addrs_factory));
  }
  std::shared_ptr<libp2p::RelayAddrsState> relayState;
  if (relaying) {
    relayState = std::make_shared<libp2p::RelayAddrsState>();
    // relayState is created under the same flag that later builds AutoRelay, so it is non-null
    // whenever AutoRelay is given it.
    opts.addrs_factory = relayState->Factory(std::move(opts.addrs_factory));
  }

  auto host = libp2p::NewHost(ex, std::move(opts));
  if (!host) return host.error();
  HostParts parts;
  parts.host = std::move(*host);
  libp2p::Host& h = *parts.host;
  parts.relaying = relaying;
  parts.services.push_back(std::make_shared<libp2p::IdentifyService>(h));
  parts.services.push_back(std::make_shared<libp2p::PingService>(h));
  parts.services.push_back(std::make_shared<libp2p::HolePunchService>(h));
  // Reachability: we ask peers to dial us back, and answer their requests.
  parts.services.push_back(std::make_shared<libp2p::autonat::Server>(h));
  auto autonat = std::make_shared<libp2p::autonat::Client>(h);
  autonat->Start();
  parts.services.push_back(autonat);
  if (relaying) {
    auto client = std::make_shared<libp2p::RelayClient>(h);
    parts.services.push_back(client);
    libp2p::AutoRelayOptions ro;
    // Read whole at every call, so a replaced list takes effect at the next.
    ro.peer_source = [&relays](size_t n) { return relays.Candidates(n); };
    ro.boot_delay = cfg.RelayBootDelay;
    ro.min_candidates = 1;
    parts.autorelay = std::make_shared<libp2p::AutoRelay>(h, *client, relayState, std::move(ro));
    parts.autorelay->Start();
    parts.services.push_back(parts.autorelay);
  }
  // Started only once the host exists, because Start takes the host.
  if (nat) {
    nat->Start(h);
    parts.nat = nat;
  }
  return parts;
}

}  // namespace divi::core::daemon
