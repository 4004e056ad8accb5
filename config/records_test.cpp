/*
 * Tests for the record JSON helpers. They cover the API keys of TokenConfig, the token round trip
 * and its fixed key order, the lenient decoding rules, and inputs that must fail.
 */
#include "config/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace divi::config {
namespace {

TEST(TokenConfigJson, UsesTheApiKeys) {
  TokenConfig t{"n", "a", "tok", 1700000000};
  nlohmann::json j = t;
  // Plain nlohmann::json sorts object keys, which is why areaName comes before name here.
  EXPECT_EQ(j.dump(), R"({"areaName":"a","name":"n","token":"tok","useTime":1700000000})");
  EXPECT_EQ(j.get<TokenConfig>(), t);
  EXPECT_EQ(nlohmann::json::parse("{}").get<TokenConfig>(), TokenConfig{});
}

TEST(DecodeToken, Fields) {
  auto t = DecodeToken(R"({"server":"192.0.2.1:9000","aid":"a","cid":"c","cip":"10.0.0.2","cn":"tun0"})");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(*t, (Token{"192.0.2.1:9000", "a", "c", "10.0.0.2", "tun0"}));
  EXPECT_EQ(*DecodeToken(EncodeToken(*t)), *t);
  EXPECT_EQ(EncodeToken(*t),
            R"({"server":"192.0.2.1:9000","aid":"a","cid":"c","cip":"10.0.0.2","cn":"tun0"})");
}

TEST(DecodeToken, LenientLikeTheTokenMakers) {
  // Case-insensitive keys, unknown keys ignored, null and missing keys empty,
  // a later duplicate wins.
  auto t = DecodeToken(R"({"SERVER":"s","CIp":"i","extra":[1,2],"aid":null,"cn":"x","Cn":"y"})");
  ASSERT_TRUE(t.ok());
  // aid is null and cid is missing, so both end up empty. "Cn":"y" follows "cn":"x" and wins.
  EXPECT_EQ(*t, (Token{"s", "", "", "i", "y"}));
  EXPECT_EQ(*DecodeToken("{}"), Token{});
  EXPECT_EQ(*DecodeToken("null"), Token{});
}

TEST(DecodeToken, Errors) {
  // Covers empty and non-JSON text, non-object top values, non-text field values, trailing data
  // and a truncated object.
  for (const char* bad : {"", "not json", "[1]", "\"text\"", "7", R"({"server":1})", R"({"cn":["a"]})",
                          R"({"server":"s"} trailing)", R"({"server":"s")"}) {
    EXPECT_FALSE(DecodeToken(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace divi::config
