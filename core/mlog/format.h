// Message and field formatting shared by the core logger and the application
// loggers: fmt templates that carry the caller's position, the "values
// concatenated" and "values separated by blanks" message forms, and the JSON
// encoding of field values.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/result.h"

namespace divi::mlog {

// The position of a call, captured through a default argument:
// `void f(SourceLocation loc = SourceLocation::current())` records f's caller.
// (std::source_location is not available with every compiler of the build.)
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation l;
    l.file_ = file;
    l.line_ = line;
    return l;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
};

// A fmt template together with the position of the logging call, captured by
// default: Infof("dial {} failed: {}", peer, err) records the caller's line.
template <typename... Args>
struct BasicFmt {
  template <typename S>
  requires std::convertible_to<const S&, std::string_view>
  consteval BasicFmt(const S& s, SourceLocation l = SourceLocation::current())  // NOLINT
      : str(s), loc(l) {}
  // A template only known at run time: Infof(fmt::runtime(text)).
  BasicFmt(fmt::basic_runtime<char> s, SourceLocation l = SourceLocation::current())  // NOLINT
      : str(s), loc(l) {}

  fmt::format_string<Args...> str;
  SourceLocation loc;
};
template <typename... Args>
using Fmt = BasicFmt<std::type_identity_t<Args>...>;

// A plain message with the position of the logging call.
struct Msg {
  template <typename S>
  requires std::convertible_to<const S&, std::string_view> Msg(
      const S& s, SourceLocation l = SourceLocation::current())  // NOLINT
      : text(s), loc(l) {}
  std::string_view text;
  SourceLocation loc;
};

// Go's Duration.String(): "1.5s", "300ms", "1m30s", "1h0m0s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

namespace detail {

template <typename T>
inline constexpr bool kIsString =
    std::is_convertible_v<const T&, std::string_view> || std::is_same_v<T, char>;

template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

// Appends the plain text of a value (strings as they are, durations the Go way,
// errors as their message, everything else through fmt).
template <typename T>
void AppendText(std::string& out, const T& v) {
  if constexpr (std::is_pointer_v<T> && std::is_convertible_v<const T&, std::string_view>) {
    out.append(v ? std::string_view(v) : std::string_view("<nil>"));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out.append(std::string_view(v));
  } else if constexpr (std::is_same_v<T, char>) {
    out.push_back(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (IsDuration<T>::value) {
    out.append(FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v)));
  } else if constexpr (std::is_same_v<T, Error>) {
    out.append(v.message());
  } else if constexpr (std::is_same_v<T, Status>) {
    out.append(v.ok() ? std::string_view("<nil>") : std::string_view(v.error().message()));
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    out.append("<nil>");
  } else if constexpr (std::is_pointer_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", fmt::ptr(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// One value of a message, type-erased; formatted only when the entry is written.
struct ArgView {
  template <typename T>
  explicit ArgView(const T& v)
      : ptr(std::addressof(v)),
        append([](std::string& out, const void* p) { AppendText(out, *static_cast<const T*>(p)); }),
        is_string(kIsString<T>) {}
  const void* ptr;
  void (*append)(std::string&, const void*);
  bool is_string;
};

void Concat(std::string& out, const ArgView* args, size_t n, bool always_blank);

}  // namespace detail

// The first value of a message together with the position of the logging call.
class Arg {
 public:
  template <typename T>
  Arg(const T& v, SourceLocation l = SourceLocation::current())  // NOLINT
      : view(v), loc(l) {}
  detail::ArgView view;
  SourceLocation loc;
};

// The values concatenated, with a blank between two neighbours only when
// neither is a string: Sprint("peer", 3, 4, "x") == "peer3 4x".
template <typename... T>
std::string Sprint(const T&... v) {
  std::string out;
  if constexpr (sizeof...(T) > 0) {
    const std::array<detail::ArgView, sizeof...(T)> views{detail::ArgView(v)...};
    detail::Concat(out, views.data(), views.size(), false);
  }
  return out;
}

// The values separated by single blanks, no trailing newline.
template <typename... T>
std::string Sprintln(const T&... v) {
  std::string out;
  if constexpr (sizeof...(T) > 0) {
    const std::array<detail::ArgView, sizeof...(T)> views{detail::ArgView(v)...};
    detail::Concat(out, views.data(), views.size(), true);
  }
  return out;
}

// The code point at s[i] and its length in bytes; 0 when the bytes there are
// not valid UTF-8 (overlong forms and surrogates included).
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t* cp);

// Appends `s` as a JSON string: quote, backslash, \n, \r, \t escaped, other
// control characters as \u00XX, invalid UTF-8 as \ufffd, the rest unchanged.
void AppendJsonString(std::string& out, std::string_view s);

// Appends a number the way JSON lines of the engine carry it: shortest decimal
// form without exponent; NaN, +Inf and -Inf as strings.
void AppendJsonFloat(std::string& out, double v);

// Appends `v` as a JSON value: booleans, integers and floating-point numbers as
// JSON literals (NaN and infinities as strings), nullptr as null, everything
// else as a JSON string of its text (see detail::AppendText).
template <typename T>
void AppendJsonValue(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendJsonFloat(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    out.append("null");
  } else if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_pointer_v<T>) {
    AppendJsonString(out, std::string_view(v));
  } else {
    std::string text;
    detail::AppendText(text, v);
    AppendJsonString(out, text);
  }
}

// A structured field of an entry: its key and its value already encoded as JSON.
struct Field {
  std::string key;
  std::string json;
};

template <typename T>
Field Any(std::string_view key, const T& value) {
  Field f{std::string(key), {}};
  AppendJsonValue(f.json, value);
  return f;
}

}  // namespace divi::mlog
