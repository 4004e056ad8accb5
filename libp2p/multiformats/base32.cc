/*
 * Wraps the shared bit codec with 5-bit groups and the RFC 4648 base32 alphabet, in either case.
 */
#include "libp2p/multiformats/base32.h"

#include "libp2p/multiformats/bit_codec.h"

namespace libp2p {
namespace {

constexpr int kBits = 5;

int LowerValue(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

int UpperValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::string EncodeBase32(BytesView data) {
  return bit_codec::Encode(data, "abcdefghijklmnopqrstuvwxyz234567", kBits);
}

std::string EncodeBase32Upper(BytesView data) {
  return bit_codec::Encode(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", kBits);
}

divi::Result<Bytes> DecodeBase32(std::string_view text, bool upper) {
  // Each value function returns -1 for letters of the other case, so mixed-case text fails to
  // decode.
  return bit_codec::Decode(text, upper ? UpperValue : LowerValue, kBits, "base32");
}

}  // namespace libp2p
