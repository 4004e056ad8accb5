// The configuration store: config.yaml (settings and saved tokens) and
// pwd.yaml (the management password) in one directory, "./data/conf" by
// default.
//
// Both files are read once when the store opens and held in memory; values
// set at run time replace those read, and every change rewrites its file whole
// and atomically (a crash leaves the old or the new file, never a torn one).
// Both files hold secrets: they are written with mode 0600 and the
// directories created with 0700. A change whose write fails is undone in
// memory too, so memory and file agree.
//
// Single-key reads and writes are each whole. Read-change-write updates of the
// saved-token list go through UpdateTokens (or the helpers built on it), which
// hold one lock from the read to the end of the write so that no update is
// lost; a bare GetToken followed by WriteToken is not safe against another
// updater.
//
// Errors are values. GetToken and the setters return them where the caller
// must decide: the start-up and facade tasks end the process, the management
// API answers a failed request.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/records.h"

namespace divi::config {

inline constexpr char kDefaultDir[] = "./data/conf";
inline constexpr char kConfigFile[] = "config.yaml";
inline constexpr char kPwdFile[] = "pwd.yaml";

// Level codes of the application loggers returned by GetLogLevel.
inline constexpr int kLevelDebug = 1;
inline constexpr int kLevelError = 4;

class YamlFile;  // one YAML file held in memory

class ConfigStore {
 public:
  // Opens the store in dir: creates dir (0700) and missing files, reads and
  // parses both files, then writes the defaults (an empty token list and
  // log_able false where missing, auto_start "open" always). A file that does
  // not read or parse is an error naming it, and that file is left untouched.
  static Result<std::unique_ptr<ConfigStore>> Open(const std::string& dir = kDefaultDir);

  ~ConfigStore();
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  const std::string& dir() const { return dir_; }
  std::string config_path() const;
  std::string pwd_path() const;

  // Saved tokens.
  Result<std::vector<TokenConfig>> GetToken() const;
  Status WriteToken(const std::vector<TokenConfig>& list);
  // Reads the list, lets change edit it, writes it back, all under the
  // token-list lock. Nothing is written when the read fails.
  Status UpdateTokens(const std::function<void(std::vector<TokenConfig>&)>& change);
  // Removes every entry whose Token equals token (order kept; no match is no
  // error and rewrites the list unchanged).
  Status DelToken(std::string_view token);
  // Sets Name of every entry whose Token equals token.
  Status UpdateTokenName(std::string_view token, std::string_view name);
  // Every entry whose Token equals token gets name and area_name (keeping
  // its UseTime); when none matched, {name, area_name, token, use_time} is
  // appended.
  Status UpsertToken(std::string_view token, std::string_view name, std::string_view area_name,
                     int64_t use_time);
  // Sets UseTime of every entry whose Token equals token.
  Status UpdateTokenTime(std::string_view token, int64_t use_time);

  // The whole config.yaml as a record.
  Result<YamlConfig> GetYamlConfig() const;

  // log_able: 1 (debug) when true, 4 (error) when false or missing. With
  // print set, writes "获取日志等级: <true|false>" on a line of stdout.
  int GetLogLevel(bool print) const;
  Status SetLogLevel(bool on);
  // metric, logged at information level as "获取metric:<value>".
  std::string GetMetric(bool flag = false) const;

  Status SetSaasId(std::string_view id);
  Status SetClientName(std::string_view name);
  Status SetAutoStart(std::string_view value);
  Status SetPrivateKey(std::string_view key);

  // Single keys of config.yaml; a missing key reads as "" or false.
  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  std::string GetPrivateKey() const { return GetString("private_key"); }
  std::string GetSaasId() const { return GetString("saas_id"); }
  std::string GetClientName() const { return GetString("client_name"); }
  std::string GetAutoStart() const { return GetString("auto_start"); }
  std::string GetPort() const { return GetString("port"); }

  // The password store. PwExists recreates a deleted pwd.yaml (then with an
  // empty pwd) and answers whether pwd is a non-empty text.
  bool PwExists();
  std::string GetPwd() const;
  Status SetPwd(std::string_view pwd);

 private:
  ConfigStore(std::string dir, std::unique_ptr<YamlFile> config, std::unique_ptr<YamlFile> pwd);
  Status WriteTokenLocked(const std::vector<TokenConfig>& list);

  std::string dir_;
  std::unique_ptr<YamlFile> config_;
  std::unique_ptr<YamlFile> pwd_;
  std::mutex token_mu_;  // the token-list lock
  std::mutex pwd_mu_;    // recreating a deleted pwd.yaml
};

// The process-wide store, opened once at process initialisation. Init may be
// called again (tests); the previous store is dropped.
Status Init(const std::string& dir = kDefaultDir);
std::shared_ptr<ConfigStore> Default();

// The operations on the process-wide store. Before Init the list operations
// and setters fail, GetLogLevel returns 4 and the getters read empty.
Result<std::vector<TokenConfig>> GetToken();
Status WriteToken(const std::vector<TokenConfig>& list);
Status UpdateTokens(const std::function<void(std::vector<TokenConfig>&)>& change);
Status DelToken(std::string_view token);
Status UpdateTokenName(std::string_view token, std::string_view name);
Status UpsertToken(std::string_view token, std::string_view name, std::string_view area_name,
                   int64_t use_time);
Status UpdateTokenTime(std::string_view token, int64_t use_time);
Result<YamlConfig> GetYamlConfig();
int GetLogLevel(bool print);
Status SetLogLevel(bool on);
std::string GetMetric(bool flag = false);
Status SetSaasId(std::string_view id);
Status SetClientName(std::string_view name);
Status SetAutoStart(std::string_view value);
Status SetPrivateKey(std::string_view key);
std::string GetString(std::string_view key);
bool GetBool(std::string_view key);
bool PwExists();
std::string GetPwd();
Status SetPwd(std::string_view pwd);

}  // namespace divi::config
