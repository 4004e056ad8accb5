/*
 * Checks that a full Identify message survives encoding and parsing, and that hand-built wire
 * bytes parse or fail as expected. The cases cover an empty message, unknown addresses, unknown
 * fields, concatenated parts, a bad key and truncation.
 */
#include "libp2p/protocols/identify.h"

#include <gtest/gtest.h>

namespace libp2p {
namespace {

// Builds one protobuf length-delimited field. The tag byte is number << 3 | 2, so field 6 gives
// 50. It is followed by a one-byte length, which is a valid varint only for values under 128
// bytes.
Bytes Field(int number, std::string_view value) {
  Bytes out{static_cast<uint8_t>(number << 3 | 2), static_cast<uint8_t>(value.size())};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Returns a multiaddr's binary form as a string. The text must parse, because the result is
// dereferenced without a check.
std::string AddrBytes(std::string_view text) { return std::string(AsString(Multiaddr::FromString(text)->bytes())); }

TEST(IdentifyMessage, EncodesAndParsesBack) {
  IdentifyMessage m;
  m.protocol_version = "ipfs/0.1.0";
  m.agent_version = "divi-libp2p/0.1";
  m.public_key = PrivateKey::GenerateEd25519()->GetPublic();
  m.listen_addrs = std::vector{*Multiaddr::FromString("/ip4/192.0.2.1/tcp/4001"),
                               *Multiaddr::FromString("/ip6/2001:db8::1/tcp/4001")};
  m.observed_addr = *Multiaddr::FromString("/ip4/198.51.100.7/tcp/55555");
  m.protocols = std::vector<std::string>{"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"};
  auto back = ParseIdentify(EncodeIdentify(m));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->protocol_version, m.protocol_version);
  EXPECT_EQ(back->agent_version, m.agent_version);
  EXPECT_EQ(back->public_key, m.public_key);
  EXPECT_EQ(back->listen_addrs, m.listen_addrs);
  EXPECT_EQ(back->observed_addr, m.observed_addr);
  EXPECT_EQ(back->protocols, m.protocols);
}

TEST(IdentifyMessage, ParsesWhatPeersSend) {
  struct Case {
    std::string name;
    Bytes wire;
    bool ok;
    size_t addrs = 0;
    std::optional<std::string> agent;
  };
  const std::vector<Case> cases = {
      {"empty message", {}, true, 0, std::nullopt},
      {"unknown address skipped",
       Concat({Field(2, AddrBytes("/ip4/192.0.2.1/tcp/1")), Field(2, "\x99\x99\x03zzz")}), true, 1, std::nullopt},
      {"signed record ignored", Concat({Field(8, "opaque"), Field(6, "a")}), true, 0, "a"},
      {"parts merge, later wins", Concat({Field(6, "first"), Field(2, AddrBytes("/ip4/192.0.2.1/tcp/1")),
                                          Field(6, "second"), Field(2, AddrBytes("/ip4/192.0.2.2/tcp/2"))}),
       true, 2, "second"},
      // An Ed25519 key record holding 3 bytes instead of 32.
      {"bad public key", Field(1, "\x08\x01\x12\x03" "abc"), false, 0, std::nullopt},
      {"truncated field", Bytes{0x32, 0x10, 'a'}, false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseIdentify(c.wire);
    // ASSERT stops the whole test at the first case whose outcome differs, and the trace names
    // that case.
    ASSERT_EQ(m.ok(), c.ok);
    if (!c.ok) continue;
    // An absent address list counts as zero addresses, so cases without a list compare equal to 0.
    EXPECT_EQ(m->listen_addrs.value_or(std::vector<Multiaddr>{}).size(), c.addrs);
    EXPECT_EQ(m->agent_version, c.agent);
  }
}

}  // namespace
}  // namespace libp2p
