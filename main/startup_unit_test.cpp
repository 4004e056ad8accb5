// The start-up sequence and the service's stop in this process, with the
// facade and host pieces replaced by recording fakes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "config/config.h"
#include "data/session.h"
#include "main/startup.h"

namespace divi::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// SetUp moves into a fresh directory and resets the session, because data::Session is one
// process-wide object whose fields and channels would otherwise carry over between tests.
class StartupUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("divi-startup-unit-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // chdir is needed because run creates ./data/logs relative to the working directory.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    ASSERT_TRUE(config::Init("./data/conf").ok());
    auto& s = data::Session();
    s.ConnState = data::kIdle;
    s.JoinedViaSaas = 0;
    s.SaasState = data::kSaasConnected;
    s.CurrentToken.Store("");
    s.LocalNodeName.Store("");
    // Both channels are drained so that the size and TryReceive checks see only this test's
    // messages.
    while (s.PeerEventChan.TryReceive()) {
    }
    while (s.CloseChan.TryReceive()) {
    }
    unsetenv("token");
    services_.HasRun = [](const std::vector<std::string>&) { return false; };
    // The fake Join records the network and sets the node name, which run then saves with the
    // token.
    services_.Join = [this](const std::string& uuid) -> Status {
      joined_.push_back(uuid);
      data::Session().LocalNodeName.Store("node-a");
      return Status::Ok();
    };
    services_.InitApi = [this] { api_started_++; };
    // 1 ms keeps the three control-plane checks fast.
    services_.saas_wait = 1ms;
  }
  void TearDown() override {
    unsetenv("token");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  Services services_;
  std::vector<std::string> joined_;
  int api_started_ = 0;
};

constexpr char kUuid[] = "0b9c61f2-6a8e-4b73-9bd8-2b1f4b0f6a11";

TEST_F(StartupUnitTest, NetworkTokenJoinsSavesAndServes) {
  setenv("token", kUuid, 1);
  services_.GetNetworkNameByUUID = [](const std::string&) -> Result<std::string> {
    return Error("rpc failed");
  };
  // The saved entry for the same network must be updated in place, with the name from Join, an
  // empty area and a newer use time, while the other entry is left as written.
  ASSERT_TRUE(config::WriteToken({{"old name", "old net", kUuid, 5}, {"x", "y", "other", 7}}).ok());
  EXPECT_TRUE(run(services_));
  EXPECT_EQ(joined_, std::vector<std::string>{kUuid});
  EXPECT_EQ(api_started_, 1);
  auto& s = data::Session();
  EXPECT_EQ(s.ConnState.load(), data::kConnected);
  EXPECT_EQ(s.JoinedViaSaas.load(), 1);
  EXPECT_EQ(s.CurrentToken.Load(), kUuid);
  EXPECT_EQ(s.StartupToken.Load(), kUuid);
  EXPECT_EQ(s.PeerEventChan.size(), 2u);
  auto list = config::GetToken();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u) << "the saved entry is updated, not added again";
  EXPECT_EQ((*list)[0].Name, "node-a");
  EXPECT_EQ((*list)[0].AreaName, "") << "the network name could not be read";
  EXPECT_GT((*list)[0].UseTime, 5);
  EXPECT_EQ((*list)[1], (config::TokenConfig{"x", "y", "other", 7}));
}

TEST_F(StartupUnitTest, NetworkTokenWithoutControlPlaneGivesUp) {
  setenv("token", kUuid, 1);
  // In the first pass the control plane is never up, so Join is not called; in the second Join
  // fails. Neither pass serves the API.
  data::Session().SaasState = data::kSaasNotConnected;
  EXPECT_TRUE(run(services_));
  EXPECT_TRUE(joined_.empty());
  EXPECT_EQ(api_started_, 0);
  services_.Join = [](const std::string&) -> Status { return Error("refused"); };
  data::Session().SaasState = data::kSaasConnected;
  EXPECT_TRUE(run(services_));
  EXPECT_EQ(api_started_, 0);
}

TEST_F(StartupUnitTest, SecondInstanceStartsNothing) {
  services_.HasRun = [](const std::vector<std::string>& names) {
    // The check receives the fixed list of executable names.
    EXPECT_EQ(names, kInstanceNames);
    return true;
  };
  int trays = 0;
  services_.TrayMain = [&trays] { trays++; };
  EXPECT_FALSE(run(services_));
  EXPECT_EQ(api_started_, 0);
  EXPECT_EQ(trays, 0);
  EXPECT_FALSE(fs::exists(dir_ / "data/logs"));
}

TEST_F(StartupUnitTest, NoTokenServes) {
  EXPECT_TRUE(run(services_));
  EXPECT_EQ(api_started_, 1);
  EXPECT_TRUE(fs::is_directory(dir_ / "data/logs"));
}

TEST_F(StartupUnitTest, StopLeavesTheNetworkOrAsksForAClose) {
  auto& s = data::Session();
  int closes = 0;
  services_.Close = [&closes]() -> Status {
    closes++;
    return Error("rpc failed");
  };
  s.JoinedViaSaas = 1;
  s.ConnState = data::kConnected;
  s.LocalNodeName.Store("n");
  s.LocalAddress.Store("10.0.0.2/32");
  // Stop reports success even though Close fails.
  EXPECT_TRUE(Stop(services_).ok());
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(s.ConnState.load(), data::kIdle);
  EXPECT_EQ(s.JoinedViaSaas.load(), 1);
  EXPECT_EQ(s.LocalNodeName.Load(), "");
  EXPECT_EQ(s.LocalAddress.Load(), "");

  s.JoinedViaSaas = 0;
  s.ConnState = data::kConnected;
  // Not joined through the control plane: Close is not called, and the session moves to closing
  // with a close request queued.
  EXPECT_TRUE(Stop(services_).ok());
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(s.ConnState.load(), data::kClosing);
  EXPECT_EQ(s.CloseChan.TryReceive(), std::optional<std::string>("close"));
}

}  // namespace
}  // namespace divi::app
