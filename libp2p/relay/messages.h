// The control messages of circuit relay v2 (hop and stop) and of DCUtR, read
// from what a peer sent. Each parser takes one message body (without its
// length prefix) and either yields what the protocol code acts on or says
// why the message is unusable; none of them trusts a field it did not check.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiformats/bytes.h"
#include "libp2p/multiformats/multiaddr.h"
#include "libp2p/relay/circuit.pb.h"
#include "libp2p/relay/holepunch.pb.h"
#include "libp2p/relay/relay.h"

namespace libp2p::relay_msg {

// A request on the hop protocol, as the relay service reads it. When status
// is not OK the request is refused with it.
struct HopRequest {
  circuit::pb::Status status = circuit::pb::OK;
  circuit::pb::HopMessage::Type type = circuit::pb::HopMessage::RESERVE;
  std::optional<PeerId> peer;  // CONNECT: the destination
};
HopRequest ParseHopRequest(BytesView data);

// The relay's STATUS answer on the hop protocol, as a client reads it.
struct HopAnswer {
  circuit::pb::Status status = circuit::pb::UNUSED;
  // RESERVE answered OK: the reservation.
  bool has_reservation = false;
  uint64_t expire_unix = 0;
  std::vector<Multiaddr> addrs;  // unreadable ones left out
  RelayLimit limit;
};
divi::Result<HopAnswer> ParseHopAnswer(BytesView data);

// A CONNECT on the stop protocol, as the reached peer reads it. When status
// is not OK it is answered with that status and the stream reset.
struct StopRequest {
  circuit::pb::Status status = circuit::pb::OK;
  std::optional<PeerId> src;
  RelayLimit limit;
};
StopRequest ParseStopRequest(BytesView data);

// The reached peer's STATUS answer on the stop protocol: whether it took the
// circuit.
bool StopAccepted(BytesView data);

// A DCUtR message of the expected type, with the addresses it carries that
// parse.
divi::Result<std::vector<Multiaddr>> ParseHolePunch(BytesView data, holepunch::pb::HolePunch::Type want);

// How long to wait before renewing a reservation that expires at
// expire_unix, seen at now_unix: two minutes ahead, half-way for short
// reservations. Whatever expiry a relay names, the wait stays within a day.
std::chrono::seconds ReservationRefreshIn(uint64_t expire_unix, uint64_t now_unix);

}  // namespace libp2p::relay_msg
