/*
 * Turns relay v2 hop and stop messages and DCUtR messages from protobuf bytes into plain structs.
 * Request parsers never fail outright: they return a struct whose status is the circuit code to
 * send back. Answer parsers return errors instead. Addresses that do not decode are dropped
 * without an error. ReservationRefreshIn picks how long to wait before renewing a reservation.
 */
#include "libp2p/relay/messages.h"

#include <algorithm>

#include "libp2p/net/errors.h"
#include "libp2p/relay/pb_util.h"

namespace libp2p::relay_msg {
namespace {

// Entries that Multiaddr::FromBytes rejects are skipped, so the output can be shorter than the
// input.
std::vector<Multiaddr> ReadAddrs(const google::protobuf::RepeatedPtrField<std::string>& raw) {
  std::vector<Multiaddr> out;
  for (const auto& r : raw) {
    if (auto a = Multiaddr::FromBytes(AsBytes(r))) out.push_back(std::move(*a));
  }
  return out;
}

// Produces a default request with only the status set, for the caller to send back as a refusal.
template <typename Request>
Request Refused(circuit::pb::Status status) {
  Request r;
  r.status = status;
  return r;
}

}  // namespace

HopRequest ParseHopRequest(BytesView data) {
  circuit::pb::HopMessage m;
  if (!relay_pb::Parse(m, data)) return Refused<HopRequest>(circuit::pb::MALFORMED_MESSAGE);
  HopRequest out;
  out.type = m.type();
  // RESERVE needs no further fields.
  if (m.type() == circuit::pb::HopMessage::RESERVE) return out;
  if (m.type() != circuit::pb::HopMessage::CONNECT)
    return Refused<HopRequest>(circuit::pb::UNEXPECTED_MESSAGE);
  // A CONNECT without a peer, or with an ID that does not parse, is MALFORMED_MESSAGE.
  auto dst = m.has_peer() ? PeerId::FromBytes(AsBytes(m.peer().id())) : divi::Error("no peer");
  if (!dst) return Refused<HopRequest>(circuit::pb::MALFORMED_MESSAGE);
  out.peer = std::move(*dst);
  return out;
}

divi::Result<HopAnswer> ParseHopAnswer(BytesView data) {
  circuit::pb::HopMessage m;
  // Anything that is not a STATUS message with a status field is rejected as a whole.
  if (!relay_pb::Parse(m, data) || m.type() != circuit::pb::HopMessage::STATUS || !m.has_status()) {
    return divi::Error("relay sent a malformed answer", kNetProtocol);
  }
  HopAnswer out;
  out.status = m.status();
  if (m.has_reservation()) {
    out.has_reservation = true;
    out.expire_unix = m.reservation().expire();
    out.addrs = ReadAddrs(m.reservation().addrs());
  }
  if (m.has_limit()) out.limit = relay_pb::FromPb(m.limit());
  return out;
}

StopRequest ParseStopRequest(BytesView data) {
  circuit::pb::StopMessage m;
  // The peer is checked before the type, so a message of any type that lacks a peer is
  // MALFORMED_MESSAGE, not UNEXPECTED_MESSAGE.
  if (!relay_pb::Parse(m, data) || !m.has_peer()) return Refused<StopRequest>(circuit::pb::MALFORMED_MESSAGE);
  if (m.type() != circuit::pb::StopMessage::CONNECT)
    return Refused<StopRequest>(circuit::pb::UNEXPECTED_MESSAGE);
  auto src = PeerId::FromBytes(AsBytes(m.peer().id()));
  if (!src) return Refused<StopRequest>(circuit::pb::MALFORMED_MESSAGE);
  StopRequest out;
  out.src = std::move(*src);
  if (m.has_limit()) out.limit = relay_pb::FromPb(m.limit());
  return out;
}

// True only for a well-formed STATUS message with status OK.
bool StopAccepted(BytesView data) {
  circuit::pb::StopMessage m;
  return relay_pb::Parse(m, data) && m.type() == circuit::pb::StopMessage::STATUS &&
         m.status() == circuit::pb::OK;
}

divi::Result<std::vector<Multiaddr>> ParseHolePunch(BytesView data, holepunch::pb::HolePunch::Type want) {
  holepunch::pb::HolePunch m;
  if (!relay_pb::Parse(m, data)) return divi::Error("malformed hole punch message", kNetProtocol);
  if (m.type() != want) return divi::Error("unexpected hole punch message", kNetProtocol);
  return ReadAddrs(m.obsaddrs());
}

// The time left is capped at 24 hours and is 0 once expired. More than 4 minutes left means
// renewing 2 minutes early; otherwise at the halfway point. For example, 3600 s left gives 3480 s,
// 240 s gives 120 s, 90000 s is capped to 86400 and gives 86280, and an expired reservation gives
// 0.
std::chrono::seconds ReservationRefreshIn(uint64_t expire_unix, uint64_t now_unix) {
  constexpr uint64_t kMaxWait = 24 * 3600;
  uint64_t left = expire_unix > now_unix ? std::min(expire_unix - now_unix, kMaxWait) : 0;
  auto l = std::chrono::seconds(static_cast<int64_t>(left));
  if (l > std::chrono::minutes(4)) return l - std::chrono::minutes(2);
  return l / 2;
}

}  // namespace libp2p::relay_msg
