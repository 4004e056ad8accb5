/*
 * Tests the tray's exit routine, URL and browser helpers, and the built-in icon, using fake API
 * hooks and the process-wide session. Each fixture test starts from an idle session with an empty
 * close channel and no hooks, so what one test sends or sets does not leak into the next.
 * Tray-task tests run with no display or an unserved one, and check only what is printed and that
 * the listener stays open.
 */
#include "icon/tray.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "data/session.h"
#include "icon/tray_icon_data.h"

namespace divi::icon {
namespace {

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = data::Session();
    s.ConnState.store(data::kIdle);
    // Draining the channel removes close requests left by earlier tests.
    while (s.CloseChan.TryReceive()) {
    }
    SetApiHooks({});
  }
  void TearDown() override { SetApiHooks({}); }
};

// Its hooks capture this, so the listener must outlive them; TearDown clears the hooks before it
// goes.
struct FakeListener {
  bool open = true;
  int closes = 0;
  ApiHooks Hooks() {
    return {[] { return 9091; }, [this] { return open; },
            [this] {
              closes++;
              open = false;
            }};
  }
};

TEST_F(TrayTest, WithoutADisplayTheTaskSaysSoAndReturns) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  ::testing::internal::CaptureStdout();
  Icon_main();
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("不显示托盘图标"), std::string::npos) << printed;
}

// Runs before any exit below: an exit while the tray task waits ends it early.
TEST_F(TrayTest, DisplayWithoutAServerLeavesTheExitRoutineAlone) {
  setenv("DISPLAY", ":987", 1);  // a local display number nobody serves
  unsetenv("WAYLAND_DISPLAY");
  FakeListener api;
  SetApiHooks(api.Hooks());
  ::testing::internal::CaptureStdout();
  Icon_main();
  std::string printed = ::testing::internal::GetCapturedStdout();
  unsetenv("DISPLAY");
  EXPECT_NE(printed.find("无法显示托盘图标"), std::string::npos) << printed;
  // A failed RunTray returns before onexit, so the listener is never closed.
  EXPECT_EQ(api.closes, 0);
}

TEST_F(TrayTest, ExitWhileIdleSendsNothingAndClosesTheListener) {
  FakeListener api;
  SetApiHooks(api.Hooks());
  ::testing::internal::CaptureStdout();
  onexit();
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(data::Session().CloseChan.size(), 0u);
  EXPECT_EQ(data::Session().ConnState.load(), data::kIdle);
  EXPECT_EQ(api.closes, 1);
  EXPECT_NE(printed.find("HTTP"), std::string::npos) << printed;
  // Again: the listener has no address any more and is left alone.
  onexit();
  EXPECT_EQ(api.closes, 1);
}

TEST_F(TrayTest, ExitWhileJoiningOrConnectedSendsOneClose) {
  for (int state : {data::kJoining, data::kConnected}) {
    auto& s = data::Session();
    s.ConnState.store(state);
    // dropped is read before the exits, so an unchanged count shows the request was queued, not
    // dropped.
    uint64_t dropped = s.CloseChan.dropped();
    onexit();
    onexit();  // the second run finds ConnState at 3 and sends nothing
    EXPECT_EQ(s.ConnState.load(), data::kClosing) << state;
    EXPECT_EQ(s.CloseChan.size(), 1u) << state;
    EXPECT_EQ(s.CloseChan.dropped(), dropped) << state;
    // Receiving the request also empties the channel for the next state in the loop.
    EXPECT_EQ(s.CloseChan.TryReceive(), std::optional<std::string>("close")) << state;
  }
}

TEST_F(TrayTest, ExitBeforeTheApiStartedSkipsTheListener) {
  ::testing::internal::CaptureStdout();
  // With no hooks set, the listener step prints nothing.
  onexit();
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.find("HTTP"), std::string::npos) << printed;
  FakeListener api;
  api.open = false;  // made but not yet listening
  SetApiHooks(api.Hooks());
  onexit();
  EXPECT_EQ(api.closes, 0);
}

TEST_F(TrayTest, ControlPanelUrlNamesTheApiPort) {
  EXPECT_EQ(ControlPanelUrl(), "http://localhost:9091");  // the API's default
  SetApiHooks({[] { return 18080; }, nullptr, nullptr});
  EXPECT_EQ(ControlPanelUrl(), "http://localhost:18080");
}

TEST_F(TrayTest, BrowserThatCannotStartIsReported) {
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  auto empty = std::filesystem::temp_directory_path() / fmt::format("dv-tray-empty-{}", getpid());
  std::filesystem::create_directories(empty);
  setenv("PATH", empty.c_str(), 1);
  ::testing::internal::CaptureStdout();
  openBrowser("http://localhost:9091");
  std::string printed = ::testing::internal::GetCapturedStdout();
  setenv("PATH", old_path.c_str(), 1);
  std::filesystem::remove_all(empty);
  EXPECT_TRUE(printed.starts_with("无法启动浏览器：")) << printed;
}

// EXPECT_EXIT runs Onexit in a child process, so _Exit ends only that child.
TEST_F(TrayTest, OnexitEndsTheProcess) { EXPECT_EXIT(Onexit(), ::testing::ExitedWithCode(0), ""); }

TEST(TrayIcon, ElevenImagesFromSixteenToTwoHundredFiftySix) {
  auto ico = TrayIconBytes();
  // 182 bytes cover the 6-byte ICO header and the eleven 16-byte directory entries read below.
  ASSERT_GE(ico.size(), 6u + 11 * 16);
  // Little-endian 16-bit read at a byte offset.
  auto u16 = [&](size_t at) {
    return static_cast<unsigned>(static_cast<uint8_t>(ico[at]) | static_cast<uint8_t>(ico[at + 1]) << 8);
  };
  EXPECT_EQ(u16(0), 0u);
  EXPECT_EQ(u16(2), 1u);  // an icon
  ASSERT_EQ(u16(4), 11u);
  std::vector<unsigned> sizes;
  for (size_t i = 0; i < 11; i++) {
    unsigned w = static_cast<uint8_t>(ico[6 + i * 16]);
    // In an ICO directory entry a width byte of 0 stands for 256 pixels.
    sizes.push_back(w == 0 ? 256 : w);
    EXPECT_EQ(u16(6 + i * 16 + 6), 32u);  // bits per pixel
  }
  // The entries must list the sizes largest first.
  EXPECT_EQ(sizes, (std::vector<unsigned>{256, 192, 128, 96, 64, 48, 40, 32, 24, 20, 16}));
}

}  // namespace
}  // namespace divi::icon
