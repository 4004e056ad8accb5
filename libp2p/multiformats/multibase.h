// Multibase: a one-character prefix names the base of the text that follows.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p {

enum class Multibase : char {
  kBase16 = 'f',
  kBase32 = 'b',
  kBase32Upper = 'B',
  kBase58Btc = 'z',
  kBase64 = 'm',     // RFC 4648 base64, no padding
  kBase64Url = 'u',  // URL-safe alphabet, no padding
};

std::string MultibaseEncode(Multibase base, BytesView data);
// Decodes any of the bases above; other prefixes are errors.
divi::Result<Bytes> MultibaseDecode(std::string_view text);

// Plain base64 without the prefix (no padding written; padding accepted when
// decoding).
std::string EncodeBase64(BytesView data, bool url);
divi::Result<Bytes> DecodeBase64(std::string_view text, bool url);

}  // namespace libp2p
