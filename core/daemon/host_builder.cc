#include "core/daemon/host_builder.h"

#include "libp2p/protocols/identify.h"
#include "libp2p/protocols/ping.h"

namespace divi::core::daemon {

std::vector<libp2p::AddrInfo> RelayList::Candidates(size_t n) const {
  auto list = Get();
  return {list->begin(), list->begin() + std::min(n, list->size())};
}

Result<libp2p::AddrInfo> ParsePeerAddr(const std::string& text) {
  auto ma = libp2p::Multiaddr::FromString(text);
  if (!ma) return ma.error();
  return libp2p::AddrInfoFromP2pAddr(*ma);
}

Result<HostParts> BuildHost(const asio::any_io_executor& ex, const config::Config& cfg,
                            const libp2p::PrivateKey& key, RelayList& relays, const mlog::Logger& log) {
  libp2p::HostOptions opts;
  opts.identity = key;
  // Listen on what our transports serve; other configured addresses
  // (QUIC, WebSocket) wait for their transports.
  for (const auto& text : cfg.ListenAddrs) {
    auto ma = libp2p::Multiaddr::FromString(text);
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
  bool relaying = !parsed.empty();
  relays.Set(std::move(parsed));

  auto host = libp2p::NewHost(ex, std::move(opts));
  if (!host) return host.error();
  HostParts parts;
  parts.host = std::move(*host);
  parts.relaying = relaying;
  parts.services.push_back(std::make_shared<libp2p::IdentifyService>(*parts.host));
  parts.services.push_back(std::make_shared<libp2p::PingService>(*parts.host));
  // Circuit relay client with automatic relaying (candidates from
  // relays.Candidates, boot delay 15 s, at least one candidate), hole
  // punching and NAT port mapping (cfg.EnableNATMap) join here as services of
  // the host once their components are part of the build.
  return parts;
}

}  // namespace divi::core::daemon
