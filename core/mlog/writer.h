// Where log entries go: the standard streams, and size-rotating files shared by
// every logger of the process (one writer per path).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace divi::mlog {

// Receives whole entries. Write is called concurrently; one call writes the
// entry in one piece, never interleaved with another.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view entry) = 0;
  virtual Status Sync() { return Status::Ok(); }
};

std::shared_ptr<Writer> StdoutWriter();
std::shared_ptr<Writer> StderrWriter();

inline constexpr int64_t kMegabyte = 1024 * 1024;

struct RotateOptions {
  int64_t max_bytes = 100 * kMegabyte;  // a write that would pass this rotates the file first
  int max_backups = 0;                  // backups kept, newest first; 0 keeps all
  int max_age_days = 0;  // backups older than this (by the time in their names) go; 0 keeps all
  bool compress = true;  // gzip backups into name + ".gz"
  // The clock that stamps backup names and judges their age; the system clock
  // when empty. Tests set a fixed one.
  std::function<std::chrono::system_clock::time_point()> now;
};

// The size-rotating file writer. The file is opened for appending at the first
// write (created with its directory when missing). When a write would make it
// larger than max_bytes it is moved to "<base>-YYYY-MM-DDTHH-MM-SS.mmm<ext>"
// (local time) beside it and a new file is started. After opening and after
// every rotation a background step removes backups beyond max_backups, then
// backups older than max_age_days, then gzips the remaining plain backups.
// An entry larger than max_bytes is refused.
class RotatingWriter;
std::shared_ptr<RotatingWriter> OpenRotatingFile(const std::string& path, const RotateOptions& options);

class RotatingWriter : public Writer {
 public:
  Status Write(std::string_view entry) override;
  Status Sync() override;
  const std::string& path() const;
  RotateOptions options() const;

  struct State;
  explicit RotatingWriter(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  friend std::shared_ptr<RotatingWriter> OpenRotatingFile(const std::string&, const RotateOptions&);
  std::shared_ptr<State> s_;
};

// The one writer of `path` in this process (keyed by the absolute, normalized
// path). A later call for the same path returns the same writer with `options`
// replacing the earlier ones.
std::shared_ptr<RotatingWriter> OpenRotatingFile(const std::string& path, const RotateOptions& options);

// Blocks until the background tidy-up of backups has nothing left to do. For tests.
void WaitForBackgroundWork();

// Stops the background step (the current file is finished or abandoned
// cleanly; pending work is dropped) and joins its thread. Runs by itself at
// process exit; later rotations skip the tidy-up.
void StopBackgroundWork();

}  // namespace divi::mlog
