/*
 * Keeps the client's settings in two YAML mapping files in one directory: the configuration and a
 * password file. Each file is held in memory by a YamlFile, and every change rewrites the whole
 * file. ConfigStore::Open creates the directory and files, loads both, fills defaults and sets the
 * password file's mode. Reads then use case-folded keys, and the token list is decoded from a
 * sequence and changed through UpdateTokens as one read-modify-write. Init installs one store for
 * the process, and the free functions forward to it.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "applog/applog.h"
#include "config/file_util.h"

namespace divi::config {

using internal::CreateEmptyIfMissing;
using internal::MakeDirs;
using internal::ReadFile;
using internal::RemoveStaleTemps;
using internal::WriteFileAtomic;

namespace {

// Owner-only read and write for both files.
constexpr mode_t kFileMode = 0600;
// Owner-only access to the configuration directory.
constexpr mode_t kDirMode = 0700;

// Plain scalars carry the tag "?"; every other scalar is text.
constexpr char kPlainTag[] = "?";
// Text() tags its values with this, so Emit quotes them when their plain form would read back as
// another type.
constexpr char kTextTag[] = "!";

// Converts through unsigned char because std::tolower on a negative char value is undefined.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A scalar kept as text on output. For example, Text("no") is written as "no" in double quotes, so
// it does not read back as a boolean.
YAML::Node Text(std::string_view s) {
  YAML::Node n{std::string(s)};
  n.SetTag(kTextTag);
  return n;
}

// A scalar written bare, so Plain(false) reads back as a boolean and Plain(5) as a number.
template <typename T>
YAML::Node Plain(T v) {
  YAML::Node n{v};
  n.SetTag(kPlainTag);
  return n;
}

// Whether a text written plain would read back as something else (null, a
// boolean or a number) in YAML 1.1 or 1.2.
bool NeedsQuotes(const std::string& s) {
  // An empty plain value would read back as null.
  if (s.empty()) return true;
  static const char* const kWords[] = {
      "~",   "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE", "y",   "Y",   "yes",
      "Yes", "YES",  "n",    "N",    "no",   "No",   "NO",   "on",    "On",    "ON",    "off", "Off", "OFF"};
  for (const char* w : kWords) {
    if (s == w) return true;
  }
  // Matches decimal and float forms with underscores, hex, octal with or without "o", binary,
  // colon-separated forms such as 1:30, and infinity and NaN. For example, "8080", "0x1F" and
  // "1_000" all match.
  static const std::regex kNumber(R"([-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?)"
                                  R"(|[-+]?0[xX][0-9a-fA-F_]+|[-+]?0[oO]?[0-7_]+|[-+]?0[bB][01_]+)"
                                  R"(|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?)"
                                  R"(|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  return std::regex_match(s, kNumber);
}

void Emit(YAML::Emitter& out, const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      // Any scalar not tagged "?" (Text() values and scalars loaded in quotes) is double-quoted
      // only when needed, so a round trip keeps each value's type.
      if (n.Tag() != kPlainTag && NeedsQuotes(n.Scalar())) {
        out << YAML::DoubleQuoted << n.Scalar();
      } else {
        out << n.Scalar();
      }
      break;
    case YAML::NodeType::Sequence:
      if (n.size() == 0) out << YAML::Flow;  // "[]" on the key's line
      out << YAML::BeginSeq;
      for (const auto& item : n) Emit(out, item);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Map:
      if (n.size() == 0) out << YAML::Flow;
      out << YAML::BeginMap;
      for (const auto& kv : n) {
        out << YAML::Key;
        Emit(out, kv.first);
        out << YAML::Value;
        Emit(out, kv.second);
      }
      out << YAML::EndMap;
      break;
    default:
      // Null and undefined nodes are written as YAML null.
      out << YAML::Null;
  }
}

// The text of a scalar ("" for null), or nothing for a mapping or sequence.
std::optional<std::string> ScalarText(const YAML::Node& n) {
  // Undefined and null both give "", so a missing key and an empty value read the same.
  if (!n.IsDefined() || n.IsNull()) return std::string();
  if (n.IsScalar()) return n.Scalar();
  return std::nullopt;
}

// True for 1, t, T, TRUE, true or True under any tag, or for a plain-tagged whole number other
// than 0. Quoted "2", "yes", "on", missing and non-scalar nodes are false. Example: log_able: 2 is
// true, while log_able: "2" is false.
bool TextToBool(const YAML::Node& n) {
  if (!n.IsDefined() || !n.IsScalar()) return false;
  const std::string& s = n.Scalar();
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return n.Tag() == kPlainTag && ec == std::errc() && end == s.data() + s.size() && v != 0;
}

// Keys name, areaname, token and usetime match in any case; other keys and non-scalar keys are
// skipped. A null entry gives a default TokenConfig, and index only labels error messages.
Result<TokenConfig> DecodeTokenEntry(const YAML::Node& n, size_t index) {
  TokenConfig t;
  if (!n.IsDefined() || n.IsNull()) return t;
  if (!n.IsMap()) return Errorf("token[{}] is not a mapping", index);
  for (const auto& kv : n) {
    auto key_text = ScalarText(kv.first);
    if (!key_text) continue;
    std::string key = Lower(*key_text);
    std::string* field = key == "name"       ? &t.Name
                         : key == "areaname" ? &t.AreaName
                         : key == "token"    ? &t.Token
                                             : nullptr;
    auto value = ScalarText(kv.second);
    if (field != nullptr) {
      // A null value sets the field to "", while a mapping or sequence is an error.
      if (!value) return Errorf("token[{}].{} is not a text", index, key);
      *field = *value;
    } else if (key == "usetime") {
      if (!value) return Errorf("token[{}].usetime is not an integer", index);
      // An empty or null usetime keeps the default value.
      if (value->empty()) continue;
      const char* b = value->data();
      const char* e = b + value->size();
      // from_chars does not accept a leading '+', so one is skipped here. "+30" reads as 30, while
      // "30s" or "3.5" fail.
      if (*b == '+') ++b;
      auto [end, ec] = std::from_chars(b, e, t.UseTime);
      if (ec != std::errc() || end != e) {
        return Errorf("token[{}].usetime is not an integer: {}", index, *value);
      }
    }
  }
  return t;
}

Result<std::vector<TokenConfig>> DecodeTokenList(const YAML::Node& n) {
  std::vector<TokenConfig> list;
  // Absent or null gives an empty list, as does empty text; any other text is an error.
  if (!n.IsDefined() || n.IsNull()) return list;
  if (n.IsScalar()) {
    if (n.Scalar().empty()) return list;
    return Error("token is a text, not a list");
  }
  if (n.IsMap()) {  // a single entry written without its list
    auto t = DecodeTokenEntry(n, 0);
    if (!t) return t.error();
    list.push_back(std::move(*t));
    return list;
  }
  // A sequence is decoded item by item, numbering items from 0 in error messages. The first bad
  // item fails the whole list.
  size_t i = 0;
  for (const auto& item : n) {
    auto t = DecodeTokenEntry(item, i++);
    if (!t) return t.error();
    list.push_back(std::move(*t));
  }
  return list;
}

// Writes every entry with all four lower-case keys. The three texts are tagged so that a token
// such as "123" or "yes" stays quoted, and usetime is written as a bare number.
YAML::Node EncodeTokenList(const std::vector<TokenConfig>& list) {
  YAML::Node seq(YAML::NodeType::Sequence);
  for (const auto& t : list) {
    YAML::Node m(YAML::NodeType::Map);
    m["name"] = Text(t.Name);
    m["areaname"] = Text(t.AreaName);
    m["token"] = Text(t.Token);
    m["usetime"] = Plain(t.UseTime);
    seq.push_back(m);
  }
  return seq;
}

Error NotOpen() { return Error("the configuration store is not open"); }

}  // namespace

// One YAML mapping file held in memory. Each read returns a copy and each
// change writes the whole file under the lock, so reads and writes are whole
// and the file never goes back to an older state.
class YamlFile {
 public:
  // An empty file, or one holding only null, loads as an empty mapping; a top level that is not a
  // mapping is an error. yaml-cpp reports parse failures by throwing, and they become a Result
  // here.
  static Result<std::unique_ptr<YamlFile>> Load(const std::string& path) {
    auto content = ReadFile(path);
    if (!content) return content.error();
    YAML::Node doc;
    try {
      doc = YAML::Load(*content);
    } catch (const std::exception& e) {
      return Errorf("{} is not valid YAML: {}", path, e.what());
    }
    auto file = std::unique_ptr<YamlFile>(new YamlFile(path));
    if (!doc.IsDefined() || doc.IsNull()) return file;
    if (!doc.IsMap())
      return Errorf("{} is not valid YAML configuration: the top level is not a mapping", path);
    // Keys are case-insensitive and kept in lower case.
    for (const auto& kv : doc) {
      // Keys that are mappings or sequences are dropped. When two keys fold to the same lower
      // case, the later value wins.
      auto key = ScalarText(kv.first);
      if (!key) continue;
      // Clone detaches each value from the parsed document.
      file->root_[Lower(*key)] = YAML::Clone(kv.second);
    }
    return file;
  }

  const std::string& path() const { return path_; }

  bool Has(std::string_view key) const {
    std::lock_guard lock(mu_);
    return Find(key).IsDefined();
  }

  // A copy of the value, undefined when missing.
  YAML::Node Get(std::string_view key) const {
    std::lock_guard lock(mu_);
    YAML::Node v = Find(key);
    // Returning a clone keeps callers from changing root_ through the node, which would bypass the
    // lock and the file write.
    return v.IsDefined() ? YAML::Clone(v) : YAML::Node(YAML::NodeType::Undefined);
  }

  // Mappings and sequences read as "".
  std::string GetString(std::string_view key) const { return ScalarText(Get(key)).value_or(""); }

  // Sets the keys and writes the file; on failure the old values come back.
  Status Set(std::vector<std::pair<std::string, YAML::Node>> changes) {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, YAML::Node>> old;
    for (auto& [key, value] : changes) {
      YAML::Node prev = Find(key);
      // Each previous value is cloned before it is overwritten, so the rollback still has it; an
      // absent key is recorded as undefined.
      old.emplace_back(key, prev.IsDefined() ? YAML::Clone(prev) : YAML::Node(YAML::NodeType::Undefined));
      root_[key] = value;
    }
    Status s = WriteLocked();
    if (!s) {
      for (auto& [key, prev] : old) {
        if (prev.IsDefined()) {
          root_[key] = prev;
        } else {
          // Keys that did not exist before are removed, so a failed write leaves the mapping as it
          // was.
          root_.remove(key);
        }
      }
    }
    return s;
  }

  Status Set(std::string key, YAML::Node value) {
    std::vector<std::pair<std::string, YAML::Node>> changes;
    changes.emplace_back(std::move(key), std::move(value));
    return Set(std::move(changes));
  }

 private:
  explicit YamlFile(std::string path) : path_(std::move(path)), root_(YAML::NodeType::Map) {}

  // Reads through a const reference because yaml-cpp's const operator[] looks up without adding
  // the key. Callers must hold mu_.
  YAML::Node Find(std::string_view key) const {
    const YAML::Node& root = root_;
    return root[std::string(key)];
  }

  // Runs with mu_ held. Keys are written in sorted order, so layout does not depend on insertion
  // order; for example, token, log_able and auto_start come out as auto_start, log_able, token. An
  // empty mapping writes an empty file, and non-empty text ends with a newline.
  Status WriteLocked() {
    std::vector<std::string> keys;
    for (const auto& kv : root_) keys.push_back(kv.first.Scalar());
    std::sort(keys.begin(), keys.end());
    YAML::Emitter out;
    if (!keys.empty()) {
      out << YAML::BeginMap;
      for (const auto& key : keys) {
        out << YAML::Key << key << YAML::Value;
        Emit(out, Find(key));
      }
      out << YAML::EndMap;
    }
    // An emitter error returns before the file is touched.
    if (!out.good()) return Errorf("encode {}: {}", path_, out.GetLastError());
    std::string text = out.c_str();
    if (!text.empty()) text += '\n';
    Status s = WriteFileAtomic(path_, text, kFileMode);
    // Assignments pile up in the document's memory; a fresh copy drops them.
    YAML::Node fresh = YAML::Clone(root_);
    root_.reset(fresh);
    // root_ is rebuilt whether or not the write succeeded, and only then is the write's status
    // returned.
    return s;
  }

  std::string path_;
  // Guards root_; Find and WriteLocked rely on it being held.
  mutable std::mutex mu_;
  YAML::Node root_;  // a mapping
};

ConfigStore::ConfigStore(std::string dir, std::unique_ptr<YamlFile> config, std::unique_ptr<YamlFile> pwd)
    : dir_(std::move(dir)), config_(std::move(config)), pwd_(std::move(pwd)) {}

ConfigStore::~ConfigStore() = default;

std::string ConfigStore::config_path() const { return config_->path(); }
std::string ConfigStore::pwd_path() const { return pwd_->path(); }

Result<std::unique_ptr<ConfigStore>> ConfigStore::Open(const std::string& dir) {
  // Every failure is wrapped as "open configuration".
  auto fail = [](const Error& e) { return e.Wrap("open configuration"); };
  if (dir.empty()) return fail(Error("no configuration directory"));
  if (Status s = MakeDirs(dir, kDirMode); !s) return fail(s.error());
  const std::string config_path = dir + "/" + kConfigFile;
  const std::string pwd_path = dir + "/" + kPwdFile;
  RemoveStaleTemps(config_path);
  RemoveStaleTemps(pwd_path);

  // Both files are read before anything is written, so a file that does not
  // parse stops the start with both files as they were.
  if (Status s = CreateEmptyIfMissing(config_path, kFileMode); !s) return fail(s.error());
  auto config = YamlFile::Load(config_path);
  if (!config) return fail(config.error());
  if (Status s = CreateEmptyIfMissing(pwd_path, kFileMode); !s) return fail(s.error());
  auto pwd = YamlFile::Load(pwd_path);
  if (!pwd) return fail(pwd.error());

  // A missing token gets an empty list and a missing log_able gets false. auto_start is reset to
  // "open" on every open, and all three go out in one write.
  std::vector<std::pair<std::string, YAML::Node>> defaults;
  if (!(*config)->Has("token")) defaults.emplace_back("token", YAML::Node(YAML::NodeType::Sequence));
  if (!(*config)->Has("log_able")) defaults.emplace_back("log_able", Plain(false));
  defaults.emplace_back("auto_start", Text("open"));
  if (Status s = (*config)->Set(std::move(defaults)); !s) return fail(s.error());
  // pwd.yaml may predate the 0600 rule; tighten it.
  struct stat st {};
  // A failed stat skips this step. Only the permission bits are compared, so a mode of 0644
  // becomes 0600.
  if (::stat(pwd_path.c_str(), &st) == 0 && (st.st_mode & 0777) != kFileMode) {
    if (::chmod(pwd_path.c_str(), kFileMode) != 0) {
      return fail(Errorf("chmod {}: {}", pwd_path, std::strerror(errno)));
    }
  }
  return std::unique_ptr<ConfigStore>(new ConfigStore(dir, std::move(*config), std::move(*pwd)));
}

Result<std::vector<TokenConfig>> ConfigStore::GetToken() const {
  auto list = DecodeTokenList(config_->Get("token"));
  // Decode errors name the configuration file's path.
  if (!list) return list.error().Wrap(fmt::format("decode {}", config_->path()));
  return list;
}

Status ConfigStore::WriteTokenLocked(const std::vector<TokenConfig>& list) {
  return config_->Set("token", EncodeTokenList(list));
}

Status ConfigStore::WriteToken(const std::vector<TokenConfig>& list) { return WriteTokenLocked(list); }

// token_mu_ makes the read, the change and the write one step, so two concurrent updates cannot
// both start from the same list and lose a change. If the read fails, change is not called and
// nothing is written.
Status ConfigStore::UpdateTokens(const std::function<void(std::vector<TokenConfig>&)>& change) {
  std::lock_guard lock(token_mu_);
  auto list = GetToken();
  if (!list) return list.error();
  change(*list);
  return WriteTokenLocked(*list);
}

Status ConfigStore::DelToken(std::string_view token) {
  return UpdateTokens([&](std::vector<TokenConfig>& list) {
    // Removes every entry with that token; when none matches, the same list is still written back.
    std::erase_if(list, [&](const TokenConfig& t) { return t.Token == token; });
  });
}

Status ConfigStore::UpdateTokenName(std::string_view token, std::string_view name) {
  return UpdateTokens([&](std::vector<TokenConfig>& list) {
    for (auto& t : list) {
      if (t.Token == token) t.Name = name;
    }
  });
}

// Existing entries with the token get the new name and area but keep their UseTime. use_time is
// used only when a new entry is appended at the end.
Status ConfigStore::UpsertToken(std::string_view token, std::string_view name, std::string_view area_name,
                                int64_t use_time) {
  return UpdateTokens([&](std::vector<TokenConfig>& list) {
    bool found = false;
    for (auto& t : list) {
      if (t.Token != token) continue;
      t.Name = name;
      t.AreaName = area_name;
      found = true;
    }
    if (!found) {
      list.push_back(TokenConfig{std::string(name), std::string(area_name), std::string(token), use_time});
    }
  });
}

Status ConfigStore::UpdateTokenTime(std::string_view token, int64_t use_time) {
  return UpdateTokens([&](std::vector<TokenConfig>& list) {
    for (auto& t : list) {
      if (t.Token == token) t.UseTime = use_time;
    }
  });
}

// Only a token list that fails to decode makes this fail; missing keys read as "" or false.
Result<YamlConfig> ConfigStore::GetYamlConfig() const {
  YamlConfig c;
  auto list = GetToken();
  if (!list) return list.error();
  c.Token = std::move(*list);
  c.PrivateKey = GetString("private_key");
  c.LogLevel = GetBool("log_able");
  c.SaasId = GetString("saas_id");
  c.ClientName = GetString("client_name");
  c.AutoStart = GetString("auto_start");
  return c;
}

// log_able on gives kLevelDebug, and off or missing gives kLevelError. With print set, the choice
// is also written to stdout.
int ConfigStore::GetLogLevel(bool print) const {
  bool on = GetBool("log_able");
  if (print) {
    std::printf("获取日志等级: %s\n", on ? "true" : "false");
    std::fflush(stdout);
  }
  return on ? kLevelDebug : kLevelError;
}

Status ConfigStore::SetLogLevel(bool on) { return config_->Set("log_able", Plain(on)); }

// The flag is unused. The metric is logged and returned as text, "" when unset.
std::string ConfigStore::GetMetric(bool) const {
  std::string metric = GetString("metric");
  applog::App().Info("获取metric:{}", metric);
  return metric;
}

Status ConfigStore::SetSaasId(std::string_view id) { return config_->Set("saas_id", Text(id)); }
Status ConfigStore::SetClientName(std::string_view name) { return config_->Set("client_name", Text(name)); }
Status ConfigStore::SetAutoStart(std::string_view value) { return config_->Set("auto_start", Text(value)); }
Status ConfigStore::SetPrivateKey(std::string_view key) { return config_->Set("private_key", Text(key)); }

// Lower-casing matches Load, which stores every top-level key in lower case, so "Saas_Id" finds
// saas_id.
std::string ConfigStore::GetString(std::string_view key) const { return config_->GetString(Lower(key)); }
bool ConfigStore::GetBool(std::string_view key) const { return TextToBool(config_->Get(Lower(key))); }

// If the password file has been deleted, it is recreated with an empty pwd; the method then
// reports whether a non-empty pwd is held in memory. A failed recreate returns false, and other
// stat errors are ignored.
bool ConfigStore::PwExists() {
  {
    std::lock_guard lock(pwd_mu_);
    struct stat st {};
    if (::stat(pwd_->path().c_str(), &st) != 0 && errno == ENOENT) {
      // Deleted behind our back: recreate it without a password.
      if (!pwd_->Set("pwd", Text(""))) return false;
    }
  }
  // Runs after pwd_mu_ is released; YamlFile's own lock covers this read.
  return !GetPwd().empty();
}

std::string ConfigStore::GetPwd() const { return pwd_->GetString("pwd"); }

Status ConfigStore::SetPwd(std::string_view pwd) {
  std::lock_guard lock(pwd_mu_);
  return pwd_->Set("pwd", Text(pwd));
}

// The process-wide store.

namespace {
std::mutex g_mu;
std::shared_ptr<ConfigStore> g_store;  // guarded by g_mu
}  // namespace

// The store is opened before g_mu is taken, and a failed open leaves any earlier store in place.
Status Init(const std::string& dir) {
  auto store = ConfigStore::Open(dir);
  if (!store) return store.error();
  std::lock_guard lock(g_mu);
  g_store = std::move(*store);
  return {};
}

// Returns a shared copy, so a store in use stays alive even if Init replaces it.
std::shared_ptr<ConfigStore> Default() {
  std::lock_guard lock(g_mu);
  return g_store;
}

namespace {
// Runs op on the process-wide store, or fails when none is open.
template <typename Op>
auto WithStore(Op op) -> decltype(op(std::declval<ConfigStore&>())) {
  // The return type is op's own, so Status and Result operations both get the not-open error in
  // their own type.
  auto s = Default();
  if (!s) return NotOpen();
  return op(*s);
}
}  // namespace

Result<std::vector<TokenConfig>> GetToken() {
  return WithStore([](ConfigStore& s) { return s.GetToken(); });
}
Status WriteToken(const std::vector<TokenConfig>& list) {
  return WithStore([&](ConfigStore& s) { return s.WriteToken(list); });
}
Status UpdateTokens(const std::function<void(std::vector<TokenConfig>&)>& change) {
  return WithStore([&](ConfigStore& s) { return s.UpdateTokens(change); });
}
Status DelToken(std::string_view token) {
  return WithStore([&](ConfigStore& s) { return s.DelToken(token); });
}
Status UpdateTokenName(std::string_view token, std::string_view name) {
  return WithStore([&](ConfigStore& s) { return s.UpdateTokenName(token, name); });
}
Status UpsertToken(std::string_view token, std::string_view name, std::string_view area_name,
                   int64_t use_time) {
  return WithStore([&](ConfigStore& s) { return s.UpsertToken(token, name, area_name, use_time); });
}
Status UpdateTokenTime(std::string_view token, int64_t use_time) {
  return WithStore([&](ConfigStore& s) { return s.UpdateTokenTime(token, use_time); });
}
Result<YamlConfig> GetYamlConfig() {
  return WithStore([](ConfigStore& s) { return s.GetYamlConfig(); });
}
Status SetLogLevel(bool on) {
  return WithStore([&](ConfigStore& s) { return s.SetLogLevel(on); });
}
Status SetSaasId(std::string_view id) {
  return WithStore([&](ConfigStore& s) { return s.SetSaasId(id); });
}
Status SetClientName(std::string_view name) {
  return WithStore([&](ConfigStore& s) { return s.SetClientName(name); });
}
Status SetAutoStart(std::string_view value) {
  return WithStore([&](ConfigStore& s) { return s.SetAutoStart(value); });
}
Status SetPrivateKey(std::string_view key) {
  return WithStore([&](ConfigStore& s) { return s.SetPrivateKey(key); });
}
Status SetPwd(std::string_view pwd) {
  return WithStore([&](ConfigStore& s) { return s.SetPwd(pwd); });
}

// With no store open, this acts as log_able off: it prints false when asked and returns
// kLevelError.
int GetLogLevel(bool print) {
  auto s = Default();
  if (!s) {
    if (print) {
      std::printf("获取日志等级: false\n");
      std::fflush(stdout);
    }
    return kLevelError;
  }
  return s->GetLogLevel(print);
}

// Like the getters below, this reads as empty or false when no store is open, instead of failing.
std::string GetMetric(bool flag) {
  auto s = Default();
  return s ? s->GetMetric(flag) : std::string();
}

std::string GetString(std::string_view key) {
  auto s = Default();
  return s ? s->GetString(key) : std::string();
}

bool GetBool(std::string_view key) {
  auto s = Default();
  return s && s->GetBool(key);
}

bool PwExists() {
  auto s = Default();
  return s && s->PwExists();
}

std::string GetPwd() {
  auto s = Default();
  return s ? s->GetPwd() : std::string();
}

}  // namespace divi::config
