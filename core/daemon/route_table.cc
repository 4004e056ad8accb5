/*
 * Implements the route index as a binary trie over address bits, with node 0 as the IPv4 root and
 * node 1 as the IPv6 root. Nodes and entries live in flat vectors and point to each other by
 * index, where -1 means none. Build clears both vectors and reinserts every prefix of the member
 * list; Lookup, Find and Allows only read them. AddrCache::Revalidate checks each cached binding
 * against a freshly built index. SystemRoutes remembers the installed prefixes so that a later
 * wanted set can delete the rest.
 */
#include "core/daemon/route_table.h"

#include <algorithm>

namespace divi::core::daemon {

namespace {
// Bits are counted from the most significant end: i=9 reads byte 1 and shifts it right by 6.
int Bit(const util::Addr& a, int i) {
  auto b = a.Bytes();
  return (b[i / 8] >> (7 - i % 8)) & 1;
}
}  // namespace

RouteIndex::RouteIndex() : nodes_(2) {}

// Follows the first bits() bits from the family's root, creating missing children; a /0 returns
// the root itself. Children are indices, not pointers, so growing nodes_ here invalidates nothing.
int32_t RouteIndex::NodeFor(const util::Prefix& masked) {
  int32_t n = masked.addr().Is4() ? 0 : 1;
  for (int i = 0; i < masked.bits(); ++i) {
    int b = Bit(masked.addr(), i);
    if (nodes_[n].child[b] < 0) {
      nodes_[n].child[b] = static_cast<int32_t>(nodes_.size());
      nodes_.emplace_back();
    }
    n = nodes_[n].child[b];
  }
  return n;
}

// Like NodeFor but creates nothing: the result is -1 as soon as a bit has no child.
int32_t RouteIndex::FindNode(const util::Prefix& masked) const {
  int32_t n = masked.addr().Is4() ? 0 : 1;
  for (int i = 0; i < masked.bits() && n >= 0; ++i) n = nodes_[n].child[Bit(masked.addr(), i)];
  return n;
}

// Visits the entries on the address's path from the root down, so shorter prefixes come first; it
// stops at the address's full length or where the trie ends.
template <typename F>
void RouteIndex::Walk(const util::Addr& a, F&& visit) const {
  if (!a.IsValid()) return;
  int32_t n = a.Is4() ? 0 : 1;
  for (int i = 0;; ++i) {
    if (nodes_[n].entry >= 0) visit(entries_[nodes_[n].entry]);
    if (i == a.BitLen()) break;
    n = nodes_[n].child[Bit(a, i)];
    if (n < 0) break;
  }
}

void RouteIndex::Build(const std::vector<config::Peer>& peers,
                       const std::function<bool(const std::string&)>& valid) {
  // Bumped on every rebuild, even for an unchanged member list, so holders of an old number can
  // tell the index changed.
  ++generation_;
  nodes_.assign(2, Node{});
  entries_.clear();
  // Returns the candidate list of p's masked prefix, creating an empty entry on first use;
  // prefixes that differ only in host bits share one entry.
  auto list_for = [&](const util::Prefix& p) -> std::vector<peerRoute>& {
    int32_t n = NodeFor(p.Masked());
    if (nodes_[n].entry < 0) {
      nodes_[n].entry = static_cast<int32_t>(entries_.size());
      entries_.push_back({p.Masked(), {}});
    }
    return entries_[nodes_[n].entry].routes;
  };
  for (const auto& peer : peers) {
    if (!valid(peer.ID)) continue;
    for (const auto& a : peer.Addrs) {
      if (!a.IsValid()) continue;
      // This assigns rather than inserts: an own address discards every candidate listed for that
      // prefix so far, including an earlier member's own address, though later routes can still
      // join after it.
      list_for(a) = {peerRoute{peer.ID, kOwnAddrPriority}};
    }
    for (const auto& [p, prio] : peer.Routes) {
      if (!p.IsValid()) continue;
      auto& list = list_for(p);
      // Inserts before the first strictly lower priority, so ties keep list order: adding C10 to
      // {B30, A10} finds no lower entry and appends, giving {B30, A10, C10}.
      auto at = std::find_if(list.begin(), list.end(),
                             [priority = prio](const peerRoute& r) { return r.priority < priority; });
      list.insert(at, peerRoute{peer.ID, prio});
    }
  }
}

const std::vector<peerRoute>* RouteIndex::Lookup(const util::Addr& dst) const {
  const std::vector<peerRoute>* best = nullptr;
  // Deeper entries overwrite shallower ones, so the last non-empty list seen belongs to the
  // longest matching prefix.
  Walk(dst, [&](const Entry& e) {
    if (!e.routes.empty()) best = &e.routes;
  });
  return best;
}

const std::vector<peerRoute>* RouteIndex::Find(const util::Prefix& prefix) const {
  if (!prefix.IsValid()) return nullptr;
  int32_t n = FindNode(prefix.Masked());
  if (n < 0 || nodes_[n].entry < 0) return nullptr;
  return &entries_[nodes_[n].entry].routes;
}

bool RouteIndex::Allows(const std::string& id, const util::Addr& src) const {
  bool found = false;
  Walk(src, [&](const Entry& e) {
    // Walk cannot stop early, so visits after a match are skipped here.
    if (found) return;
    for (const auto& r : e.routes) {
      if (r.id == id) {
        found = true;
        return;
      }
    }
  });
  return found;
}

std::set<util::Prefix> RouteIndex::Prefixes() const {
  std::set<util::Prefix> out;
  // entries_ holds each masked prefix once; the set sorts them.
  for (const auto& e : entries_) out.insert(e.prefix);
  return out;
}

size_t AddrCache::Revalidate(const RouteIndex& index) {
  size_t dropped = 0;
  for (auto it = m_.begin(); it != m_.end();) {
    bool keep;
    // A learned binding survives while its address lies in any prefix listing the member; a routed
    // one survives only while that member is still first for the address.
    if (it->second.learned) {
      keep = index.Allows(it->second.id, it->first);
    } else {
      const peerRoute* best = index.Best(it->first);
      keep = best != nullptr && best->id == it->second.id;
    }
    if (keep) {
      ++it;
    } else {
      // erase returns the next iterator, which keeps the loop valid while it removes entries.
      it = m_.erase(it);
      ++dropped;
    }
  }
  return dropped;
}

size_t AddrCache::DropMember(const std::string& id) {
  return std::erase_if(m_, [&](const auto& kv) { return kv.second.id == id; });
}

void SystemRoutes::Reconcile(const std::set<util::Prefix>& wanted, const DelFn& del) {
  // Runs against the old set before it is replaced; prefixes in both sets get no call.
  for (const auto& p : installed_) {
    if (!wanted.contains(p)) del(p);
  }
  installed_ = wanted;
}

}  // namespace divi::core::daemon
