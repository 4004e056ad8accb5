/*
 * Exercises the password hashing and token functions against fixed inputs. Sign builds tokens
 * through libjwt directly, so ParseToken is checked against an encoder other than IssueToken, and
 * B64Url hand-builds segments that libjwt would not produce, such as an alg of none or RS256.
 * Every token case uses kKey and evaluates at the fixed second kNow, so the expiry cases land
 * exactly on their boundaries.
 */
#include "api/auth.h"

#include <gtest/gtest.h>
#include <jwt.h>

#include <cstdlib>
#include <string>

#include "utils/cipher.h"

namespace divi::api {
namespace {

// Thirty-two bytes, the HMAC key for issuing and parsing unless a case signs with another.
constexpr char kKey[] = "0123456789abcdef0123456789abcdef";
// Fixed Unix second passed as now, so lifetimes are reckoned from it and not from the real clock.
constexpr int64_t kNow = 1'800'000'000;

// Standard Base64 turned into the unpadded URL alphabet used by a JWT segment.
std::string B64Url(std::string_view s) {
  std::string b = utils::Base64Encode(s);
  for (char& c : b) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

// A token signed by libjwt with the given algorithm and claims.
std::string Sign(jwt_alg_t alg, const std::string& key, const std::string& claims_json) {
  jwt_t* j = nullptr;
  EXPECT_EQ(jwt_new(&j), 0);
  // Claims come from JSON, so a case can give any set, including one without exp.
  EXPECT_EQ(jwt_add_grants_json(j, claims_json.c_str()), 0);
  EXPECT_EQ(
      jwt_set_alg(j, alg, reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size())),
      0);
  char* s = jwt_encode_str(j);
  // A null result from jwt_encode_str becomes an empty token, which ParseToken then refuses.
  std::string out = s ? s : "";
  free(s);
  jwt_free(j);
  return out;
}

TEST(Password, HashChecksAndSalts) {
  auto a = HashPassword("secret");
  auto b = HashPassword("secret");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(IsPasswordHash(*a));
  // Two hashes of one password differ only through their random salts.
  EXPECT_NE(*a, *b) << "each hash has its own salt";
  // The plain password must not appear anywhere in the stored form.
  EXPECT_EQ(a->find("secret"), std::string::npos);
  EXPECT_TRUE(CheckPassword("secret", *a).value());
  EXPECT_FALSE(CheckPassword("secreT", *a).value());
  EXPECT_FALSE(CheckPassword("", *a).value());
}

TEST(Password, OlderCipherTextStillChecks) {
  utils::InitAes("");
  auto old = utils::AesEncrypt("secret");
  ASSERT_TRUE(old.ok());
  EXPECT_FALSE(IsPasswordHash(*old));
  EXPECT_TRUE(CheckPassword("secret", *old).value());
  EXPECT_FALSE(CheckPassword("other", *old).value());
}

TEST(Password, MalformedHashIsAnError) {
  for (const char* bad :
       {"scrypt$", "scrypt$16384$8$1$AAAA", "scrypt$x$8$1$AAAA$AAAA", "scrypt$16384$8$1$!!$AAAA"}) {
    EXPECT_FALSE(CheckPassword("x", bad).ok()) << bad;
  }
}

TEST(Token, IssuedTokenShape) {
  auto t = IssueToken(kKey, kNow);
  ASSERT_TRUE(t.ok());
  auto parsed = ParseToken(*t, kKey, kNow);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->Claims.ExpiresAt, kNow + 7200);
  EXPECT_EQ(parsed->Claims.Issuer, "tv");
  // IssueToken sets no iat, so it reads back as zero.
  EXPECT_EQ(parsed->Claims.IssuedAt, 0);
  // Header {"alg":"HS256","typ":"JWT"}.
  auto header =
      utils::Base64Decode(t->substr(0, t->find('.')) + std::string((4 - t->find('.') % 4) % 4, '='));
  ASSERT_TRUE(header.ok());
  EXPECT_NE(header->find("\"HS256\""), std::string::npos);
  EXPECT_NE(header->find("\"JWT\""), std::string::npos);
  // Still valid at its expiry second, refused one second later.
  EXPECT_TRUE(ParseToken(*t, kKey, kNow + 7200).ok());
  EXPECT_FALSE(ParseToken(*t, kKey, kNow + 7201).ok());
}

TEST(Token, ParseCases) {
  const std::string exp = "{\"exp\":" + std::to_string(kNow + 60) + "}";
  struct Case {
    const char* name;
    std::string token;
    bool ok;
  };
  // alg none with an empty signature segment; the trailing '.' keeps the count at three segments.
  std::string none_token = B64Url(R"({"alg":"none","typ":"JWT"})") + "." + B64Url(exp) + ".";
  std::string hs256 = Sign(JWT_ALG_HS256, kKey, exp);
  // Keeps the signed header and signature but swaps in different claims, so only the signature
  // check can refuse it.
  std::string tampered = hs256.substr(0, hs256.find('.') + 1) +
                         B64Url("{\"exp\":" + std::to_string(kNow + 9999) + "}") +
                         hs256.substr(hs256.rfind('.'));
  // An RSA algorithm name is refused before any key or signature is looked at.
  std::string rs_header = B64Url(R"({"alg":"RS256","typ":"JWT"})") + "." + B64Url(exp) + "." + B64Url("sig");
  std::vector<Case> cases = {
      {"HS256", hs256, true},
      {"HS384", Sign(JWT_ALG_HS384, kKey, exp), true},
      {"HS512", Sign(JWT_ALG_HS512, kKey, exp), true},
      {"no exp passes parsing", Sign(JWT_ALG_HS256, kKey, R"({"iss":"tv"})"), true},
      {"other key", Sign(JWT_ALG_HS256, "another key of thirty-two bytes!", exp), false},
      {"alg none", none_token, false},
      {"alg none with key as signature", none_token + "x", false},
      {"RS256", rs_header, false},
      {"tampered claims", tampered, false},
      {"expired", Sign(JWT_ALG_HS256, kKey, "{\"exp\":" + std::to_string(kNow - 1) + "}"), false},
      {"issued in the future", Sign(JWT_ALG_HS256, kKey, "{\"iat\":" + std::to_string(kNow + 5) + "}"),
       false},
      {"not yet valid", Sign(JWT_ALG_HS256, kKey, "{\"nbf\":" + std::to_string(kNow + 5) + "}"), false},
      {"nbf reached", Sign(JWT_ALG_HS256, kKey, "{\"nbf\":" + std::to_string(kNow) + "}"), true},
      {"two segments", "abc.def", false},
      {"garbage", "not a token", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto r = ParseToken(c.token, kKey, kNow);
    EXPECT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error().message());
  }
}

}  // namespace
}  // namespace divi::api
