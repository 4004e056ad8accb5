// The libp2p key serialization: a protobuf message with field 1 the key type
// (enum, varint) and field 2 the key data (bytes), both always present. It is
// encoded by hand: two fields do not justify generated code, and libp2p
// requires the deterministic encoding written here (type first, then data).
#pragma once

#include "base/result.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p::crypto {

struct KeyRecord {
  int type = -1;
  Bytes data;
};

Bytes MarshalKeyRecord(int type, BytesView data);
// Reads the record as protobuf does: fields in any order, later ones winning,
// unknown fields skipped; both known fields must be present.
divi::Result<KeyRecord> ParseKeyRecord(BytesView record);

}  // namespace libp2p::crypto
