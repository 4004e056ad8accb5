// Local-time conversions shared by the log formats and the backup names.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>

namespace divi::mlog {

struct LocalTime {
  std::tm tm{};
  long offset_seconds = 0;  // east of UTC
  long nanos = 0;           // within the second
};

LocalTime ToLocal(std::chrono::system_clock::time_point t);

// The instant of a local calendar time (tm_isdst decided by the zone rules).
std::optional<std::chrono::system_clock::time_point> FromLocal(int year, int month, int day, int hour,
                                                               int min, int sec);

}  // namespace divi::mlog
