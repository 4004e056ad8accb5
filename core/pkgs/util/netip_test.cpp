/*
 * Table-driven checks of Prefix parsing, formatting, Contains and Masked, and of how Addr orders,
 * compares and hashes across families. Each case runs under SCOPED_TRACE, so a failure names its
 * input.
 */
#include "core/pkgs/util/netip.h"

#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

namespace divi::core::util {
namespace {

TEST(PrefixTest, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* out;  // null: rejected
  };
  // The rejected cases cover lengths past the family's bit count, a missing or empty length, a
  // sign, a leading zero, trailing junk, a short IPv4 address, a zone index and empty text.
  for (const Case& c : std::vector<Case>{
           {"172.16.0.1/32", "172.16.0.1/32"},
           {"10.1.2.3/8", "10.1.2.3/8"},  // host bits kept
           {"0.0.0.0/0", "0.0.0.0/0"},
           {"2001:DB8::1/64", "2001:db8::1/64"},
           {"::ffff:10.0.0.1/128", "::ffff:10.0.0.1/128"},
           {"10.0.0.1/33", nullptr},
           {"::/129", nullptr},
           {"10.0.0.1", nullptr},
           {"10.0.0.1/", nullptr},
           {"10.0.0.1/-1", nullptr},
           {"10.0.0.1/08", nullptr},
           {"10.0.0.1/8x", nullptr},
           {"10.0.0/8", nullptr},
           {"fe80::1%eth0/64", nullptr},
           {"", nullptr},
       }) {
    SCOPED_TRACE(c.in);
    auto p = Prefix::Parse(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(p.has_value());
    } else {
      ASSERT_TRUE(p.has_value());
      // Output comes from inet_ntop, so hex digits come back in lower case.
      EXPECT_EQ(p->ToString(), c.out);
    }
  }
  EXPECT_FALSE(Prefix().IsValid());
  EXPECT_EQ(Prefix().ToString(), "invalid Prefix");
}

TEST(PrefixTest, ContainsAndMasked) {
  struct Case {
    const char* prefix;
    const char* addr;
    bool contains;
    const char* masked;
  };
  // Masked keeps the prefix length, while Contains never matches across families, even for an
  // IPv4-mapped address.
  for (const Case& c : std::vector<Case>{
           {"10.1.2.3/8", "10.200.0.1", true, "10.0.0.0/8"},
           {"10.1.2.3/8", "11.0.0.1", false, "10.0.0.0/8"},
           {"192.168.5.129/25", "192.168.5.200", true, "192.168.5.128/25"},
           {"192.168.5.129/25", "192.168.5.1", false, "192.168.5.128/25"},
           {"0.0.0.0/0", "8.8.8.8", true, "0.0.0.0/0"},
           {"0.0.0.0/0", "::1", false, "0.0.0.0/0"},  // families never mix
           {"10.0.0.0/8", "::ffff:10.0.0.1", false, "10.0.0.0/8"},
           {"2001:db8::ff/120", "2001:db8::1", true, "2001:db8::/120"},
           {"2001:db8::1/128", "2001:db8::2", false, "2001:db8::1/128"},
       }) {
    SCOPED_TRACE(testing::Message() << c.prefix << " " << c.addr);
    // Dereferences without a check, so every prefix and address in the table must parse.
    Prefix p = *Prefix::Parse(c.prefix);
    EXPECT_EQ(p.Contains(*Addr::Parse(c.addr)), c.contains);
    EXPECT_EQ(p.Masked().ToString(), c.masked);
  }
}

TEST(AddrTest, OrderingAndHashingSeparateFamilies) {
  Addr v4 = *Addr::Parse("255.255.255.255");
  Addr v6 = *Addr::Parse("::");
  Addr mapped = *Addr::Parse("::ffff:255.255.255.255");
  // v4 is the largest IPv4 address and v6 the smallest IPv6 address, so this shows that family
  // decides the order before bytes do.
  EXPECT_LT(v4, v6);
  EXPECT_NE(v4, mapped);
  EXPECT_LT(*Addr::Parse("10.0.0.1"), *Addr::Parse("10.0.0.2"));
  // The duplicate v4 collapses, while mapped stays distinct from v4, leaving three.
  std::unordered_set<Addr> set{v4, v6, mapped, v4};
  EXPECT_EQ(set.size(), 3u);
  // Five dotted parts fail inet_pton.
  EXPECT_FALSE(Addr::Parse("1.2.3.4.5").has_value());
  EXPECT_EQ(Addr().ToString(), "invalid IP");
}

}  // namespace
}  // namespace divi::core::util
