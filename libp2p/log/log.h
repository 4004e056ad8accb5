// The libp2p stack's logging hook.
//
// libp2p knows nothing of the application's loggers: it writes through one
// process-wide sink that the embedding program installs (the VPN engine hands
// it its core logger output, so protocol code and engine share the same files).
// Without a sink, nothing is written. Entries below the sink's level are not
// even formatted.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace libp2p::log {

enum class Level : int { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2 };

// Receives one entry: its level, the logging component ("yamux", "noise", ...)
// and the formatted message.
using Sink = std::function<void(Level level, std::string_view component, std::string_view message)>;

// Installs the sink and the lowest level it wants. Safe to call at any time
// from any thread; entries already being written finish on the old sink.
void SetSink(Sink sink, Level min_level);
void ClearSink();

bool Enabled(Level level);
void Write(Level level, std::string_view component, std::string_view message);

template <typename... Args>
void Logf(Level level, std::string_view component, fmt::format_string<Args...> f, Args&&... args) {
  if (!Enabled(level)) return;
  Write(level, component, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void Debug(std::string_view component, fmt::format_string<Args...> f, Args&&... args) {
  Logf(Level::kDebug, component, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Info(std::string_view component, fmt::format_string<Args...> f, Args&&... args) {
  Logf(Level::kInfo, component, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Warn(std::string_view component, fmt::format_string<Args...> f, Args&&... args) {
  Logf(Level::kWarn, component, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Error(std::string_view component, fmt::format_string<Args...> f, Args&&... args) {
  Logf(Level::kError, component, f, std::forward<Args>(args)...);
}

}  // namespace libp2p::log
