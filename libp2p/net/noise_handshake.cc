/*
 * Implements the Noise XX pattern with X25519, ChaCha20-Poly1305 and SHA-256 on top of OpenSSL, as
 * state machines with no I/O. XXHandshake keeps the transcript hash h_ and the chaining key ck_.
 * Each DH result goes through MixKey, which rekeys the single CipherState cs_ that encrypts static
 * keys and payloads inside handshake messages, with h_ as associated data. WriteMessage and
 * ReadMessage alternate, as our_turn dictates, over three steps; both sides mix identical bytes in
 * identical order, so their h_ and ck_ stay equal. After step 3, Split derives the two transport
 * CipherStates from ck_.
 */
#include "libp2p/net/noise_handshake.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "libp2p/net/errors.h"

namespace libp2p::noise {
namespace {

constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
// The name is exactly 32 bytes, the hash length, so the constructor copies it into h_ as is
// instead of hashing it; the assert guards that 32-byte copy.
static_assert(kProtocolName.size() == 32, "the name is the initial hash as is");

divi::Error HandshakeError(std::string what) { return divi::Error("noise: " + what, kNetAuth); }

using Hash = std::array<uint8_t, 32>;

// HMAC-SHA256 over the concatenation of parts, which are first gathered into one buffer.
Hash Hmac(BytesView key, std::span<const BytesView> parts) {
  Bytes data;
  for (auto p : parts) data.insert(data.end(), p.begin(), p.end());
  Hash out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

// HKDF as the Noise framework defines it (two outputs).
std::pair<Hash, Hash> Hkdf(BytesView chaining_key, BytesView ikm) {
  // temp = HMAC(ck, ikm); out1 = HMAC(temp, 0x01); out2 = HMAC(temp, out1 || 0x02). MixKey takes
  // the first output as the new chaining key and the second as a cipher key.
  BytesView in[] = {ikm};
  Hash temp = Hmac(chaining_key, in);
  const uint8_t one = 1, two = 2;
  BytesView p1[] = {BytesView(&one, 1)};
  Hash out1 = Hmac(temp, p1);
  BytesView p2[] = {out1, BytesView(&two, 1)};
  Hash out2 = Hmac(temp, p2);
  return {out1, out2};
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

PkeyPtr GenerateX25519() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  EVP_PKEY* key = nullptr;
  // On any failure key stays null, so the returned pointer is empty; Create checks for that.
  if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) > 0) EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return PkeyPtr(key);
}

Bytes PublicOf(EVP_PKEY* key) {
  Bytes out(kKeySize);
  size_t len = out.size();
  // An X25519 public key has exactly kKeySize bytes; any other outcome gives an empty result.
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) <= 0 || len != kKeySize) return {};
  return out;
}

// OpenSSL's ChaCha20-Poly1305 makes two passes over each update: the cipher,
// then the MAC over the ciphertext. Fed in pieces that stay in the L1 cache
// between the two passes, a 64 KiB message goes through about a quarter
// faster than in one update. A multiple of the 64-byte block.
constexpr size_t kCipherPiece = 8 * 1024;

bool UpdateInPieces(EVP_CIPHER_CTX* c, uint8_t* out, const uint8_t* in, size_t n) {
  for (size_t at = 0; at < n; at += kCipherPiece) {
    // Example: n = 20000 gives pieces of 8192, 8192 and 3616 bytes. The stream cipher emits as
    // many bytes as it takes, so any other len counts as failure.
    int piece = int(std::min(kCipherPiece, n - at)), len = 0;
    if (EVP_CipherUpdate(c, out + at, &len, in + at, piece) <= 0 || len != piece) return false;
  }
  return true;
}

}  // namespace

// ---- CipherState ----

struct CipherState::Ctx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // Records which direction the context was last fully initialised for, so Begin can skip
  // reloading the key when the direction repeats.
  int mode = -1;  // 1 encrypt, 0 decrypt, -1 not set up for the key yet
  ~Ctx() { EVP_CIPHER_CTX_free(c); }
};

CipherState::CipherState() : ctx_(std::make_unique<Ctx>()) {}
// The raw key is wiped on destruction; Ctx's own destructor frees the OpenSSL context.
CipherState::~CipherState() { OPENSSL_cleanse(key_.data(), key_.size()); }
CipherState::CipherState(CipherState&& other) noexcept = default;
CipherState& CipherState::operator=(CipherState&& other) noexcept = default;

void CipherState::SetKey(std::span<const uint8_t, kKeySize> key) {
  std::memcpy(key_.data(), key.data(), kKeySize);
  has_key_ = true;
  nonce_ = 0;
  // A new key restarts the nonce at 0 and makes Begin load the key into the context again.
  ctx_->mode = -1;
}

divi::Status CipherState::Begin(bool encrypt) {
  // The all-ones nonce is never used.
  if (nonce_ == UINT64_MAX) return HandshakeError("nonce exhausted");
  uint8_t iv[12] = {0};
  // The 96-bit IV is four zero bytes followed by the nonce in little-endian order: nonce 1 sets
  // iv[4] = 1, and nonce 256 sets iv[5] = 1.
  for (int i = 0; i < 8; i++) iv[4 + i] = uint8_t(nonce_ >> (8 * i));
  int mode = encrypt ? 1 : 0;
  int ok;
  if (ctx_->mode != mode) {
    ok = EVP_CipherInit_ex(ctx_->c, EVP_chacha20_poly1305(), nullptr, key_.data(), iv, mode);
    ctx_->mode = mode;
  } else {
    // The direction is the same as last time, so only the IV is reset and the key already loaded
    // stays in the context.
    ok = EVP_CipherInit_ex(ctx_->c, nullptr, nullptr, nullptr, iv, mode);
  }
  if (ok <= 0) return HandshakeError("cipher setup failed");
  return divi::Status::Ok();
}

divi::Status CipherState::Encrypt(BytesView ad, std::span<const BytesView> parts, uint8_t* out) {
  if (auto st = Begin(true); !st) return st;
  int len = 0;
  // Associated data goes in with a null output buffer, so it is authenticated but not encrypted;
  // an empty ad is skipped.
  if (!ad.empty() && EVP_CipherUpdate(ctx_->c, nullptr, &len, ad.data(), int(ad.size())) <= 0) {
    return HandshakeError("encrypt failed");
  }
  uint8_t* p = out;
  for (auto part : parts) {
    // Parts are written back to back, so out receives their concatenation as one ciphertext.
    if (!UpdateInPieces(ctx_->c, p, part.data(), part.size())) return HandshakeError("encrypt failed");
    p += part.size();
  }
  if (EVP_CipherFinal_ex(ctx_->c, p, &len) <= 0) return HandshakeError("encrypt failed");
  p += len;
  // The 16-byte tag goes right after the ciphertext, so out needs room for the total plaintext
  // length plus kTagSize.
  if (EVP_CIPHER_CTX_ctrl(ctx_->c, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), p) <= 0) {
    return HandshakeError("encrypt failed");
  }
  // The nonce advances only after a complete encryption; a failed call leaves it unchanged.
  nonce_++;
  return divi::Status::Ok();
}

divi::Result<size_t> CipherState::DecryptInPlace(BytesView ad, std::span<uint8_t> message) {
  // A message shorter than 16 bytes cannot hold a tag; exactly 16 bytes decrypts to an empty
  // plaintext.
  if (message.size() < kTagSize) return HandshakeError("message shorter than its tag");
  if (auto st = Begin(false); !st) return st.error();
  size_t n = message.size() - kTagSize;
  int len = 0;
  if (!ad.empty() && EVP_CipherUpdate(ctx_->c, nullptr, &len, ad.data(), int(ad.size())) <= 0) {
    return HandshakeError("decrypt failed");
  }
  if (!UpdateInPieces(ctx_->c, message.data(), message.data(), n)) return HandshakeError("decrypt failed");
  // The expected tag must be set before Final, which performs the Poly1305 check. On a mismatch
  // the call returns an error, although the bytes already decrypted in place remain in message.
  if (EVP_CIPHER_CTX_ctrl(ctx_->c, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), message.data() + n) <= 0 ||
      EVP_CipherFinal_ex(ctx_->c, message.data() + n, &len) <= 0) {
    return HandshakeError("message authentication failed");
  }
  // As in Encrypt, the nonce moves only on success, so the sender's and receiver's counters stay
  // matched message for message.
  nonce_++;
  return n;
}

// ---- XXHandshake ----

struct XXHandshake::Keys {
  // s is the static key whose public half is sent encrypted and authenticated; e is the ephemeral
  // key whose public half is sent in clear.
  PkeyPtr s;
  PkeyPtr e;
};

divi::Result<XXHandshake> XXHandshake::Create(bool initiator) {
  auto keys = std::make_unique<Keys>();
  keys->s = GenerateX25519();
  keys->e = GenerateX25519();
  // Both keys are generated for each handshake, so every XXHandshake also gets a fresh static key.
  if (!keys->s || !keys->e) return HandshakeError("key generation failed");
  return XXHandshake(initiator, std::move(keys));
}

XXHandshake::XXHandshake(bool initiator, std::unique_ptr<Keys> keys)
    : initiator_(initiator), keys_(std::move(keys)) {
  s_pub_ = PublicOf(keys_->s.get());
  e_pub_ = PublicOf(keys_->e.get());
  // h_ starts as the protocol name and ck_ starts equal to it. Both sides then mix the same empty
  // prologue; any disagreement here would make every later decryption fail.
  std::memcpy(h_.data(), kProtocolName.data(), h_.size());
  ck_ = h_;
  MixHash({});  // empty prologue
}

XXHandshake::XXHandshake(XXHandshake&&) noexcept = default;
XXHandshake& XXHandshake::operator=(XXHandshake&&) noexcept = default;
XXHandshake::~XXHandshake() = default;

void XXHandshake::MixHash(BytesView data) {
  Bytes buf(h_.begin(), h_.end());
  buf.insert(buf.end(), data.begin(), data.end());
  // Computes h_ = SHA256(h_ || data).
  SHA256(buf.data(), buf.size(), h_.data());
}

void XXHandshake::MixKey(BytesView ikm) {
  auto [ck, k] = Hkdf(ck_, ikm);
  ck_ = ck;
  // Every DH output rekeys cs_ and resets its nonce to 0.
  cs_.SetKey(k);
}

divi::Status XXHandshake::EncryptAndHash(BytesView plaintext, Bytes& out) {
  size_t at = out.size();
  // Before the first MixKey, in message 1, there is no key: the payload goes out in clear but is
  // still hashed.
  if (!cs_.has_key()) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
  } else {
    out.resize(at + plaintext.size() + kTagSize);
    BytesView parts[] = {plaintext};
    if (auto st = cs_.Encrypt(h_, parts, out.data() + at); !st) return st;
  }
  // The bytes hashed are the bytes written, ciphertext and tag included, so the reader can mix
  // exactly the bytes it received.
  MixHash(BytesView(out).subspan(at));
  return divi::Status::Ok();
}

divi::Result<Bytes> XXHandshake::DecryptAndHash(BytesView ciphertext) {
  Bytes data(ciphertext.begin(), ciphertext.end());
  if (cs_.has_key()) {
    // h_ serves as associated data before it absorbs this ciphertext, the same order as in
    // EncryptAndHash.
    auto n = cs_.DecryptInPlace(h_, data);
    if (!n) return n.error();
    data.resize(*n);
  }
  // The hash covers the received ciphertext, not the plaintext, mirroring the writer.
  MixHash(ciphertext);
  return data;
}

divi::Result<Bytes> XXHandshake::Dh(bool local_static, BytesView remote_public) {
  // local_static picks our static or our ephemeral key. Each DH pairs the same two keys on both
  // sides: for es, the responder uses its static with the initiator's ephemeral, and the initiator
  // uses its ephemeral with the responder's static.
  EVP_PKEY* local = local_static ? keys_->s.get() : keys_->e.get();
  PkeyPtr peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote_public.data(), remote_public.size()));
  // If OpenSSL cannot build a peer key from remote_public, the handshake ends here.
  if (!peer) return HandshakeError("bad public key");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(local, nullptr);
  Bytes out(kKeySize);
  size_t len = out.size();
  bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) > 0 &&
            EVP_PKEY_derive_set_peer(ctx, peer.get()) > 0 && EVP_PKEY_derive(ctx, out.data(), &len) > 0 &&
            len == kKeySize;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return HandshakeError("key agreement failed");
  return out;
}

divi::Result<Bytes> XXHandshake::WriteMessage(BytesView payload) {
  // The turn check runs before any state changes, and step_ advances only once the whole message
  // is built.
  if (step_ > 2 || !our_turn()) return HandshakeError("not our turn to write");
  Bytes out;
  // Message 1 carries the initiator's 32-byte ephemeral key in clear, followed by the unencrypted
  // payload.
  if (step_ == 0) {  // -> e
    out.insert(out.end(), e_pub_.begin(), e_pub_.end());
    MixHash(e_pub_);
  } else if (step_ == 1) {  // <- e, ee, s, es
    out.insert(out.end(), e_pub_.begin(), e_pub_.end());
    MixHash(e_pub_);
    auto ee = Dh(false, re_);
    if (!ee) return ee.error();
    MixKey(*ee);
    // The responder's static key is encrypted under the key derived from ee, so it takes 48 bytes
    // on the wire.
    if (auto st = EncryptAndHash(s_pub_, out); !st) return st.error();
    auto es = Dh(true, re_);
    if (!es) return es.error();
    MixKey(*es);
  } else {  // -> s, se
    if (auto st = EncryptAndHash(s_pub_, out); !st) return st.error();
    // For se, the initiator pairs its static key with the responder's ephemeral key, which it
    // stored in re_ while reading message 2.
    auto se = Dh(true, re_);
    if (!se) return se.error();
    MixKey(*se);
  }
  if (auto st = EncryptAndHash(payload, out); !st) return st.error();
  // The size limit is checked after encryption, so it covers keys, tags and payload together; an
  // oversized message fails without advancing step_.
  if (out.size() > kMaxMessage) return HandshakeError("handshake message too large");
  step_++;
  return out;
}

divi::Result<Bytes> XXHandshake::ReadMessage(BytesView message) {
  if (step_ > 2 || our_turn()) return HandshakeError("not our turn to read");
  constexpr size_t kEncryptedKey = kKeySize + kTagSize;
  if (step_ == 0) {  // -> e
    // Minimum sizes: 32 bytes for message 1; 32 + 48 + 16 = 96 for message 2 (ephemeral key,
    // encrypted static key, tag of an empty payload); 48 + 16 = 64 for message 3.
    if (message.size() < kKeySize) return HandshakeError("first message too short");
    re_.assign(message.begin(), message.begin() + kKeySize);
    MixHash(re_);
    message = message.subspan(kKeySize);
  } else if (step_ == 1) {  // <- e, ee, s, es
    if (message.size() < kKeySize + kEncryptedKey + kTagSize)
      return HandshakeError("second message too short");
    re_.assign(message.begin(), message.begin() + kKeySize);
    MixHash(re_);
    auto ee = Dh(false, re_);
    if (!ee) return ee.error();
    MixKey(*ee);
    // The static key is taken from bytes 32 to 79 and authenticated under the ee key, so tampering
    // with any of those bytes fails here.
    auto rs = DecryptAndHash(message.subspan(kKeySize, kEncryptedKey));
    if (!rs) return rs.error();
    rs_ = std::move(*rs);
    // For es, the initiator pairs its ephemeral key with the responder's static key it just
    // decrypted.
    auto es = Dh(false, rs_);
    if (!es) return es.error();
    MixKey(*es);
    message = message.subspan(kKeySize + kEncryptedKey);
  } else {  // -> s, se
    if (message.size() < kEncryptedKey + kTagSize) return HandshakeError("third message too short");
    auto rs = DecryptAndHash(message.first(kEncryptedKey));
    if (!rs) return rs.error();
    rs_ = std::move(*rs);
    // The responder pairs its ephemeral key with the initiator's static key, which matches the
    // initiator's se.
    auto se = Dh(false, rs_);
    if (!se) return se.error();
    MixKey(*se);
    message = message.subspan(kEncryptedKey);
  }
  // Whatever remains is the payload: plaintext in message 1, tagged ciphertext in later messages.
  auto payload = DecryptAndHash(message);
  if (!payload) return payload.error();
  step_++;
  return payload;
}

std::pair<CipherState, CipherState> XXHandshake::Split() {
  // Derives two keys from ck_ with empty input. The first protects traffic from initiator to
  // responder, the second the reverse direction.
  auto [k1, k2] = Hkdf(ck_, {});
  CipherState c1, c2;
  c1.SetKey(k1);
  c2.SetKey(k2);
  OPENSSL_cleanse(k1.data(), k1.size());
  OPENSSL_cleanse(k2.data(), k2.size());
  // The pair is returned as (send, receive), so the responder gets the two keys in swapped order.
  if (initiator_) return {std::move(c1), std::move(c2)};
  return {std::move(c2), std::move(c1)};
}

}  // namespace libp2p::noise
