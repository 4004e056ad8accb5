/*
 * Converts instants to local broken-down time with the zone offset and nanoseconds, and local
 * calendar fields back to instants.
 */
#include "core/mlog/localtime.h"

namespace divi::mlog {

LocalTime ToLocal(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1'000'000'000;
  long long frac = ns % 1'000'000'000;
  // Floors rather than truncates before the epoch: -1.5 s first gives secs -1 and frac
  // -500,000,000, which are corrected to -2 and 500,000,000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  LocalTime out;
  const std::time_t tt = static_cast<std::time_t>(secs);
#ifdef _WIN32
  localtime_s(&out.tm, &tt);
  std::tm copy = out.tm;
  // Reading the local fields back as UTC gives the offset east of UTC.
  out.offset_seconds = static_cast<long>(_mkgmtime(&copy) - tt);
#else
  localtime_r(&tt, &out.tm);
  out.offset_seconds = out.tm.tm_gmtoff;
#endif
  out.nanos = static_cast<long>(frac);
  return out;
}

std::optional<std::chrono::system_clock::time_point> FromLocal(int year, int month, int day, int hour,
                                                               int min, int sec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace divi::mlog
