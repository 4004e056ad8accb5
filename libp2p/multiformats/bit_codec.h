// Shared core of the power-of-two bases (base32, base64): the input is read as
// a bit stream, most significant bit first, in groups of kBits, without
// padding. Internal to multiformats.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p::bit_codec {

std::string Encode(BytesView data, std::string_view alphabet, int bits);
// value maps a character to its digit, or -1 when outside the alphabet.
// Leftover bits after the last whole byte must be zero.
divi::Result<Bytes> Decode(std::string_view text, int (*value)(char), int bits, std::string_view what);

}  // namespace libp2p::bit_codec
