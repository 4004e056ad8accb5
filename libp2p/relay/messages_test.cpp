// The relay and DCUtR message parsers on well-formed and hostile input.
#include "libp2p/relay/messages.h"

#include <gtest/gtest.h>

#include "libp2p/relay/pb_util.h"

namespace libp2p {
namespace {

constexpr const char* kPeer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

// Turns the binary form of kPeer into the protobuf bytes string that a peer id field carries.
std::string PeerBytes() { return relay_pb::AsPbBytes(PeerId::FromString(kPeer)->bytes()); }

// Gives the serialized body alone, as the parsers receive it once the length prefix is stripped.
template <typename M>
Bytes Wire(const M& m) {
  return relay_pb::Serialize(m);
}

TEST(RelayMessages, HopRequests) {
  circuit::pb::HopMessage reserve;
  reserve.set_type(circuit::pb::HopMessage::RESERVE);
  circuit::pb::HopMessage connect;
  connect.set_type(circuit::pb::HopMessage::CONNECT);
  connect.mutable_peer()->set_id(PeerBytes());
  circuit::pb::HopMessage no_peer;
  no_peer.set_type(circuit::pb::HopMessage::CONNECT);
  // Copies the valid CONNECT and replaces only the id, so the peer id is the one thing that can
  // cause the refusal.
  circuit::pb::HopMessage bad_peer = connect;
  bad_peer.mutable_peer()->set_id("not a peer id");
  // A STATUS is only ever an answer, so the relay service must report it as UNEXPECTED_MESSAGE
  // rather than MALFORMED_MESSAGE.
  circuit::pb::HopMessage status;
  status.set_type(circuit::pb::HopMessage::STATUS);
  struct Case {
    const char* name;
    Bytes wire;
    circuit::pb::Status status;
    bool has_peer;
  } cases[] = {
      {"reserve", Wire(reserve), circuit::pb::OK, false},
      {"connect", Wire(connect), circuit::pb::OK, true},
      {"connect without peer", Wire(no_peer), circuit::pb::MALFORMED_MESSAGE, false},
      {"connect to garbage", Wire(bad_peer), circuit::pb::MALFORMED_MESSAGE, false},
      {"status sent to the relay", Wire(status), circuit::pb::UNEXPECTED_MESSAGE, false},
      {"no type", Bytes{}, circuit::pb::MALFORMED_MESSAGE, false},
      {"garbage", Bytes{0xff, 0xff, 0xff}, circuit::pb::MALFORMED_MESSAGE, false},
  };
  for (const auto& c : cases) {
    auto r = relay_msg::ParseHopRequest(c.wire);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.peer.has_value(), c.has_peer) << c.name;
    // The parsed peer must round-trip to the same text it was built from.
    if (c.has_peer) EXPECT_EQ(r.peer->ToString(), kPeer);
  }
}

// The answer carries one good address and one unreadable one. The junk must be dropped rather than
// fail the whole answer, leaving exactly one address.
TEST(RelayMessages, HopAnswerKeepsReadableAddresses) {
  circuit::pb::HopMessage m;
  m.set_type(circuit::pb::HopMessage::STATUS);
  m.set_status(circuit::pb::OK);
  m.mutable_reservation()->set_expire(1234);
  m.mutable_reservation()->add_addrs(
      relay_pb::AsPbBytes(Multiaddr::FromString("/ip4/198.51.100.7/tcp/4001")->bytes()));
  m.mutable_reservation()->add_addrs("\xff\xff junk");
  // FromPb treats 0 like an absent field, so data_bytes stays empty. The duration of 120 is
  // positive and is kept.
  m.mutable_limit()->set_data(0);  // zero is no limit
  m.mutable_limit()->set_duration(120);
  auto a = relay_msg::ParseHopAnswer(Wire(m));
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->status, circuit::pb::OK);
  EXPECT_TRUE(a->has_reservation);
  EXPECT_EQ(a->expire_unix, 1234u);
  ASSERT_EQ(a->addrs.size(), 1u);
  EXPECT_EQ(a->addrs[0].ToString(), "/ip4/198.51.100.7/tcp/4001");
  EXPECT_FALSE(a->limit.data_bytes);
  EXPECT_EQ(a->limit.duration_seconds, 120u);

  // The answer parser needs the STATUS type and a status field. A RESERVE fails, and so does a
  // STATUS with no status set.
  circuit::pb::HopMessage wrong;
  wrong.set_type(circuit::pb::HopMessage::RESERVE);
  EXPECT_FALSE(relay_msg::ParseHopAnswer(Wire(wrong)).ok());
  circuit::pb::HopMessage no_status;
  no_status.set_type(circuit::pb::HopMessage::STATUS);
  EXPECT_FALSE(relay_msg::ParseHopAnswer(Wire(no_status)).ok());
}

TEST(RelayMessages, StopRequests) {
  circuit::pb::StopMessage connect;
  connect.set_type(circuit::pb::StopMessage::CONNECT);
  connect.mutable_peer()->set_id(PeerBytes());
  connect.mutable_limit()->set_data(1 << 20);
  // This is the valid CONNECT with only its type changed, so UNEXPECTED_MESSAGE comes from the
  // type alone.
  circuit::pb::StopMessage status = connect;
  status.set_type(circuit::pb::StopMessage::STATUS);
  circuit::pb::StopMessage bad_peer = connect;
  bad_peer.mutable_peer()->set_id("x");
  auto ok = relay_msg::ParseStopRequest(Wire(connect));
  ASSERT_EQ(ok.status, circuit::pb::OK);
  EXPECT_EQ(ok.src->ToString(), kPeer);
  EXPECT_EQ(ok.limit.data_bytes, uint64_t{1} << 20);
  EXPECT_EQ(relay_msg::ParseStopRequest(Wire(status)).status, circuit::pb::UNEXPECTED_MESSAGE);
  EXPECT_EQ(relay_msg::ParseStopRequest(Wire(bad_peer)).status, circuit::pb::MALFORMED_MESSAGE);
  // A body that does not parse is MALFORMED_MESSAGE.
  EXPECT_EQ(relay_msg::ParseStopRequest(Bytes{0x08}).status, circuit::pb::MALFORMED_MESSAGE);

  circuit::pb::StopMessage accepted;
  accepted.set_type(circuit::pb::StopMessage::STATUS);
  accepted.set_status(circuit::pb::OK);
  circuit::pb::StopMessage refused = accepted;
  refused.set_status(circuit::pb::CONNECTION_FAILED);
  EXPECT_TRUE(relay_msg::StopAccepted(Wire(accepted)));
  EXPECT_FALSE(relay_msg::StopAccepted(Wire(refused)));
  // Acceptance needs a STATUS of OK. A CONNECT, whatever it holds, is not one.
  EXPECT_FALSE(relay_msg::StopAccepted(Wire(connect)));
}

TEST(RelayMessages, HolePunch) {
  holepunch::pb::HolePunch m;
  m.set_type(holepunch::pb::HolePunch::CONNECT);
  m.add_obsaddrs(relay_pb::AsPbBytes(Multiaddr::FromString("/ip4/203.0.113.9/tcp/4001")->bytes()));
  // The second address is cut short. It is dropped while the readable one is kept.
  m.add_obsaddrs(std::string("\x04\x01", 2));  // truncated ip4
  auto addrs = relay_msg::ParseHolePunch(Wire(m), holepunch::pb::HolePunch::CONNECT);
  ASSERT_TRUE(addrs.ok());
  ASSERT_EQ(addrs->size(), 1u);
  EXPECT_EQ((*addrs)[0].ToString(), "/ip4/203.0.113.9/tcp/4001");
  // The same bytes fail when a different message type is expected.
  EXPECT_FALSE(relay_msg::ParseHolePunch(Wire(m), holepunch::pb::HolePunch::SYNC).ok());
  EXPECT_FALSE(relay_msg::ParseHolePunch(Bytes{0x08, 0x01}, holepunch::pb::HolePunch::CONNECT).ok());
}

// Traced cases, with remaining = expire - now. At -10 the result is 0. At 60 it is short, so half
// is taken: 30. At 3600 the result is 3600 - 120 = 3480. At UINT64_MAX and 2^63 the remaining time
// is held to a day, so 86400 - 120 = 86280.
TEST(RelayMessages, RefreshWaitStaysBounded) {
  constexpr uint64_t now = 1'700'000'000;
  struct Case {
    uint64_t expire;
    std::chrono::seconds want;
  } cases[] = {
      {now - 10, std::chrono::seconds(0)},
      {now + 60, std::chrono::seconds(30)},
      {now + 3600, std::chrono::seconds(3600 - 120)},
      // A relay naming an absurd expiry must not overflow the timer.
      {UINT64_MAX, std::chrono::seconds(24 * 3600 - 120)},
      {uint64_t{1} << 63, std::chrono::seconds(24 * 3600 - 120)},
  };
  // The expiry is printed on failure to show which case broke.
  for (const auto& c : cases) EXPECT_EQ(relay_msg::ReservationRefreshIn(c.expire, now), c.want) << c.expire;
}

}  // namespace
}  // namespace libp2p
