// Linux host layer: capabilities, the process list from /proc, the XDG
// autostart entry, programs started without a shell.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/host.h"

// Passed to posix_spawnp so that spawned programs inherit this process's environment.
extern char** environ;

namespace divi::platform {
namespace {

constexpr char kAutoStartName[] = "rerudeRoreRevuz";
constexpr char kCompanion[] = "voroze-v2i-rizad";

// The message reads "what: strerror text", and the errno value is kept as the error's code.
Error ErrnoError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)), err);
}

// XDG_CONFIG_HOME counts only when it is an absolute path; otherwise HOME/.config is used, and
// /root/.config only when HOME is unset or empty. With HOME=/home/u and no XDG_CONFIG_HOME, this
// gives /home/u/.config/autostart/ followed by kAutoStartName and ".desktop".
std::string AutoStartPath() {
  std::string base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') {
    base = x;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::string(home) + "/.config";
  } else {
    base = "/root/.config";
  }
  return base + "/autostart/" + kAutoStartName + ".desktop";
}

// One argument of a desktop entry's Exec key: quoted when it holds a reserved
// character (always for the executable), with the quoting's own escapes.
std::string ExecArg(const std::string& arg, bool always_quote) {
  // Inside quotes, '"', '`', '$' and '\' get a backslash. For example, ExecArg("/opt/a b", true)
  // gives "/opt/a b" in quotes, and ExecArg("50%", false) gives 50%% with no quotes.
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = always_quote || arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';  // field codes start with '%'
    out += c;
  }
  if (quote) out += '"';
  return out;
}

// The string-value escapes of a desktop entry.
std::string EscapeValue(const std::string& v) {
  // This runs over ExecArg's output, so every backslash ExecArg added is doubled again, as the
  // Exec value needs both layers of escaping.
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Trailing slashes are dropped, except on the root. So "/opt/app/" gives "app", "/" stays "/", and
// text with no slash comes back whole.
std::string LastElement(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir == "/") return dir;
  auto slash = dir.rfind('/');
  return slash == std::string::npos ? dir : dir.substr(slash + 1);
}

Status MkdirAll(const std::string& dir) {
  // The search for '/' starts at index 2, so the leading slash never yields an empty prefix. For
  // "/a/b" it creates "/a" and then "/a/b" (substr with npos takes the whole string), and the loop
  // ends. An existing component (EEXIST) is not an error.
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return ErrnoError("mkdir " + part, errno);
  }
  return {};
}

}  // namespace

// capget with version 3 fills two 32-bit words per set. The capability's word is number/32 and its
// bit is number%32. The result is false when capget itself fails.
bool HasNetworkAdminRights() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

std::vector<std::string> ProcessNames() {
  std::vector<std::string> names;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return names;
  while (dirent* e = readdir(proc)) {
    // Only numeric entries under /proc are process directories.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string link = std::string("/proc/") + e->d_name + "/exe";
    char buf[4096];
    // readlink does not terminate the text, so the string is built from its returned length n.
    ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
    if (n <= 0) continue;  // kernel threads, or not ours to read
    std::string path(buf, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    // The kernel appends " (deleted)" once the executable file has been removed or replaced.
    // Stripping it keeps the base name matchable.
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    auto slash = path.rfind('/');
    names.push_back(slash == std::string::npos ? path : path.substr(slash + 1));
  }
  closedir(proc);
  return names;
}

// For working_dir "/opt/app/", this gives the quoted "/opt/app/" plus kCompanion, followed by the
// unquoted argument app. For "/", the executable becomes "/" plus kCompanion and the argument is
// "/".
std::string AutoStartCommandFor(const std::string& working_dir) {
  std::string dir = working_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string exe = (dir == "/" ? "" : dir) + "/" + kCompanion;
  return EscapeValue(ExecArg(exe, true) + " " + ExecArg(LastElement(dir), false));
}

// Only the first Exec= line inside the [Desktop Entry] group counts, and it is returned still
// escaped. A file without one gives "".
Result<std::string> ReadAutoStart() {
  std::string path = AutoStartPath();
  std::ifstream in(path);
  if (!in) {
    // errno is saved before any further call can overwrite it.
    int err = errno;
    // The caller prints the text and treats a missing entry as none.
    if (err == ENOENT) return Error(std::strerror(err), ENOENT);
    return ErrnoError("open " + path, err);
  }
  std::string line;
  bool in_entry = false;
  while (std::getline(in, line)) {
    // CRLF files are accepted by dropping the trailing '\r'.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[")) {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (in_entry && line.starts_with("Exec=")) return line.substr(5);
  }
  return std::string();
}

// command is written verbatim, so it must already be escaped, as AutoStartCommandFor's result is.
// The entry is written to a .tmp file and renamed over the old one, so readers see either the old
// entry or the new one, never a partial file.
Status WriteAutoStart(const std::string& command) {
  std::string path = AutoStartPath();
  auto dir = path.substr(0, path.rfind('/'));
  if (auto st = MkdirAll(dir); !st) return st;
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return ErrnoError("create " + tmp, errno);
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << kAutoStartName << "\n"
        << "Exec=" << command << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
    out.flush();
    if (!out) return ErrnoError("write " + tmp, errno);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    // A failed rename leaves no .tmp file behind, but the error reported is the rename's.
    std::remove(tmp.c_str());
    return ErrnoError("rename " + path, err);
  }
  return {};
}

Status RemoveAutoStart() {
  std::string path = AutoStartPath();
  // A missing entry counts as already removed.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove " + path, errno);
  return {};
}

namespace {

// Starts argv (searched on PATH, no shell) with standard input from
// /dev/null. With out_fd, standard output goes there, and standard error too
// when merged (else to /dev/null); without, both are inherited.
Result<pid_t> Spawn(const std::vector<std::string>& argv, int out_fd, bool merge_stderr) {
  // Checked first because args[0] is used below.
  if (argv.empty()) return Error("no program");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null in every case, so a child waiting for input reads EOF instead.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    if (merge_stderr) {
      posix_spawn_file_actions_adddup2(&actions, out_fd, STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns its error number instead of setting errno, which is why rc goes into the
  // message.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error(fmt::format("exec: \"{}\": {}", argv[0], std::strerror(rc)), rc);
  return pid;
}

}  // namespace

// The pipe is O_CLOEXEC so neither end leaks into other children; the dup2 onto the child's stdout
// makes a descriptor without that flag. The parent closes its write end right after spawning so
// that read reaches EOF once the child has closed its copies.
Result<ProgramOutput> RunProgram(const std::vector<std::string>& argv, bool merge_stderr) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  auto pid = Spawn(argv, out[1], merge_stderr);
  close(out[1]);
  if (!pid) {
    close(out[0]);
    return pid.error();
  }
  ProgramOutput result;
  char chunk[4096];
  for (;;) {
    // Reading runs until EOF and retries on EINTR; any other read error ends the read with what
    // has been collected so far.
    ssize_t n = read(out[0], chunk, sizeof(chunk));
    if (n > 0) {
      result.output.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(out[0]);
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A normal exit gives its code, and death by signal gives 128 plus the signal number, for
  // example SIGKILL (9) gives 137.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

Status StartProgram(const std::vector<std::string>& argv) {
  // Without an output descriptor, the child shares this process's stdout and stderr.
  auto pid = Spawn(argv, -1, false);
  if (!pid) return pid.error();
  // Reaped in the background so that it leaves no zombie.
  std::thread([pid = *pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Result<std::string> HostName() {
  char buf[256] = {};
  // Passing size-1 keeps the last byte of the zeroed buffer, so even a truncated name stays
  // terminated.
  if (gethostname(buf, sizeof(buf) - 1) != 0) return ErrnoError("gethostname", errno);
  if (buf[0] == '\0') return Error("empty host name");
  return std::string(buf);
}

Result<std::string> WorkingDir() {
  std::string buf(4096, '\0');
  if (getcwd(buf.data(), buf.size()) == nullptr) return ErrnoError("getwd", errno);
  // getcwd writes a terminated string into the 4096-byte buffer; the resize trims it to that
  // length.
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

Status SecureRandom(void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    // getrandom may return fewer bytes than asked for, so the loop advances by what arrived and
    // asks again for the rest.
    ssize_t got = getrandom(p, len, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("getrandom", errno);
    }
    p += got;
    len -= static_cast<size_t>(got);
  }
  return {};
}

// Entries without an address or netmask are skipped. An interface with several IPv4 addresses
// yields one entry per address.
Result<std::vector<LocalAddress>> LocalIPv4s() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return ErrnoError("getifaddrs", errno);
  auto dotted = [](const sockaddr* sa) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof(text));
    return std::string(text);
  };
  std::vector<LocalAddress> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    out.push_back({i->ifa_name, dotted(i->ifa_addr), dotted(i->ifa_netmask)});
  }
  freeifaddrs(list);
  return out;
}

std::vector<std::string> NeighbourCommand(const std::string& ip) {
  // "-4" limits the neighbour listing to IPv4 entries.
  return {"ip", "-4", "neigh", "show", "to", ip};
}
std::vector<std::string> NeighbourTableCommand() { return {"ip", "-4", "neigh", "show"}; }
std::vector<std::string> NodeStatusCommand(const std::string& ip) { return {"nmblookup", "-A", ip}; }

}  // namespace divi::platform
