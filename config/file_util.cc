/*
 * Filesystem helpers built on raw POSIX calls that report failures as Error values carrying errno
 * and a message naming the operation and path. WriteFileAtomic writes a temporary file beside the
 * target, syncs it, renames it over the target and then syncs the directory. RemoveStaleTemps
 * deletes leftovers that match the same temporary naming, so the two share kTempInfix and DirOf.
 * MakeDirs, CreateEmptyIfMissing and ReadFile stand alone, and each opens and closes its own
 * descriptors.
 */
#include "config/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace divi::config::internal {
namespace {

constexpr char kTempInfix[] = ".tmp-";

// The message is what, path and the strerror text, separated as "write /tmp/a: <reason>", and err
// is kept as the error code.
Error SysError(std::string_view what, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path, std::strerror(err)), err);
}

// Returns the parent by the last slash: "/etc/x" gives "/etc", "/x" gives "/", and "x" gives ".".
// A trailing slash is not stripped first.
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Loops because write may accept fewer bytes than asked. An EINTR retries the same remaining span.
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  std::string tmp = path + kTempInfix + "XXXXXX";
  // mkstemp replaces the six X characters in place and creates the file exclusively, so tmp holds
  // the real name afterwards.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return SysError("create temporary file for", path, errno);
  // Cleanup for every failure once the temporary exists. fd is set to -1 after the explicit close,
  // so this lambda never closes it a second time.
  auto fail = [&](Error e) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (::fchmod(fd, mode) != 0) return fail(SysError("chmod", tmp, errno));
  if (Status s = WriteAll(fd, content, tmp); !s) return fail(s.error());
  // The data must be on disk before the rename, so that a crash cannot leave the target name
  // pointing at incomplete content.
  if (::fsync(fd) != 0) return fail(SysError("sync", tmp, errno));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(SysError("close", tmp, errno));
  // Once rename succeeds the target already holds the new content, so the directory errors below
  // return without unlinking anything.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(SysError("replace", path, errno));
  // Make the rename itself durable.
  std::string dir = DirOf(path);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return SysError("open directory", dir, errno);
  rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return SysError("sync directory", dir, err);
  return {};
}

void RemoveStaleTemps(const std::string& path) {
  std::string dir = DirOf(path);
  // The prefix is the basename of path plus kTempInfix. For "/etc/app/config.yaml" it is
  // "config.yaml.tmp-", and a name like "config.yaml.tmp-a1B2c3" matches it.
  std::string prefix =
      path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1) + kTempInfix;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // Names are collected first and unlinked only after closedir, so the directory is not changed
  // while readdir walks it.
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // mkstemp's suffix is six characters.
    if (name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix) {
      stale.emplace_back(name);
    }
  }
  ::closedir(d);
  for (const auto& name : stale) ::unlink((dir + "/" + name).c_str());
}

// Recurses on DirOf until an existing directory is found, then creates each level on the way back.
// For "a/b" with neither present, "a" is created, then "a/b". The parent != dir check stops the
// recursion at "/" and ".". An existing non-directory fails with ENOTDIR.
Status MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return SysError("create directory", dir, ENOTDIR);
    return {};
  }
  if (errno != ENOENT) return SysError("create directory", dir, errno);
  std::string parent = DirOf(dir);
  if (parent != dir) {
    if (Status s = MakeDirs(parent, mode); !s) return s;
  }
  // EEXIST is accepted because the directory may have appeared between stat and mkdir.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return SysError("create directory", dir, errno);
  return {};
}

Status CreateEmptyIfMissing(const std::string& path, mode_t mode) {
  // O_EXCL makes the existence check and the creation one step. An existing path of any kind
  // counts as success and is left untouched.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return SysError("create", path, errno);
  }
  // The exact mode, whatever the umask.
  int rc = ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  // rc was captured before close, so the reported errno belongs to fchmod or fsync.
  if (rc != 0) return SysError("create", path, rc);
  return {};
}

// Reads in 8192-byte chunks until read returns 0. EINTR retries, and any other read error discards
// what was gathered.
Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("read", path, errno);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace divi::config::internal
