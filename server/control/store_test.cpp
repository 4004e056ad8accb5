/*
 * Tests for prefix parsing and for the Store. The prefix cases cover the canonical text that
 * network CIDRs and routed subnets must have. The Store cases each open a fresh state file in a
 * temporary folder and go through network creation, address assignment inside a network and routes
 * named by their gateway member. Each case in a table runs on its own, so one failure does not
 * hide the rest.
 */
#include <regex>

#include <gtest/gtest.h>

#include "server/control/prefix.h"
#include "server/control/store.h"
#include "server/control/test_util.h"

namespace divi::server {
namespace {

TEST(PrefixTest, NetworkCidrs) {
  const struct {
    const char* text;
    const char* want;  // canonical text, or nullptr for an error
  } cases[] = {
      {"10.7.0.0/24", "10.7.0.0/24"}, {"192.168.0.0/16", "192.168.0.0/16"},
      {"10.7.0.1/24", nullptr},       {"10.7.0.0", nullptr},
      {"10.7.0.0/33", nullptr},       {"10.7.0.0/", nullptr},
      {"10.7.0.0/024", nullptr},      {"10.7.0/24", nullptr},
      {"fd00::/64", nullptr},         {"10.7.0.0/24 ", nullptr},
  };
  for (const auto& c : cases) {
    auto got = ParseIpv4Net(c.text);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      EXPECT_EQ(got->ToString(), c.want);
    } else {
      EXPECT_FALSE(got.ok()) << c.text;
    }
  }
}

// Unlike network CIDRs, routed subnets may be IPv6 and are written back canonically, so
// "fd00:0:0::/64" becomes "fd00::/64", while host bits set are still rejected in both families.
TEST(PrefixTest, RoutedSubnets) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"192.168.50.0/24", "192.168.50.0/24"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"fd00:0:0::/64", "fd00::/64"},
      {"fd00::1/64", nullptr},
      {"192.168.50.1/24", nullptr},
      {"192.168.50.0", nullptr},
      {"fd00::/129", nullptr},
      {"example/24", nullptr},
  };
  for (const auto& c : cases) {
    auto got = CanonicalPrefix(c.text);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_FALSE(got.ok()) << c.text;
    }
  }
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(dir_.File("state.db"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(*s);
  }

  // Saves a node with fixed self-description fields under `id` and returns its row id, or 0 after
  // recording a test failure. Calling it again with the same id is how the tests bring back a
  // returning node.
  int64_t Node(const std::string& id) {
    auto n = store_->SaveNode({id, "name", "amd64", "windows", "1.0.0", ""});
    EXPECT_TRUE(n.ok());
    return n.value_or(0);
  }

  testing::TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, NetworksGetAUuidAndANineCharacterIdentifier) {
  auto a = store_->CreateNetwork("a", "10.1.0.0/16");
  auto b = store_->CreateNetwork("b", "10.2.0.0/16");
  ASSERT_TRUE(a.ok() && b.ok());
  // Version 4 UUIDs: the third group starts with 4 and the fourth with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::regex identifier("[a-z0-9]{9}");
  for (const Network& n : {*a, *b}) {
    EXPECT_TRUE(std::regex_match(n.uuid, uuid)) << n.uuid;
    EXPECT_TRUE(std::regex_match(n.identifier, identifier)) << n.identifier;
  }
  EXPECT_NE(a->uuid, b->uuid);
  EXPECT_NE(a->identifier, b->identifier);
  // FindNetwork resolves an identifier, a UUID or the network's name to the same row.
  EXPECT_EQ(store_->FindNetwork(a->identifier)->id, a->id);
  EXPECT_EQ(store_->FindNetwork(b->uuid)->id, b->id);
  EXPECT_EQ(store_->FindNetwork("a")->id, a->id);

  const struct {
    const char* name;
    const char* cidr;
  } rejected[] = {{"", "10.3.0.0/16"}, {"x", "10.3.0.0/31"}, {"x", "10.0.0.0/7"}, {"x", "10.3.0.1/16"}};
  for (const auto& r : rejected) {
    auto n = store_->CreateNetwork(r.name, r.cidr);
    ASSERT_FALSE(n.ok()) << r.name << " " << r.cidr;
    EXPECT_EQ(n.error().code(), kInvalid);
  }
}

TEST_F(StoreTest, AddressesSkipNetworkAndBroadcastAndRunOut) {
  auto net = store_->CreateNetwork("tiny", "10.9.9.0/30");
  ASSERT_TRUE(net.ok());
  auto first = store_->Join(Node("a"), net->uuid, "", "");
  auto second = store_->Join(Node("b"), net->uuid, "", "");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->member.ip, "10.9.9.1");
  EXPECT_EQ(second->member.ip, "10.9.9.2");
  EXPECT_EQ(first->prefix_len, 30);

  auto third = store_->Join(Node("c"), net->uuid, "", "");
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().code(), kExhausted);
  // A member who returns still has its address.
  EXPECT_EQ(store_->Join(Node("a"), net->uuid, "", "")->member.ip, "10.9.9.1");
}

TEST_F(StoreTest, RoutesNameTheirGatewayMember) {
  auto net = store_->CreateNetwork("n", "10.1.0.0/24");
  ASSERT_TRUE(net.ok());
  const int64_t a = Node("a");
  ASSERT_TRUE(store_->Join(a, net->uuid, "", "").ok());
  // Only a gets a peer ID, so a's routes count as reachable and b's do not.
  ASSERT_TRUE(store_->SetP2PId(a, net->id, "12D3KooWA").ok());
  ASSERT_TRUE(store_->Join(Node("b"), net->uuid, "", "").ok());

  const struct {
    const char* cidr;
    const char* member;
    int code;  // 0 for success
  } cases[] = {
      {"192.168.1.0/24", "a", 0},
      {"192.168.2.0/24", "10.1.0.1", 0},
      {"192.168.3.0/24", "12D3KooWA", 0},
      {"192.168.4.0/24", "10.1.0.2", 0},
      {"192.168.5.0/24", "nobody", kNotFound},
      {"192.168.6.1/24", "a", kInvalid},
  };
  for (const auto& c : cases) {
    Status st = store_->AddRoute(net->id, c.cidr, c.member);
    EXPECT_EQ(st.ok() ? 0 : st.error().code(), c.code) << c.cidr << " via " << c.member;
  }
  auto all = store_->Routes(net->id);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 4u);
  // b has no peer ID yet, so its route is not reachable.
  auto reachable = store_->ReachableRoutes(net->id);
  ASSERT_TRUE(reachable.ok());
  ASSERT_EQ(reachable->size(), 3u);
  for (const Route& r : *reachable) EXPECT_EQ(r.gateway, "10.1.0.1");

  ASSERT_TRUE(store_->DeleteRoute(net->id, "192.168.1.0/24").ok());
  // Deleting a route that is already gone reports kNotFound instead of succeeding silently.
  EXPECT_EQ(store_->DeleteRoute(net->id, "192.168.1.0/24").error().code(), kNotFound);
}

}  // namespace
}  // namespace divi::server
