/*
 * Converts bytes to lower-case hex pairs, high nibble first, and parses pairs of either case back
 * into bytes.
 */
#include "libp2p/multiformats/hex.h"

namespace libp2p {

std::string ToHex(BytesView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

divi::Result<Bytes> FromHex(std::string_view text) {
  if (text.size() % 2 != 0) return divi::Error("hex: odd length");
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(text[2 * i]);
    int lo = HexValue(text[2 * i + 1]);
    // The index reported is that of the bad character itself; for example, "0g" fails on lo and
    // reports 1.
    if (hi < 0 || lo < 0) return divi::Errorf("hex: invalid character at {}", hi < 0 ? 2 * i : 2 * i + 1);
    // For example, "ab" gives hi 10 and lo 11, which is the byte 0xab.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace libp2p
