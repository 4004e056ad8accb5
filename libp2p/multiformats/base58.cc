/*
 * Converts between bytes and Bitcoin-alphabet base58 by schoolbook base conversion on a
 * little-endian digit array. Leading zero bytes and leading '1' characters map to each other one
 * for one.
 */
#include "libp2p/multiformats/base58.h"

#include <array>

namespace libp2p {
namespace {

// Built at compile time: every ASCII code maps to -1 except alphabet characters, which map to
// their index.
constexpr std::array<int8_t, 128> MakeDecodeTable() {
  std::array<int8_t, 128> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kBase58Alphabet.size(); ++i)
    t[static_cast<size_t>(kBase58Alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

}  // namespace

std::string EncodeBase58(BytesView data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // log(256)/log(58) < 1.37: enough base-58 digits for the rest.
  std::vector<uint8_t> digits((data.size() - zeros) * 137 / 100 + 1);
  size_t used = 0;  // digits in use, least significant first
  for (size_t i = zeros; i < data.size(); ++i) {
    // Multiplies the number so far by 256 and adds this byte. For input 0x61 this leaves digits 39
    // and 1, which are written out most significant first as "2g".
    uint32_t carry = data[i];
    for (size_t j = 0; j < used; ++j) {
      carry += uint32_t{digits[j]} << 8;
      digits[j] = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits[used++] = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  out.reserve(zeros + used);
  for (size_t j = used; j > 0; --j) out.push_back(kBase58Alphabet[digits[j - 1]]);
  return out;
}

divi::Result<Bytes> DecodeBase58(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // log(58)/log(256) < 0.733
  Bytes bytes((text.size() - ones) * 733 / 1000 + 1);
  size_t used = 0;  // bytes in use, least significant first
  for (size_t i = ones; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 128 up fall outside the table and are rejected like any other stray character.
    int digit = c < 128 ? kDecode[c] : -1;
    if (digit < 0) return divi::Errorf("base58: invalid character at {}", i);
    uint32_t carry = static_cast<uint32_t>(digit);
    for (size_t j = 0; j < used; ++j) {
      // carry stays far below 2^32, since each step adds at most 255 * 58 to a value already
      // shifted down by 8 bits.
      carry += uint32_t{bytes[j]} * 58;
      bytes[j] = static_cast<uint8_t>(carry);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes[used++] = static_cast<uint8_t>(carry);
      carry >>= 8;
    }
  }
  Bytes out(ones, 0);
  out.reserve(ones + used);
  for (size_t j = used; j > 0; --j) out.push_back(bytes[j - 1]);
  return out;
}

}  // namespace libp2p
