/*
 * Tests Multiaddr against fixed text and binary vectors, then covers malformed input in both
 * forms, component lookups, encapsulation, ordering and hashing, and protocol-name lookup. Vectors
 * feed one parameterized test that parses each entry both ways and checks that the results agree.
 * The Ma helper is shared by the other tests to build addresses from text. Tests that name peers
 * reuse the same two peer IDs in text and hex.
 */
#include "libp2p/multiformats/multiaddr.h"

#include <unordered_set>

#include <gtest/gtest.h>

#include "libp2p/multiformats/hex.h"

namespace libp2p {
namespace {

// Text and binary forms of the same two peer IDs; the vectors splice the hex after a fixed prefix,
// so each hex string must be exactly what the parser produces for the matching text.
constexpr char kRsaPeer[] = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
constexpr char kEdPeer[] = "12D3KooWLGuL93z6dPNUmTAFaWvoVe6NW22igSpLf81qKZWrjCqd";
constexpr char kRsaPeerHex[] = "2212209dff3b17d74cf4d38a50d8b6383e92d181a10395a5e73a726dcccbd21bf6f0b9";
constexpr char kEdPeerHex[] =
    "260024080112209b61348c87c3545cd4377f7c1d3d9a2f4f66996ab317157a8c1f9f1e3fab8a50";
constexpr char kCerthashHex[] = "221220c3ab8ff13720e8ad9047dd39466b3c8974e592c2fa383d4a3960714caef0c4f2";

// A parse failure is recorded as a test failure, but an empty Multiaddr is still returned so the
// test goes on; comparisons against it then see "/".
Multiaddr Ma(std::string_view text) {
  auto m = Multiaddr::FromString(text);
  EXPECT_TRUE(m.ok()) << text << ": " << (m.ok() ? "" : m.error().message());
  return m.ok() ? *m : Multiaddr();
}

struct Vector {
  std::string text;       // as written
  std::string hex;        // binary form
  // Keeping canonical empty when it equals text keeps the table short; the test substitutes text
  // for it.
  std::string canonical;  // as printed; empty when the same as text
};
// gtest uses this overload to print a parameter, so a failing case is named by its text.
void PrintTo(const Vector& v, std::ostream* os) { *os << v.text; }

// Binary forms as @multiformats/multiaddr 13 produces them (the first is
// also the multiaddr specification's own example).
std::vector<Vector> Vectors() {
  // certhash is the base64url text that ToString writes for the certhash value; the hex-prefixed
  // certhash vector below must print back as this string.
  std::string rsa = kRsaPeer, ed = kEdPeer, rsa_hex = kRsaPeerHex, ed_hex = kEdPeerHex;
  std::string certhash = "uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g";
  // Entries with a third field show where printing differs from input: the ipfs alias prints as
  // p2p, a trailing slash is dropped, and another multibase comes back as base64url. "/" is the
  // empty address with no bytes.
  return {
      {"/ip4/127.0.0.1/udp/1234", "047f000001910204d2", ""},
      {"/ip4/127.0.0.1/tcp/4321", "047f0000010610e1", ""},
      {"/ip4/0.0.0.0/udp/0/quic-v1",
       "0400000000910200"
       "00cd03",
       ""},
      {"/ip6/::/tcp/0/ws", "2900000000000000000000000000000000060000dd03", ""},
      {"/ip6/2001:db8::1/udp/4001/quic", "2920010db800000000000000000000000191020fa1cc03", ""},
      {"/ip6zone/x/ip6/fe80::1/tcp/1", "2a017829fe800000000000000000000000000001060001", ""},
      {"/dns/a.b/tcp/1/tls/sni/a.b/ws", "3503612e62060001c003c10303612e62dd03", ""},
      {"/ip4/1.2.3.4/udp/1/quic/noise/webrtc/https/wss/dns4/x/dns6/y/dnsaddr/z",
       "040102030491020001cc03c6039902bb03de0336017837017938017a", ""},
      {"/ip4/1.2.3.4/tcp/80/http", "0401020304060050e003", ""},
      {"/ipfs/" + rsa, "a503" + rsa_hex, "/p2p/" + rsa},
      {"/p2p/bafzaajaiaejcbg3bgsgipq2ultkdo734du6zul2pm2mwvmyxcv5iyh47dy72xcsq", "a503" + ed_hex,
       "/p2p/" + ed},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + rsa + "/p2p-circuit/p2p/" + ed,
       "0401020304060001a503" + rsa_hex + "a202a503" + ed_hex, ""},
      {"/ip4/1.2.3.4/udp/443/quic-v1/webtransport/certhash/" + certhash,
       "0401020304910201bbcd03d103d203" + std::string(kCerthashHex), ""},
      {"/ip4/1.2.3.4/udp/1/webrtc-direct/certhash/" + certhash,
       "0401020304910200019802d203" + std::string(kCerthashHex), ""},
      // Any multibase is read; base64url is written.
      {"/certhash/f1220c3ab8ff13720e8ad9047dd39466b3c8974e592c2fa383d4a3960714caef0c4f2",
       "d203" + std::string(kCerthashHex), "/certhash/" + certhash},
      {"/unix/tmp/p2p.sock", "90030d2f746d702f7032702e736f636b", ""},
      {"/ip4/1.2.3.4/tcp/1/", "0401020304060001", "/ip4/1.2.3.4/tcp/1"},
      {"/", "", ""},
  };
}

class MultiaddrVectors : public testing::TestWithParam<Vector> {};

// Both directions are checked against the same canonical text, and the two parses must be equal
// byte for byte, so an error in either parser or the printer shows up.
TEST_P(MultiaddrVectors, TextAndBinaryAgree) {
  const auto& v = GetParam();
  std::string canonical = v.canonical.empty() ? v.text : v.canonical;
  auto from_text = Multiaddr::FromString(v.text);
  ASSERT_TRUE(from_text.ok()) << from_text.error().message();
  EXPECT_EQ(ToHex(from_text->bytes()), v.hex);
  EXPECT_EQ(from_text->ToString(), canonical);
  // value() here assumes the table's hex is well formed; a typo in a vector fails at this point
  // rather than in the parser.
  auto from_bytes = Multiaddr::FromBytes(FromHex(v.hex).value());
  ASSERT_TRUE(from_bytes.ok()) << from_bytes.error().message();
  EXPECT_EQ(from_bytes->ToString(), canonical);
  EXPECT_EQ(*from_bytes, *from_text);
}

INSTANTIATE_TEST_SUITE_P(Known, MultiaddrVectors, testing::ValuesIn(Vectors()));

// Every string must be rejected: the empty string (unlike "/"), a missing leading slash, empty
// components, out-of-range or non-decimal ports, leading zeros in ip4, a zone inside ip6, unknown
// names, values given to protocols that take none, and missing or undecodable values.
TEST(MultiaddrFromString, RejectsMalformedText) {
  for (std::string text : {"",
                           "ip4/1.2.3.4",
                           "//",
                           "/ip4",
                           "/ip4/",
                           "/ip4/256.0.0.1",
                           "/ip4/1.2.3",
                           "/ip4/01.2.3.4",
                           "/ip4/::1",
                           "/ip6/1.2.3.4",
                           "/ip6/:::",
                           "/ip6/fe80::1%eth0",
                           "/tcp/65536",
                           "/tcp/-1",
                           "/tcp/+1",
                           "/tcp/0x10",
                           "/tcp/ 1",
                           "/tcp/",
                           "/udp/1a",
                           "/ip4/1.2.3.4//tcp/1",
                           "/foo/1",
                           "/ip4/1.2.3.4/tcp/1/bar",
                           "/quic-v1/x",
                           "/p2p/notbase58",
                           "/p2p/QmInvalid0",
                           "/p2p/Qm",
                           "/p2p/bafyreib",
                           "/p2p",
                           "/certhash/u",
                           "/certhash/xyz",
                           "/certhash/uEiDD",
                           "/dns4",
                           "/dns4/",
                           "/sni/",
                           "/ip6zone/",
                           "/unix",
                           "/unix/"}) {
    auto m = Multiaddr::FromString(text);
    EXPECT_FALSE(m.ok()) << "accepted \"" << text << "\" as " << (m.ok() ? m->ToString() : "");
  }
}

// Covers truncated fixed values, unknown codes, length prefixes that disagree with the bytes left,
// empty values where one is required, a unix component followed by further components, and a
// trailing byte after an otherwise valid tcp vector.
TEST(MultiaddrFromBytes, RejectsMalformedBinary) {
  for (const char* hex : {"04", "047f0000", "0601", "ff", "8004", "0700", "a503", "a50305", "a503020001",
                          "a50303120101", "90030161", "90030d2f746d702f7032702e736f636b060001", "3500",
                          "35012f", "2a00", "900300", "d20300", "047f000001ff",
                          "047f0000010610e1"
                          "06"}) {
    auto m = Multiaddr::FromBytes(FromHex(hex).value());
    EXPECT_FALSE(m.ok()) << "accepted " << hex << " as " << (m.ok() ? m->ToString() : "");
  }
}

TEST(Multiaddr, ComponentsAndLookups) {
  // Two p2p components, so the lookups below can show which occurrence each method uses.
  Multiaddr m = Ma(std::string("/ip4/192.0.2.1/tcp/4001/p2p/") + kRsaPeer + "/p2p-circuit/p2p/" + kEdPeer);
  auto parts = m.Components();
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0].code, multiaddr_code::kIp4);
  EXPECT_EQ(parts[0].name, "ip4");
  EXPECT_EQ(ToHex(parts[0].value), "c0000201");
  EXPECT_EQ(parts[1].ValueString(), "4001");
  EXPECT_EQ(parts[2].ValueString(), kRsaPeer);
  EXPECT_EQ(parts[3].name, "p2p-circuit");
  EXPECT_TRUE(parts[3].value.empty());
  EXPECT_EQ(parts[4].ValueString(), kEdPeer);

  // ValueFor stops at the first match, here the relay's peer ID.
  EXPECT_EQ(m.ValueFor("p2p"), kRsaPeer);  // the first occurrence
  // The alias resolves to the same code before searching.
  EXPECT_EQ(m.ValueFor("ipfs"), kRsaPeer);
  // A present component without a value yields "" rather than nullopt.
  EXPECT_EQ(m.ValueFor("p2p-circuit"), "");
  EXPECT_EQ(m.ValueFor("udp"), std::nullopt);
  EXPECT_EQ(m.ValueFor("nonsense"), std::nullopt);
  EXPECT_TRUE(m.Has("tcp"));
  EXPECT_FALSE(m.Has("quic-v1"));

  // SplitPeerId takes only the trailing p2p; the earlier p2p and p2p-circuit stay in the rest.
  auto split = m.SplitPeerId();
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->first.ToString(), std::string("/ip4/192.0.2.1/tcp/4001/p2p/") + kRsaPeer + "/p2p-circuit");
  EXPECT_EQ(split->second, kEdPeer);
  EXPECT_FALSE(Ma("/ip4/192.0.2.1/tcp/1").SplitPeerId().has_value());
}

// Decapsulate cuts at the last occurrence, so "p2p" removes only the final peer ID, while "ip4"
// removes everything and leaves the empty address.
TEST(Multiaddr, EncapsulateAndDecapsulate) {
  std::string relayed = std::string("/ip4/1.2.3.4/tcp/1/p2p/") + kRsaPeer + "/p2p-circuit/p2p/" + kEdPeer;
  struct {
    std::string base;
    std::string protocol;
    std::string want;
  } cases[] = {
      {relayed, "p2p", std::string("/ip4/1.2.3.4/tcp/1/p2p/") + kRsaPeer + "/p2p-circuit"},
      {relayed, "ipfs", std::string("/ip4/1.2.3.4/tcp/1/p2p/") + kRsaPeer + "/p2p-circuit"},
      {relayed, "p2p-circuit", std::string("/ip4/1.2.3.4/tcp/1/p2p/") + kRsaPeer},
      {relayed, "tcp", "/ip4/1.2.3.4"},
      {relayed, "ip4", "/"},
      {relayed, "udp", relayed},
      {relayed, "nonsense", relayed},
      {"/ip4/1.2.3.4/tcp/1/tls/ws", "tls", "/ip4/1.2.3.4/tcp/1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ma(c.base).Decapsulate(c.protocol).ToString(), c.want) << c.base << " - " << c.protocol;
  }
  // Decapsulating down to nothing gives an address whose bytes are empty, not merely one that
  // prints as "/".
  EXPECT_TRUE(Ma(relayed).Decapsulate("ip4").empty());

  Multiaddr base = Ma("/ip4/1.2.3.4/tcp/80");
  EXPECT_EQ(base.Encapsulate(Ma("/ws")).ToString(), "/ip4/1.2.3.4/tcp/80/ws");
  // The empty address acts as an identity on either side of Encapsulate.
  EXPECT_EQ(base.Encapsulate(Multiaddr()), base);
  EXPECT_EQ(Multiaddr().Encapsulate(base), base);
  auto p2p = Multiaddr::FromComponent("p2p", kEdPeer);
  ASSERT_TRUE(p2p.ok());
  EXPECT_EQ(base.Encapsulate(*p2p).ToString(), std::string("/ip4/1.2.3.4/tcp/80/p2p/") + kEdPeer);
  // tcp needs a decimal port, and ws takes no value, so both are errors.
  EXPECT_FALSE(Multiaddr::FromComponent("tcp", "x").ok());
  EXPECT_FALSE(Multiaddr::FromComponent("ws", "x").ok());
}

TEST(Multiaddr, OrderingEqualityAndHash) {
  Multiaddr a = Ma("/ip4/1.2.3.4/tcp/1");
  Multiaddr b = Ma("/ip4/1.2.3.4/tcp/2");
  // Equality compares bytes, so "01" as a port parses to the same bytes as "1" and the two
  // addresses are equal.
  EXPECT_EQ(a, Ma("/ip4/1.2.3.4/tcp/01"));
  EXPECT_NE(a, b);
  EXPECT_TRUE(a < b || b < a);
  // Three inserts but two distinct byte strings, so the hash must agree with equality for
  // duplicates to collapse.
  std::unordered_set<Multiaddr> set{a, b, Ma("/ip4/1.2.3.4/tcp/1")};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(Multiaddr().ToString(), "/");
  EXPECT_TRUE(Ma("/").empty());
}

// Alias lookup returns the canonical name, and unknown names give nullopt.
TEST(Multiaddr, ProtocolNames) {
  auto p2p = MultiaddrProtocolByName("ipfs");
  ASSERT_TRUE(p2p.has_value());
  EXPECT_EQ(p2p->first, multiaddr_code::kP2p);
  EXPECT_EQ(p2p->second, "p2p");
  EXPECT_FALSE(MultiaddrProtocolByName("onion").has_value());
}

}  // namespace
}  // namespace libp2p
