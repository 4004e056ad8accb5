// The Noise_XX_25519_ChaChaPoly_SHA256 handshake and cipher states, without
// I/O: messages in, messages out. libp2p's Noise handshake (noise.h) drives it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p::noise {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMaxMessage = 65535;

// ChaCha20-Poly1305 with the 64-bit counter nonce of the Noise framework.
class CipherState {
 public:
  CipherState();
  ~CipherState();
  CipherState(CipherState&& other) noexcept;
  CipherState& operator=(CipherState&& other) noexcept;

  void SetKey(std::span<const uint8_t, kKeySize> key);
  bool has_key() const { return has_key_; }
  uint64_t nonce() const { return nonce_; }

  // Encrypts the concatenation of parts into out (room for the plaintext
  // length + kTagSize; out may be where the plaintext lies).
  divi::Status Encrypt(BytesView ad, std::span<const BytesView> parts, uint8_t* out);
  // Decrypts ciphertext-and-tag in place; returns the plaintext length.
  divi::Result<size_t> DecryptInPlace(BytesView ad, std::span<uint8_t> message);

 private:
  divi::Status Begin(bool encrypt);

  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  std::array<uint8_t, kKeySize> key_{};
  bool has_key_ = false;
  uint64_t nonce_ = 0;
};

class XXHandshake {
 public:
  // Fresh static and ephemeral X25519 keys.
  static divi::Result<XXHandshake> Create(bool initiator);
  XXHandshake(XXHandshake&&) noexcept;
  XXHandshake& operator=(XXHandshake&&) noexcept;
  ~XXHandshake();

  bool initiator() const { return initiator_; }
  // Which message comes next (0, 1, 2); 3 when done.
  int step() const { return step_; }
  // Whether the next step is ours to write.
  bool our_turn() const { return (step_ % 2 == 0) == initiator_; }
  BytesView local_static() const { return s_pub_; }
  BytesView remote_static() const { return rs_; }
  // Hash of the transcript, the same on both sides once done.
  BytesView handshake_hash() const { return h_; }

  divi::Result<Bytes> WriteMessage(BytesView payload);
  divi::Result<Bytes> ReadMessage(BytesView message);

  // After the last message: the cipher states for our sending and our
  // receiving direction.
  std::pair<CipherState, CipherState> Split();

 private:
  struct Keys;
  XXHandshake(bool initiator, std::unique_ptr<Keys> keys);

  void MixHash(BytesView data);
  void MixKey(BytesView ikm);
  divi::Status EncryptAndHash(BytesView plaintext, Bytes& out);
  divi::Result<Bytes> DecryptAndHash(BytesView ciphertext);
  divi::Result<Bytes> Dh(bool local_static, BytesView remote_public);

  bool initiator_;
  int step_ = 0;
  std::unique_ptr<Keys> keys_;
  Bytes s_pub_;
  Bytes e_pub_;
  Bytes rs_;
  Bytes re_;
  std::array<uint8_t, 32> h_{};
  std::array<uint8_t, 32> ck_{};
  CipherState cs_;
};

}  // namespace libp2p::noise
