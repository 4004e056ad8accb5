/*
 * Packs bytes into fixed-width digits and unpacks them again for the power-of-two bases. Each
 * function keeps a bit accumulator in buffer, and held counts the bits not yet emitted. Encode and
 * Decode mirror each other, so the unpadded output of one is valid input to the other.
 */
#include "libp2p/multiformats/bit_codec.h"

namespace libp2p::bit_codec {

std::string Encode(BytesView data, std::string_view alphabet, int bits) {
  const uint32_t mask = (1u << bits) - 1;
  std::string out;
  out.reserve((data.size() * 8 + bits - 1) / bits);
  uint32_t buffer = 0;
  int held = 0;
  for (uint8_t b : data) {
    buffer = (buffer << 8) | b;
    held += 8;
    while (held >= bits) {
      held -= bits;
      out.push_back(alphabet[(buffer >> held) & mask]);
    }
  }
  // For example, with bits 5 and the single byte 0xFF, the loop emits digit 31 and keeps 3 bits.
  // Those bits are shifted left by 2 and become digit 28.
  if (held > 0) out.push_back(alphabet[(buffer << (bits - held)) & mask]);
  return out;
}

divi::Result<Bytes> Decode(std::string_view text, int (*value)(char), int bits, std::string_view what) {
  // A final group too short to complete a byte cannot come from an encoder.
  if ((text.size() * bits) % 8 >= static_cast<size_t>(bits)) return divi::Errorf("{}: invalid length", what);
  Bytes out;
  out.reserve(text.size() * bits / 8);
  uint32_t buffer = 0;
  int held = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = value(text[i]);
    if (v < 0) return divi::Errorf("{}: invalid character at {}", what, i);
    buffer = (buffer << bits) | static_cast<uint32_t>(v);
    held += bits;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<uint8_t>(buffer >> held));
    }
  }
  // The bits left after the last whole byte must be zero. For example, two base32 digits hold 10
  // bits: they give one byte and 2 leftover bits, and those 2 bits must be clear.
  if ((buffer & ((1u << held) - 1)) != 0) return divi::Errorf("{}: non-zero trailing bits", what);
  return out;
}

}  // namespace libp2p::bit_codec
