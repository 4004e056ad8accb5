// The management password at rest and the login tokens.
//
// A password is kept as a salted scrypt hash: "scrypt$<N>$<r>$<p>$<salt>$<hash>"
// with the salt and hash in standard Base64. A value in the older form (the
// AES cipher text of the password under AesKey) is still recognised; callers
// rewrite it as a hash once the password has been checked.
//
// Login tokens are JSON web tokens signed with HMAC and the key JwtKey
// (settings). Tokens are issued with HS256; HS256, HS384 and HS512 are
// accepted, every other algorithm ("none" included) is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/records.h"

namespace divi::api {

// Hashes plain with a fresh random salt.
Result<std::string> HashPassword(std::string_view plain);

// Whether stored is in the hashed form (as opposed to the older cipher text).
bool IsPasswordHash(std::string_view stored);

// Checks plain against stored, in either form, comparing in constant time.
// An error only when the check itself could not be made (malformed hash,
// cipher failure); a wrong password is a plain false.
Result<bool> CheckPassword(std::string_view plain, std::string_view stored);

// The registered claims of a token (RFC 7519); zero or empty when absent.
struct RegisteredClaims {
  std::string Audience;   // "aud"
  int64_t ExpiresAt = 0;  // "exp"
  std::string Id;         // "jti"
  int64_t IssuedAt = 0;   // "iat"
  std::string Issuer;     // "iss"
  int64_t NotBefore = 0;  // "nbf"
  std::string Subject;    // "sub"
};

struct MyClaims {
  config::UserInfo User;
  RegisteredClaims Claims;
};

// A token {"exp": now + 7200, "iss": "tv"} signed with HS256 and key.
Result<std::string> IssueToken(std::string_view key, int64_t now);

// Verifies the token's algorithm and signature with key, then the time
// claims that are present against now (Unix seconds, no leeway): "exp" not
// passed, "iat" not in the future, "nbf" reached. Returns the claims or the
// first error met.
Result<MyClaims> ParseToken(std::string_view token, std::string_view key, int64_t now);

}  // namespace divi::api
