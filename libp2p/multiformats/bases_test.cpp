/*
 * Checks the base encoders and multihash against published vectors. It covers round trips for
 * base58, unpadded base32 and base64, and multibase, plus rejection of malformed input for each
 * decoder and for multihash parsing.
 */
#include <gtest/gtest.h>

#include "libp2p/multiformats/base32.h"
#include "libp2p/multiformats/base58.h"
#include "libp2p/multiformats/hex.h"
#include "libp2p/multiformats/multibase.h"
#include "libp2p/multiformats/multihash.h"

namespace libp2p {
namespace {

// Test-only helper: value() is taken unchecked, so every hex literal here must be valid.
Bytes Hex(std::string_view h) { return FromHex(h).value(); }

struct Base58Case {
  const char* hex;
  const char* text;
};
// Gives gtest a readable name for each parameter in failure output.
void PrintTo(const Base58Case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

// Bitcoin Core's base58 vectors.
class Base58 : public testing::TestWithParam<Base58Case> {};

// Each vector is checked in both directions, so encoding and decoding must agree byte for byte,
// leading zeros included.
TEST_P(Base58, EncodesAndDecodes) {
  Bytes data = Hex(GetParam().hex);
  EXPECT_EQ(EncodeBase58(data), GetParam().text);
  auto decoded = DecodeBase58(GetParam().text);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, data);
}

INSTANTIATE_TEST_SUITE_P(
    Bitcoin, Base58,
    testing::Values(Base58Case{"", ""}, Base58Case{"61", "2g"}, Base58Case{"626262", "a3gV"},
                    Base58Case{"636363", "aPEr"},
                    Base58Case{"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
                    Base58Case{"00eb15231dfceb60925886b67d065299925915aeb172c06647",
                               "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
                    Base58Case{"516b6fcd0f", "ABnLTmg"}, Base58Case{"bf4f89001e670274dd", "3SEo3LWLoPntC"},
                    Base58Case{"572e4794", "3EFU7m"}, Base58Case{"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
                    Base58Case{"10c8511e", "Rt5zm"}, Base58Case{"00000000000000000000", "1111111111"},
                    Base58Case{"000000287fb4cd", "111233QC4"}));

TEST(Base58Decode, RejectsCharactersOutsideTheAlphabet) {
  // Covers the four look-alike characters, a bad character after valid ones, a trailing space, a
  // lone symbol and non-ASCII bytes of 128 or above.
  for (const char* text : {"0", "O", "I", "l", "2g0", "abc ", "+", "\xc3\xa9"}) {
    EXPECT_FALSE(DecodeBase58(text).ok()) << text;
  }
}

struct PowerOfTwoCase {
  const char* plain;
  const char* base32;
  const char* base64;
};
void PrintTo(const PowerOfTwoCase& c, std::ostream* os) { *os << '"' << c.plain << '"'; }

// RFC 4648 section 10, without padding.
class Rfc4648 : public testing::TestWithParam<PowerOfTwoCase> {};

TEST_P(Rfc4648, EncodesAndDecodes) {
  const auto& c = GetParam();
  BytesView plain = AsBytes(c.plain);
  EXPECT_EQ(EncodeBase32(plain), c.base32);
  // The second argument false keeps the standard alphabet; the rejection test shows that true
  // admits '-' and '_'.
  EXPECT_EQ(EncodeBase64(plain, false), c.base64);
  auto b32 = DecodeBase32(c.base32);
  ASSERT_TRUE(b32.ok());
  EXPECT_EQ(AsString(*b32), c.plain);
  auto b64 = DecodeBase64(c.base64, false);
  ASSERT_TRUE(b64.ok());
  EXPECT_EQ(AsString(*b64), c.plain);
}

INSTANTIATE_TEST_SUITE_P(Vectors, Rfc4648,
                         testing::Values(PowerOfTwoCase{"", "", ""}, PowerOfTwoCase{"f", "my", "Zg"},
                                         PowerOfTwoCase{"fo", "mzxq", "Zm8"},
                                         PowerOfTwoCase{"foo", "mzxw6", "Zm9v"},
                                         PowerOfTwoCase{"foob", "mzxw6yq", "Zm9vYg"},
                                         PowerOfTwoCase{"fooba", "mzxw6ytb", "Zm9vYmE"},
                                         PowerOfTwoCase{"foobar", "mzxw6ytboi", "Zm9vYmFy"}));

TEST(PowerOfTwoDecode, RejectsMalformedText) {
  // In order, these are: impossible lengths of 1, 3 and 6 characters; upper case without the flag;
  // padding; a character outside the alphabet; and non-zero trailing bits. "mzxr" carries 20 bits
  // for 2 bytes, and its last value, 17, leaves a 1 in the spare 4 bits, where "mzxq" has value
  // 16.
  for (const char* text : {"m", "mzx", "mzxw6y", "MZXW6", "mzxw6===", "mz1q", "mzxr"}) {
    EXPECT_FALSE(DecodeBase32(text).ok()) << text;
  }
  EXPECT_TRUE(DecodeBase32("MZXW6", true).ok());
  // "Zh" fails the same way: its 12 bits give one byte, and 'h' has value 33, whose low 4 bits are
  // not zero.
  for (const char* text : {"Z", "Zh", "Zm9v!", "Zm9v-_"}) {
    EXPECT_FALSE(DecodeBase64(text, false).ok()) << text;
  }
  // Base64 decoding tolerates padding, unlike base32 above.
  EXPECT_TRUE(DecodeBase64("Zg==", false).ok());
  EXPECT_TRUE(DecodeBase64("-_8", true).ok());
}

// The multibase specification's "yes mani !" vectors.
TEST(Multibase, SpecificationVectors) {
  BytesView data = AsBytes("yes mani !");
  struct {
    Multibase base;
    const char* text;
  } cases[] = {
      {Multibase::kBase16, "f796573206d616e692021"},  {Multibase::kBase32, "bpfsxgidnmfxgsibb"},
      {Multibase::kBase32Upper, "BPFSXGIDNMFXGSIBB"}, {Multibase::kBase58Btc, "z7paNL19xttacUY"},
      {Multibase::kBase64, "meWVzIG1hbmkgIQ"},        {Multibase::kBase64Url, "ueWVzIG1hbmkgIQ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MultibaseEncode(c.base, data), c.text);
    auto decoded = MultibaseDecode(c.text);
    ASSERT_TRUE(decoded.ok()) << c.text;
    EXPECT_EQ(AsString(*decoded), "yes mani !");
  }
  // Covers empty text, the unknown prefixes 'x' and '9', upper case under the lower-case prefix
  // 'b', and 'g' under the hex prefix 'f'.
  for (const char* bad : {"", "x796573", "9abc", "bPFSX", "f7g"}) {
    EXPECT_FALSE(MultibaseDecode(bad).ok()) << bad;
  }
}

// The identity hash stores its input unchanged, so digest() returns the original text.
TEST(Multihash, KnownDigests) {
  EXPECT_EQ(ToHex(Multihash::Sha256(AsBytes("foo")).bytes()),
            "12202c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae");
  auto id = Multihash::Identity(AsBytes("foo"));
  EXPECT_EQ(ToHex(id.bytes()), "0003666f6f");
  EXPECT_EQ(AsString(id.digest()), "foo");
}

TEST(Multihash, ParsesOnlyConsistentKnownHashes) {
  struct {
    const char* hex;
    bool ok;
  } cases[] = {
      {"0003666f6f", true},
      {"0000", true},
      {"12202c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae", true},
      {"0004666f6f", false},  // length says more than there is
      {"0002666f6f", false},  // trailing byte
      {"1203010203", false},  // sha2-256 must be 32 bytes
      {"1320"
       "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae",
       false},  // sha2-512 code
      {"", false},
      {"00", false},
      {"8000", false},  // non-minimal code
  };
  // Accepted inputs must serialize back to exactly the same bytes, so parsing may not normalize
  // anything.
  for (const auto& c : cases) {
    auto mh = Multihash::FromBytes(Hex(c.hex));
    EXPECT_EQ(mh.ok(), c.ok) << c.hex;
    if (mh.ok()) {
      EXPECT_EQ(ToHex(mh->bytes()), c.hex);
    }
  }
  // Also checks the parsed code and the 32-byte digest length, not just acceptance.
  auto sha =
      Multihash::FromBytes(Hex("12202c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae"));
  EXPECT_EQ(sha->code(), MultihashCode::kSha2_256);
  EXPECT_EQ(sha->digest().size(), 32u);
}

}  // namespace
}  // namespace libp2p
