// The engine's core logger: named, levelled loggers that write to the combined
// output built from CoreConfigs().
//
//   auto log = mlog::New("core");
//   log.Infof("peer {} connected", id);          // fmt template
//   log.Info("dropped ", n, " packets");          // values concatenated
//   log.Infow("route added", "dst", prefix);      // message with fields
//   auto plog = log.Named(short_id).With("peer", short_id);
//
// Text line:  time TAB level [TAB name] [TAB caller] TAB message [TAB {fields}] "\n"
// JSON line:  {"L":level,"T":time[,"N":name][,"C":caller],"M":message[,fields...]} "\n"
// Time is local "2006-01-02 15:04:05"; the caller ("dir/file.cc:42") is written
// by console outputs only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/mlog/config.h"
#include "core/mlog/format.h"
#include "core/mlog/writer.h"
#include "libp2p/log/log.h"

namespace divi::mlog {

enum class Level : int8_t {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5
};

// "DEBUG", "INFO", ... "FATAL".
std::string_view LevelText(Level l);
// Any case; empty or unknown names give info.
Level ParseLevel(std::string_view name);

enum class Encoding { kText, kJson };

// One member of a combined output.
struct Output {
  Level threshold = Level::kInfo;
  Encoding encoding = Encoding::kText;
  bool color = false;  // level text wrapped in ESC[<n>m ... ESC[0m
  bool caller = true;  // write the caller column / "C" key
  std::shared_ptr<Writer> writer;
};

// A combined output: every entry goes to each member, in order, whose threshold it reaches.
struct Core {
  std::vector<Output> outputs;
  Level MinLevel() const;  // the lowest threshold; above fatal when there is no member
};

// One output per usable entry of CoreConfigs(); the default console output
// (standard output, info, text, colour) when none is usable.
Core NewCore();
// The same over a given list (NewCore uses a copy of CoreConfigs()).
Core BuildCore(const std::vector<CoreConfig>& configs);
// Standard output or standard error; the caller is written.
Output ConsoleCore(const CoreConfig& c);
// A rotating file (20 MB, 10 backups, 10 days, gzip); no caller. Makes the
// file's directory; none when that fails.
std::optional<Output> FileCore(const CoreConfig& c);
std::optional<Output> FileCore(const CoreConfig& c, const RotateOptions& rotation);
RotateOptions CoreFileRotation();

// One entry as the encoders see it.
struct Entry {
  Level level = Level::kInfo;
  std::chrono::system_clock::time_point time;
  std::string_view name;
  const SourceLocation* caller = nullptr;
  std::string_view message;
  std::string_view context;  // the logger's own fields, encoded: "k":v,"k2":v2
  const Field* fields = nullptr;
  size_t nfields = 0;
};
// The exact line (with its "\n") that `out` writes for `e`.
std::string EncodeEntry(const Output& out, const Entry& e);

// Thrown by the Panic forms after the entry is written.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct LoggerOptions {
  bool add_caller = true;
  std::optional<Level> min_level;  // raises the logger's level above its outputs'
  Clock clock;                     // the system clock when empty
};
using Option = std::function<void(LoggerOptions&)>;
Option IncreaseLevel(Level l);
Option WithCaller(bool enabled);
Option WithClock(Clock clock);

class Logger;

// The strictly typed logger under Logger: a message plus typed fields.
class BaseLogger {
 public:
  BaseLogger();  // writes nowhere
  explicit BaseLogger(Core core, LoggerOptions opts = {});

  bool Enabled(Level l) const;
  Level MinLevel() const;
  const std::string& name() const;

  // Writes the entry to every output it reaches; then a Panic entry throws
  // PanicError and a Fatal entry ends the process with status 1 (both even
  // when no output writes them).
  void Write(Level l, std::string_view message, const Field* fields, size_t n, SourceLocation loc) const;
  void Log(Level l, Msg msg, std::initializer_list<Field> fields = {}) const {
    Write(l, msg.text, fields.begin(), fields.size(), msg.loc);
  }

  BaseLogger Named(std::string_view name) const;
  BaseLogger With(std::vector<Field> fields) const;
  BaseLogger WithLazy(std::function<std::vector<Field>()> fields) const;
  BaseLogger WithOptions(const std::vector<Option>& options) const;
  Status Sync() const;
  Logger Sugar() const;

  struct State;

 private:
  explicit BaseLogger(std::shared_ptr<const State> s) : s_(std::move(s)) {}
  std::shared_ptr<const State> s_;
};

namespace detail {
inline void AppendKV(std::vector<Field>&) {}
template <typename K, typename... Rest>
void AppendKV(std::vector<Field>& out, K&& k, Rest&&... rest);
template <typename K, typename V, typename... Rest>
void AppendKVPair(std::vector<Field>& out, const K& k, const V& v, Rest&&... rest) {
  static_assert(std::is_convertible_v<const K&, std::string_view>, "field keys are strings");
  out.push_back(Any(std::string_view(k), v));
  AppendKV(out, std::forward<Rest>(rest)...);
}
template <typename K, typename... Rest>
void AppendKV(std::vector<Field>& out, K&& k, Rest&&... rest) {
  if constexpr (std::is_same_v<std::remove_cvref_t<K>, Field>) {
    out.push_back(std::forward<K>(k));
    AppendKV(out, std::forward<Rest>(rest)...);
  } else {
    static_assert(sizeof...(Rest) > 0, "a field key without a value");
    AppendKVPair(out, k, std::forward<Rest>(rest)...);
  }
}
}  // namespace detail

// The loosely typed logger: any values, fmt templates, key/value pairs.
// Cheap to copy; every operation may be called from any thread.
class Logger {
 public:
  Logger() = default;  // writes nowhere
  explicit Logger(BaseLogger base) : base_(std::move(base)) {}

  // The four forms with the level given: values concatenated (a blank between
  // two neighbours only when neither is a string), an fmt template, values
  // separated by blanks, a message with key/value pairs (or Fields).
  void Log(mlog::Level l, SourceLocation loc = SourceLocation::current()) const {
    Emit(l, {}, nullptr, 0, loc);
  }
  template <typename... T>
  void Log(mlog::Level l, const Arg& first, const T&... rest) const {
    if (!Wanted(l)) return;
    const std::array<detail::ArgView, 1 + sizeof...(T)> v{first.view, detail::ArgView(rest)...};
    std::string msg;
    detail::Concat(msg, v.data(), v.size(), false);
    Emit(l, msg, nullptr, 0, first.loc);
  }
  template <typename... T>
  void Logf(mlog::Level l, Fmt<T...> f, T&&... args) const {
    if (!Wanted(l)) return;
    Emit(l, fmt::format(f.str, std::forward<T>(args)...), nullptr, 0, f.loc);
  }
  template <typename... T>
  void Logln(mlog::Level l, const Arg& first, const T&... rest) const {
    if (!Wanted(l)) return;
    const std::array<detail::ArgView, 1 + sizeof...(T)> v{first.view, detail::ArgView(rest)...};
    std::string msg;
    detail::Concat(msg, v.data(), v.size(), true);
    Emit(l, msg, nullptr, 0, first.loc);
  }
  template <typename... KV>
  void Logw(mlog::Level l, Msg msg, KV&&... kv) const {
    if (!Wanted(l)) return;
    std::vector<Field> fields;
    fields.reserve(sizeof...(KV));
    detail::AppendKV(fields, std::forward<KV>(kv)...);
    Emit(l, msg.text, fields.data(), fields.size(), msg.loc);
  }

#define DIVI_MLOG_FORMS(Name, Lvl)                                                   \
  void Name(SourceLocation loc = SourceLocation::current()) const { Log(Lvl, loc); } \
  template <typename... T>                                                           \
  void Name(const Arg& first, const T&... rest) const {                              \
    Log(Lvl, first, rest...);                                                        \
  }                                                                                  \
  template <typename... T>                                                           \
  void Name##f(Fmt<T...> f, T&&... args) const {                                     \
    Logf<T...>(Lvl, f, std::forward<T>(args)...);                                    \
  }                                                                                  \
  template <typename... T>                                                           \
  void Name##ln(const Arg& first, const T&... rest) const {                          \
    Logln(Lvl, first, rest...);                                                      \
  }                                                                                  \
  template <typename... KV>                                                          \
  void Name##w(Msg msg, KV&&... kv) const {                                          \
    Logw(Lvl, msg, std::forward<KV>(kv)...);                                         \
  }
  DIVI_MLOG_FORMS(Debug, mlog::Level::kDebug)
  DIVI_MLOG_FORMS(Info, mlog::Level::kInfo)
  DIVI_MLOG_FORMS(Warn, mlog::Level::kWarn)
  DIVI_MLOG_FORMS(Error, mlog::Level::kError)
  DIVI_MLOG_FORMS(DPanic, mlog::Level::kDPanic)
  DIVI_MLOG_FORMS(Panic, mlog::Level::kPanic)
  DIVI_MLOG_FORMS(Fatal, mlog::Level::kFatal)
#undef DIVI_MLOG_FORMS

  // The lowest level any output of this logger writes.
  mlog::Level Level() const { return base_.MinLevel(); }
  // name "parent.name" ("name" when the parent has none; this logger when empty).
  Logger Named(std::string_view name) const { return Logger(base_.Named(name)); }
  // Adds the key/value pairs (or Fields) to every entry.
  template <typename... KV>
  Logger With(KV&&... kv) const {
    std::vector<Field> fields;
    detail::AppendKV(fields, std::forward<KV>(kv)...);
    return Logger(base_.With(std::move(fields)));
  }
  // As With, but the values are encoded only when the first entry is written.
  template <typename... KV>
  Logger WithLazy(KV... kv) const {
    return Logger(base_.WithLazy([... kv = std::move(kv)]() {
      std::vector<Field> fields;
      detail::AppendKV(fields, kv...);
      return fields;
    }));
  }
  template <typename... O>
  Logger WithOptions(O&&... options) const {
    return Logger(base_.WithOptions({Option(std::forward<O>(options))...}));
  }
  const BaseLogger& Desugar() const { return base_; }
  Status Sync() const { return base_.Sync(); }
  const std::string& name() const { return base_.name(); }

 private:
  bool Wanted(mlog::Level l) const { return l >= mlog::Level::kPanic || base_.Enabled(l); }
  void Emit(mlog::Level l, std::string_view msg, const Field* f, size_t n, SourceLocation loc) const {
    base_.Write(l, msg, f, n, loc);
  }
  BaseLogger base_;
};

// A logger named `name` over a freshly built NewCore().
Logger New(std::string_view name);

// The combined output as a sink for the libp2p stack's logging hook: entries
// carry the component as the logger name. InstallLibP2PSink builds NewCore()
// and installs it with the lowest level the outputs write.
libp2p::log::Sink LibP2PSink(Core core);
void InstallLibP2PSink();

}  // namespace divi::mlog
