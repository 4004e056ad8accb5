// RFC 4648 base32 without padding, as multibase 'b' (lower case) and 'B'
// (upper case) use it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p {

std::string EncodeBase32(BytesView data);  // lower case
std::string EncodeBase32Upper(BytesView data);
// Accepts one case throughout (lower unless upper is set); rejects padding,
// impossible lengths and non-zero trailing bits.
divi::Result<Bytes> DecodeBase32(std::string_view text, bool upper = false);

}  // namespace libp2p
