#include "libp2p/multiformats/varint.h"

namespace libp2p {

void EncodeUvarint(uint64_t v, Bytes& out) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

size_t UvarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

divi::Result<std::pair<uint64_t, size_t>> DecodeUvarint(BytesView in) {
  uint64_t v = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    if (i == kMaxUvarintSize) return divi::Error("varint: longer than 9 bytes", kUvarintOverlong);
    uint8_t b = in[i];
    if (i == kMaxUvarintSize - 1 && (b & 0x80)) {
      return divi::Error("varint: longer than 9 bytes", kUvarintOverlong);
    }
    v |= uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) {
      // A zero last group means the previous byte could have ended the
      // varint; only the single byte 0x00 may be zero.
      if (b == 0 && i > 0) return divi::Error("varint: not minimally encoded", kUvarintNonMinimal);
      return std::pair{v, i + 1};
    }
  }
  return divi::Error("varint: truncated", kUvarintNeedMore);
}

}  // namespace libp2p
