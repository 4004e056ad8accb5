/*
 * Formats log entries as single JSON lines and hands them to each Logger's writer. Quote escapes
 * message text using UTF-8 decoding and a table of printable code points. FormatTime renders local
 * time with a trimmed fraction and offset, and FormatLine joins these with the level name, prefix
 * and source base name. A Logger keeps its writer and clock behind a mutex and reads both once per
 * entry in Write, so they can be swapped while other threads log.
 */
#include "applog/applog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/mlog/localtime.h"

namespace divi::applog {
namespace {

constexpr char kHex[] = "0123456789abcdef";

struct Range {
  uint32_t lo, hi;
};
// Must be sorted by lo with runs that do not overlap, because IsPrint binary-searches it and
// checks only the run just before the first lo above r.
constexpr Range kPrintable[] = {
#include "applog/isprint_table.inc"
};

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(uint32_t r) {
  if (r <= 0xFF) return (r >= 0x20 && r <= 0x7E) || (r >= 0xA1 && r != 0xAD);
  // upper_bound finds the first run whose lo exceeds r, so the run before it is the only one that
  // can contain r.
  const auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                   [](uint32_t v, const Range& x) { return v < x.lo; });
  // When r is below every lo there is no previous run, and r is not printable.
  return it != std::begin(kPrintable) && r <= std::prev(it)->hi;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  // Writes exactly `digits` nibbles, most significant first, and drops any higher bits. For v 0x85
  // and 4 digits the shifts are 12, 8, 4 and 0, giving "0085".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

std::string_view LevelName(int level) {
  switch (level) {
    case kDebug:
      return "DEBUG";
    case kInfo:
      return "INFO";
    case kWarn:
      return "WARN";
    case kError:
      return "ERROR";
    case kPanic:
      return "PANIC";
    case kFatal:
      return "FATAL";
    default:
      // Codes with no name, such as kOff, give an empty level field.
      return "";
  }
}

std::string_view BaseName(std::string_view file) {
  // Either separator counts, so "src\\a/b.cc" gives "b.cc". A name with no separator is kept
  // whole.
  const size_t cut = file.find_last_of("/\\");
  return cut == std::string_view::npos ? file : file.substr(cut + 1);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    // Returns the width of the code point at i and stores it in r, or 0 when the bytes there are
    // not valid UTF-8.
    const size_t width = mlog::DecodeUtf8(s, i, &r);
    if (width == 0) {  // a byte that is not valid UTF-8
      out.append("\\x");
      // Only the one bad byte is escaped and skipped. A truncated sequence such as "\xe4\xb8"
      // therefore gives one escape per byte.
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i++;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      // Printable code points are copied as their original bytes.
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          // Remaining C0 controls and DEL get two hex digits; ESC, for example, becomes \x1b.
          if (r < ' ' || r == 0x7F) {
            out.append("\\x");
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out.append("\\u");
            AppendHex(out, r, 4);
          } else {
            out.append("\\U");
            AppendHex(out, r, 8);
          }
      }
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  // Uses the process time zone, which is why the tests set TZ first.
  const mlog::LocalTime lt = mlog::ToLocal(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1,
                                lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
  // A zero fraction adds nothing, not even the dot. Otherwise 120 ms prints as 120000000 and is
  // trimmed to ".12", while 1 ns keeps its leading zeros as ".000000001".
  if (lt.nanos != 0) {
    std::string frac = fmt::format("{:09}", lt.nanos);
    // Cannot reach npos because nanos is nonzero, so at least one digit stays.
    frac.erase(frac.find_last_not_of('0') + 1);
    out.push_back('.');
    out.append(frac);
  }
  if (lt.offset_seconds == 0) {
    out.push_back('Z');
  } else {
    // Sign and magnitude are written separately. For example, -12600 s gives 3 hours and 210 % 60
    // = 30 minutes, so "-03:30". Leftover seconds of the offset are not shown.
    const long off = lt.offset_seconds < 0 ? -lt.offset_seconds : lt.offset_seconds;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", lt.offset_seconds < 0 ? '-' : '+', off / 3600,
                   off / 60 % 60);
  }
  return out;
}

std::string FormatLine(std::chrono::system_clock::time_point t, int level, std::string_view prefix,
                       const SourceLocation& loc, std::string_view message) {
  // Doubled braces are literal braces in fmt. Only the message goes through Quote, which supplies
  // its own quotes. Prefix and file name go between quotes as they are, and the line number is
  // written as a string.
  return fmt::format(
      "{{\"time\":\"{}\",\"level\":\"{}\",\"prefix\":\"{}\",\"file\":\"{}\",\"line\":\"{}\",\"message\":{}}}"
      "\n",
      FormatTime(t), LevelName(level), prefix, BaseName(loc.file_name()), loc.line(), Quote(message));
}

Logger::Logger(std::string prefix) : prefix_(std::move(prefix)) {}

void Logger::SetFile(const std::string& path, int max_mb, int backups, int max_age_days) {
  mlog::RotateOptions r;
  // Widened to 64 bits before multiplying, so large megabyte counts do not overflow int.
  r.max_bytes = static_cast<int64_t>(max_mb) * mlog::kMegabyte;
  r.max_backups = backups;
  r.max_age_days = max_age_days;
  r.compress = true;
  SetFile(path, r);
}

void Logger::SetFile(const std::string& path, const mlog::RotateOptions& rotation) {
  SetOutput(mlog::OpenRotatingFile(path, rotation));
}

void Logger::SetOutput(std::shared_ptr<mlog::Writer> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

void Logger::SetClock(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

void Logger::Write(int level, std::string_view message, SourceLocation loc) {
  std::shared_ptr<mlog::Writer> out;
  std::chrono::system_clock::time_point now;
  {
    // Only the writer pointer and the timestamp are read under the lock; formatting and writing
    // happen outside it. The local shared_ptr keeps the writer alive even if SetOutput replaces it
    // meanwhile.
    std::lock_guard lock(mu_);
    // Without a set writer, every entry goes to standard output.
    out = out_ ? out_ : mlog::StdoutWriter();
    now = clock_ ? clock_() : std::chrono::system_clock::now();
  }
  // Write errors are not the caller's concern: the entry is lost.
  (void)out->Write(FormatLine(now, level, prefix_, loc, message));
}

void Logger::Exit() {
  // _Exit neither runs atexit handlers nor flushes stdio, so all C streams are flushed first.
  std::fflush(nullptr);
  std::_Exit(1);
}

Logger& App() {
  // Created once and never deleted, so the logger stays usable during static destruction.
  static auto* logger = new Logger("-");
  return *logger;
}

Logger& Saas() {
  static auto* logger = new Logger("vodive-vir");
  return *logger;
}

}  // namespace divi::applog
