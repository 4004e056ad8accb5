/*
 * Unit tests for PeerId: the recorded interop vectors, the split between inlined and hashed keys,
 * the two text forms of one example, rejection of malformed input, and equality, ordering and
 * hashing. ReadJson loads fixtures from the test data directory.
 */
#include "libp2p/crypto/peer_id.h"

#include <fstream>
#include <unordered_set>

#include <gtest/gtest.h>

#include "libp2p/crypto/vectors_check.h"
#include "libp2p/multiformats/hex.h"

namespace libp2p {
namespace {

nlohmann::json ReadJson(const std::string& name) {
  std::ifstream in(std::string(DIVI_CRYPTO_TESTDATA) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  // With exceptions disabled, a parse failure returns a discarded value, which callers check with
  // is_discarded().
  return nlohmann::json::parse(in, nullptr, false);
}

// testdata/peer_id_vectors.json was written by tests/interop/peer_id_vectors.mjs
// (js-libp2p: @libp2p/crypto 5.2, @libp2p/peer-id 6, @multiformats/multiaddr
// 13) from testing::VectorInput(); the interop test checks a fresh run.
TEST(PeerId, MatchesRecordedJsLibp2pVectors) {
  auto vectors = ReadJson("peer_id_vectors.json");
  ASSERT_FALSE(vectors.is_discarded());
  testing::CheckPeerIdVectors(vectors);
}

TEST(PeerId, SmallKeysAreInlinedLargeOnesHashed) {
  auto ed = PrivateKey::GenerateEd25519();
  ASSERT_TRUE(ed.ok());
  PeerId id = PeerId::FromPublicKey(ed->GetPublic());
  EXPECT_EQ(id.ToString().substr(0, 7), "12D3Koo");
  // 38 is one byte for the identity code plus one byte for the length 36 (both single-byte
  // varints) plus the 36-byte record.
  EXPECT_EQ(id.bytes().size(), 2 + 36u);  // identity multihash of the 36-byte record
  EXPECT_TRUE(id.MatchesPublicKey(ed->GetPublic()));

  // The first remote entry is the RSA key, since CheckPeerIdVectors asserts that the remote types
  // come in the order RSA, secp256k1, ECDSA.
  auto rsa = PublicKey::Unmarshal(
      FromHex(ReadJson("peer_id_vectors.json")["remote"][0]["public_key"].get<std::string>()).value());
  ASSERT_TRUE(rsa.ok());
  PeerId hashed = PeerId::FromPublicKey(*rsa);
  EXPECT_EQ(hashed.ToString().substr(0, 2), "Qm");
  // 34 is one code byte, one length byte and a 32-byte sha2-256 digest.
  EXPECT_EQ(hashed.bytes().size(), 34u);
  // A hashed ID does not carry its key, so extraction fails, yet matching below still works by
  // hashing the key again.
  EXPECT_FALSE(hashed.ExtractPublicKey().ok());
  EXPECT_TRUE(hashed.MatchesPublicKey(*rsa));
  EXPECT_FALSE(hashed.MatchesPublicKey(ed->GetPublic()));
}

// The peer ID specification's own example of both text forms.
TEST(PeerId, SpecificationExample) {
  auto a = PeerId::FromString("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  auto b = PeerId::FromString("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->ToCid(), "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  EXPECT_EQ(b->ToString(), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
}

TEST(PeerId, RejectsMalformedText) {
  for (const char* text : {
           "",
           "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",                // one character short
           "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N1",              // trailing byte
           "12D3KooWLGuL93z6dPNUmTAFaWvoVe6NW22igSpLf81qKZWrjCq0",         // '0' is not base58
           "bafybeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",  // dag-pb codec, not libp2p-key
           "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqx",   // truncated
           "xafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",  // unknown multibase
           "z",
       }) {
    EXPECT_FALSE(PeerId::FromString(text).ok()) << text;
  }
  // The header declares a 32-byte sha2-256 digest, but only 2 bytes follow, so the multihash is
  // truncated.
  EXPECT_FALSE(PeerId::FromBytes(FromHex("1220aabb").value()).ok());
  EXPECT_FALSE(PeerId::FromBytes({}).ok());
}

TEST(PeerId, EqualityOrderAndHash) {
  auto a = PeerId::FromString("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N").value();
  auto b = PeerId::FromString("12D3KooWLGuL93z6dPNUmTAFaWvoVe6NW22igSpLf81qKZWrjCqd").value();
  EXPECT_NE(a, b);
  EXPECT_TRUE(a < b || b < a);
  // The third element is a rebuilt from its own bytes, so the set holds 2 entries only if hash and
  // equality agree.
  std::unordered_set<PeerId> set{a, b, PeerId::FromBytes(a.bytes()).value()};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(PeerId().empty());
  // A default ID is empty and so matches no key, not even a default one.
  EXPECT_FALSE(PeerId().MatchesPublicKey(PublicKey()));
}

}  // namespace
}  // namespace libp2p
