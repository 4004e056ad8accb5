// ufw switched for real, confined twice: inside a network namespace made
// here (its netfilter tables only) and inside a private mount namespace whose
// /etc/ufw, /etc/default/ufw and /lib/ufw are temporary copies, so that the
// machine's own firewall and its ufw configuration are never touched.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fire/firewall.h"
#include "platform/host.h"
#include "tests/support/netns.h"

namespace divi::fire {
namespace {

namespace fs = std::filesystem;
using divi::testing::NetNs;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs in the forked child: enter the confinement, switch, report.
std::string SwitchConfined(const fs::path& tmp, const std::string& netns) {
  // Each setup step that fails returns a short message in place of the report, so the parent's
  // exact comparison fails and shows which step broke.
  if (unshare(CLONE_NEWNS) != 0) return "unshare failed";
  // Marking every mount private keeps the bind mounts below inside this new mount namespace, away
  // from the host's.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private mounts failed";
  for (auto [from, to] : {std::pair{tmp / "etc-ufw", fs::path("/etc/ufw")},
                          std::pair{tmp / "default-ufw", fs::path("/etc/default/ufw")},
                          std::pair{tmp / "lib-ufw", fs::path("/lib/ufw")}}) {
    // Each temporary copy is bound over the real path, so ufw reads and writes only the copies.
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return "bind " + to.string() + " failed";
  }
  // The named network namespace is joined through its file under /run/netns; from here on nft and
  // ufw act on that namespace's netfilter tables.
  int fd = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return "setns failed";
  close(fd);

  std::string report;
  // The report records the status before, after opening and after closing, plus whether the
  // ufw-user-input chain appeared and ufw.conf said ENABLED=yes after opening.
  report += fmt::format("status0={} ", Firewall_status_a());
  auto opened = OpenFirewall_a();
  report += fmt::format("open={} ", opened.ok() ? "ok" : opened.error().message());
  report += fmt::format("status1={} ", Firewall_status_a());
  auto rules = platform::RunProgram({"nft", "list", "ruleset"});
  report +=
      fmt::format("rules1={} ", rules.ok() && rules->output.find("ufw-user-input") != std::string::npos);
  report +=
      fmt::format("enabled1={} ", ReadFile("/etc/ufw/ufw.conf").find("ENABLED=yes") != std::string::npos);
  auto closed = CloseFirewall_a();
  report += fmt::format("close={} ", closed.ok() ? "ok" : closed.error().message());
  report += fmt::format("status2={}", Firewall_status_a());
  return report;
}

TEST(Ufw, SwitchesTheFirewallOfItsNamespaceOnly) {
  DIVI_REQUIRE_NETNS();
  if (access("/usr/sbin/ufw", X_OK) != 0) GTEST_SKIP() << "ufw is not installed";
  NetNs ns("ufw");
  ASSERT_TRUE(ns.ok());

  auto tmp = fs::temp_directory_path() / fmt::format("dv-ufw-{}", getpid());
  // Leftovers of an earlier run with the same pid are removed first, so the copies below do not
  // fail on existing files.
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  fs::copy("/etc/ufw", tmp / "etc-ufw", fs::copy_options::recursive);
  fs::copy("/lib/ufw", tmp / "lib-ufw", fs::copy_options::recursive);
  {
    // No sysctl changes at all from ufw here.
    std::ofstream(tmp / "sysctl.conf") << "";
    std::string defaults = ReadFile("/etc/default/ufw");
    std::ofstream(tmp / "default-ufw")
        << defaults << "\nIPT_SYSCTL=" << (tmp / "sysctl.conf").string() << "\n";
  }

  // The host's ufw.conf and ruleset are captured now and compared once the child is done, to show
  // neither changed.
  const std::string host_conf = ReadFile("/etc/ufw/ufw.conf");
  auto host_rules = divi::testing::RunCapture({"nft", "list", "ruleset"});

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Only the forked child enters the namespaces, so the test process keeps the host's mounts and
  // network.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(p[0]);
    std::string report = SwitchConfined(tmp, ns.name());
    ssize_t ignored = write(p[1], report.data(), report.size());
    (void)ignored;
    // _exit skips the child's copy of the test framework's exit handling; the pipe carries the
    // only result.
    _exit(0);
  }
  // Closing the parent's write end lets read return 0 once the child exits and its end closes.
  close(p[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = read(p[0], buf, sizeof(buf))) > 0;) report.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);

  EXPECT_EQ(report, "status0=false open=ok status1=true rules1=true enabled1=true close=ok status2=false");
  EXPECT_EQ(ReadFile("/etc/ufw/ufw.conf"), host_conf);
  EXPECT_EQ(divi::testing::RunCapture({"nft", "list", "ruleset"}).output, host_rules.output);
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace divi::fire
