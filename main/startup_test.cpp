// The client executable's start-up, run as a real process in a network
// namespace of its own (only loopback, nothing leaves) and a fresh working
// directory, with every outside address pointed at loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/records.h"
#include "tests/support/client_env.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "utils/cipher.h"

namespace divi {
namespace {

namespace fs = std::filesystem;
using testing::NetNs;
using testing::Process;
using namespace std::chrono_literals;

// Returns the whole file as text, or an empty string when it cannot be read.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DIVI_REQUIRE_NETNS();
    // The pid and the test name keep the directories of concurrent runs and of separate tests
    // apart; a leftover from an earlier run is removed first.
    dir_ = fs::temp_directory_path() / ("divi-startup-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    ns_ = std::make_unique<NetNs>("main");
    ASSERT_TRUE(ns_->ok());
  }
  void TearDown() override {
    procs_.clear();  // ended by pid before the namespace goes
    ns_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The client in the namespace, working in dir_, with extra environment.
  Process& Start(std::vector<std::string> extra_env, std::vector<std::string> args = {}) {
    // Every client gets the same working directory, so a second Start shares the first one's data
    // and configuration.
    auto argv = testing::ClientCommand(dir_, "127.0.0.1", extra_env, DIVI_CLIENT_EXE, args);
    procs_.push_back(std::make_unique<Process>(ns_->Exec(argv)));
    return *procs_.back();
  }

  // Returns the HTTP status of a GET made from inside the namespace, or -1 when nothing answers
  // within the 5-second connect timeout.
  int ApiGet(int port, const std::string& path) {
    return ns_->Within([&] {
      httplib::Client c("127.0.0.1", port);
      c.set_connection_timeout(5, 0);
      auto r = c.Get(path);
      return r ? r->status : -1;
    });
  }

  fs::path dir_;
  std::unique_ptr<NetNs> ns_;
  std::vector<std::unique_ptr<Process>> procs_;
};

TEST_F(StartupTest, FirstStartThenASecondInstanceIsRefused) {
  Process& first = Start({});
  ASSERT_TRUE(first.running());
  // The banner, three readings of the level (off in a fresh configuration),
  // then the API on 9091 (free in a new namespace).
  std::string out;
  std::optional<std::string> line;
  while ((line = first.ReadLine(60s)) && !line->starts_with("daviv地址")) out += *line + "\n";
  ASSERT_TRUE(line.has_value()) << out;
  EXPECT_EQ(*line, "daviv地址localhost:9091");
  EXPECT_NE(out.find("BuildV:"), std::string::npos) << out;
  size_t levels = 0;
  // Counts every occurrence by restarting the search one character past the previous hit.
  for (size_t at = out.find("获取日志等级: false"); at != std::string::npos;
       at = out.find("获取日志等级: false", at + 1)) {
    levels++;
  }
  EXPECT_GE(levels, 3u) << out;  // the facade may read it too
  EXPECT_EQ(first.ReadLine(10s), std::optional<std::string>("即将打开管理页面..."));
  EXPECT_EQ(ApiGet(9091, "/t"), 200);
  EXPECT_EQ(ApiGet(9091, "/"), 302);

  // A first start creates both configuration files and the log directory inside the fresh working
  // directory.
  EXPECT_TRUE(fs::exists(dir_ / "data/conf/config.yaml"));
  EXPECT_TRUE(fs::exists(dir_ / "data/conf/pwd.yaml"));
  EXPECT_TRUE(fs::is_directory(dir_ / "data/logs"));
  EXPECT_TRUE(fs::exists(dir_ / "data/logs/apiLog.txt"));

  // The second instance prints the banner and the refusal, nothing more, and
  // waits for its stop.
  Process& second = Start({});
  ASSERT_TRUE(second.WaitForText("运行中，请勿重复运行", 30s)) << second.buffered();
  EXPECT_NE(second.buffered().find("BuildV:"), std::string::npos) << second.buffered();
  // The refused instance prints no level reading, which shows it stopped before logging was set
  // up.
  EXPECT_EQ(second.buffered().find("获取日志等级"), std::string::npos);
  second.Stop();
  EXPECT_EQ(ApiGet(9091, "/t"), 200) << "the first instance still serves";

  first.Stop();
}

TEST_F(StartupTest, ApiAnswersWithTheControlServerAway) {
  // The port variable moves the API to 19091.
  Process& p = Start({"port=19091"});
  ASSERT_TRUE(p.WaitFor("daviv地址localhost:19091", 60s).has_value());
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::string answer;
  };
  // With the control server unreachable, a network start fails with 400, while the status
  // endpoints still answer from local state.
  std::vector<Case> cases = {
      {"POST", "/start", R"({"token":"0b9c61f2-6a8e-4b73-9bd8-2b1f4b0f6a11"})", 400,
       R"({"msg":"无法连接到saas，请重试"})"},
      {"POST", "/getConnStatus", "", 200, R"({"msg":"ok","open":0,"time":0})"},
      {"GET", "/coreRoute", "", 200, "{}"},
      {"GET", "/p2p", "", 200, R"({"list":[],"msg":"ok"})"},
      {"GET", "/getSpeed", "", 200, R"({"recv":0,"send":0})"},
      {"GET", "/getPort", "", 200, R"({"msg":"ok","port":19091})"},
  };
  for (const auto& c : cases) {
    auto [status, body] = ns_->Within([&] {
      httplib::Client cl("127.0.0.1", 19091);
      cl.set_read_timeout(60, 0);
      auto r = std::string(c.method) == "GET" ? cl.Get(c.path) : cl.Post(c.path, c.body, "application/json");
      return r ? std::pair<int, std::string>(r->status, r->body) : std::pair<int, std::string>(-1, "");
    });
    EXPECT_EQ(status, c.status) << c.path;
    EXPECT_EQ(body, c.answer) << c.path;
  }
  p.Stop();
}

TEST_F(StartupTest, NetworkTokenWithTheControlServerAwayEndsWithoutApi) {
  // Information lines reach the log only with logging on.
  fs::create_directories(dir_ / "data/conf");
  // Only log_able is written, which turns logging on so the attempt lines below reach the file.
  std::ofstream(dir_ / "data/conf/config.yaml") << "log_able: true\n";
  Process& p = Start({"token=0b9c61f2-6a8e-4b73-9bd8-2b1f4b0f6a11", "port=19091"});
  // Without the control plane the client gives up the join and exits with status 0.
  int status = p.Wait(60s);
  EXPECT_EQ(status, 0);
  std::string log = ReadAll(dir_ / "data/logs/socketLog.txt");
  // The log must show attempts 0, 1 and 2 and no fourth, matching the three checks in run.
  for (int i = 0; i < 3; i++) {
    EXPECT_NE(log.find("未连接到saas " + std::to_string(i)), std::string::npos) << log;
  }
  EXPECT_EQ(log.find("未连接到saas 3"), std::string::npos);
  std::string out;
  while (auto line = p.ReadLine(1s)) out += *line + "\n";
  out += p.buffered();
  EXPECT_EQ(out.find("daviv地址"), std::string::npos) << out;
}

TEST_F(StartupTest, OlderTokenWithoutInterfaceNameEndsWithoutApi) {
  utils::InitAes("");
  // The last field is left empty, and the client must report it as the missing interface name
  // before serving anything.
  config::Token t{"198.51.100.7:8000", "a1", "c1", "10.8.0.2", ""};
  auto token = utils::AesEncrypt(config::EncodeToken(t), true);
  ASSERT_TRUE(token.ok());
  Process& p = Start({"token=" + *token, "port=19091"});
  auto line = p.WaitFor("客户端网卡名称为空", 30s);
  EXPECT_TRUE(line.has_value());
  EXPECT_EQ(p.Wait(30s), 0);
  // -1 means nothing listens on the port.
  EXPECT_EQ(ApiGet(19091, "/t"), -1);
}

TEST_F(StartupTest, BadPortSettingLeavesNoServer) {
  // A non-numeric port is reported, and the process still exits with 0.
  Process& p = Start({"port=abc"});
  EXPECT_TRUE(p.WaitFor("端口配置格式错误", 30s).has_value());
  EXPECT_EQ(p.Wait(30s), 0);
}

TEST_F(StartupTest, InstallAndUninstallTheUnitThenRunOn) {
  fs::path root = dir_ / "root";
  Process& p = Start({"port=19091"}, {"install", "--root=" + root.string()});
  EXPECT_TRUE(p.WaitFor("服务状态:true", 30s).has_value());
  ASSERT_TRUE(p.WaitFor("daviv地址localhost:19091", 60s).has_value()) << "the program runs on after install";
  // With --root, the unit and its wants symlink are placed under that directory instead of /.
  fs::path unit = root / "etc/systemd/system/divi.service";
  ASSERT_TRUE(fs::exists(unit));
  EXPECT_TRUE(fs::is_symlink(root / "etc/systemd/system/multi-user.target.wants/divi.service"));
  std::string text = ReadAll(unit);
  EXPECT_NE(text.find(std::string("ExecStart=\"") + DIVI_CLIENT_EXE + "\""), std::string::npos) << text;
  // The unit must start the client from the working directory it was installed from, and
  // systemd-analyze verify must accept the written file.
  EXPECT_NE(text.find("WorkingDirectory=" + dir_.string()), std::string::npos) << text;
  auto verify = testing::RunCapture({"systemd-analyze", "verify", unit.string()});
  EXPECT_EQ(verify.status, 0) << verify.output;
  p.Stop();

  Process& q = Start({"port=19091"}, {"uninstall", "--root=" + root.string()});
  EXPECT_TRUE(q.WaitFor("服务状态:true", 30s).has_value());
  ASSERT_TRUE(q.WaitFor("daviv地址localhost:19091", 60s).has_value());
  // Uninstall removes the unit, and the program still runs on afterwards.
  EXPECT_FALSE(fs::exists(unit));
  q.Stop();
}

}  // namespace
}  // namespace divi
