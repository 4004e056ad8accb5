// Output descriptions of the core logger and their process-wide list.
//
// The engine's Config carries a list of CoreConfig entries (serialized with the
// field names as JSON keys); the application and the engine append entries to
// CoreConfigs(), and every logger built by New() writes to all usable entries.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace divi::mlog {

struct CoreConfig {
  std::string OutputType;    // "file" or "console" (exact); anything else: ignored
  std::string OutputPath;    // file path, or "stderr" (any case) for the standard error stream
  std::string Level;         // "debug" ... "fatal", any case; empty or unknown: "info"
  std::string EncodeType;    // "json" (exact) for JSON lines; anything else: tab-separated text
  bool EncodeColor = false;  // level text wrapped in a terminal colour sequence, in files too

  bool operator==(const CoreConfig&) const = default;
};

// JSON keys are the field names, in this order: "OutputType", "OutputPath",
// "Level", "EncodeType", "EncodeColor" (a boolean). Missing keys keep their
// defaults. Works with nlohmann::json and nlohmann::ordered_json.
template <typename Json>
void to_json(Json& j, const CoreConfig& c) {
  j = Json::object();
  j["OutputType"] = c.OutputType;
  j["OutputPath"] = c.OutputPath;
  j["Level"] = c.Level;
  j["EncodeType"] = c.EncodeType;
  j["EncodeColor"] = c.EncodeColor;
}
template <typename Json>
void from_json(const Json& j, CoreConfig& c) {
  c.OutputType = j.value("OutputType", std::string());
  c.OutputPath = j.value("OutputPath", std::string());
  c.Level = j.value("Level", std::string());
  c.EncodeType = j.value("EncodeType", std::string());
  c.EncodeColor = j.value("EncodeColor", false);
}

// The process-wide list: starts empty, only grows, never de-duplicated.
class CoreConfigList {
 public:
  void Append(CoreConfig c);
  void Append(const std::vector<CoreConfig>& cs);
  std::vector<CoreConfig> Snapshot() const;  // a copy taken under the lock

 private:
  mutable std::mutex mu_;
  std::vector<CoreConfig> list_;
};

CoreConfigList& CoreConfigs();

}  // namespace divi::mlog
