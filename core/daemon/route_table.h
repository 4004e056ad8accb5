// Which member carries a destination: the route index built from the member
// list, the cache of resolved destinations, and the system routes that send
// the members' addresses and subnets into the TUN interface.
//
// A destination goes to the member with the longest matching prefix; among
// members of that prefix, the highest priority wins, then the member listed
// first. Lookups walk a binary trie per address family, so their cost does
// not grow with the number of routes.
//
// Not thread-safe: the engine touches it from its own executor only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/config/config.h"
#include "core/pkgs/util/netip.h"

namespace divi::core::protocol {
class Peer;
}

namespace divi::core::daemon {

struct peerRoute {
  std::string id;  // Base58 peer ID
  uint8_t priority = 0;

  bool operator==(const peerRoute&) const = default;
};

// Priority of a member's own address prefix.
inline constexpr uint8_t kOwnAddrPriority = 255;

class RouteIndex {
 public:
  RouteIndex();

  // Rebuilds from the member list in list order. Records whose ID `valid`
  // rejects get no routes. A member's own addresses take their prefix alone
  // (priority 255, replacing what was there); routed subnets join the list
  // of their prefix after every entry of equal or higher priority.
  void Build(const std::vector<config::Peer>& peers, const std::function<bool(const std::string&)>& valid);

  // The candidates of the longest prefix that contains dst, best first;
  // null when none does.
  const std::vector<peerRoute>* Lookup(const util::Addr& dst) const;
  const peerRoute* Best(const util::Addr& dst) const {
    auto* list = Lookup(dst);
    return list == nullptr ? nullptr : &list->front();
  }
  // The candidates of exactly this prefix (host bits ignored).
  const std::vector<peerRoute>* Find(const util::Prefix& prefix) const;
  // Whether `src` lies in one of member `id`'s addresses or routed subnets.
  bool Allows(const std::string& id, const util::Addr& src) const;
  // Every prefix of the index with its host bits cleared, sorted.
  std::set<util::Prefix> Prefixes() const;
  size_t size() const { return entries_.size(); }
  // Changes with every Build; never 0.
  uint64_t generation() const { return generation_; }

 private:
  struct Node {
    int32_t child[2] = {-1, -1};
    int32_t entry = -1;
  };
  struct Entry {
    util::Prefix prefix;  // masked
    std::vector<peerRoute> routes;
  };
  int32_t NodeFor(const util::Prefix& masked);
  int32_t FindNode(const util::Prefix& masked) const;
  template <typename F>
  void Walk(const util::Addr& a, F&& visit) const;

  std::vector<Node> nodes_;  // 0: IPv4 root, 1: IPv6 root
  std::vector<Entry> entries_;
  uint64_t generation_ = 1;
};

// A destination bound to a member session. Learned bindings come from the
// source addresses of packets a member sent.
struct Binding {
  std::string id;
  std::shared_ptr<protocol::Peer> session;
  bool learned = false;
};

class AddrCache {
 public:
  const Binding* Find(const util::Addr& a) const {
    auto it = m_.find(a);
    return it == m_.end() ? nullptr : &it->second;
  }
  void Bind(const util::Addr& a, Binding b) { m_[a] = std::move(b); }
  // Keeps the bindings that the index still justifies: a routed one while
  // the best member for it is unchanged, a learned one while the address lies
  // in its member's addresses or subnets. Returns how many were dropped.
  size_t Revalidate(const RouteIndex& index);
  // Drops every binding of member `id`.
  size_t DropMember(const std::string& id);
  size_t size() const { return m_.size(); }
  void clear() { m_.clear(); }

 private:
  std::unordered_map<util::Addr, Binding> m_;
};

// The system routes the engine added to its interface.
class SystemRoutes {
 public:
  using DelFn = std::function<void(const util::Prefix&)>;

  // After the wanted prefixes were (re)added: deletes those added before
  // that nobody wants any more, and remembers the wanted set.
  void Reconcile(const std::set<util::Prefix>& wanted, const DelFn& del);
  const std::set<util::Prefix>& installed() const { return installed_; }

 private:
  std::set<util::Prefix> installed_;
};

}  // namespace divi::core::daemon
