// libp2p keys: our own Ed25519 identity, and the public keys of remote peers
// (Ed25519, RSA, secp256k1, ECDSA) whose signatures we check. Keys travel in
// the libp2p key serialization: a protobuf record of key type and key data.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p::crypto {

enum class KeyType { kRsa = 0, kEd25519 = 1, kSecp256k1 = 2, kEcdsa = 3 };

std::string_view KeyTypeName(KeyType type);

class PublicKey {
 public:
  PublicKey() = default;  // an empty key; it verifies nothing

  // raw is the key's own encoding: 32 bytes for Ed25519, the 33-byte
  // compressed point for secp256k1, PKIX (SubjectPublicKeyInfo) DER for RSA
  // and ECDSA. The encoding is checked.
  static divi::Result<PublicKey> FromRaw(KeyType type, BytesView raw);
  static divi::Result<PublicKey> Unmarshal(BytesView record);

  KeyType type() const { return type_; }
  const Bytes& raw() const { return raw_; }
  Bytes Marshal() const;

  // Ed25519: pure Ed25519. RSA: PKCS#1 v1.5 with SHA-256. secp256k1 and
  // ECDSA: DER-encoded ECDSA signature over SHA-256 of data.
  bool Verify(BytesView data, BytesView signature) const;

  bool operator==(const PublicKey& other) const { return type_ == other.type_ && raw_ == other.raw_; }

 private:
  struct Impl;
  PublicKey(KeyType type, Bytes raw, std::shared_ptr<const Impl> impl);

  KeyType type_ = KeyType::kEd25519;
  Bytes raw_;
  std::shared_ptr<const Impl> impl_;  // the parsed key, shared by copies
};

// A private key of our own. Only Ed25519 keys are created and read.
class PrivateKey {
 public:
  PrivateKey() = default;  // no key: Marshal gives nothing, Sign fails

  static divi::Result<PrivateKey> GenerateEd25519();
  static divi::Result<PrivateKey> FromEd25519Seed(BytesView seed32);
  // Ed25519 data: 64 bytes (seed || public key); the legacy 96-byte form
  // (seed || public key || public key) is read too. The public half must
  // match the seed.
  static divi::Result<PrivateKey> Unmarshal(BytesView record);

  KeyType type() const { return KeyType::kEd25519; }
  Bytes Marshal() const;  // always the 64-byte form
  PublicKey GetPublic() const { return public_; }
  divi::Result<Bytes> Sign(BytesView data) const;
  bool empty() const { return impl_ == nullptr; }

 private:
  struct Impl;
  PrivateKey(std::shared_ptr<const Impl> impl, PublicKey pub);

  std::shared_ptr<const Impl> impl_;
  PublicKey public_;
};

}  // namespace libp2p::crypto

namespace libp2p {
using crypto::KeyType;
using crypto::PrivateKey;
using crypto::PublicKey;
}  // namespace libp2p
