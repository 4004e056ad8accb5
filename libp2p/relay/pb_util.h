// Conversions between the relay's wire messages and our types.
#pragma once

#include <string>

#include "libp2p/multiformats/bytes.h"
#include "libp2p/relay/circuit.pb.h"
#include "libp2p/relay/relay.h"

namespace libp2p::relay_pb {

// Zero means "no limit" on the wire, as absent does.
inline RelayLimit FromPb(const circuit::pb::Limit& pb) {
  RelayLimit l;
  if (pb.has_duration() && pb.duration() > 0) l.duration_seconds = pb.duration();
  if (pb.has_data() && pb.data() > 0) l.data_bytes = pb.data();
  return l;
}

inline bool HasLimit(const RelayLimit& l) { return l.duration_seconds || l.data_bytes; }

inline void ToPb(const RelayLimit& l, circuit::pb::Limit* pb) {
  if (l.duration_seconds) pb->set_duration(*l.duration_seconds);
  if (l.data_bytes) pb->set_data(*l.data_bytes);
}

inline std::string AsPbBytes(BytesView b) { return std::string(AsString(b)); }

template <typename Message>
bool Parse(Message& m, BytesView data) {
  return m.ParseFromArray(data.data(), static_cast<int>(data.size()));
}

template <typename Message>
Bytes Serialize(const Message& m) {
  std::string s = m.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

}  // namespace libp2p::relay_pb
