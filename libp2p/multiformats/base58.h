// Base58 with the Bitcoin alphabet (multibase 'z', peer IDs, node keys).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p {

inline constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Each leading zero byte becomes a leading '1' and back.
std::string EncodeBase58(BytesView data);
// Any character outside the alphabet (including '0', 'O', 'I', 'l') is an error.
divi::Result<Bytes> DecodeBase58(std::string_view text);

}  // namespace libp2p
