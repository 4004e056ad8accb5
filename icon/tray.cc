/*
 * Runs the tray icon task and the process's shutdown routine. Icon_main shows the icon after a
 * five-second wait that onexit can cut short, then runs the platform tray loop. Menu clicks are
 * queued to a ClickTask thread, which opens the control panel or about page, or exits. onexit
 * sends a close request when a connection is joining or up, closes the API listener through the
 * hooks from SetApiHooks, and quits the tray loop at most once.
 */
#include "icon/tray.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "data/session.h"
#include "icon/tray_icon_data.h"
#include "platform/tray.h"
#include "settings/settings.h"

namespace divi::icon {
namespace {

constexpr int kDefaultApiPort = 9091;

std::mutex g_hooks_mu;
ApiHooks g_hooks;

// The tray task's start, which onexit may cut short.
std::mutex g_state_mu;
std::condition_variable g_state_cv;
bool g_exiting = false;
std::atomic<bool> g_quit_done{false};

// Returns a copy, so hooks run without g_hooks_mu held even if SetApiHooks replaces them
// meanwhile.
ApiHooks Hooks() {
  std::lock_guard lock(g_hooks_mu);
  return g_hooks;
}

// Menu clicks are served one at a time, in the order they arrive, off the
// tray's own loop.
class ClickTask {
 public:
  explicit ClickTask(std::function<void(int)> act)
      : act_(std::move(act)), thread_([this](std::stop_token st) { Run(st); }) {}
  void Push(int item) {
    {
      std::lock_guard lock(mu_);
      clicks_.push_back(item);
    }
    cv_.notify_one();
  }

 private:
  void Run(std::stop_token st) {
    for (;;) {
      int item;
      {
        std::unique_lock lock(mu_);
        // The wait returns false only on a stop with the queue empty; with clicks still queued it
        // returns true, so they are served before Run ends.
        if (!cv_.wait(lock, st, [&] { return !clicks_.empty(); })) return;
        item = clicks_.front();
        clicks_.pop_front();
      }
      // The action runs without mu_ held, so new clicks can be pushed while a browser opens or the
      // exit runs.
      act_(item);
    }
  }

  std::function<void(int)> act_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<int> clicks_;
  std::jthread thread_;
};

void Act(int item) {
  // Items follow the AddItem order in Icon_main: 0 the control panel, 1 the about page, 2 exit.
  switch (item) {
    case 0:
      openBrowser(ControlPanelUrl());
      break;
    case 1:
      openBrowser(settings::AboutUrl());
      break;
    case 2:
      Onexit();
    default:
      break;
  }
}

}  // namespace

void SetApiHooks(ApiHooks hooks) {
  std::lock_guard lock(g_hooks_mu);
  g_hooks = std::move(hooks);
}

std::string ControlPanelUrl() {
  auto hooks = Hooks();
  int port = hooks.api_port ? hooks.api_port() : kDefaultApiPort;
  return "http://localhost:" + std::to_string(port);
}

void openBrowser(const std::string& url) {
  if (auto st = platform::OpenUrl(url); !st) {
    std::printf("无法启动浏览器：%s\n", st.error().message().c_str());
    std::fflush(stdout);
  }
}

void Icon_main() {
  if (!platform::TrayAvailable()) {
    std::printf("没有图形桌面，不显示托盘图标；退出请停止服务\n");
    std::fflush(stdout);
    return;
  }
  {
    std::unique_lock lock(g_state_mu);
    // Returns at once when onexit runs during the wait or already ran before it.
    if (g_state_cv.wait_for(lock, std::chrono::seconds(5), [] { return g_exiting; })) return;
  }
  ClickTask clicks(Act);
  bool ran = platform::RunTray(
      [](platform::TrayUi& ui) {
        ui.SetIcon(TrayIconBytes());
        ui.SetTooltip("塔沃");
        ui.AddItem({"打开控制面板", "打开app"});
        ui.AddItem({"关于 rozi", "rozi"});
        ui.AddItem({"退出", "退出app"});
      },
      [&clicks](int item) { clicks.Push(item); });
  if (!ran) {
    std::printf("无法显示托盘图标；退出请停止服务\n");
    std::fflush(stdout);
    return;
  }
  // The loop has ended; running the shutdown steps again here is harmless when onexit is what
  // ended it.
  onexit();
}

void onexit() {
  auto& s = data::Session();
  int state = s.ConnState.load();
  // SendClose never waits: a full CloseChan drops the request and says so.
  if (state == data::kJoining || state == data::kConnected) data::SendClose(s);

  auto hooks = Hooks();
  if (hooks.api_listening && hooks.api_listening()) {
    std::printf("关闭管理 HTTP 服务器\n");
    std::fflush(stdout);
    if (hooks.close_listener) hooks.close_listener();
  }

  {
    std::lock_guard lock(g_state_mu);
    g_exiting = true;
  }
  g_state_cv.notify_all();
  // exchange lets only the first call quit the tray.
  if (!g_quit_done.exchange(true)) platform::QuitTray();
}

void Onexit() {
  onexit();
  // _Exit skips the normal flushing of C streams, so all of them are flushed first.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace divi::icon
