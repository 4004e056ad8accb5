// The two text forms of a peer ID's multihash: bare base58btc ("12D3Koo...",
// "Qm...") and a multibase CIDv1 with the libp2p-key codec ("bafzaa..."). Both
// peer IDs and /p2p multiaddr components are written this way.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p {

inline constexpr uint64_t kCidV1 = 1;
inline constexpr uint64_t kLibp2pKeyCodec = 0x72;

// The multihash bytes named by either form; only identity and sha2-256
// multihashes are peer IDs.
divi::Result<Bytes> DecodePeerIdText(std::string_view text);
// CIDv1, libp2p-key codec, multibase base32 ('b').
std::string EncodeLibp2pKeyCid(BytesView multihash);

}  // namespace libp2p
