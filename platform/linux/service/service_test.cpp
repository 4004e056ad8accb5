/*
 * Tests the Linux service layer against a throwaway root directory: installing writes a systemd
 * unit plus its multi-user.target.wants link, and uninstalling removes both. Invalid names must be
 * refused before anything is written, and the ExecStart path must be quoted and escaped. SetUp
 * builds a fresh root for each test, with a copy of /bin/true in a directory whose name contains a
 * space, and TearDown deletes that root. RunService is tested on its own, without the fixture:
 * SIGTERM and SIGINT must each lead to exactly one Start and one Stop.
 */
#include "platform/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/process.h"

namespace divi::platform {
namespace {

namespace fs = std::filesystem;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes from sharing a root, and remove_all clears what
    // a crashed earlier run left behind.
    root_ = fs::temp_directory_path() / ("divi-service-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "opt/my dir");
    exe_ = root_ / "opt/my dir/rizavo-v2o-64zuz";
    // Copying a real executable gives the unit's ExecStart an existing file for systemd-analyze
    // verify to find.
    fs::copy_file("/bin/true", exe_);
    config_ = {"divi", "divi", "durerev", exe_.string(), (root_ / "opt/my dir").string()};
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  fs::path exe_;
  ServiceConfig config_;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(ServiceTest, InstallWritesAVerifiedEnabledUnitAndUninstallRemovesIt) {
  ASSERT_TRUE(InstallService(config_, root_.string()).ok());
  fs::path unit = root_ / "etc/systemd/system/divi.service";
  fs::path wanted = root_ / "etc/systemd/system/multi-user.target.wants/divi.service";
  ASSERT_TRUE(fs::exists(unit));
  std::string text = ReadAll(unit);
  EXPECT_NE(text.find("Description=durerev\n"), std::string::npos);
  // The space in "my dir" is why the path must appear inside quotes.
  EXPECT_NE(text.find("ExecStart=\"" + exe_.string() + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("WantedBy=multi-user.target"), std::string::npos);
  EXPECT_TRUE(fs::is_symlink(wanted)) << "enabled for multi-user.target";

  auto verify = testing::RunCapture({"systemd-analyze", "verify", unit.string()});
  EXPECT_EQ(verify.status, 0) << verify.output;

  ASSERT_TRUE(UninstallService(config_, root_.string()).ok());
  EXPECT_FALSE(fs::exists(unit));
  // symlink_status makes even a dangling link count as still present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(wanted)));
  // A second uninstall has nothing to remove, so it must report failure.
  EXPECT_FALSE(UninstallService(config_, root_.string()).ok()) << "nothing left to remove";
}

TEST_F(ServiceTest, RefusesNamesThatAreNotUnitNames) {
  for (const char* bad : {"", "../evil", "a b", "x/y"}) {
    ServiceConfig c = config_;
    c.name = bad;
    EXPECT_FALSE(InstallService(c, root_.string()).ok()) << bad;
  }
  // No refused name may create even the unit directory, so the name check must run before anything
  // is written.
  EXPECT_FALSE(fs::exists(root_ / "etc/systemd/system"));
}

TEST_F(ServiceTest, PercentAndQuotesAreEscaped) {
  ServiceConfig c = config_;
  c.executable = "/opt/a%b/\"x\"";
  std::string text = ServiceUnitText(c);
  // A % becomes %%, each quote becomes a backslashed quote, and the whole path is wrapped in
  // quotes.
  EXPECT_NE(text.find("ExecStart=\"/opt/a%%b/\\\"x\\\"\"\n"), std::string::npos) << text;
}

TEST(RunService, StopSignalEndsTheRunWithStop) {
  for (int sig : {SIGTERM, SIGINT}) {
    int started = 0, stopped = 0;
    ServiceProgram p;
    p.Start = [&] {
      started++;
      kill(getpid(), sig);  // blocked, so it waits for the wrapper
      return Status::Ok();
    };
    p.Stop = [&] {
      stopped++;
      return Status::Ok();
    };
    EXPECT_TRUE(RunService({"divi", "divi", "durerev", "", ""}, p).ok());
    EXPECT_EQ(started, 1);
    EXPECT_EQ(stopped, 1);
  }
}

}  // namespace
}  // namespace divi::platform
