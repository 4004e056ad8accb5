#include "libp2p/crypto/peer_id.h"

#include "libp2p/multiformats/base32.h"
#include "libp2p/multiformats/base58.h"
#include "libp2p/multiformats/multibase.h"
#include "libp2p/multiformats/multihash.h"
#include "libp2p/multiformats/varint.h"

namespace libp2p {
namespace {

// Serialized keys up to this size are inlined in the ID.
constexpr size_t kMaxInlineKeySize = 42;
constexpr uint64_t kCidV1 = 1;
constexpr uint64_t kLibp2pKeyCodec = 0x72;

}  // namespace

PeerId PeerId::FromPublicKey(const crypto::PublicKey& key) {
  Bytes record = key.Marshal();
  if (record.size() <= kMaxInlineKeySize) return PeerId(Multihash::Identity(record).bytes());
  return PeerId(Multihash::Sha256(record).bytes());
}

divi::Result<PeerId> PeerId::FromBytes(BytesView bytes) {
  auto mh = Multihash::FromBytes(bytes);
  if (!mh) return mh.error().Wrap("peer ID");
  return PeerId(mh->bytes());
}

divi::Result<PeerId> PeerId::FromString(std::string_view text) {
  if (text.empty()) return divi::Error("peer ID: empty text");
  if (text[0] == '1' || text[0] == 'Q') {
    auto bytes = DecodeBase58(text);
    if (!bytes) return bytes.error().Wrap("peer ID");
    return FromBytes(*bytes);
  }
  auto cid = MultibaseDecode(text);
  if (!cid) return cid.error().Wrap("peer ID");
  BytesView rest(*cid);
  auto version = DecodeUvarint(rest);
  if (!version || version->first != kCidV1) return divi::Error("peer ID: not a CIDv1");
  rest = rest.subspan(version->second);
  auto codec = DecodeUvarint(rest);
  if (!codec || codec->first != kLibp2pKeyCodec) return divi::Error("peer ID: CID codec is not libp2p-key");
  return FromBytes(rest.subspan(codec->second));
}

std::string PeerId::ToString() const { return EncodeBase58(bytes_); }

std::string PeerId::ToCid() const {
  Bytes cid;
  EncodeUvarint(kCidV1, cid);
  EncodeUvarint(kLibp2pKeyCodec, cid);
  cid.insert(cid.end(), bytes_.begin(), bytes_.end());
  return MultibaseEncode(Multibase::kBase32, cid);
}

divi::Result<crypto::PublicKey> PeerId::ExtractPublicKey() const {
  auto mh = Multihash::FromBytes(bytes_);
  if (!mh) return mh.error().Wrap("peer ID");
  if (mh->code() != MultihashCode::kIdentity) return divi::Error("peer ID does not embed its public key");
  return crypto::PublicKey::Unmarshal(mh->digest());
}

bool PeerId::MatchesPublicKey(const crypto::PublicKey& key) const {
  return !bytes_.empty() && FromPublicKey(key) == *this;
}

}  // namespace libp2p

size_t std::hash<libp2p::PeerId>::operator()(const libp2p::PeerId& id) const noexcept {
  return std::hash<std::string_view>()(libp2p::AsString(id.bytes()));
}
