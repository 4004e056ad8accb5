// Records of the configuration and of legacy connection tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace divi::config {

// One saved token. YAML keys (config.yaml): name, areaname, token, usetime.
// JSON keys (management API): "name", "areaName", "token", "useTime".
struct TokenConfig {
  std::string Name;      // this node's display name used with the token
  std::string AreaName;  // the network's name; empty when it was not known
  std::string Token;     // network UUID, or an encrypted legacy token
  int64_t UseTime = 0;   // last use, Unix seconds

  bool operator==(const TokenConfig&) const = default;
};

void to_json(nlohmann::json& j, const TokenConfig& t);
void from_json(const nlohmann::json& j, TokenConfig& t);

// A decrypted legacy connection token: a JSON object of five texts.
// Server, CIp and Cn must be non-empty for a connect; Aid and Cid are carried.
struct Token {
  std::string Server;  // "server"
  std::string Aid;     // "aid"
  std::string Cid;     // "cid"
  std::string CIp;     // "cip"
  std::string Cn;      // "cn"

  bool operator==(const Token&) const = default;
};

// Decodes the JSON text of a Token. Keys match case-insensitively, unknown
// keys are ignored, a missing key or null leaves the field empty, and a later
// duplicate wins; anything but an object (or null) or a non-text value is an
// error.
Result<Token> DecodeToken(std::string_view json_text);

// The JSON text {"server","aid","cid","cip","cn"} of a Token.
std::string EncodeToken(const Token& token);

// The record of config.yaml.
struct YamlConfig {
  std::string PrivateKey;          // private_key
  std::vector<TokenConfig> Token;  // token
  bool LogLevel = false;           // log_able
  std::string SaasId;              // saas_id
  std::string ClientName;          // client_name
  std::string AutoStart;           // auto_start
};

// A member as the management page knows it (JSON keys in comments). No
// operation of the client fills or reads it; times are RFC 3339 texts.
struct LocalPeer {
  std::string Name;              // "name"
  std::string Mode;              // "mode"
  std::string InnerIp;           // "innerIp"
  std::string ConfigAddTime;     // "configAddTime"
  std::string ConfigUpdateTime;  // "configUpdateTime"
  std::string ConfigDelTime;     // "configDelTime"
  std::string OsName;            // "osName"
  std::string ControlPort;       // "controlPort"
  int64_t FailCount = 0;         // "failCount"
  std::string LibP2PId;          // "libP2PId"
  std::string ClientId;          // "clientId"
};

// The user of a management login.
struct UserInfo {
  std::string UserName;
};

}  // namespace divi::config
