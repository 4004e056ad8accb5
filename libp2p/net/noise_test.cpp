/*
 * Tests the Noise layer without I/O. It runs a full XX exchange between two in-memory handshake
 * objects and uses the transport ciphers from Split in both directions. It checks the pieced
 * ChaCha20-Poly1305 path against a one-update OpenSSL reference. It also checks that out-of-turn,
 * short and tampered handshake messages are rejected, and exercises the payload codec on
 * well-formed and malformed input. RunHandshake drives the first test; the others use the types
 * directly.
 */
#include "libp2p/net/noise.h"

#include <algorithm>
#include <array>
#include <vector>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "libp2p/net/noise_handshake.h"

namespace libp2p {
namespace {

struct Finished {
  noise::XXHandshake initiator;
  noise::XXHandshake responder;
};

// Alternates writer and reader by step: the initiator writes steps 0 and 2, the responder writes
// step 1, and each reader must get back exactly the payload that was written.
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
  // Both handshakes come back finished at step 3, ready to compare and split.
  return {std::move(*i), std::move(*r)};
}

TEST(NoiseHandshakeTest, BothSidesAgreeAndTheirCiphersInteroperate) {
  Bytes p2 = {1, 2, 3}, p3(300, 7);
  auto f = RunHandshake({}, p2, p3);
  EXPECT_EQ(f.initiator.step(), 3);
  // Equal transcript hashes show that both sides mixed the same bytes in the same order.
  EXPECT_TRUE(std::equal(f.initiator.handshake_hash().begin(), f.initiator.handshake_hash().end(),
                         f.responder.handshake_hash().begin()));
  EXPECT_EQ(Bytes(f.initiator.remote_static().begin(), f.initiator.remote_static().end()),
            Bytes(f.responder.local_static().begin(), f.responder.local_static().end()));
  EXPECT_EQ(Bytes(f.responder.remote_static().begin(), f.responder.remote_static().end()),
            Bytes(f.initiator.local_static().begin(), f.initiator.local_static().end()));

  auto [i_send, i_recv] = f.initiator.Split();
  auto [r_send, r_recv] = f.responder.Split();
  // Tests each direction in turn, initiator to responder and then responder to initiator, pairing
  // each send state with the matching receive state on the other side.
  for (auto* pair : {&i_send, &r_send}) {
    auto& send = *pair;
    auto& recv = pair == &i_send ? r_recv : i_recv;
    // Each Encrypt and DecryptInPlace advances one nonce by one, so every round uses a new nonce
    // that still matches on both ends.
    for (int round = 0; round < 3; round++) {  // nonces advance in step
      BytesView parts[] = {AsBytes("gathered "), AsBytes("from two buffers")};
      // The two parts hold 9 + 16 = 25 plaintext bytes, plus room for the tag.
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
  // i_send and r_recv both stand at nonce 3 here, so only the flipped bit can cause the failure.
  wire[1] ^= 1;
  EXPECT_FALSE(r_recv.DecryptInPlace({}, wire).ok());
}

// Long messages go through the cipher in pieces; what comes out must still be
// the one ChaCha20-Poly1305 message (RFC 8439) a peer expects, whatever the
// parts' sizes.
TEST(NoiseCipherTest, LongMessagesAreStandardChaCha20Poly1305) {
  std::array<uint8_t, noise::kKeySize> key;
  for (size_t i = 0; i < key.size(); i++) key[i] = uint8_t(i * 7 + 1);
  // 65519 data bytes plus a 16-byte tag make a 65535-byte message, the kMaxMessage limit.
  Bytes data(65535 - noise::kTagSize);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 31 + i / 251);
  // Each split: the sizes of the parts the message is gathered from.
  const std::vector<std::vector<size_t>> splits = {{data.size()}, {100, 20000, 5}, {8191, 8193, 1}, {1, 40000}};
  noise::CipherState send, recv;
  send.SetKey(key);
  recv.SetKey(key);
  // Each split gets one Encrypt, so the loop index equals the nonce both cipher states are on.
  for (uint64_t nonce = 0; nonce < splits.size(); nonce++) {
    SCOPED_TRACE(nonce);
    const auto& sizes = splits[nonce];
    size_t total = 0;
    std::vector<BytesView> parts;
    for (size_t n : sizes) {
      parts.push_back(BytesView(data).subspan(total, n));
      total += n;
    }
    // The reference: one update over the whole message, nonce as the
    // handshake's cipher states count them.
    Bytes want(total + noise::kTagSize);
    uint8_t iv[12] = {0};
    // Uses the same IV layout as CipherState::Begin: four zero bytes, then the nonce in
    // little-endian order.
    for (int i = 0; i < 8; i++) iv[4 + i] = uint8_t(nonce >> (8 * i));
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    ASSERT_GT(EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key.data(), iv), 0);
    ASSERT_GT(EVP_EncryptUpdate(c, want.data(), &len, data.data(), int(total)), 0);
    ASSERT_GT(EVP_EncryptFinal_ex(c, want.data() + total, &len), 0);
    ASSERT_GT(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(noise::kTagSize), want.data() + total), 0);
    EVP_CIPHER_CTX_free(c);

    Bytes wire(total + noise::kTagSize);
    ASSERT_TRUE(send.Encrypt({}, parts, wire.data()).ok());
    // The gathered, pieced encryption must match the reference byte for byte, tag included.
    EXPECT_EQ(wire, want);
    auto n = recv.DecryptInPlace({}, wire);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_TRUE(std::equal(wire.begin(), wire.begin() + *n, data.begin(), data.begin() + total));
    EXPECT_EQ(*n, total);
  }
  // A flipped bit deep in a long message fails it.
  BytesView whole[] = {data};
  Bytes wire(data.size() + noise::kTagSize);
  // Both states are at nonce 4 after the loop, so the nonces still match and only the flip at byte
  // 50000, inside the seventh 8192-byte piece, breaks the message.
  ASSERT_TRUE(send.Encrypt({}, whole, wire.data()).ok());
  wire[50000] ^= 0x04;
  EXPECT_FALSE(recv.DecryptInPlace({}, wire).ok());
}

TEST(NoiseHandshakeTest, RejectsMessagesOutOfTurnOrTampered) {
  auto i = noise::XXHandshake::Create(true);
  auto r = noise::XXHandshake::Create(false);
  ASSERT_TRUE(i.ok() && r.ok());
  // Out-of-turn calls fail the turn check before touching handshake state.
  EXPECT_FALSE(r->WriteMessage({}).ok());        // the responder does not speak first
  EXPECT_FALSE(i->ReadMessage(Bytes(32)).ok());  // nor does the initiator read first
  auto m1 = i->WriteMessage({});
  ASSERT_TRUE(m1.ok());
  // 31 bytes is one short of the ephemeral key that message 1 must start with. The failed read
  // leaves the state untouched, so the full message still reads next.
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
  // Each case is named for what is wrong with it, and every one must be rejected.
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
