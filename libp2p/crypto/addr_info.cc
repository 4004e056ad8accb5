/*
 * Converts a peer's AddrInfo to and from two forms: a JSON object with "ID" and "Addrs" keys, and
 * multiaddrs that end in /p2p/<peer ID>. The readers stop at the first bad value and return its
 * error wrapped with context, never a partly filled result. AddrInfosFromP2pAddrs runs each
 * address through AddrInfoFromP2pAddr and merges entries for the same peer, and AddrInfoToP2pAddrs
 * turns one AddrInfo back into such addresses.
 */
#include "libp2p/crypto/addr_info.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace libp2p {

nlohmann::json AddrInfoToJson(const AddrInfo& info) {
  nlohmann::json addrs = nlohmann::json::array();
  for (const auto& a : info.addrs) addrs.push_back(a.ToString());
  // nlohmann::json objects keep their keys sorted, so the dumped text puts "Addrs" before "ID"
  // whatever order is written here.
  return {{"ID", info.id.ToString()}, {"Addrs", std::move(addrs)}};
}

divi::Result<AddrInfo> AddrInfoFromJson(const nlohmann::json& json) {
  if (!json.is_object()) return divi::Error("peer address record: not a JSON object");
  auto id_it = json.find("ID");
  if (id_it == json.end() || !id_it->is_string()) return divi::Error("peer address record: missing \"ID\"");
  auto id = PeerId::FromString(id_it->get_ref<const std::string&>());
  if (!id) return id.error().Wrap("peer address record");
  AddrInfo info{std::move(*id), {}};
  auto addrs_it = json.find("Addrs");
  // A missing or null "Addrs" gives the peer with no addresses, the same result as an empty array.
  if (addrs_it == json.end() || addrs_it->is_null()) return info;
  if (!addrs_it->is_array()) return divi::Error("peer address record: \"Addrs\" is not an array");
  // One address that is not a string or does not parse rejects the whole record; bad entries are
  // not skipped.
  for (const auto& a : *addrs_it) {
    if (!a.is_string()) return divi::Error("peer address record: an address is not a string");
    auto addr = Multiaddr::FromString(a.get_ref<const std::string&>());
    if (!addr) return addr.error().Wrap("peer address record");
    info.addrs.push_back(std::move(*addr));
  }
  return info;
}

divi::Result<AddrInfo> AddrInfoFromP2pAddr(const Multiaddr& addr) {
  auto split = addr.SplitPeerId();
  if (!split) return divi::Errorf("{}: no /p2p/<peer ID> at the end", addr.ToString());
  auto id = PeerId::FromString(split->second);
  if (!id) return id.error().Wrap(addr.ToString());
  AddrInfo info{std::move(*id), {}};
  // For "/p2p/<id>" alone the part before the peer ID is empty, and no empty address is stored.
  if (!split->first.empty()) info.addrs.push_back(std::move(split->first));
  return info;
}

divi::Result<std::vector<AddrInfo>> AddrInfosFromP2pAddrs(std::span<const Multiaddr> addrs) {
  std::vector<AddrInfo> out;
  for (const auto& a : addrs) {
    auto info = AddrInfoFromP2pAddr(a);
    // Any one bad input fails the whole call, so no partial grouping is returned.
    if (!info) return info.error();
    // A linear search keeps peers in order of first appearance; the cost grows with the number of
    // distinct peers times the number of inputs.
    auto it = std::find_if(out.begin(), out.end(), [&](const AddrInfo& i) { return i.id == info->id; });
    if (it == out.end()) {
      out.push_back(std::move(*info));
    } else {
      for (auto& x : info->addrs) {
        // Repeated addresses are dropped: A/p2p/X, B/p2p/Y, C/p2p/X, A/p2p/X give X with [A, C]
        // and Y with [B].
        if (std::find(it->addrs.begin(), it->addrs.end(), x) == it->addrs.end())
          it->addrs.push_back(std::move(x));
      }
    }
  }
  return out;
}

std::vector<Multiaddr> AddrInfoToP2pAddrs(const AddrInfo& info) {
  auto p2p = Multiaddr::FromComponent("p2p", info.id.ToString());
  if (!p2p) return {};  // an empty ID names no peer
  // A peer with no addresses still yields one address, the bare /p2p/<id>.
  if (info.addrs.empty()) return {*p2p};
  std::vector<Multiaddr> out;
  out.reserve(info.addrs.size());
  for (const auto& a : info.addrs) out.push_back(a.Encapsulate(*p2p));
  return out;
}

}  // namespace libp2p
