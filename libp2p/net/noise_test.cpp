#include "libp2p/net/noise.h"

#include <vector>

#include <gtest/gtest.h>

#include "libp2p/net/noise_handshake.h"

namespace libp2p {
namespace {

struct Finished {
  noise::XXHandshake initiator;
  noise::XXHandshake responder;
};

Finished RunHandshake(BytesView p1, BytesView p2, BytesView p3) {
  auto i = noise::XXHandshake::Create(true);
  auto r = noise::XXHandshake::Create(false);
  EXPECT_TRUE(i.ok() && r.ok());
  const BytesView payloads[] = {p1, p2, p3};
  for (int step = 0; step < 3; step++) {
    auto& writer = step % 2 == 0 ? *i : *r;
    auto& reader = step % 2 == 0 ? *r : *i;
    auto m = writer.WriteMessage(payloads[step]);
    EXPECT_TRUE(m.ok());
    auto got = reader.ReadMessage(*m);
    EXPECT_TRUE(got.ok()) << got.error().message();
    if (got.ok()) {
      EXPECT_EQ(*got, Bytes(payloads[step].begin(), payloads[step].end()));
    }
  }
  return {std::move(*i), std::move(*r)};
}

TEST(NoiseHandshakeTest, BothSidesAgreeAndTheirCiphersInteroperate) {
  Bytes p2 = {1, 2, 3}, p3(300, 7);
  auto f = RunHandshake({}, p2, p3);
  EXPECT_EQ(f.initiator.step(), 3);
  EXPECT_TRUE(std::equal(f.initiator.handshake_hash().begin(), f.initiator.handshake_hash().end(),
                         f.responder.handshake_hash().begin()));
  EXPECT_EQ(Bytes(f.initiator.remote_static().begin(), f.initiator.remote_static().end()),
            Bytes(f.responder.local_static().begin(), f.responder.local_static().end()));
  EXPECT_EQ(Bytes(f.responder.remote_static().begin(), f.responder.remote_static().end()),
            Bytes(f.initiator.local_static().begin(), f.initiator.local_static().end()));

  auto [i_send, i_recv] = f.initiator.Split();
  auto [r_send, r_recv] = f.responder.Split();
  for (auto* pair : {&i_send, &r_send}) {
    auto& send = *pair;
    auto& recv = pair == &i_send ? r_recv : i_recv;
    for (int round = 0; round < 3; round++) {  // nonces advance in step
      BytesView parts[] = {AsBytes("gathered "), AsBytes("from two buffers")};
      Bytes wire(25 + noise::kTagSize);
      ASSERT_TRUE(send.Encrypt({}, parts, wire.data()).ok());
      auto n = recv.DecryptInPlace({}, wire);
      ASSERT_TRUE(n.ok()) << n.error().message();
      EXPECT_EQ(AsString(BytesView(wire).first(*n)), "gathered from two buffers");
    }
  }
  // A flipped bit fails authentication.
  Bytes wire(4 + noise::kTagSize);
  BytesView parts[] = {AsBytes("data")};
  ASSERT_TRUE(i_send.Encrypt({}, parts, wire.data()).ok());
  wire[1] ^= 1;
  EXPECT_FALSE(r_recv.DecryptInPlace({}, wire).ok());
}

TEST(NoiseHandshakeTest, RejectsMessagesOutOfTurnOrTampered) {
  auto i = noise::XXHandshake::Create(true);
  auto r = noise::XXHandshake::Create(false);
  ASSERT_TRUE(i.ok() && r.ok());
  EXPECT_FALSE(r->WriteMessage({}).ok());        // the responder does not speak first
  EXPECT_FALSE(i->ReadMessage(Bytes(32)).ok());  // nor does the initiator read first
  auto m1 = i->WriteMessage({});
  ASSERT_TRUE(m1.ok());
  EXPECT_FALSE(r->ReadMessage(BytesView(*m1).first(31)).ok());
  ASSERT_TRUE(r->ReadMessage(*m1).ok());
  Bytes payload = {9, 9, 9};
  auto m2 = r->WriteMessage(payload);
  ASSERT_TRUE(m2.ok());
  (*m2)[40] ^= 0x10;  // inside the encrypted static key
  EXPECT_FALSE(i->ReadMessage(*m2).ok());
}

TEST(NoisePayloadTest, EncodesAndDecodes) {
  NoisePayload p{Bytes{8, 1, 18, 2, 1, 2}, Bytes(64, 0x33), {"/yamux/1.0.0", "/mplex/6.7.0"}};
  auto d = DecodeNoisePayload(EncodeNoisePayload(p));
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->identity_key, p.identity_key);
  EXPECT_EQ(d->identity_sig, p.identity_sig);
  EXPECT_EQ(d->stream_muxers, p.stream_muxers);
}

TEST(NoisePayloadTest, RejectsMalformedPayloads) {
  struct Case {
    const char* name;
    Bytes data;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"no signature", {0x0a, 2, 1, 2}},
      {"field longer than the data", {0x0a, 5, 1, 2, 0x12, 1, 1}},
      {"unknown wire type", {0x0f, 0x0a, 1, 1, 0x12, 1, 1}},
      {"truncated varint", {0x0a, 1, 1, 0x12, 1, 1, 0x20, 0x80}},
      {"broken extensions", {0x0a, 1, 1, 0x12, 1, 1, 0x22, 2, 0x12, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeNoisePayload(c.data).ok());
  }
  // Unknown fields are skipped, as protobuf requires.
  Bytes extra = {0x0a, 1, 1, 0x12, 1, 1, 0x28, 5, 0x3d, 1, 2, 3, 4};
  EXPECT_TRUE(DecodeNoisePayload(extra).ok());
}

}  // namespace
}  // namespace libp2p
