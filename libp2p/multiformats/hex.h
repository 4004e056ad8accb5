// Lower-case hexadecimal, for multibase 'f', logs and test vectors.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p {

std::string ToHex(BytesView data);
// Accepts upper and lower case; rejects odd lengths and other characters.
divi::Result<Bytes> FromHex(std::string_view text);

}  // namespace libp2p
