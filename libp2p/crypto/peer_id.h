// Peer IDs: the multihash of a peer's serialized public key. Keys whose
// serialization is 42 bytes or shorter (Ed25519, secp256k1) are inlined with
// the identity hash, so the key can be read back from the ID; longer ones are
// hashed with sha2-256.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "libp2p/crypto/keys.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p {

class PeerId {
 public:
  PeerId() = default;  // empty; not a valid peer

  static PeerId FromPublicKey(const crypto::PublicKey& key);
  // A binary multihash (identity or sha2-256).
  static divi::Result<PeerId> FromBytes(BytesView bytes);
  // Base58btc multihash ("12D3Koo...", "Qm...") or a multibase CIDv1 with the
  // libp2p-key codec ("bafzaa...").
  static divi::Result<PeerId> FromString(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }
  std::string ToString() const;  // base58btc
  std::string ToCid() const;     // CIDv1, libp2p-key, base32 ('b')

  // Only for identity-hashed IDs.
  divi::Result<crypto::PublicKey> ExtractPublicKey() const;
  // Whether key is the one this ID names.
  bool MatchesPublicKey(const crypto::PublicKey& key) const;

  bool operator==(const PeerId& other) const { return bytes_ == other.bytes_; }
  bool operator<(const PeerId& other) const { return bytes_ < other.bytes_; }

 private:
  explicit PeerId(Bytes bytes) : bytes_(std::move(bytes)) {}

  Bytes bytes_;
};

}  // namespace libp2p

template <>
struct std::hash<libp2p::PeerId> {
  size_t operator()(const libp2p::PeerId& id) const noexcept;
};
