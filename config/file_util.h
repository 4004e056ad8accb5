// File helpers of the configuration store (internal).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace divi::config::internal {

// Replaces path's content whole: a temporary file beside it (path + ".tmp-"
// and a random suffix, created with `mode`) is written, flushed and synced,
// then renamed over path, and the directory is synced. A crash leaves either
// the old or the new file, never a truncated one; on failure the old file is
// untouched and the temporary file removed.
Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode);

// Removes temporary files that an interrupted WriteFileAtomic left for path.
void RemoveStaleTemps(const std::string& path);

// Creates dir and its missing parents with `mode` (existing ones unchanged).
Status MakeDirs(const std::string& dir, mode_t mode);

// Creates an empty file with `mode` when none exists.
Status CreateEmptyIfMissing(const std::string& path, mode_t mode);

// Reads the whole file.
Result<std::string> ReadFile(const std::string& path);

}  // namespace divi::config::internal
