// The core logger is written on fmt alone. spdlog's log message has no
// structured fields and no child loggers with context, its pattern formatter
// would have to be replaced whole to produce these exact lines (JSON lines,
// colour in files, caller as "dir/file:line"), and its rotating sink neither
// stamps backups with the time nor keeps them by age or compresses them; what
// would remain of it is a mutex around a write.
#include "core/mlog/logger.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/mlog/localtime.h"

namespace divi::mlog {
namespace {

// Only s is folded to lower case, so lower must already be all lower case.
bool EqualsLower(std::string_view s, std::string_view lower) {
  return s.size() == lower.size() && std::equal(s.begin(), s.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// ANSI foreground colour codes. Error and every level above it share the last one.
int ColorOf(Level l) {
  switch (l) {
    case Level::kDebug:
      return 35;
    case Level::kInfo:
      return 34;
    case Level::kWarn:
      return 33;
    default:
      return 31;
  }
}

// Whole seconds only. Neither the nanoseconds nor the zone offset are written.
void AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
  const LocalTime lt = ToLocal(t);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}", lt.tm.tm_year + 1900,
                 lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
}

void AppendLevel(std::string& out, Level l, bool color) {
  if (color) {
    fmt::format_to(std::back_inserter(out), "\x1b[{}m{}\x1b[0m", ColorOf(l), LevelText(l));
  } else {
    out.append(LevelText(l));
  }
}

// "dir/file.cc:42": the last directory and the file name of the call.
void AppendCaller(std::string& out, const SourceLocation& loc) {
  std::string_view file = loc.file_name();
  size_t cut = file.find_last_of("/\\");
  // The cut > 0 test keeps cut - 1 from wrapping. "/src/core/mlog/logger.cc" becomes
  // "mlog/logger.cc", and a name with no separator is kept whole.
  if (cut != std::string_view::npos && cut > 0) {
    const size_t dir = file.find_last_of("/\\", cut - 1);
    if (dir != std::string_view::npos) file.remove_prefix(dir + 1);
  }
  out.append(file);
  fmt::format_to(std::back_inserter(out), ":{}", loc.line());
}

void AppendFields(std::string& out, const Entry& e) {
  // The context is already comma-joined JSON members, so the first field needs a comma only when
  // context precedes it.
  bool first = e.context.empty();
  out.append(e.context);
  for (size_t i = 0; i < e.nfields; i++) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, e.fields[i].key);
    out.push_back(':');
    out.append(e.fields[i].json);
  }
}

}  // namespace

std::string_view LevelText(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
    case Level::kDPanic:
      return "DPANIC";
    case Level::kPanic:
      return "PANIC";
    case Level::kFatal:
      return "FATAL";
  }
  // Reached only for values outside the enumerators.
  return "INFO";
}

Level ParseLevel(std::string_view name) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"debug", Level::kDebug}, {"info", Level::kInfo},     {"warn", Level::kWarn},
      {"error", Level::kError}, {"dpanic", Level::kDPanic}, {"panic", Level::kPanic},
      {"fatal", Level::kFatal},
  };
  for (const auto& [text, level] : kNames) {
    if (EqualsLower(name, text)) return level;
  }
  // Empty or unknown names fall back to info, matching the CoreConfig rule.
  return Level::kInfo;
}

Level Core::MinLevel() const {
  // Above fatal: nothing is enabled.
  auto min = static_cast<int>(Level::kFatal) + 1;
  // With no outputs the result stays one above fatal, so a logger on an empty core enables no
  // level.
  for (const Output& o : outputs) min = std::min(min, static_cast<int>(o.threshold));
  return static_cast<Level>(min);
}

std::string EncodeEntry(const Output& out, const Entry& e) {
  std::string line;
  line.reserve(64 + e.message.size() + e.context.size());
  const bool caller = out.caller && e.caller != nullptr;
  if (out.encoding == Encoding::kJson) {
    std::string text;
    line.append("{\"L\":");
    AppendLevel(text, e.level, out.color);
    AppendJsonString(line, text);
    line.append(",\"T\":");
    text.clear();
    AppendTime(text, e.time);
    AppendJsonString(line, text);
    if (!e.name.empty()) {
      line.append(",\"N\":");
      AppendJsonString(line, e.name);
    }
    if (caller) {
      line.append(",\"C\":");
      text.clear();
      AppendCaller(text, *e.caller);
      AppendJsonString(line, text);
    }
    line.append(",\"M\":");
    AppendJsonString(line, e.message);
    if (!e.context.empty() || e.nfields > 0) {
      line.push_back(',');
      AppendFields(line, e);
    }
    line.append("}\n");
    return line;
  }
  // The text form is tab-separated: time, level, the name and caller when present, the message,
  // then the fields inside braces.
  AppendTime(line, e.time);
  line.push_back('\t');
  AppendLevel(line, e.level, out.color);
  if (!e.name.empty()) {
    line.push_back('\t');
    line.append(e.name);
  }
  if (caller) {
    line.push_back('\t');
    AppendCaller(line, *e.caller);
  }
  line.push_back('\t');
  line.append(e.message);
  if (!e.context.empty() || e.nfields > 0) {
    line.append("\t{");
    AppendFields(line, e);
    line.push_back('}');
  }
  line.push_back('\n');
  return line;
}

Output ConsoleCore(const CoreConfig& c) {
  Output o;
  o.threshold = ParseLevel(c.Level);
  o.encoding = c.EncodeType == "json" ? Encoding::kJson : Encoding::kText;
  o.color = c.EncodeColor;
  o.caller = true;
  // Console outputs always record the caller, and any path other than "stderr" writes to standard
  // output.
  o.writer = EqualsLower(c.OutputPath, "stderr") ? StderrWriter() : StdoutWriter();
  return o;
}

RotateOptions CoreFileRotation() {
  RotateOptions r;
  // Rotation at 20 MB, keeping at most 10 compressed backups that are at most 10 days old.
  r.max_bytes = 20 * kMegabyte;
  r.max_backups = 10;
  r.max_age_days = 10;
  r.compress = true;
  return r;
}

std::optional<Output> FileCore(const CoreConfig& c) { return FileCore(c, CoreFileRotation()); }

std::optional<Output> FileCore(const CoreConfig& c, const RotateOptions& rotation) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(c.OutputPath).parent_path();
  // A bare file name has an empty parent and skips the check. Otherwise, a parent that cannot be
  // created or is not a directory drops the output.
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec)) return std::nullopt;
  }
  Output o;
  o.threshold = ParseLevel(c.Level);
  o.encoding = c.EncodeType == "json" ? Encoding::kJson : Encoding::kText;
  o.color = c.EncodeColor;
  // File outputs never record the caller, whatever the logger's options.
  o.caller = false;
  o.writer = OpenRotatingFile(c.OutputPath, rotation);
  return o;
}

namespace {
CoreConfig DefaultConsole() {
  CoreConfig c;
  c.EncodeColor = true;
  return c;
}
}  // namespace

Core NewCore() { return BuildCore(CoreConfigs().Snapshot()); }

Core BuildCore(const std::vector<CoreConfig>& configs) {
  Core core;
  for (const CoreConfig& c : configs) {
    // OutputType is compared exactly. Entries of another type, and file entries whose directory
    // fails, are skipped without notice.
    if (c.OutputType == "file") {
      if (auto o = FileCore(c)) core.outputs.push_back(std::move(*o));
    } else if (c.OutputType == "console") {
      core.outputs.push_back(ConsoleCore(c));
    }
  }
  // With nothing usable, a coloured text console on standard output at info level is used.
  if (core.outputs.empty()) core.outputs.push_back(ConsoleCore(DefaultConsole()));
  return core;
}

// ---- Loggers ----

namespace {

struct LazyFields {
  // Shared through shared_ptr by every logger derived afterwards, so make runs at most once across
  // copies and threads.
  std::once_flag once;
  std::function<std::vector<Field>()> make;
  std::string json;
};

// One piece of a logger's own fields: encoded already, or on first use.
struct ContextPart {
  std::string json;
  std::shared_ptr<LazyFields> lazy;
};

void EncodeFields(std::string& out, const std::vector<Field>& fields) {
  for (const Field& f : fields) {
    if (!out.empty()) out.push_back(',');
    AppendJsonString(out, f.key);
    out.push_back(':');
    out.append(f.json);
  }
}

}  // namespace

// Each derived logger copies the State and shares the Core through a shared_ptr, so derivation
// never changes the parent.
struct BaseLogger::State {
  std::shared_ptr<const Core> core = std::make_shared<const Core>();
  std::string name;
  std::vector<ContextPart> context;
  LoggerOptions opts;
  Level min = Level::kFatal;  // lowest level written

  void Recompute() {
    int m = static_cast<int>(core->MinLevel());
    // An option can only raise the level: the stricter of the core minimum and min_level wins.
    if (opts.min_level) m = std::max(m, static_cast<int>(*opts.min_level));
    min = static_cast<Level>(m);
  }
};

BaseLogger::BaseLogger() : BaseLogger(Core{}) {}

BaseLogger::BaseLogger(Core core, LoggerOptions opts) {
  auto s = std::make_shared<State>();
  s->core = std::make_shared<const Core>(std::move(core));
  s->opts = std::move(opts);
  s->Recompute();
  s_ = std::move(s);
}

bool BaseLogger::Enabled(Level l) const { return l >= s_->min; }
Level BaseLogger::MinLevel() const { return s_->min; }
const std::string& BaseLogger::name() const { return s_->name; }

void BaseLogger::Write(Level l, std::string_view message, const Field* fields, size_t n,
                       SourceLocation loc) const {
  const State& s = *s_;
  // Below the minimum nothing is encoded or written, but panic and fatal still take effect further
  // down.
  if (Enabled(l)) {
    std::string context;
    for (const ContextPart& part : s.context) {
      std::string_view json = part.json;
      if (part.lazy) {
        std::call_once(part.lazy->once, [&] {
          EncodeFields(part.lazy->json, part.lazy->make());
          // Dropping the callable releases whatever it captured once the JSON is cached.
          part.lazy->make = nullptr;
        });
        json = part.lazy->json;
      }
      if (json.empty()) continue;
      if (!context.empty()) context.push_back(',');
      context.append(json);
    }
    Entry e;
    e.level = l;
    e.time = s.opts.clock ? s.opts.clock() : std::chrono::system_clock::now();
    e.name = s.name;
    // The pointer refers to the parameter, which outlives this call because each output is encoded
    // and written before Write returns.
    e.caller = s.opts.add_caller ? &loc : nullptr;
    e.message = message;
    e.context = context;
    e.fields = fields;
    e.nfields = n;
    for (const Output& out : s.core->outputs) {
      if (l < out.threshold || !out.writer) continue;
      // Each output encodes the entry its own way. A failed write is reported on standard error
      // with the time and does not stop the other outputs.
      if (Status st = out.writer->Write(EncodeEntry(out, e)); !st.ok()) {
        std::string when;
        AppendTime(when, std::chrono::system_clock::now());
        std::fprintf(stderr, "%s write error: %s\n", when.c_str(), st.error().message().c_str());
      }
    }
  }
  if (l == Level::kPanic) throw PanicError(std::string(message));
  if (l == Level::kFatal) {
    (void)Sync();
    std::fflush(nullptr);
    // The exit skips destructors and atexit handlers, so outputs are synced and C streams flushed
    // first.
    std::_Exit(1);
  }
}

BaseLogger BaseLogger::Named(std::string_view name) const {
  if (name.empty()) return *this;
  auto s = std::make_shared<State>(*s_);
  // Names nest with dots: a logger named "p2p" given "dial" becomes "p2p.dial".
  s->name = s->name.empty() ? std::string(name) : s->name + "." + std::string(name);
  return BaseLogger(std::move(s));
}

BaseLogger BaseLogger::With(std::vector<Field> fields) const {
  if (fields.empty()) return *this;
  auto s = std::make_shared<State>(*s_);
  ContextPart part;
  EncodeFields(part.json, fields);
  s->context.push_back(std::move(part));
  return BaseLogger(std::move(s));
}

BaseLogger BaseLogger::WithLazy(std::function<std::vector<Field>()> fields) const {
  auto s = std::make_shared<State>(*s_);
  auto lazy = std::make_shared<LazyFields>();
  lazy->make = std::move(fields);
  // The fields are built on the first enabled write of any logger holding this part, not here.
  s->context.push_back(ContextPart{{}, std::move(lazy)});
  return BaseLogger(std::move(s));
}

BaseLogger BaseLogger::WithOptions(const std::vector<Option>& options) const {
  auto s = std::make_shared<State>(*s_);
  for (const Option& o : options) {
    // Empty options are skipped, and options are applied in order, so a later one overrides an
    // earlier one.
    if (o) o(s->opts);
  }
  s->Recompute();
  return BaseLogger(std::move(s));
}

Status BaseLogger::Sync() const {
  Status first;
  for (const Output& out : s_->core->outputs) {
    if (!out.writer) continue;
    // Every writer is synced even after a failure. Only the first error is returned.
    if (Status st = out.writer->Sync(); !st.ok() && first.ok()) first = st;
  }
  return first;
}

Logger BaseLogger::Sugar() const { return Logger(*this); }

Option IncreaseLevel(Level l) {
  return [l](LoggerOptions& o) { o.min_level = l; };
}
Option WithCaller(bool enabled) {
  return [enabled](LoggerOptions& o) { o.add_caller = enabled; };
}
Option WithClock(Clock clock) {
  return [clock = std::move(clock)](LoggerOptions& o) { o.clock = clock; };
}

Logger New(std::string_view name) { return Logger(BaseLogger(NewCore()).Named(name)); }

libp2p::log::Sink LibP2PSink(Core core) {
  LoggerOptions opts;
  opts.add_caller = false;
  auto base = std::make_shared<const BaseLogger>(std::move(core), std::move(opts));
  // libp2p levels are mapped by their numeric value, and the component becomes the logger name.
  return [base](libp2p::log::Level level, std::string_view component, std::string_view message) {
    base->Named(component).Write(static_cast<Level>(static_cast<int>(level)), message, nullptr, 0,
                                 SourceLocation::current());
  };
}

void InstallLibP2PSink() {
  Core core = NewCore();
  // The sink's threshold follows the core's lowest enabled level, clamped to the debug..error
  // range that libp2p offers.
  const int min = std::clamp(static_cast<int>(core.MinLevel()), static_cast<int>(libp2p::log::Level::kDebug),
                             static_cast<int>(libp2p::log::Level::kError));
  libp2p::log::SetSink(LibP2PSink(std::move(core)), static_cast<libp2p::log::Level>(min));
}

}  // namespace divi::mlog
