/*
 * Tests the key code against a published Ed25519 vector, round trips of generated keys, accepted
 * and rejected private-key forms, protobuf parsing of key records, signatures made by the openssl
 * command line for RSA, P-256 and secp256k1, and malformed or too-small remote keys. Records are
 * written in hex so each case shows its tags and lengths; Hex assumes its text is valid and Cat
 * joins byte pieces.
 */
#include "libp2p/crypto/keys.h"

#include <fstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include "libp2p/multiformats/hex.h"

namespace libp2p {
namespace {

Bytes Hex(std::string_view h) { return FromHex(h).value(); }

Bytes Cat(std::initializer_list<BytesView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// RFC 8032, Ed25519 test 1.
constexpr char kSeed[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr char kPublic[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr char kEmptyMessageSignature[] =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0"
    "595bbe2465"
    "5141438e7a100b";

TEST(Ed25519, Rfc8032Vector) {
  auto key = PrivateKey::FromEd25519Seed(Hex(kSeed));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(ToHex(key->GetPublic().raw()), kPublic);
  auto sig = key->Sign({});
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(ToHex(*sig), kEmptyMessageSignature);
  // 08 is the tag of field 1 as a varint, 01 the Ed25519 type, 12 the tag of field 2 as bytes, and
  // 20 a length of 32.
  EXPECT_EQ(ToHex(key->GetPublic().Marshal()), std::string("08011220") + kPublic);
  // The private record has length 40, that is 64 bytes: seed then public key.
  EXPECT_EQ(ToHex(key->Marshal()), std::string("08011240") + kSeed + kPublic);
}

TEST(Ed25519, GeneratedKeysRoundTripAndSign) {
  auto key = PrivateKey::GenerateEd25519();
  ASSERT_TRUE(key.ok());
  auto other = PrivateKey::GenerateEd25519();
  ASSERT_TRUE(other.ok());
  // Two generated keys must differ, or generation is not random.
  EXPECT_NE(key->GetPublic(), other->GetPublic());

  auto read = PrivateKey::Unmarshal(key->Marshal());
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->Marshal(), key->Marshal());
  auto pub = PublicKey::Unmarshal(key->GetPublic().Marshal());
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(*pub, key->GetPublic());

  Bytes data(1000, 0x5a);
  auto sig = read->Sign(data);
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(pub->Verify(data, *sig));
  Bytes bad_sig = *sig;
  // Flipping one bit of the signature, or of the data, must break verification, as must another
  // key, a 63-byte signature, an empty PublicKey and an empty PrivateKey.
  bad_sig[10] ^= 0x40;
  Bytes bad_data = data;
  bad_data[999] ^= 1;
  EXPECT_FALSE(pub->Verify(data, bad_sig));
  EXPECT_FALSE(pub->Verify(bad_data, *sig));
  EXPECT_FALSE(other->GetPublic().Verify(data, *sig));
  EXPECT_FALSE(pub->Verify(data, BytesView(*sig).first(63)));
  EXPECT_FALSE(PublicKey().Verify(data, *sig));
  EXPECT_FALSE(PrivateKey().Sign(data).ok());
  EXPECT_TRUE(PrivateKey().Marshal().empty());
}

TEST(Ed25519, PrivateKeyForms) {
  Bytes seed = Hex(kSeed), pub = Hex(kPublic), wrong_pub = pub;
  wrong_pub[0] ^= 1;
  // Prefixes data with the header of a 64-byte Ed25519 private record.
  auto record = [](BytesView data) { return Cat({Hex("08011240"), data}); };
  struct {
    Bytes record;
    bool ok;
    const char* what;
  } cases[] = {
      {record(Cat({seed, pub})), true, "64-byte form"},
      {Cat({Hex("08011260"), seed, pub, pub}), true, "legacy 96-byte form"},
      {Cat({Hex("08011260"), seed, pub, wrong_pub}), false, "legacy form, redundant key differs"},
      {record(Cat({seed, wrong_pub})), false, "public half does not match the seed"},
      {Cat({Hex("08011220"), seed}), false, "seed alone"},
      {Cat({Hex("08001240"), seed, pub}), false, "RSA type"},
      {Cat({Hex("08021240"), seed, pub}), false, "secp256k1 type"},
  };
  // Length 60 (96 bytes) is the legacy form, length 20 (32 bytes) is a bare seed, and types 00 and
  // 02 are RSA and secp256k1, which are not read as private keys.
  for (const auto& c : cases) {
    auto key = PrivateKey::Unmarshal(c.record);
    EXPECT_EQ(key.ok(), c.ok) << c.what;
    if (key.ok()) {
      EXPECT_EQ(ToHex(key->GetPublic().raw()), kPublic) << c.what;
      // Every accepted form must marshal back to the 64-byte form.
      EXPECT_EQ(key->Marshal(), record(Cat({seed, pub}))) << c.what;
    }
  }
}

TEST(KeyRecord, ParsesAsProtobufAndRejectsDamage) {
  std::string pub = kPublic;
  struct {
    std::string hex;
    bool ok;
  } cases[] = {
      {"08011220" + pub, true},
      {"1220" + pub + "0801", true},      // fields in the other order
      {"08011220" + pub + "1801", true},  // unknown field skipped
      {"0801"
       "2a0100"
       "1220" +
           pub,
       true},                                   // unknown bytes field skipped
      {"08811220" + pub, false},                // truncated varint
      {"0801", false},                          // no data
      {"1220" + pub, false},                    // no type
      {"08041220" + pub, false},                // unknown key type
      {"0801121f" + pub.substr(0, 62), false},  // 31-byte Ed25519 key
      {"08011221" + pub, false},                // length beyond the end
      {"0a0101"
       "1220" +
           pub,
       false},  // type as bytes
      {"0801"
       "1001"
       "1220" +
           pub,
       false},                           // data field also sent as a varint
      {"08011220" + pub + "07", false},  // wire type 7
      {"", false},
  };
  // 18 is field 3 as a varint and 2a field 5 as bytes of length 1, both skipped; 0a sends field 1
  // as bytes and 10 sends field 2 as a varint, both refused; 07 is wire type 7; length 21 claims
  // 33 bytes with 32 left; length 1f gives a record that parses but a 31-byte key that FromRaw
  // rejects.
  for (const auto& c : cases) {
    EXPECT_EQ(PublicKey::Unmarshal(Hex(c.hex)).ok(), c.ok) << c.hex;
  }
}

// Keys and signatures made by the openssl command line over the message in
// testdata/openssl_vectors.json:
//   openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem
//   openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 (and secp256k1)
//   openssl pkey -in K.pem -pubout -outform DER; openssl dgst -sha256 -sign K.pem msg
//   openssl ec -in k1.pem -pubout -conv_form compressed -outform DER (last 33 bytes)
TEST(RemoteKeys, VerifyOpensslSignatures) {
  // DIVI_CRYPTO_TESTDATA is the test data directory, defined outside this file. Parsing with
  // exceptions off turns a missing or bad file into a discarded value, caught by the assert.
  std::ifstream in(std::string(DIVI_CRYPTO_TESTDATA) + "/openssl_vectors.json");
  auto v = nlohmann::json::parse(in, nullptr, false);
  ASSERT_FALSE(v.is_discarded());
  Bytes message = Hex(v["message"].get<std::string>());
  Bytes tampered = message;
  tampered[0] ^= 1;
  struct {
    KeyType type;
    const char* entry;
    const char* key_field;
  } cases[] = {
      {KeyType::kRsa, "rsa", "public_pkix"},
      {KeyType::kEcdsa, "ecdsa_p256", "public_pkix"},
      {KeyType::kSecp256k1, "secp256k1", "public_compressed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    Bytes raw = Hex(v[c.entry][c.key_field].get<std::string>());
    Bytes sig = Hex(v[c.entry]["signature"].get<std::string>());
    auto key = PublicKey::FromRaw(c.type, raw);
    ASSERT_TRUE(key.ok()) << key.error().message();
    auto again = PublicKey::Unmarshal(key->Marshal());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *key);
    EXPECT_EQ(again->type(), c.type);
    EXPECT_TRUE(again->Verify(message, sig));
    EXPECT_FALSE(again->Verify(tampered, sig));
    Bytes bad_sig = sig;
    // Changing one byte near the end must make the signature fail.
    bad_sig[bad_sig.size() - 3] ^= 1;
    EXPECT_FALSE(again->Verify(message, bad_sig));
    EXPECT_FALSE(again->Verify(message, {}));
    // The same bytes under another key type are not a key.
    KeyType wrong = c.type == KeyType::kRsa ? KeyType::kEcdsa : KeyType::kRsa;
    // Under the other type the bytes fail: compressed secp256k1 is not DER, RSA PKIX fails the EC
    // base id check, and EC PKIX fails the RSA one.
    EXPECT_FALSE(PublicKey::FromRaw(wrong, raw).ok());
  }
}

TEST(RemoteKeys, RejectsMalformedKeys) {
  // A point that is not on secp256k1, an x coordinate beyond the field, and
  // a wrong prefix.
  EXPECT_FALSE(PublicKey::FromRaw(KeyType::kSecp256k1, Hex("02" + std::string(64, 'f'))).ok());
  // The 05 prefix fails the prefix check before OpenSSL is called.
  EXPECT_FALSE(PublicKey::FromRaw(KeyType::kSecp256k1,
                                  Hex("05b522194722b69afeaeef1204c8d6b6a18547d9d9e735ad4edb238b5d8f6e7194"))
                   .ok());
  // 3000 is an empty DER SEQUENCE: not PKIX, and the js-libp2p reader finds no version inside it.
  EXPECT_FALSE(PublicKey::FromRaw(KeyType::kRsa, Hex("3000")).ok());
  EXPECT_FALSE(PublicKey::FromRaw(KeyType::kEcdsa, Hex("3000")).ok());
  // Ed25519 keys must be exactly 32 bytes.
  EXPECT_FALSE(PublicKey::FromRaw(KeyType::kEd25519, Bytes(33, 1)).ok());
}

TEST(RemoteKeys, RejectsSmallRsaKeys) {
  // 1024 bits is below the 2048-bit minimum, and the error must name the bit count.
  EVP_PKEY* rsa = EVP_RSA_gen(1024);
  ASSERT_NE(rsa, nullptr);
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(rsa, &der);
  ASSERT_GT(len, 0);
  Bytes raw(der, der + len);
  OPENSSL_free(der);
  EVP_PKEY_free(rsa);
  auto key = PublicKey::FromRaw(KeyType::kRsa, raw);
  ASSERT_FALSE(key.ok());
  EXPECT_NE(key.error().message().find("1024"), std::string::npos);
}

}  // namespace
}  // namespace libp2p
