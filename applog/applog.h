// The application's two levelled loggers, one JSON object per line:
//
//   {"time":"2025-02-19T14:03:07.123456789+08:00","level":"INFO","prefix":"-","file":"main.cc","line":"42","message":"..."}
//
// App() (prefix "-") logs for the start-up sequence, the facade and the
// management API; Saas() (prefix "vodive-vir") for the control-plane client.
// Both start at level 2 (info) on standard output until SetFile is called.
//
//   applog::App().Errorf("saas cli update version error: {}", err.message());
//   applog::App().Info("{}", applog::Sprint("peer", n));   // values concatenated
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/mlog/format.h"
#include "core/mlog/writer.h"

namespace divi::applog {

using mlog::Fmt;  // an fmt template plus the caller's position, captured by default
using mlog::SourceLocation;
using mlog::Sprint;  // the values concatenated, a blank between two non-strings

// Level codes: an entry is written when its code is at least the logger's level.
inline constexpr int kDebug = 1;
inline constexpr int kInfo = 2;
inline constexpr int kWarn = 3;
inline constexpr int kError = 4;
inline constexpr int kOff = 5;  // a threshold only
inline constexpr int kPanic = 6;
inline constexpr int kFatal = 7;  // written at every level; then the process ends with status 1

class Logger {
 public:
  explicit Logger(std::string prefix);

  void SetLevel(int code) { level_.store(code, std::memory_order_relaxed); }
  int Level() const { return level_.load(std::memory_order_relaxed); }

  // Sets the rotating file (path, max size MB, backups, max age days); entries go there from now on.
  void SetFile(const std::string& path, int max_mb, int backups, int max_age_days);
  // The same with the rotation given in full (sizes in bytes).
  void SetFile(const std::string& path, const mlog::RotateOptions& rotation);
  // Any writer, e.g. a capture in tests.
  void SetOutput(std::shared_ptr<mlog::Writer> out);
  // The clock that stamps entries; the system clock when empty. For tests.
  void SetClock(std::function<std::chrono::system_clock::time_point()> clock);

  const std::string& prefix() const { return prefix_; }

  template <typename... Args>
  void Debug(Fmt<Args...> f, Args&&... args) {
    Logf<Args...>(kDebug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Info(Fmt<Args...> f, Args&&... args) {
    Logf<Args...>(kInfo, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warn(Fmt<Args...> f, Args&&... args) {
    Logf<Args...>(kWarn, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Error(Fmt<Args...> f, Args&&... args) {
    Logf<Args...>(kError, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  [[noreturn]] void Fatal(Fmt<Args...> f, Args&&... args) {
    Logf<Args...>(kFatal, f, std::forward<Args>(args)...);
    Exit();
  }

  template <typename... Args>
  void Logf(int level, Fmt<Args...> f, Args&&... args) {
    if (level < Level()) return;
    Write(level, fmt::format(f.str, std::forward<Args>(args)...), f.loc);
  }
  // Writes one entry whose level passed the threshold.
  void Write(int level, std::string_view message, SourceLocation loc);

 private:
  [[noreturn]] static void Exit();

  const std::string prefix_;
  std::atomic<int> level_{kInfo};
  mutable std::mutex mu_;
  std::shared_ptr<mlog::Writer> out_;
  std::function<std::chrono::system_clock::time_point()> clock_;
};

Logger& App();   // prefix "-", file ./data/logs/socketLog.txt once set
Logger& Saas();  // prefix "vodive-vir", file ./data/logs/saasLog.log once set

// The line format's pieces, exposed for tests and for other writers.
// Go's strconv.Quote: "\"a\\n\xff中\"" for a, newline, byte 0xff, 中.
std::string Quote(std::string_view s);
// RFC 3339 in local time with nanoseconds, trailing zeros of the fraction
// dropped (the dot too when none remain), "Z" for a zero offset.
std::string FormatTime(std::chrono::system_clock::time_point t);
// The whole line with its "\n".
std::string FormatLine(std::chrono::system_clock::time_point t, int level, std::string_view prefix,
                       const SourceLocation& loc, std::string_view message);

}  // namespace divi::applog
