/*
 * Formats Go-style durations, joins message values, checks UTF-8 and encodes strings and floats
 * for JSON lines. FormatDuration builds its text right to left in a stack buffer, and FracTail and
 * IntTail each take and return the write position.
 */
#include "core/mlog/format.h"

#include <charconv>
#include <cmath>

namespace divi::mlog {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes v / 10^prec's fraction into the tail of buf (ending at w), dropping
// trailing zeros and the dot when nothing remains; returns the new start and v / 10^prec.
size_t FracTail(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t IntTail(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[40];
  size_t w = sizeof(buf);
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Two's-complement negation in unsigned arithmetic, so the magnitude of the most negative count
  // still fits.
  uint64_t u = neg ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  if (u < 1'000'000'000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000ULL) {
      buf[--w] = 'n';
    } else if (u < 1'000'000ULL) {
      // Below one second the unit is picked by size and the fraction keeps the sub-unit digits:
      // 1,500,000 ns takes prec 6, FracTail emits ".5" and leaves 1, giving "1.5ms".
      prec = 3;
      buf[--w] = '\xb5';  // "µ", U+00B5 in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FracTail(buf, w, u, prec);
    w = IntTail(buf, w, u);
  } else {
    // From one second up the text is h/m/s with a nine-digit fraction: 90,000,000,000 ns has an
    // all-zero fraction and so no dot, then 30 s and 1 m give "1m30s". Once hours appear, minutes
    // are written even when zero.
    buf[--w] = 's';
    w = FracTail(buf, w, u, 9);
    w = IntTail(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = IntTail(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = IntTail(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

namespace detail {

void Concat(std::string& out, const ArgView* args, size_t n, bool always_blank) {
  for (size_t i = 0; i < n; i++) {
    // A blank goes in when always_blank is set, otherwise only between two non-strings: ("a", 1,
    // 2) gives "a1 2".
    if (i > 0 && (always_blank || (!args[i].is_string && !args[i - 1].is_string))) out.push_back(' ');
    args[i].append(out, args[i].ptr);
  }
}

}  // namespace detail

size_t DecodeUtf8(std::string_view s, size_t i, uint32_t* cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  size_t len = 0;
  uint32_t c = 0;
  // Lead bytes 0xC0 and 0xC1 can only start overlong forms, and 0xF5 up only values past U+10FFFF,
  // so they fall to the invalid branch.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, c = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, c = b & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of s counts as invalid instead of being read past its end.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; k++) {
    const auto x = static_cast<unsigned char>(s[i + k]);
    if ((x & 0xC0) != 0x80) return 0;
    c = (c << 6) | (x & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((len == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
      (len == 4 && (c < 0x10000 || c > 0x10FFFF))) {
    return 0;
  }
  *cp = c;
  return len;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '\\' && b != '"') {
        out.push_back(static_cast<char>(b));
      } else if (b == '\\' || b == '"') {
        out.push_back('\\');
        out.push_back(static_cast<char>(b));
      } else if (b == '\n') {
        out.append("\\n");
      } else if (b == '\r') {
        out.append("\\r");
      } else if (b == '\t') {
        out.append("\\t");
      } else {
        out.append("\\u00");
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      }
      i++;
      continue;
    }
    // Valid UTF-8 is copied; each byte of an invalid sequence becomes \ufffd.
    uint32_t cp;
    if (const size_t len = DecodeUtf8(s, i, &cp)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Only the lead byte is consumed. The continuation bytes after it then fail DecodeUtf8 on
      // their own, so each gets its own replacement.
      out.append("\\ufffd");
      i++;
    }
  }
  out.push_back('"');
}

void AppendJsonFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("\"NaN\"");
  } else if (std::isinf(v)) {
    out.append(v > 0 ? "\"+Inf\"" : "\"-Inf\"");
  } else {
    char buf[400];
    // Fixed format without a precision gives the shortest digits that read back to the same
    // double. The 400 bytes hold the 309 integer digits of the largest values.
    const auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
}

}  // namespace divi::mlog
