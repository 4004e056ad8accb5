/*
 * Converts peer-ID text to multihash bytes, and a multihash back to CID text. Base58 text is
 * decoded directly. Other text is multibase-decoded and must start with the CIDv1 and libp2p-key
 * varints, which are stripped. Both paths finish by checking the bytes with Multihash::FromBytes.
 */
#include "libp2p/multiformats/cid.h"

#include "libp2p/multiformats/base58.h"
#include "libp2p/multiformats/multibase.h"
#include "libp2p/multiformats/multihash.h"
#include "libp2p/multiformats/varint.h"

namespace libp2p {

divi::Result<Bytes> DecodePeerIdText(std::string_view text) {
  if (text.empty()) return divi::Error("peer ID: empty text");
  Bytes mh;
  // Base58 multihashes of the two hash functions start with these; anything
  // else is a multibase CID.
  if (text[0] == '1' || text[0] == 'Q') {
    auto bytes = DecodeBase58(text);
    if (!bytes) return bytes.error().Wrap("peer ID");
    mh = std::move(*bytes);
  } else {
    auto cid = MultibaseDecode(text);
    if (!cid) return cid.error().Wrap("peer ID");
    BytesView rest(*cid);
    auto version = DecodeUvarint(rest);
    if (!version || version->first != kCidV1) return divi::Error("peer ID: not a CIDv1");
    // DecodeUvarint yields the value and the number of bytes it consumed, so each subspan skips
    // exactly the varint just read.
    rest = rest.subspan(version->second);
    auto codec = DecodeUvarint(rest);
    if (!codec || codec->first != kLibp2pKeyCodec) return divi::Error("peer ID: CID codec is not libp2p-key");
    rest = rest.subspan(codec->second);
    mh.assign(rest.begin(), rest.end());
  }
  if (auto checked = Multihash::FromBytes(mh); !checked) return checked.error().Wrap("peer ID");
  return mh;
}

std::string EncodeLibp2pKeyCid(BytesView multihash) {
  Bytes cid;
  EncodeUvarint(kCidV1, cid);
  EncodeUvarint(kLibp2pKeyCodec, cid);
  cid.insert(cid.end(), multihash.begin(), multihash.end());
  // Writes the same two varints that DecodePeerIdText checks and strips, so its CID branch reads
  // this output back to the same multihash.
  return MultibaseEncode(Multibase::kBase32, cid);
}

}  // namespace libp2p
