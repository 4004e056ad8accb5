/*
 * Implements multibase: a one-character prefix picks one of six codecs from a table, and the text
 * after it is decoded by that codec. Base64 in both alphabets is built here on the generic bit
 * codec at six bits per character. Encoding writes no padding; decoding strips padding before
 * passing the text on.
 */
#include "libp2p/multiformats/multibase.h"

#include "libp2p/multiformats/base32.h"
#include "libp2p/multiformats/base58.h"
#include "libp2p/multiformats/bit_codec.h"
#include "libp2p/multiformats/hex.h"

namespace libp2p {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps only the 62 characters both alphabets share; the two callers add their own values for 62
// and 63, and every other character gets -1.
int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return -1;
}

// The alphabets differ only at 62 and 63, so '-' in standard text or '+' in URL text maps to -1.
int StdValue(char c) { return c == '+' ? 62 : c == '/' ? 63 : Base64Digit(c); }
int UrlValue(char c) { return c == '-' ? 62 : c == '_' ? 63 : Base64Digit(c); }

}  // namespace

std::string EncodeBase64(BytesView data, bool url) { return bit_codec::Encode(data, url ? kUrl : kStd, 6); }

// Padding is stripped only when the length is a multiple of 4, and at most two '=' are removed:
// "QQ==" becomes "QQ", while "QQ=" (length 3) reaches the decoder with its '=' still in place.
divi::Result<Bytes> DecodeBase64(std::string_view text, bool url) {
  if (text.size() % 4 == 0) {
    // Padding is only ever the last one or two characters of a full group.
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  }
  return bit_codec::Decode(text, url ? UrlValue : StdValue, 6, "base64");
}

namespace {

struct Codec {
  char prefix;
  std::string (*encode)(BytesView);
  divi::Result<Bytes> (*decode)(std::string_view);
};

// Find returns the first entry whose prefix matches, so each prefix must appear once; 'b' and 'B'
// are separate entries because the case of the prefix selects the alphabet.
constexpr Codec kCodecs[] = {
    {'f', ToHex, FromHex},
    {'b', EncodeBase32, [](std::string_view t) { return DecodeBase32(t, false); }},
    {'B', EncodeBase32Upper, [](std::string_view t) { return DecodeBase32(t, true); }},
    {'z', EncodeBase58, DecodeBase58},
    {'m', [](BytesView d) { return EncodeBase64(d, false); },
     [](std::string_view t) { return DecodeBase64(t, false); }},
    {'u', [](BytesView d) { return EncodeBase64(d, true); },
     [](std::string_view t) { return DecodeBase64(t, true); }},
};

const Codec* Find(char prefix) {
  for (const auto& c : kCodecs) {
    if (c.prefix == prefix) return &c;
  }
  return nullptr;
}

}  // namespace

std::string MultibaseEncode(Multibase base, BytesView data) {
  const Codec* codec = Find(static_cast<char>(base));
  // An enum value missing from the table yields an empty string, with no prefix.
  return codec ? codec->prefix + codec->encode(data) : std::string();
}

divi::Result<Bytes> MultibaseDecode(std::string_view text) {
  if (text.empty()) return divi::Error("multibase: empty text");
  const Codec* codec = Find(text[0]);
  if (codec == nullptr) return divi::Errorf("multibase: unsupported prefix '{}'", text[0]);
  // A lone prefix passes an empty string to the decoder, which decides whether that is valid.
  return codec->decode(text.substr(1));
}

}  // namespace libp2p
