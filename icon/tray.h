// The tray icon: a three-item menu (open the management page, open the
// maker's site, exit) and the process's exit routine.
#pragma once

#include <functional>
#include <string>

namespace divi::icon {

// What the tray needs of the management API, set by the program entry once
// the API exists. Unset hooks are skipped.
struct ApiHooks {
  std::function<int()> api_port;         // ApiPort
  std::function<bool()> api_listening;   // ApiListener exists and has an address
  std::function<void()> close_listener;  // closes ApiListener (ends serving)
};
void SetApiHooks(ApiHooks hooks);

// The tray task: without a display it prints that no tray is shown and
// returns; otherwise it waits 5 seconds, shows the icon and runs the tray's
// loop until onexit quits it.
void Icon_main();

// Shutdown steps: a close request when joining or connected, the API
// listener closed, the tray loop quit (once). Harmless when repeated.
void onexit();
// onexit, then the process ends (status 0).
[[noreturn]] void Onexit();

// Opens url in the default browser without waiting.
void openBrowser(const std::string& url);

// "http://localhost:<ApiPort>".
std::string ControlPanelUrl();

}  // namespace divi::icon
