/*
 * Manages the program as a systemd service. It renders a unit file from a ServiceConfig, installs
 * it under root/etc/systemd/system, and enables, disables or stops it through systemctl. Root "/"
 * means the running system and gets daemon-reload; any other root uses systemctl --root.
 * RunService blocks SIGINT and SIGTERM, calls Start, waits in sigwait for either signal, and then
 * calls Stop. Every systemctl call goes through Run, which spawns without a shell and waits for
 * the exit status.
 */
#include "platform/service.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace divi::platform {
namespace {

namespace fs = std::filesystem;

// Runs a program with separate arguments and no shell; its exit status.
Result<int> Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return Errorf("{}: {}", argv[0], std::strerror(rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Errorf("{}: {}", argv[0], std::strerror(errno));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Status RunOk(const std::vector<std::string>& argv) {
  auto r = Run(argv);
  if (!r) return r.error();
  // A nonzero exit becomes an error that shows the whole command line.
  if (*r != 0) return Errorf("{} exited with status {}", fmt::join(argv, " "), *r);
  return Status::Ok();
}

// systemd's quoting of one word of a command line.
std::string QuoteWord(const std::string& s) {
  // For example, /opt/my app/x%y becomes "/opt/my app/x%%y" in quotes, since systemd expands '%'
  // specifiers even inside quotes.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '%') {
      out += "%%";
      continue;
    }
    out.push_back(c);
  }
  return out + "\"";
}

// WorkingDirectory= takes a path without quotes; '%' still needs doubling.
std::string EscapePercent(const std::string& s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

// Missing fields are filled from /proc/self/exe and the current directory. If either lookup fails,
// ec absorbs the error and the field is left empty.
ServiceConfig Completed(ServiceConfig c) {
  std::error_code ec;
  if (c.executable.empty()) c.executable = fs::read_symlink("/proc/self/exe", ec).string();
  if (c.working_dir.empty()) c.working_dir = fs::current_path(ec).string();
  return c;
}

fs::path UnitDir(const std::string& root) { return fs::path(root) / "etc/systemd/system"; }

// Only letters, digits and - _ . @ are allowed, so the name cannot add path separators when joined
// into the unit path or the systemctl arguments.
bool ValidName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '@'))
      return false;
  }
  return true;
}

}  // namespace

// systemd sets INVOCATION_ID for the processes of units it starts, so its absence is taken as an
// interactive run.
bool ServiceInteractive() { return std::getenv("INVOCATION_ID") == nullptr; }

std::string ServiceUnitText(const ServiceConfig& in) {
  ServiceConfig c = Completed(in);
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={}\n"
      "WorkingDirectory={}\n"
      "KillSignal=SIGTERM\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      c.description.empty() ? c.display_name : c.description, QuoteWord(c.executable),
      EscapePercent(c.working_dir));
}

Status InstallService(const ServiceConfig& config, const std::string& root) {
  if (!ValidName(config.name)) return Errorf("invalid service name \"{}\"", config.name);
  std::error_code ec;
  // For example, root "/mnt" gives /mnt/etc/systemd/system.
  fs::create_directories(UnitDir(root), ec);
  if (ec) return Errorf("create {}: {}", UnitDir(root).string(), ec.message());
  fs::path unit = UnitDir(root) / (config.name + ".service");
  fs::path tmp = unit;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << ServiceUnitText(config);
    out.close();
    if (!out) return Errorf("write {}: failed", tmp.string());
  }
  // Sets the mode to 0644, owner-writable and readable by all, before the rename makes the unit
  // visible.
  fs::permissions(
      tmp, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
      ec);
  fs::rename(tmp, unit, ec);
  if (ec) return Errorf("write {}: {}", unit.string(), ec.message());
  // On the live system, daemon-reload runs before enable so systemd has loaded the new unit; a
  // failed reload is ignored and only enable's result counts.
  if (root == "/") {
    (void)Run({"systemctl", "daemon-reload"});
    return RunOk({"systemctl", "enable", config.name + ".service"});
  }
  return RunOk({"systemctl", "--root=" + root, "enable", config.name + ".service"});
}

Status UninstallService(const ServiceConfig& config, const std::string& root) {
  if (!ValidName(config.name)) return Errorf("invalid service name \"{}\"", config.name);
  fs::path unit = UnitDir(root) / (config.name + ".service");
  std::error_code ec;
  if (!fs::exists(unit, ec)) return Errorf("service {} is not installed", config.name);
  // Disable runs before the unit file is removed. Its status is returned only after removal, so a
  // failed disable still deletes the file.
  Status disabled = root == "/" ? RunOk({"systemctl", "disable", config.name + ".service"})
                                : RunOk({"systemctl", "--root=" + root, "disable", config.name + ".service"});
  fs::remove(unit, ec);
  if (ec) return Errorf("remove {}: {}", unit.string(), ec.message());
  if (root == "/") (void)Run({"systemctl", "daemon-reload"});
  return disabled;
}

// The mask is set in the calling thread before Start, so threads Start creates inherit it. SIGINT
// and SIGTERM then stay pending for sigwait instead of killing the process.
void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Status RunService(const ServiceConfig&, const ServiceProgram& program) {
  BlockStopSignals();
  if (program.Start) {
    if (auto st = program.Start(); !st) return st;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  // sigwait is retried until it returns 0 with a signal in sig.
  while (sigwait(&set, &sig) != 0) {
  }
  if (program.Stop) return program.Stop();
  return Status::Ok();
}

Status StopInstalledService(const ServiceConfig& config) {
  if (!ValidName(config.name)) return Errorf("invalid service name \"{}\"", config.name);
  // --no-block queues the stop job and returns without waiting for the service to finish stopping.
  return RunOk({"systemctl", "stop", "--no-block", config.name + ".service"});
}

}  // namespace divi::platform
