/*
 * Turns libp2p key records into OpenSSL EVP_PKEY objects to sign with our Ed25519 key and to check
 * signatures from remote Ed25519, RSA, secp256k1 and ECDSA keys. Unmarshal parses the record with
 * ParseKeyRecord, then FromRaw checks the type-specific encoding and keeps the parsed key in a
 * shared Impl next to the raw bytes, which Marshal writes back unchanged. Private keys are built
 * only from a 32-byte Ed25519 seed, kept for Marshal and wiped when the Impl is destroyed. Helpers
 * read PKIX, a minimal DER form of js-libp2p ECDSA keys, and convert raw r||s ECDSA signatures.
 */
#include "libp2p/crypto/keys.h"

#include <algorithm>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "libp2p/crypto/key_record.h"

namespace libp2p::crypto {
namespace {

// The deleters let unique_ptr free OpenSSL objects on every return path.
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// The same size serves for the Ed25519 seed and the public key.
constexpr size_t kEd25519KeySize = 32;
constexpr size_t kEd25519SignatureSize = 64;
// Bounds of remote RSA keys: smaller ones are forgeable, larger ones make
// every signature check a denial-of-service lever.
constexpr int kMinRsaBits = 2048;
// These bounds are applied in FromRaw to RSA keys only.
constexpr int kMaxRsaBits = 8192;

// d2i_PUBKEY advances p past what it read; requiring p to reach the end rejects extra bytes, so
// the stored raw bytes are exactly the key.
PkeyPtr ParsePkix(BytesView der) {
  const unsigned char* p = der.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (key && p != der.data() + der.size()) return nullptr;  // trailing bytes
  return key;
}

// Builds an EC public key from an OpenSSL group name and an encoded point through OSSL_PARAM. Each
// step in the condition runs only if the one before succeeded; the three frees below run on every
// path, and OpenSSL's free functions accept null.
PkeyPtr EcFromPoint(const char* group, BytesView point) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (bld == nullptr) return nullptr;
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  if (OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
      (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)) != nullptr &&
      EVP_PKEY_fromdata_init(ctx) > 0) {
    // A failed import leaves key null, so nothing is returned.
    if (EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0) key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  PkeyPtr out(key);
  // fromdata decodes the point; a check makes sure it lies on the curve.
  if (out) {
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, out.get(), nullptr);
    bool ok = check != nullptr && EVP_PKEY_public_check(check) == 1;
    EVP_PKEY_CTX_free(check);
    // A failed check, or a check context that could not be made, drops the key.
    if (!ok) out.reset();
  }
  return out;
}

// Minimal DER reading for the one structure below.
bool ReadTlv(BytesView& in, uint8_t tag, BytesView& value) {
  // Takes one tag-length-value from the front of in, puts the value in value and moves in past it.
  // Only short lengths and the one-byte long form are read, and that form needs a length of 128 to
  // 255, its minimal encoding: 30 81 90 is a SEQUENCE of 144 bytes with a 3-byte header.
  if (in.size() < 2 || in[0] != tag) return false;
  size_t len = in[1];
  size_t header = 2;
  if (len == 0x81) {
    if (in.size() < 3 || in[2] < 0x80) return false;
    len = in[2];
    header = 3;
  } else if (len > 0x80) {
    return false;
  }
  // The earlier size checks guarantee in.size() >= header, so this subtraction cannot wrap.
  if (in.size() - header < len) return false;
  value = in.subspan(header, len);
  in = in.subspan(header + len);
  return true;
}

// js-libp2p writes ECDSA public keys not as SubjectPublicKeyInfo but as an
// ECPrivateKey structure without the private key:
//   SEQUENCE { INTEGER 1, [0] { OID curve }, [1] { BIT STRING point } }
// Peers send their keys in that form, so it is read too (and kept as sent,
// since their peer IDs hash exactly those bytes).
PkeyPtr ParseJsEcdsaKey(BytesView der) {
  // Each ReadTlv consumes from the enclosing view, and the emptiness checks at each level reject
  // bytes left over inside or after the structure.
  BytesView seq, version, curve_box, oid, point_box, bits;
  if (!ReadTlv(der, 0x30, seq) || !der.empty()) return nullptr;
  if (!ReadTlv(seq, 0x02, version) || version.size() != 1 || version[0] != 1) return nullptr;
  if (!ReadTlv(seq, 0xa0, curve_box) || !ReadTlv(curve_box, 0x06, oid) || !curve_box.empty()) return nullptr;
  if (!ReadTlv(seq, 0xa1, point_box) || !ReadTlv(point_box, 0x03, bits) || !point_box.empty()) return nullptr;
  // The first BIT STRING byte counts unused bits and must be 0; subspan(1) below then leaves just
  // the encoded point.
  if (!seq.empty() || bits.empty() || bits[0] != 0) return nullptr;
  static constexpr uint8_t kP256[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  static constexpr uint8_t kP384[] = {0x2b, 0x81, 0x04, 0x00, 0x22};
  static constexpr uint8_t kP521[] = {0x2b, 0x81, 0x04, 0x00, 0x23};
  // std::equal over both ranges also compares lengths, so an OID that merely starts with a table's
  // bytes does not match.
  auto is = [&](BytesView want) { return std::equal(oid.begin(), oid.end(), want.begin(), want.end()); };
  // Only these three OID tables map to group names; any other curve gives null.
  const char* group = is(kP256) ? "prime256v1" : is(kP384) ? "secp384r1" : is(kP521) ? "secp521r1" : nullptr;
  if (group == nullptr) return nullptr;
  return EcFromPoint(group, bits.subspan(1));
}

// ECDSA signatures are DER by the libp2p key rules, but js-libp2p signs
// through WebCrypto, which gives the fixed-size r||s form. A signature of
// that length that fails as DER is converted and tried again.
Bytes EcdsaRawSignatureToDer(EVP_PKEY* key, BytesView sig) {
  // The coordinate size is the key's bits rounded up to bytes: P-256 gives 32 and a 64-byte
  // signature, P-521 gives (521 + 7) / 8 = 66 and 132 bytes.
  size_t coord = static_cast<size_t>((EVP_PKEY_get_bits(key) + 7) / 8);
  if (sig.size() != 2 * coord) return {};
  ECDSA_SIG* s = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(sig.data(), static_cast<int>(coord), nullptr);
  BIGNUM* v = BN_bin2bn(sig.data() + coord, static_cast<int>(coord), nullptr);
  Bytes out;
  if (s != nullptr && r != nullptr && v != nullptr && ECDSA_SIG_set0(s, r, v) == 1) {
    // ECDSA_SIG_set0 takes r and v only on success; clearing them here means the BN_free calls
    // below free them only when it did not.
    r = v = nullptr;  // owned by s now
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(s, &der);
    if (len > 0) out.assign(der, der + len);
    OPENSSL_free(der);
  }
  BN_free(r);
  BN_free(v);
  ECDSA_SIG_free(s);
  // An empty result, from a wrong length or a failed conversion, makes Verify give up without a
  // second try.
  return out;
}

// Returns an empty name when the key has none; FromRaw then rejects it as an unsupported curve.
std::string GroupName(EVP_PKEY* key) {
  char name[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1)
    return {};
  return std::string(name, len);
}

// md is null for Ed25519, which works on the message itself. Only a return of 1 counts as valid,
// as OpenSSL also reports errors with 0 or negative values.
bool DigestVerify(EVP_PKEY* key, const EVP_MD* md, BytesView data, BytesView sig) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

}  // namespace

// Held through a shared_ptr to const, so copies of a PublicKey share one parsed key.
struct PublicKey::Impl {
  PkeyPtr key;
};

struct PrivateKey::Impl {
  PkeyPtr key;
  Bytes seed;
  // The seed is wiped when the last PrivateKey sharing this Impl goes away.
  ~Impl() { OPENSSL_cleanse(seed.data(), seed.size()); }
};

// "unknown" covers values cast from outside the four enumerators.
std::string_view KeyTypeName(KeyType type) {
  switch (type) {
    case KeyType::kRsa:
      return "RSA";
    case KeyType::kEd25519:
      return "Ed25519";
    case KeyType::kSecp256k1:
      return "Secp256k1";
    case KeyType::kEcdsa:
      return "ECDSA";
  }
  return "unknown";
}

PublicKey::PublicKey(KeyType type, Bytes raw, std::shared_ptr<const Impl> impl)
    : type_(type), raw_(std::move(raw)), impl_(std::move(impl)) {}

// Each case either leaves a checked key in key or returns an error. The raw bytes are copied as
// given, so Marshal writes back the exact input: an ECDSA key sent in the js-libp2p form stays in
// that form.
divi::Result<PublicKey> PublicKey::FromRaw(KeyType type, BytesView raw) {
  PkeyPtr key;
  switch (type) {
    case KeyType::kEd25519:
      if (raw.size() != kEd25519KeySize) return divi::Errorf("Ed25519 public key of {} bytes", raw.size());
      key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
      if (!key) return divi::Error("invalid Ed25519 public key");
      break;
    case KeyType::kRsa: {
      key = ParsePkix(raw);
      // A valid PKIX key of another algorithm, such as an EC key given as RSA, fails the base id
      // check.
      if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        return divi::Error("invalid RSA public key");
      int bits = EVP_PKEY_get_bits(key.get());
      // A 1024-bit key is refused here with its bit count in the message.
      if (bits < kMinRsaBits || bits > kMaxRsaBits)
        return divi::Errorf("RSA key of {} bits not accepted", bits);
      break;
    }
    case KeyType::kSecp256k1:
      // Compressed (33 bytes) is what libp2p writes; the uncompressed form
      // (65 bytes) is valid Bitcoin encoding too.
      if (!(raw.size() == 33 && (raw[0] == 2 || raw[0] == 3)) && !(raw.size() == 65 && raw[0] == 4)) {
        return divi::Errorf("secp256k1 public key of {} bytes", raw.size());
      }
      key = EcFromPoint("secp256k1", raw);
      if (!key) return divi::Error("invalid secp256k1 public key");
      break;
    case KeyType::kEcdsa: {
      key = ParsePkix(raw);
      // PKIX is tried first and the js-libp2p structure only when that fails.
      if (!key) key = ParseJsEcdsaKey(raw);
      if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC)
        return divi::Error("invalid ECDSA public key");
      std::string group = GroupName(key.get());
      // PKIX can carry other curves; only these three are accepted.
      if (group != "prime256v1" && group != "secp384r1" && group != "secp521r1") {
        return divi::Errorf("ECDSA key on unsupported curve \"{}\"", group);
      }
      break;
    }
    default:
      // Reached only for values cast from outside the enum.
      return divi::Errorf("unknown key type {}", static_cast<int>(type));
  }
  auto impl = std::make_shared<Impl>();
  impl->key = std::move(key);
  return PublicKey(type, Bytes(raw.begin(), raw.end()), std::move(impl));
}

divi::Result<PublicKey> PublicKey::Unmarshal(BytesView record) {
  auto r = ParseKeyRecord(record);
  if (!r) return r.error().Wrap("public key");
  // The cast stays in range because ParseKeyRecord rejects types above 3.
  auto key = FromRaw(static_cast<KeyType>(r->type), r->data);
  if (!key) return key.error().Wrap("public key");
  return key;
}

Bytes PublicKey::Marshal() const { return MarshalKeyRecord(static_cast<int>(type_), raw_); }

bool PublicKey::Verify(BytesView data, BytesView signature) const {
  // A default-constructed key has no Impl and verifies nothing.
  if (!impl_) return false;
  switch (type_) {
    case KeyType::kEd25519:
      // Checking the length first refuses a short signature, such as a 63-byte prefix, without
      // calling OpenSSL.
      if (signature.size() != kEd25519SignatureSize) return false;
      return DigestVerify(impl_->key.get(), nullptr, data, signature);
    case KeyType::kRsa:
    case KeyType::kSecp256k1:
      return DigestVerify(impl_->key.get(), EVP_sha256(), data, signature);
    case KeyType::kEcdsa:
      // The DER form is tried first; a signature of exactly twice the coordinate size, 64 bytes on
      // P-256, is then converted and tried once more.
      if (DigestVerify(impl_->key.get(), EVP_sha256(), data, signature)) return true;
      if (Bytes der = EcdsaRawSignatureToDer(impl_->key.get(), signature); !der.empty()) {
        return DigestVerify(impl_->key.get(), EVP_sha256(), data, der);
      }
      return false;
  }
  return false;
}

PrivateKey::PrivateKey(std::shared_ptr<const Impl> impl, PublicKey pub)
    : impl_(std::move(impl)), public_(std::move(pub)) {}

divi::Result<PrivateKey> PrivateKey::FromEd25519Seed(BytesView seed32) {
  if (seed32.size() != kEd25519KeySize) return divi::Errorf("Ed25519 seed of {} bytes", seed32.size());
  auto impl = std::make_shared<Impl>();
  impl->key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed32.data(), seed32.size()));
  if (!impl->key) return divi::Error("invalid Ed25519 private key");
  // The seed is kept for Marshal, which cannot rebuild it from the EVP_PKEY alone without another
  // OpenSSL call.
  impl->seed.assign(seed32.begin(), seed32.end());
  Bytes pub(kEd25519KeySize);
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(impl->key.get(), pub.data(), &len) != 1 || len != kEd25519KeySize) {
    return divi::Error("Ed25519: cannot derive the public key");
  }
  // Going through FromRaw gives our own public key the same checks and Impl as a peer's.
  auto public_key = PublicKey::FromRaw(KeyType::kEd25519, pub);
  if (!public_key) return public_key.error();
  return PrivateKey(std::move(impl), std::move(*public_key));
}

divi::Result<PrivateKey> PrivateKey::GenerateEd25519() {
  // The generated seed is read back and passed through FromEd25519Seed, so a new key is built
  // exactly like a loaded one; the temporary seed is wiped whether or not that succeeds.
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (raw == nullptr) return divi::Error("Ed25519 key generation failed");
  PkeyPtr key(raw);
  Bytes seed(kEd25519KeySize);
  size_t len = seed.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &len) != 1 || len != kEd25519KeySize) {
    return divi::Error("Ed25519: cannot read the generated key");
  }
  auto out = FromEd25519Seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return out;
}

divi::Result<PrivateKey> PrivateKey::Unmarshal(BytesView record) {
  auto r = ParseKeyRecord(record);
  if (!r) return r.error().Wrap("private key");
  // Only Ed25519 private keys are read; RSA or secp256k1 records fail here.
  if (r->type != static_cast<int>(KeyType::kEd25519)) {
    return divi::Errorf("private key: unsupported key type {}", r->type);
  }
  BytesView data = r->data;
  if (data.size() != 64 && data.size() != 96)
    return divi::Errorf("private key: Ed25519 data of {} bytes", data.size());
  // In the 96-byte form, bytes 32 to 63 must equal bytes 64 to 95.
  if (data.size() == 96 && !std::equal(data.begin() + 32, data.begin() + 64, data.begin() + 64)) {
    return divi::Error("private key: Ed25519 data with mismatched redundant public key");
  }
  auto key = FromEd25519Seed(data.first(kEd25519KeySize));
  if (!key) return key.error().Wrap("private key");
  const Bytes& pub = key->public_.raw();
  // The public key derived from the seed must equal bytes 32 to 63, which holds for both forms.
  if (!std::equal(pub.begin(), pub.end(), data.begin() + 32)) {
    return divi::Error("private key: Ed25519 public half does not match the seed");
  }
  return key;
}

Bytes PrivateKey::Marshal() const {
  if (!impl_) return {};
  // 32 seed bytes plus 32 public bytes give 64, so the record starts 08 01 12 40; the 96-byte form
  // is never written. The temporary copy is wiped after use.
  Bytes data = impl_->seed;
  const Bytes& pub = public_.raw();
  data.insert(data.end(), pub.begin(), pub.end());
  Bytes out = MarshalKeyRecord(static_cast<int>(KeyType::kEd25519), data);
  OPENSSL_cleanse(data.data(), data.size());
  return out;
}

divi::Result<Bytes> PrivateKey::Sign(BytesView data) const {
  if (!impl_) return divi::Error("Ed25519 signing: no key");
  MdCtxPtr ctx(EVP_MD_CTX_new());
  Bytes sig(kEd25519SignatureSize);
  size_t len = sig.size();
  // Pure Ed25519 signs in one call with a null digest; anything but a 64-byte signature counts as
  // failure.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1 || len != sig.size()) {
    return divi::Error("Ed25519 signing failed");
  }
  return sig;
}

}  // namespace libp2p::crypto
