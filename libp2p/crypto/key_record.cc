/*
 * Writes and reads the two-field libp2p key record in protobuf wire format. MarshalKeyRecord emits
 * the type field, then the data field; ParseKeyRecord walks tags with ReadVarint, keeps fields 1
 * and 2 and skips any other field by its wire type. Both fields must appear for a record to be
 * accepted.
 */
#include "libp2p/crypto/key_record.h"

#include <optional>

#include "libp2p/multiformats/varint.h"

namespace libp2p::crypto {
namespace {

// Protobuf varints: up to 10 bytes, non-minimal forms allowed.
std::optional<uint64_t> ReadVarint(BytesView in, size_t& pos) {
  // Bytes 0xac 0x02 give 0x2c | (2 << 7) = 300. Shifts run 0 to 63, so ten bytes at most; bits of
  // a tenth byte above bit 63 are shifted out. pos moves past what was read even when nullopt is
  // returned.
  uint64_t v = 0;
  for (int shift = 0; shift < 64 && pos < in.size(); shift += 7) {
    uint8_t b = in[pos++];
    v |= uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

}  // namespace

Bytes MarshalKeyRecord(int type, BytesView data) {
  Bytes out;
  // Room for the data plus the two tags and two short varints; a 32-byte Ed25519 key becomes 08 01
  // 12 20 and the key, 36 bytes.
  out.reserve(data.size() + 6);
  out.push_back(0x08);  // field 1, varint
  EncodeUvarint(static_cast<uint64_t>(type), out);
  out.push_back(0x12);  // field 2, length-delimited
  EncodeUvarint(data.size(), out);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

divi::Result<KeyRecord> ParseKeyRecord(BytesView in) {
  KeyRecord r;
  bool have_type = false;
  bool have_data = false;
  size_t pos = 0;
  while (pos < in.size()) {
    auto tag = ReadVarint(in, pos);
    if (!tag) return divi::Error("truncated field tag");
    // The low three bits are the wire type and the rest the field number: 0x12 is field 2, wire
    // type 2.
    uint64_t field = *tag >> 3;
    switch (*tag & 7) {
      case 0: {
        auto v = ReadVarint(in, pos);
        if (!v) return divi::Error("truncated varint field");
        if (field == 1) {
          // Only types 0 to 3 pass, so callers may cast r.type to KeyType.
          if (*v > 3) return divi::Errorf("unknown key type {}", *v);
          r.type = static_cast<int>(*v);
          have_type = true;
        }
        break;
      }
      case 2: {
        auto len = ReadVarint(in, pos);
        // Comparing the length with the bytes left, instead of computing pos + len, cannot
        // overflow on a huge length.
        if (!len || *len > in.size() - pos) return divi::Error("truncated bytes field");
        // The type field must be a varint; sent as bytes it fails here, before being skipped.
        if (field == 1) return divi::Error("key type field is not a varint");
        if (field == 2) {
          r.data.assign(in.begin() + static_cast<std::ptrdiff_t>(pos),
                        in.begin() + static_cast<std::ptrdiff_t>(pos + *len));
          have_data = true;
        }
        // A repeated field simply overwrites, so the last occurrence wins.
        pos += *len;
        break;
      }
      case 1:
        if (in.size() - pos < 8) return divi::Error("truncated fixed64 field");
        pos += 8;
        break;
      case 5:
        if (in.size() - pos < 4) return divi::Error("truncated fixed32 field");
        pos += 4;
        break;
      default:
        return divi::Errorf("unsupported wire type {}", *tag & 7);
    }
    // These checks run after the field is consumed but still fail the whole record, for field 0
    // and for field 2 sent as anything but bytes.
    if (field == 0) return divi::Error("field number 0");
    if (field == 2 && (*tag & 7) != 2) return divi::Error("key data field is not bytes");
  }
  // Empty input ends here, with "missing key type".
  if (!have_type) return divi::Error("missing key type");
  if (!have_data) return divi::Error("missing key data");
  return r;
}

}  // namespace libp2p::crypto
