/*
 * Builds peer IDs as the multihash bytes of a marshalled public key. It converts those bytes to
 * and from binary, base58 text and CID text. FromPublicKey chooses the identity hash or sha2-256
 * by the size of the record. ExtractPublicKey reverses only the identity case, and
 * MatchesPublicKey derives the ID again and compares bytes.
 */
#include "libp2p/crypto/peer_id.h"

#include "libp2p/multiformats/base58.h"
#include "libp2p/multiformats/cid.h"
#include "libp2p/multiformats/multihash.h"

namespace libp2p {
namespace {

// Serialized keys up to this size are inlined in the ID.
constexpr size_t kMaxInlineKeySize = 42;

}  // namespace

PeerId PeerId::FromPublicKey(const crypto::PublicKey& key) {
  Bytes record = key.Marshal();
  // The limit is inclusive: a record of exactly 42 bytes is still inlined, and one of 43 bytes is
  // hashed.
  if (record.size() <= kMaxInlineKeySize) return PeerId(Multihash::Identity(record).bytes());
  return PeerId(Multihash::Sha256(record).bytes());
}

divi::Result<PeerId> PeerId::FromBytes(BytesView bytes) {
  auto mh = Multihash::FromBytes(bytes);
  if (!mh) return mh.error().Wrap("peer ID");
  return PeerId(mh->bytes());
}

divi::Result<PeerId> PeerId::FromString(std::string_view text) {
  auto mh = DecodePeerIdText(text);
  if (!mh) return mh.error();
  return PeerId(std::move(*mh));
}

std::string PeerId::ToString() const { return EncodeBase58(bytes_); }

std::string PeerId::ToCid() const { return EncodeLibp2pKeyCid(bytes_); }

divi::Result<crypto::PublicKey> PeerId::ExtractPublicKey() const {
  auto mh = Multihash::FromBytes(bytes_);
  if (!mh) return mh.error().Wrap("peer ID");
  if (mh->code() != MultihashCode::kIdentity) return divi::Error("peer ID does not embed its public key");
  return crypto::PublicKey::Unmarshal(mh->digest());
}

bool PeerId::MatchesPublicKey(const crypto::PublicKey& key) const {
  // The empty check stops a default-constructed ID from matching any key. Otherwise a hashed ID is
  // matched by hashing the key again, since the key cannot be read back out of it.
  return !bytes_.empty() && FromPublicKey(key) == *this;
}

}  // namespace libp2p

size_t std::hash<libp2p::PeerId>::operator()(const libp2p::PeerId& id) const noexcept {
  // Hashes the same raw multihash bytes that operator== compares, so equal IDs hash equally.
  return std::hash<std::string_view>()(libp2p::AsString(id.bytes()));
}
