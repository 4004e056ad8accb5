// The tray on a real (virtual) X display: the icon comes up after the
// task's wait, and the exit routine ends the tray's loop.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "data/session.h"
#include "icon/tray.h"
#include "platform/tray.h"
#include "tests/support/process.h"

namespace divi::icon {
namespace {

template <class F>
bool WaitUntil(F done, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(TrayOnADisplay, ShowsTheIconAndExitEndsTheLoop) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  const std::string display = ":" + std::to_string(300 + getpid() % 600);
  // A local display only: no TCP listener.
  divi::testing::Process xvfb({"Xvfb", display, "-nolisten", "tcp"});
  ASSERT_TRUE(xvfb.running());
  const std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
  ASSERT_TRUE(WaitUntil(
      [&] {
        struct stat st {};
        return stat(socket.c_str(), &st) == 0;
      },
      std::chrono::seconds(20)));
  setenv("DISPLAY", display.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);  // no session bus here

  int closes = 0;
  bool listening = true;
  SetApiHooks({[] { return 9091; }, [&] { return listening; },
               [&] {
                 closes++;
                 listening = false;
               }});
  auto& s = data::Session();
  s.ConnState.store(data::kConnected);

  std::thread tray([] { Icon_main(); });
  bool shown = WaitUntil([] { return platform::TrayShown(); }, std::chrono::seconds(30));
  onexit();
  tray.join();

  EXPECT_TRUE(shown);
  EXPECT_FALSE(platform::TrayShown());
  EXPECT_EQ(closes, 1);  // the loop's own exit call finds the listener closed
  EXPECT_EQ(s.ConnState.load(), data::kClosing);
  EXPECT_EQ(s.CloseChan.size(), 1u);
  SetApiHooks({});
}

}  // namespace
}  // namespace divi::icon
