// The service wrapper on Linux: the client installs a systemd unit under a
// chosen root that systemd accepts, and removes it again.
#include "tests/e2e/world.h"

namespace divi::e2e {
namespace {

class E2eService : public ::testing::Test {
 protected:
  void SetUp() override {
    DIVI_REQUIRE_NETNS();
    dir_ = fs::temp_directory_path() / ("divi-e2e-service-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "root");
  }
  void TearDown() override {
    client_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  std::unique_ptr<Client> client_;
};

TEST_F(E2eService, InstallWritesAUnitSystemdAcceptsAndUninstallRemovesIt) {
  const fs::path root = dir_ / "root";
  const fs::path unit = root / "etc/systemd/system/divi.service";
  const fs::path wanted = root / "etc/systemd/system/multi-user.target.wants/divi.service";

  // The program runs on after installing; nothing of it reaches outside its
  // namespace (the server address is a closed port there).
  client_ = std::make_unique<Client>("svc", dir_ / "work");
  ASSERT_TRUE(
      client_->Start("/ip4/203.0.113.1/tcp/9/p2p/12D3KooWMUn7tFbwtwRtwPLx74Kt3jabVsVXM3PTALHh9RM9uj82", {},
                     {"install", "--root=" + root.string()}));
  ASSERT_TRUE(fs::exists(unit));
  EXPECT_TRUE(fs::is_symlink(wanted)) << "enabled for multi-user.target";
  std::ifstream in(unit);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program itself, as one (quoted) word.
  EXPECT_NE(text.find("ExecStart=\"" + fs::canonical(DIVI_CLIENT_EXE).string() + "\"\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("WorkingDirectory=" + (dir_ / "work").string()), std::string::npos) << text;
  EXPECT_NE(text.find("Description=durerev"), std::string::npos) << text;
  EXPECT_EQ(client_->Stop(), 0);

  if (testing::RunCommand({"sh", "-c", "command -v systemd-analyze"}) != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed, the unit is not verified";
  }
  auto verified =
      testing::RunCapture({"sh", "-c", "systemd-analyze verify --man=no '" + unit.string() + "' 2>&1"});
  EXPECT_EQ(verified.status, 0) << verified.output;

  ASSERT_TRUE(
      client_->Start("/ip4/203.0.113.1/tcp/9/p2p/12D3KooWMUn7tFbwtwRtwPLx74Kt3jabVsVXM3PTALHh9RM9uj82", {},
                     {"uninstall", "--root=" + root.string()}));
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::exists(fs::symlink_status(wanted)));
  EXPECT_EQ(client_->Stop(), 0);
}

}  // namespace
}  // namespace divi::e2e
