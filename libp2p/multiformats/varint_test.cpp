/*
 * Checks the varint codec against two tables: values that must encode to exact hex and decode back
 * with a byte appended, and malformed inputs that must fail with a particular error code. A
 * separate test shows that 2^63, one above kMaxUvarint, is still written but takes ten bytes,
 * which the decoder rejects.
 */
#include "libp2p/multiformats/varint.h"

#include <gtest/gtest.h>

#include "libp2p/multiformats/hex.h"

namespace libp2p {
namespace {

struct VarintCase {
  uint64_t value;
  const char* hex;
};
// gtest prints this when a case fails, so the failing case shows as its decimal value.
void PrintTo(const VarintCase& c, std::ostream* os) { *os << c.value; }

class VarintRoundTrip : public testing::TestWithParam<VarintCase> {};

TEST_P(VarintRoundTrip, EncodesAndDecodes) {
  const auto& c = GetParam();
  Bytes out;
  EncodeUvarint(c.value, out);
  EXPECT_EQ(ToHex(out), c.hex);
  EXPECT_EQ(UvarintSize(c.value), out.size());
  // Trailing bytes belong to whatever follows the varint.
  out.push_back(0xff);
  auto decoded = DecodeUvarint(out);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded->first, c.value);
  // The consumed count leaves out the appended 0xff, so the decoder stopped at the first byte with
  // a clear high bit.
  EXPECT_EQ(decoded->second, out.size() - 1);
}

// Example, 300 gives ac02: its low seven bits 0x2c with the continuation bit set make 0xac, then
// 300 >> 7 = 2 gives the final byte 0x02.
INSTANTIATE_TEST_SUITE_P(Values, VarintRoundTrip,
                         testing::Values(VarintCase{0, "00"}, VarintCase{1, "01"}, VarintCase{127, "7f"},
                                         VarintCase{128, "8001"}, VarintCase{255, "ff01"},
                                         VarintCase{300, "ac02"}, VarintCase{16384, "808001"},
                                         VarintCase{0x1a5, "a503"},
                                         VarintCase{kMaxUvarint, "ffffffffffffffff7f"}));

struct BadVarint {
  const char* hex;
  int code;
};
void PrintTo(const BadVarint& c, std::ostream* os) { *os << '"' << c.hex << '"'; }

class VarintRejects : public testing::TestWithParam<BadVarint> {};

TEST_P(VarintRejects, WithTheRightError) {
  auto in = FromHex(GetParam().hex);
  ASSERT_TRUE(in.ok());
  auto decoded = DecodeUvarint(*in);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().code(), GetParam().code) << decoded.error().message();
  // IsNeedMore must be true for the truncated inputs and false for overlong and non-minimal ones.
  EXPECT_EQ(IsNeedMore(decoded.error()), GetParam().code == kUvarintNeedMore);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, VarintRejects,
    testing::Values(BadVarint{"", kUvarintNeedMore}, BadVarint{"80", kUvarintNeedMore},
                    BadVarint{"ffffffffffffffff", kUvarintNeedMore},      // 8 bytes, all continued
                    BadVarint{"ffffffffffffffffff", kUvarintOverlong},    // 9th byte continues
                    BadVarint{"ffffffffffffffffff01", kUvarintOverlong},  // 10 bytes
                    BadVarint{"80808080808080808001", kUvarintOverlong},  // 2^63
                    BadVarint{"8000", kUvarintNonMinimal}, BadVarint{"ff00", kUvarintNonMinimal},
                    BadVarint{"818000", kUvarintNonMinimal}));

// UvarintSize agrees with the encoder beyond the decode limit: bit 63 needs a tenth group.
TEST(Varint, TwoToThe63NeedsTenBytes) {
  Bytes out;
  EncodeUvarint(uint64_t{1} << 63, out);
  EXPECT_EQ(ToHex(out), "80808080808080808001");
  EXPECT_EQ(UvarintSize(uint64_t{1} << 63), 10u);
}

}  // namespace
}  // namespace libp2p
