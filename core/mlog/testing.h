// Helpers for tests that check log lines byte for byte: a writer that keeps
// what it receives, a fixed clock, and a fixed local time zone.
#pragma once

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "core/mlog/writer.h"

namespace divi::mlog::testing {

class CaptureWriter : public Writer {
 public:
  Status Write(std::string_view entry) override {
    std::lock_guard lock(mu_);
    entries_.emplace_back(entry);
    return Status::Ok();
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& e : entries_) all += e;
    return all;
  }
  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// Local time becomes UTC+8 (a POSIX rule, so no zone database is needed).
inline void UseUtcPlus8() {
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
}

// 2025-02-19 14:03:07.123456789 in UTC+8.
inline std::chrono::system_clock::time_point SampleTime() {
  using namespace std::chrono;
  return sys_days{year{2025} / 2 / 19} + hours{6} + minutes{3} + seconds{7} + nanoseconds{123456789};
}

}  // namespace divi::mlog::testing
