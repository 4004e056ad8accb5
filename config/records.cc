/*
 * JSON conversion for the configuration records. TokenConfig maps to the management API keys
 * through nlohmann's to_json/from_json hooks. Legacy tokens are decoded leniently and encoded with
 * a fixed key order.
 */
#include "config/records.h"

#include <cctype>

#include <nlohmann/json.hpp>

namespace divi::config {
namespace {

// ASCII case-insensitive equality. The lengths must match, so "Cn" equals "cn" but "cn " does not.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

void to_json(nlohmann::json& j, const TokenConfig& t) {
  j = nlohmann::json{{"name", t.Name}, {"areaName", t.AreaName}, {"token", t.Token}, {"useTime", t.UseTime}};
}

void from_json(const nlohmann::json& j, TokenConfig& t) {
  // A missing key falls back to empty text or zero, so "{}" gives a default TokenConfig. A present
  // key of the wrong type makes value throw.
  t.Name = j.value("name", "");
  t.AreaName = j.value("areaName", "");
  t.Token = j.value("token", "");
  t.UseTime = j.value("useTime", int64_t{0});
}

Result<Token> DecodeToken(std::string_view json_text) {
  // ordered_json keeps the document's order, so a later duplicate wins.
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(json_text);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  Token t;
  // The JSON text null decodes to an empty Token rather than an error.
  if (doc.is_null()) return t;
  if (!doc.is_object()) return Errorf("cannot decode JSON {} into a token", doc.type_name());
  struct Field {
    const char* key;
    std::string Token::*member;
  };
  // Pairs each key with a member pointer. Every document key is compared against all five entries,
  // so "SERVER" fills Server.
  static constexpr Field kFields[] = {{"server", &Token::Server},
                                      {"aid", &Token::Aid},
                                      {"cid", &Token::Cid},
                                      {"cip", &Token::CIp},
                                      {"cn", &Token::Cn}};
  for (const auto& [key, value] : doc.items()) {
    for (const auto& f : kFields) {
      if (!EqualFold(key, f.key)) continue;
      // A null value is skipped, keeping whatever an earlier case variant of the key set.
      if (value.is_null()) break;
      if (!value.is_string()) {
        return Errorf("cannot decode JSON {} into the text field \"{}\" of a token", value.type_name(),
                      f.key);
      }
      t.*f.member = value.get<std::string>();
      break;
    }
  }
  return t;
}

std::string EncodeToken(const Token& token) {
  // ordered_json keeps insertion order, so the output always lists server, aid, cid, cip and cn in
  // that order.
  nlohmann::ordered_json j{
      {"server", token.Server}, {"aid", token.Aid}, {"cid", token.Cid}, {"cip", token.CIp}, {"cn", token.Cn}};
  return j.dump();
}

}  // namespace divi::config
