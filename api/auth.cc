/*
 * Stores the management password as a salted scrypt hash string, checks a candidate against that
 * form or the older cipher text, and issues and verifies HMAC login tokens with libjwt.
 * HashPassword draws a salt, runs Scrypt with the fixed cost and joins six '$'-separated fields.
 * CheckPassword splits the stored text back into those fields, reruns Scrypt with the stored cost
 * and salt, and compares in constant time. ParseToken reads the unverified header first to pin the
 * algorithm, lets libjwt check the signature, re-checks the algorithm libjwt decoded, then applies
 * the time claims against the caller's clock.
 */
#include "api/auth.h"

#include <jwt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/cipher.h"

namespace divi::api {
namespace {

// The first '$' field of a stored hash; IsPasswordHash keys on it plus the separator, so changing
// it would make every stored hash read as the older form.
constexpr std::string_view kScheme = "scrypt";
// The interactive-login cost of scrypt: 16 MiB of memory per check.
constexpr uint64_t kN = 1 << 14;
constexpr uint64_t kR = 8;
constexpr uint64_t kP = 1;
constexpr size_t kSaltLen = 16;
constexpr size_t kHashLen = 32;
// The memory cap handed to EVP_PBE_scrypt. scrypt needs roughly 128·N·r bytes, so the default
// 16384·8 costs 16 MiB; a stored hash whose N or r push past 64 MiB makes CheckPassword return an
// error rather than false.
constexpr uint64_t kMaxMem = 64ull << 20;
// Seconds a login token stays valid; IssueToken writes now + 7200 into "exp".
constexpr int64_t kTokenLifetime = 7200;

// Always yields exactly kHashLen bytes, which CheckPassword relies on when it refuses stored
// hashes of any other length.
Result<std::string> Scrypt(std::string_view plain, std::string_view salt, uint64_t n, uint64_t r,
                           uint64_t p) {
  std::string out(kHashLen, '\0');
  if (EVP_PBE_scrypt(plain.data(), plain.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), n, r, p, kMaxMem, reinterpret_cast<unsigned char*>(out.data()),
                     out.size()) != 1) {
    return Error("scrypt failed");
  }
  return out;
}

// Keeps empty pieces and always returns at least one: "a..b" split on '.' gives "a", "", "b", and
// an empty input gives one empty piece, so the segment counts in CheckPassword and ParseToken
// notice stray or trailing separators.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Accepts only text that is entirely decimal digits: "8x", an empty string or a value above 2^64−1
// all fail, the last through from_chars' out-of-range error.
bool ParseU64(std::string_view s, uint64_t& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// Lengths are compared first, which reveals only the length; CRYPTO_memcmp then takes the same
// time wherever the bytes differ.
bool SameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Maps the URL alphabet back to the standard one and refuses standard-only characters and padding,
// which a JWT segment never carries, then pads to a multiple of four: a 22-character segment gains
// two '='.
Result<std::string> Base64UrlDecode(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/' || c == '=')
      return Error("illegal base64 data");
  }
  while (s.size() % 4 != 0) s.push_back('=');
  return utils::Base64Decode(s);
}

// A numeric date claim; absent is 0. Fractions are cut, as the claims are
// whole seconds.
Result<int64_t> DateClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return int64_t{0};
  if (!it->is_number()) return Errorf("invalid type for claim {}", name);
  // A claim of 1700.9 becomes 1700.
  return static_cast<int64_t>(it->get<double>());
}

// A missing or non-string claim reads as empty rather than failing the parse.
std::string TextClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Deleter that lets every early return after jwt_new or jwt_decode free the libjwt object.
struct JwtFree {
  void operator()(jwt_t* j) const { jwt_free(j); }
};
using JwtPtr = std::unique_ptr<jwt_t, JwtFree>;

}  // namespace

// With the defaults the result is scrypt$16384$8$1$ followed by 24 Base64 characters of salt, '$',
// and 44 of hash.
Result<std::string> HashPassword(std::string_view plain) {
  std::string salt(kSaltLen, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1) {
    return Error("random source failed");
  }
  auto hash = Scrypt(plain, salt, kN, kR, kP);
  if (!hash) return hash.error();
  return fmt::format("{}${}${}${}${}${}", kScheme, kN, kR, kP, utils::Base64Encode(salt),
                     utils::Base64Encode(*hash));
}

bool IsPasswordHash(std::string_view stored) { return stored.starts_with(std::string(kScheme) + "$"); }

Result<bool> CheckPassword(std::string_view plain, std::string_view stored) {
  if (!IsPasswordHash(stored)) {
    // The older form: the cipher text of the password under AesKey.
    auto cipher = utils::AesEncrypt(plain);
    if (!cipher) return cipher.error();
    // Compares the candidate's cipher text with the stored one instead of decrypting the stored
    // value.
    return SameBytes(*cipher, stored);
  }
  auto parts = Split(stored, '$');
  uint64_t n = 0, r = 0, p = 0;
  // n must be at least 2 and r and p non-zero before they reach scrypt; the stored cost, not kN,
  // kR and kP, is used, so hashes made with other parameters still check.
  if (parts.size() != 6 || !ParseU64(parts[1], n) || !ParseU64(parts[2], r) || !ParseU64(parts[3], p) ||
      n < 2 || r == 0 || p == 0) {
    return Error("malformed password hash");
  }
  auto salt = utils::Base64Decode(parts[4]);
  auto want = utils::Base64Decode(parts[5]);
  // A decoded hash of another length could never equal Scrypt's output, so it is reported as
  // malformed rather than as a wrong password.
  if (!salt || !want || want->size() != kHashLen) return Error("malformed password hash");
  auto got = Scrypt(plain, *salt, n, r, p);
  if (!got) return got.error();
  return SameBytes(*got, *want);
}

Result<std::string> IssueToken(std::string_view key, int64_t now) {
  jwt_t* raw = nullptr;
  if (jwt_new(&raw) != 0) return Error("jwt_new failed");
  JwtPtr jwt(raw);
  if (jwt_add_grant_int(jwt.get(), "exp", static_cast<long>(now + kTokenLifetime)) != 0 ||
      jwt_add_grant(jwt.get(), "iss", "tv") != 0) {
    return Error("cannot add claims");
  }
  // An empty key is refused here, before libjwt sees it.
  if (key.empty()) return Error("key is invalid");
  if (jwt_set_alg(jwt.get(), JWT_ALG_HS256, reinterpret_cast<const unsigned char*>(key.data()),
                  static_cast<int>(key.size())) != 0) {
    return Error("key is invalid");
  }
  // jwt_encode_str returns a malloc'd string, which is copied and then released with free.
  char* out = jwt_encode_str(jwt.get());
  if (out == nullptr) return Error("cannot sign the token");
  std::string token(out);
  free(out);
  return token;
}

Result<MyClaims> ParseToken(std::string_view token, std::string_view key, int64_t now) {
  auto parts = Split(token, '.');
  // Checked before any decoding: "abc.def" has two segments and fails here, as does an empty
  // token, which splits into one.
  if (parts.size() != 3) return Error("token contains an invalid number of segments");
  auto header_text = Base64UrlDecode(parts[0]);
  if (!header_text) return header_text.error().Wrap("malformed header");
  auto header = nlohmann::json::parse(*header_text, nullptr, false);
  if (!header.is_object()) return Error("malformed header");
  auto alg_it = header.find("alg");
  if (alg_it == header.end() || !alg_it->is_string()) return Error("signing method (alg) is unspecified");
  std::string alg = alg_it->get<std::string>();
  jwt_alg_t want;
  // Only the HMAC algorithms are mapped; the choice is kept so it can be compared with what libjwt
  // actually decoded.
  if (alg == "HS256") {
    want = JWT_ALG_HS256;
  } else if (alg == "HS384") {
    want = JWT_ALG_HS384;
  } else if (alg == "HS512") {
    want = JWT_ALG_HS512;
  } else if (alg == "none") {
    return Error("'none' signature type is not allowed");
  } else {
    return Errorf("signing method {} is invalid", alg);
  }
  if (key.empty()) return Error("key is invalid");

  // jwt_decode needs a NUL-terminated string, which a string_view does not guarantee.
  std::string text(token);
  jwt_t* raw = nullptr;
  if (jwt_decode(&raw, text.c_str(), reinterpret_cast<const unsigned char*>(key.data()),
                 static_cast<int>(key.size())) != 0 ||
      raw == nullptr) {
    // If decoding failed but still left an object, it is freed here, as no JwtPtr owns it yet.
    if (raw != nullptr) jwt_free(raw);
    return Error("signature is invalid");
  }
  JwtPtr jwt(raw);
  // A token whose header names HS384 must also have been verified as HS384; any mismatch is
  // reported as a bad signature.
  if (jwt_get_alg(jwt.get()) != want) return Error("signature is invalid");

  // A null grant name asks for all claims as one malloc'd JSON text.
  char* grants = jwt_get_grants_json(jwt.get(), nullptr);
  if (grants == nullptr) return Error("malformed claims");
  auto claims = nlohmann::json::parse(grants, nullptr, false);
  free(grants);
  if (!claims.is_object()) return Error("malformed claims");

  MyClaims out;
  auto exp = DateClaim(claims, "exp");
  auto iat = DateClaim(claims, "iat");
  auto nbf = DateClaim(claims, "nbf");
  if (!exp) return exp.error();
  if (!iat) return iat.error();
  if (!nbf) return nbf.error();
  out.Claims.ExpiresAt = *exp;
  out.Claims.IssuedAt = *iat;
  out.Claims.NotBefore = *nbf;
  out.Claims.Audience = TextClaim(claims, "aud");
  out.Claims.Id = TextClaim(claims, "jti");
  out.Claims.Issuer = TextClaim(claims, "iss");
  out.Claims.Subject = TextClaim(claims, "sub");

  // exp of 0 means absent and is not checked here. exp equal to now still passes: with exp 100,
  // now 100 is accepted and now 101 is reported as expired by 1s.
  if (out.Claims.ExpiresAt != 0 && now > out.Claims.ExpiresAt) {
    return Errorf("token is expired by {}s", now - out.Claims.ExpiresAt);
  }
  if (out.Claims.IssuedAt != 0 && now < out.Claims.IssuedAt) return Error("token used before issued");
  if (out.Claims.NotBefore != 0 && now < out.Claims.NotBefore) return Error("token is not valid yet");
  return out;
}

}  // namespace divi::api
