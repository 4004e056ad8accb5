/*
 * Supplies the input the external vector generator reads (seeds, message, multiaddrs) and replays
 * the generator's output against this library. CheckPeerIdVectors goes through three sections in
 * turn. First come Ed25519 keys derived locally from the seeds, then keys made elsewhere (RSA,
 * secp256k1, ECDSA) that are only parsed, verified and compared, and last multiaddrs whose binary
 * and text forms must round-trip. Both the recorded-fixture test and the live interop test call
 * it, so the two apply the same checks.
 */
#include "libp2p/crypto/vectors_check.h"

#include <gtest/gtest.h>

#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiformats/hex.h"
#include "libp2p/multiformats/multiaddr.h"

namespace libp2p::testing {
namespace {

// Returns empty bytes after a failed expectation instead of aborting, so one bad field is reported
// and the remaining checks still run.
Bytes Hex(const nlohmann::json& j) {
  auto b = FromHex(j.get<std::string>());
  EXPECT_TRUE(b.ok()) << j;
  return b.ok() ? *b : Bytes{};
}

}  // namespace

// The first two are the secret keys of RFC 8032's Ed25519 tests 1 and 2.
const std::vector<std::string> kVectorSeeds = {
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
    "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
};

const char kVectorMessageHex[] =
    "6c69627032702070656572206964207465737420766563746f72";  // "libp2p peer id test vector"

// The checker compares only the number of returned entries with this list's size; each returned
// entry carries its own input, which is parsed afresh.
std::vector<std::string> VectorMultiaddrs() {
  const std::string ed = "12D3KooWLGuL93z6dPNUmTAFaWvoVe6NW22igSpLf81qKZWrjCqd";
  const std::string rsa = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
  const std::string ch = "uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g";
  return {
      "/ip4/198.51.100.7/tcp/4001/p2p/" + ed,
      "/ip6/2001:db8::7/udp/4001/quic-v1/p2p/" + rsa,
      "/ipfs/" + rsa,
      "/ip4/0.0.0.0/tcp/0/ws",
      "/dns4/relay.example/tcp/443/wss/p2p/" + ed + "/p2p-circuit",
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN",
      "/ip4/203.0.113.9/udp/443/quic-v1/webtransport/certhash/" + ch + "/certhash/" + ch,
      "/ip6zone/eth0/ip6/fe80::1/tcp/1",
      "/dns/a.example/tcp/1/tls/sni/a.example/ws",
      "/dns6/b.example/udp/1/quic",
      "/ip4/192.0.2.1/tcp/80/http",
      "/ip4/192.0.2.1/udp/1/webrtc-direct/certhash/" + ch,
      "/ip4/192.0.2.1/tcp/1/p2p/" + ed + "/p2p-circuit/webrtc/p2p/" + rsa,
      "/ip4/192.0.2.1/tcp/1/noise",
      "/dns4/x.example/tcp/443/https",
  };
}

// The keys are the field names the generator reads; the message goes as hex.
nlohmann::json VectorInput() {
  return {{"seeds", kVectorSeeds}, {"message", kVectorMessageHex}, {"multiaddrs", VectorMultiaddrs()}};
}

void CheckPeerIdVectors(const nlohmann::json& v) {
  // The generator must have signed the same message, since every signature check below relies on
  // it.
  ASSERT_EQ(v.at("message"), kVectorMessageHex);
  Bytes message = Hex(v.at("message"));
  Bytes tampered = message;
  // Flipping the low bit of the last byte gives a message on which every valid signature must
  // fail.
  tampered.back() ^= 1;

  // One entry per seed, so a generator that skipped a seed fails here instead of quietly testing
  // fewer keys.
  ASSERT_EQ(v.at("ed25519").size(), kVectorSeeds.size());
  for (const auto& e : v.at("ed25519")) {
    SCOPED_TRACE(e.at("seed").get<std::string>());
    auto key = PrivateKey::FromEd25519Seed(Hex(e.at("seed")));
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(ToHex(key->Marshal()), e.at("private_key"));
    EXPECT_EQ(ToHex(key->GetPublic().Marshal()), e.at("public_key"));
    PeerId id = PeerId::FromPublicKey(key->GetPublic());
    EXPECT_EQ(id.ToString(), e.at("peer_id"));
    EXPECT_EQ(id.ToCid(), e.at("cid"));
    // Ed25519 signatures are deterministic: ours must be byte for byte theirs.
    auto sig = key->Sign(message);
    ASSERT_TRUE(sig.ok());
    EXPECT_EQ(ToHex(*sig), e.at("signature"));
    EXPECT_TRUE(key->GetPublic().Verify(message, Hex(e.at("signature"))));
    EXPECT_FALSE(key->GetPublic().Verify(tampered, Hex(e.at("signature"))));

    // Parsing the other side's private key encoding must give the same public key, which tests
    // unmarshalling as well as marshalling.
    auto read = PrivateKey::Unmarshal(Hex(e.at("private_key")));
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read->GetPublic(), key->GetPublic());
    auto from_cid = PeerId::FromString(e.at("cid").get<std::string>());
    ASSERT_TRUE(from_cid.ok());
    EXPECT_EQ(*from_cid, id);
    auto extracted = id.ExtractPublicKey();
    ASSERT_TRUE(extracted.ok());
    EXPECT_EQ(*extracted, key->GetPublic());
  }

  std::vector<std::string> types;
  for (const auto& r : v.at("remote")) {
    std::string type = r.at("type");
    types.push_back(type);
    SCOPED_TRACE(type);
    auto key = PublicKey::Unmarshal(Hex(r.at("public_key")));
    ASSERT_TRUE(key.ok()) << key.error().message();
    // Marshalling again must reproduce the input bytes exactly.
    EXPECT_EQ(ToHex(key->Marshal()), r.at("public_key"));
    EXPECT_TRUE(key->Verify(message, Hex(r.at("signature"))));
    EXPECT_FALSE(key->Verify(tampered, Hex(r.at("signature"))));

    // Both text forms from the other side must parse and must name the same ID.
    auto their_id = PeerId::FromString(r.at("peer_id").get<std::string>());
    ASSERT_TRUE(their_id.ok()) << their_id.error().message();
    auto their_cid = PeerId::FromString(r.at("cid").get<std::string>());
    ASSERT_TRUE(their_cid.ok());
    EXPECT_EQ(*their_cid, *their_id);
    if (type == "ECDSA") {
      // js-libp2p inlines ECDSA keys whatever their size; the peer ID rules
      // hash keys above 42 bytes, as we do. Its IDs still carry the key.
      EXPECT_EQ(PeerId::FromPublicKey(*key).ToString().substr(0, 2), "Qm");
      auto extracted = their_id->ExtractPublicKey();
      ASSERT_TRUE(extracted.ok());
      EXPECT_EQ(*extracted, *key);
      // Their ID inlines the key while ours hashes it, so the byte comparison inside
      // MatchesPublicKey fails even though the embedded key is this one.
      EXPECT_FALSE(their_id->MatchesPublicKey(*key));
    } else {
      EXPECT_EQ(PeerId::FromPublicKey(*key).ToString(), r.at("peer_id"));
      EXPECT_EQ(PeerId::FromPublicKey(*key).ToCid(), r.at("cid"));
      EXPECT_TRUE(their_id->MatchesPublicKey(*key));
    }
  }
  // Fixes both the set and the order of remote key types, and other tests take the first entry as
  // the RSA key.
  EXPECT_EQ(types, (std::vector<std::string>{"RSA", "secp256k1", "ECDSA"}));

  // Only the counts are compared; order is not relied on because each entry names its own input.
  ASSERT_EQ(v.at("multiaddrs").size(), VectorMultiaddrs().size());
  for (const auto& m : v.at("multiaddrs")) {
    SCOPED_TRACE(m.at("input").get<std::string>());
    auto ours = Multiaddr::FromString(m.at("input").get<std::string>());
    ASSERT_TRUE(ours.ok()) << ours.error().message();
    // Our binary form must equal theirs, and our canonical text must equal their text, which may
    // differ from the input; their bytes must also decode to the same address.
    EXPECT_EQ(ToHex(ours->bytes()), m.at("hex"));
    EXPECT_EQ(ours->ToString(), m.at("text"));
    auto from_bytes = Multiaddr::FromBytes(Hex(m.at("hex")));
    ASSERT_TRUE(from_bytes.ok());
    EXPECT_EQ(*from_bytes, *ours);
  }
}

}  // namespace libp2p::testing
