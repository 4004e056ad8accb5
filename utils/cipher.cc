/*
 * Encrypts and decrypts text with AES in CBC mode under OpenSSL, with PKCS#7 padding added and
 * checked here rather than by OpenSSL, and Base64 text on the outside. Encryption pads the plain
 * text, runs Cbc, then Base64Encode. Decryption runs a strict Base64Decode, checks the key size
 * and block alignment, runs Cbc, then verifies and strips the padding. InitAes stores the
 * process-wide key under key_mu, and AesKey and AesEncrypt read it; AesDecrypt uses the settings
 * key instead.
 */
#include "utils/cipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>

#include "applog/applog.h"
#include "settings/settings.h"

namespace divi::utils {
namespace {

// AES block size in bytes, used for padding and for the cipher-text length check.
constexpr size_t kBlock = 16;

std::mutex key_mu;
std::string aes_key;  // guarded by key_mu

Error OpenSslError(std::string_view what) {
  // ERR_get_error yields the earliest queued error. The rest of the queue is cleared so it cannot
  // attach to a later failure; with none queued, only what is reported.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Errorf("{}: {}", what, buf);
}

Result<const EVP_CIPHER*> CipherFor(std::string_view key) {
  // The key length alone picks the variant: a 24-byte key selects AES-192, and a 20-byte key is an
  // error.
  switch (key.size()) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return Errorf("crypto/aes: invalid key size {}", key.size());
  }
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Runs AES-CBC over whole blocks (no padding of OpenSSL's own).
Result<std::string> Cbc(std::string_view key, std::string_view in, bool encrypt) {
  auto cipher = CipherFor(key);
  if (!cipher) return cipher.error();
  // The context is freed through CtxFree on every return path.
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return OpenSslError("aes: out of memory");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // The first 16 key bytes are the IV; every valid key has at least 16.
  if (EVP_CipherInit_ex(ctx.get(), *cipher, nullptr, k, k, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return OpenSslError("aes: init");
  }
  // Leaves room for one block beyond the input, the most an update and final pair may write. With
  // padding off and whole-block input, they write exactly in.size() bytes.
  std::string out(in.size() + kBlock, '\0');
  int n1 = 0, n2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) {
    return OpenSslError(encrypt ? "aes: encrypt" : "aes: decrypt");
  }
  // Trims the buffer to the bytes actually written.
  out.resize(static_cast<size_t>(n1) + static_cast<size_t>(n2));
  return out;
}

// The alphabet's value of c, or -1.
int B64Value(unsigned char c) {
  // Maps A–Z to 0–25, a–z to 26–51 and 0–9 to 52–61; e.g. 'c' is 28.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

void InitAes(std::string_view key) {
  std::string k = key.empty() ? settings::AesKey() : std::string(key);
  {
    // The key is replaced under the lock so AesKey never reads a half-written string.
    std::lock_guard lock(key_mu);
    aes_key = std::move(k);
  }
  // The key itself is never logged.
  applog::App().Debug("cipher key initialised ({})", key.empty() ? "default key" : "given key");
}

std::string AesKey() {
  std::lock_guard lock(key_mu);
  return aes_key;
}

std::string PKCS7Padding(std::string_view data, size_t block_size) {
  std::string out(data);
  if (block_size == 0 || block_size > 255) return out;
  // 20 bytes with block 16 get n = 12 bytes of value 12, for 32 in total. 16 bytes get a whole
  // block of 16, so there is always padding to strip.
  size_t n = block_size - data.size() % block_size;
  out.append(n, static_cast<char>(n));
  return out;
}

Result<std::string> AesEncryptByKey(std::string_view plain, std::string_view key) {
  auto sealed = Cbc(key, PKCS7Padding(plain, kBlock), /*encrypt=*/true);
  if (!sealed) return sealed.error();
  return Base64Encode(*sealed);
}

Result<std::string> AesEncrypt(std::string_view plain, bool use_default_key) {
  return AesEncryptByKey(plain, use_default_key ? settings::AesKey() : AesKey());
}

Result<std::string> AesDecryptByKey(std::string_view cipher_text, std::string_view key) {
  auto data = Base64Decode(cipher_text);
  if (!data) return data.error();
  // The key size is checked before the cipher text, so a bad key is reported as such.
  if (auto c = CipherFor(key); !c) return c.error();
  if (data->empty()) return Error("aes: cipher text is empty");
  if (data->size() % kBlock != 0) {
    return Errorf("aes: cipher text of {} bytes is not a whole number of blocks", data->size());
  }
  auto plain = Cbc(key, *data, /*encrypt=*/false);
  if (!plain) return plain.error();
  // PKCS#7: the last byte n (1..16) and the n bytes before the end all equal n.
  std::string& p = *plain;
  // p is never empty here: Cbc without padding returns as many bytes as it was given, at least one
  // block.
  const auto n = static_cast<unsigned char>(p.back());
  if (n == 0 || n > kBlock) return Error("aes: invalid padding");
  unsigned char diff = 0;
  // Every one of the n bytes is compared, with no early exit, and any mismatch fails.
  for (size_t i = p.size() - n; i < p.size(); ++i) diff |= static_cast<unsigned char>(p[i]) ^ n;
  if (diff != 0) return Error("aes: invalid padding");
  p.resize(p.size() - n);
  return std::move(p);
}

Result<std::string> AesDecrypt(std::string_view cipher_text) {
  return AesDecryptByKey(cipher_text, settings::AesKey());
}

std::string Base64Encode(std::string_view data) {
  // Four characters per started group of three bytes: 5 bytes give 8 characters.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // OpenSSL's decoders accept blanks and loose padding; tokens must be exact.
  std::string out;
  out.reserve(text.size() / 4 * 3);
  int quad[4];
  size_t have = 0;        // symbols collected in quad
  size_t pads = 0;        // '=' seen in the current quad
  bool finished = false;  // a padded quad ended the data
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    auto bad = [&] { return Errorf("illegal base64 data at input byte {}", i); };
    if (finished) return bad();
    if (c == '=') {
      // '=' may only stand third or fourth in a quad.
      if (have < 2) return bad();
      ++pads;
      quad[have++] = 0;
    } else {
      int v = B64Value(c);
      // A symbol after '=' in the same quad is refused.
      if (v < 0 || pads > 0) return bad();
      quad[have++] = v;
    }
    if (have == 4) {
      // For example, "TWE=" gives 19, 22, 4 and 0 with one pad. bits >> 16 is 77 and the low byte
      // of bits >> 8 is 97, so the output is the two bytes "Ma".
      uint32_t bits = (uint32_t(quad[0]) << 18) | (uint32_t(quad[1]) << 12) | (uint32_t(quad[2]) << 6) |
                      uint32_t(quad[3]);
      out.push_back(static_cast<char>(bits >> 16));
      if (pads < 2) out.push_back(static_cast<char>(bits >> 8));
      if (pads < 1) out.push_back(static_cast<char>(bits));
      // After a padded quad, any further symbol is refused.
      finished = pads > 0;
      have = 0;
      pads = 0;
    }
  }
  // A trailing partial quad is reported at the input's end.
  if (have != 0) return Errorf("illegal base64 data at input byte {}", text.size());
  return out;
}

}  // namespace divi::utils
