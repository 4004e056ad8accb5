/*
 * Builds and parses multihashes, stored as one buffer: varint hash code, varint digest length,
 * then the digest. The constructor writes that layout and records where the digest starts.
 * Identity wraps the data as given, and Sha256 hashes it with OpenSSL first. FromBytes accepts
 * only a length that matches the bytes left exactly and only the two supported codes.
 */
#include "libp2p/multiformats/multihash.h"

#include <openssl/sha.h>

#include "libp2p/multiformats/varint.h"

namespace libp2p {

Bytes Sha256(BytesView data) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

// digest_offset_ is the combined size of both varints; for a 32-byte digest the length varint is a
// single byte, since 32 is below 128.
Multihash::Multihash(MultihashCode code, BytesView digest) : code_(code) {
  EncodeUvarint(static_cast<uint64_t>(code), bytes_);
  EncodeUvarint(digest.size(), bytes_);
  digest_offset_ = bytes_.size();
  bytes_.insert(bytes_.end(), digest.begin(), digest.end());
}

Multihash Multihash::Identity(BytesView data) { return Multihash(MultihashCode::kIdentity, data); }

Multihash Multihash::Sha256(BytesView data) {
  // The qualified name is needed because inside the class, unqualified Sha256 would find this
  // static member, not the free hashing function.
  return Multihash(MultihashCode::kSha2_256, libp2p::Sha256(data));
}

divi::Result<Multihash> Multihash::FromBytes(BytesView bytes) {
  auto code = DecodeUvarint(bytes);
  if (!code) return code.error().Wrap("multihash code");
  auto rest = bytes.subspan(code->second);
  auto length = DecodeUvarint(rest);
  if (!length) return length.error().Wrap("multihash length");
  auto digest = rest.subspan(length->second);
  // The declared length must equal the remaining bytes exactly: if it says 32 and 33 bytes follow,
  // the input is rejected rather than trimmed.
  if (digest.size() != length->first) {
    return divi::Errorf("multihash: digest is {} bytes, length says {}", digest.size(), length->first);
  }
  switch (code->first) {
    case static_cast<uint64_t>(MultihashCode::kIdentity):
      return Multihash(MultihashCode::kIdentity, digest);
    case static_cast<uint64_t>(MultihashCode::kSha2_256):
      // Identity digests can be any length, but sha2-256 must be exactly 32 bytes.
      if (digest.size() != 32) return divi::Errorf("multihash: sha2-256 digest of {} bytes", digest.size());
      return Multihash(MultihashCode::kSha2_256, digest);
    default:
      return divi::Errorf("multihash: unsupported code 0x{:x}", code->first);
  }
}

}  // namespace libp2p
