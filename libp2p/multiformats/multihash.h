// Multihash: <varint hash code><varint digest length><digest>. The libp2p
// stack meets two functions: identity (the "digest" is the data itself, used
// for small public keys in peer IDs) and sha2-256.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p {

enum class MultihashCode : uint64_t {
  kIdentity = 0x00,
  kSha2_256 = 0x12,
};

class Multihash {
 public:
  Multihash() = default;

  static Multihash Identity(BytesView data);
  static Multihash Sha256(BytesView data);  // hashes data

  // The whole input must be one multihash of a known code with a consistent
  // length (32 bytes for sha2-256).
  static divi::Result<Multihash> FromBytes(BytesView bytes);

  MultihashCode code() const { return code_; }
  BytesView digest() const { return BytesView(bytes_).subspan(digest_offset_); }
  const Bytes& bytes() const { return bytes_; }

  bool operator==(const Multihash& other) const { return bytes_ == other.bytes_; }

 private:
  Multihash(MultihashCode code, BytesView digest);

  MultihashCode code_ = MultihashCode::kIdentity;
  size_t digest_offset_ = 0;
  Bytes bytes_;
};

// SHA-256 of data (OpenSSL).
Bytes Sha256(BytesView data);

}  // namespace libp2p
