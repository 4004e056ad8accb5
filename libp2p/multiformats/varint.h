// Unsigned varints as multiformats defines them: little-endian base-128 groups,
// the high bit of each byte set while more follow. Decoding accepts only the
// minimal encoding of a value and at most 9 bytes (63 bits of payload), so
// every value has exactly one encoding on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/result.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p {

inline constexpr size_t kMaxUvarintSize = 9;
// The largest value that fits the 9-byte limit.
inline constexpr uint64_t kMaxUvarint = (uint64_t{1} << 63) - 1;

// Error codes of DecodeUvarint, in divi::Error::code().
enum UvarintError : int {
  kUvarintNeedMore = 1,    // input ended inside the varint; more bytes may complete it
  kUvarintOverlong = 2,    // more than 9 bytes, or a value above kMaxUvarint
  kUvarintNonMinimal = 3,  // trailing zero group: a shorter encoding exists
};

// Appends the encoding of v. Values above kMaxUvarint are a programming error
// (they cannot be decoded by any multiformats peer); they are still written.
void EncodeUvarint(uint64_t v, Bytes& out);
size_t UvarintSize(uint64_t v);

// The decoded value and the number of bytes it took from the front of in.
divi::Result<std::pair<uint64_t, size_t>> DecodeUvarint(BytesView in);

inline bool IsNeedMore(const divi::Error& e) { return e.code() == kUvarintNeedMore; }

}  // namespace libp2p
