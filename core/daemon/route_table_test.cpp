/*
 * Tests RouteIndex, AddrCache and SystemRoutes with small member lists built in place. P and A
 * parse prefixes and addresses from text, Member builds a config::Peer, and AllValid rejects only
 * the ID "bad". The lookup test is table-driven: each case builds a fresh index and checks which
 * member Best picks for one destination. The other tests check the candidate order for a prefix,
 * the source-address check, which cache bindings survive a rebuild, and which system routes get
 * deleted.
 */
#include "core/daemon/route_table.h"

#include <gtest/gtest.h>

namespace divi::core::daemon {
namespace {

// Both dereference the parse result, so they suit only inputs known to parse.
util::Prefix P(const char* s) { return *util::Prefix::Parse(s); }
util::Addr A(const char* s) { return *util::Addr::Parse(s); }

// Routes come from a std::map, so one member's routes are added in key order; each int priority is
// narrowed to uint8_t.
config::Peer Member(std::string id, std::vector<const char*> addrs, std::map<std::string, int> routes = {}) {
  config::Peer p;
  p.ID = std::move(id);
  for (auto* a : addrs) p.Addrs.push_back(P(a));
  for (auto& [r, prio] : routes) p.Routes[P(r.c_str())] = uint8_t(prio);
  return p;
}

bool AllValid(const std::string& id) { return id != "bad"; }

struct LookupCase {
  const char* name;
  std::vector<config::Peer> peers;
  const char* dst;
  const char* want;  // "" for no route
};

TEST(RouteIndex, PicksLongestPrefixThenPriorityThenListOrder) {
  const std::vector<LookupCase> cases = {
      {"own address", {Member("A", {"10.0.0.2/32"})}, "10.0.0.2", "A"},
      {"no route", {Member("A", {"10.0.0.2/32"})}, "10.0.0.3", ""},
      {"higher priority wins whatever the order",
       {Member("A", {"10.0.0.2/32"}, {{"192.168.10.0/24", 10}}),
        Member("B", {"10.0.0.3/32"}, {{"192.168.10.0/24", 20}})},
       "192.168.10.7",
       "B"},
      {"higher priority first in list",
       {Member("B", {"10.0.0.3/32"}, {{"192.168.10.0/24", 20}}),
        Member("A", {"10.0.0.2/32"}, {{"192.168.10.0/24", 10}})},
       "192.168.10.7",
       "B"},
      {"equal priority: first listed",
       {Member("A", {}, {{"192.168.10.0/24", 10}}), Member("B", {}, {{"192.168.10.0/24", 10}})},
       "192.168.10.7",
       "A"},
      {"longer prefix beats higher priority",
       {Member("A", {}, {{"10.0.0.0/8", 250}}), Member("B", {}, {{"10.1.0.0/16", 1}})},
       "10.1.2.3",
       "B"},
      {"shorter prefix outside the longer one",
       {Member("A", {}, {{"10.0.0.0/8", 250}}), Member("B", {}, {{"10.1.0.0/16", 1}})},
       "10.2.2.3",
       "A"},
      {"own address beats a route for the same prefix",
       {Member("B", {}, {{"10.0.0.2/32", 200}}), Member("A", {"10.0.0.2/32"})},
       "10.0.0.2",
       "A"},
      {"host bits of a route are ignored", {Member("A", {}, {{"172.16.5.9/16", 5}})}, "172.16.200.1", "A"},
      {"default route", {Member("A", {}, {{"0.0.0.0/0", 1}})}, "8.8.8.8", "A"},
      {"ipv6", {Member("A", {}, {{"fd00::/64", 1}}), Member("B", {}, {{"fd00::/48", 9}})}, "fd00::5", "A"},
      {"families kept apart", {Member("A", {}, {{"0.0.0.0/0", 1}})}, "fd00::5", ""},
      {"invalid member ID gets no routes", {Member("bad", {"10.0.0.9/32"})}, "10.0.0.9", ""},
  };
  for (const auto& c : cases) {
    // A fresh index per case keeps the routes of one case out of the next.
    RouteIndex index;
    index.Build(c.peers, AllValid);
    const peerRoute* best = index.Best(A(c.dst));
    if (*c.want == 0) {
      EXPECT_EQ(best, nullptr) << c.name;
    } else {
      ASSERT_NE(best, nullptr) << c.name;
      EXPECT_EQ(best->id, c.want) << c.name;
    }
  }
}

TEST(RouteIndex, KeepsCandidatesBestFirst) {
  RouteIndex index;
  // C's route to A's /32 at 100 goes after A's own 255; on the /24, B's 30 goes first and the two
  // 10s keep list order.
  index.Build(
      {Member("A", {"10.0.0.2/32"}, {{"192.168.1.0/24", 10}}), Member("B", {}, {{"192.168.1.0/24", 30}}),
       Member("C", {}, {{"192.168.1.0/24", 10}, {"10.0.0.2/32", 100}})},
      AllValid);
  auto* list = index.Find(P("192.168.1.0/24"));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(*list, (std::vector<peerRoute>{{"B", 30}, {"A", 10}, {"C", 10}}));
  auto* own = index.Find(P("10.0.0.2/32"));
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(*own, (std::vector<peerRoute>{{"A", 255}, {"C", 100}}));
  // Only two prefixes, though three members announced routes: equal prefixes share one entry.
  EXPECT_EQ(index.Prefixes(), (std::set<util::Prefix>{P("10.0.0.2/32"), P("192.168.1.0/24")}));
}

TEST(RouteIndex, AllowsOnlyAMembersOwnAddressesAndSubnets) {
  RouteIndex index;
  index.Build({Member("A", {"10.0.0.2/32"}, {{"192.168.1.0/24", 10}}), Member("B", {"10.0.0.3/32"})},
              AllValid);
  // Both A's own address and its routed subnet allow A; another member's address, an unrouted
  // address and an unknown member do not.
  EXPECT_TRUE(index.Allows("A", A("10.0.0.2")));
  EXPECT_TRUE(index.Allows("A", A("192.168.1.77")));
  EXPECT_FALSE(index.Allows("A", A("10.0.0.3")));  // B's address
  EXPECT_FALSE(index.Allows("B", A("192.168.1.77")));
  EXPECT_FALSE(index.Allows("A", A("8.8.8.8")));
  EXPECT_FALSE(index.Allows("C", A("10.0.0.2")));
}

TEST(AddrCache, RouteChangesDropOnlyTheBindingsTheyAffect) {
  RouteIndex index;
  std::vector<config::Peer> peers = {Member("A", {"10.0.0.2/32"}, {{"192.168.1.0/24", 10}}),
                                     Member("B", {"10.0.0.3/32"})};
  index.Build(peers, AllValid);
  AddrCache cache;
  cache.Bind(A("192.168.1.5"), {"A", nullptr, false});
  cache.Bind(A("10.0.0.3"), {"B", nullptr, false});
  cache.Bind(A("10.0.0.2"), {"A", nullptr, true});
  // Each binding still matches: the routed ones point at their address's current best member, and
  // the learned one lies in A's own /32.
  EXPECT_EQ(cache.Revalidate(index), 0u);

  // B now announces the subnet with a higher priority: traffic moves to B.
  peers[1].Routes[P("192.168.1.0/24")] = 50;
  index.Build(peers, AllValid);
  EXPECT_EQ(cache.Revalidate(index), 1u);
  EXPECT_EQ(cache.Find(A("192.168.1.5")), nullptr);
  ASSERT_NE(cache.Find(A("10.0.0.3")), nullptr);
  ASSERT_NE(cache.Find(A("10.0.0.2")), nullptr);

  // A loses its own address: its learned binding goes too.
  peers[0].Addrs.clear();
  index.Build(peers, AllValid);
  EXPECT_EQ(cache.Revalidate(index), 1u);
  EXPECT_EQ(cache.Find(A("10.0.0.2")), nullptr);

  EXPECT_EQ(cache.DropMember("B"), 1u);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(SystemRoutes, DeletesWhatNobodyWantsAnyMore) {
  SystemRoutes sys;
  std::vector<util::Prefix> deleted;
  auto del = [&](const util::Prefix& p) { deleted.push_back(p); };
  // Nothing was installed before, so the first call deletes nothing.
  sys.Reconcile({P("10.0.0.2/32"), P("192.168.1.0/24")}, del);
  EXPECT_TRUE(deleted.empty());
  sys.Reconcile({P("10.0.0.2/32")}, del);
  EXPECT_EQ(deleted, std::vector<util::Prefix>{P("192.168.1.0/24")});
  deleted.clear();
  // An empty wanted set deletes everything that remains.
  sys.Reconcile({}, del);
  EXPECT_EQ(deleted, std::vector<util::Prefix>{P("10.0.0.2/32")});
  EXPECT_TRUE(sys.installed().empty());
}

}  // namespace
}  // namespace divi::core::daemon
