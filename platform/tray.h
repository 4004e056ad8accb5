// The notification-area icon, one implementation per operating system.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace divi::platform {

struct TrayItem {
  std::string title;
  std::string tooltip;
};

// Whether a tray can be shown (Linux: a display and the indicator library).
bool TrayAvailable();

// Runs the tray loop on the calling thread: ready is called once the tray
// exists and sets it up through the TrayUi passed to it. Returns true when
// QuitTray ended the loop, false when no tray could be shown.
class TrayUi {
 public:
  virtual ~TrayUi() = default;
  virtual void SetIcon(std::string_view ico_bytes) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  // The index of the item; clicks call on_click with it.
  virtual int AddItem(const TrayItem& item) = 0;
};
bool RunTray(const std::function<void(TrayUi&)>& ready, const std::function<void(int)>& on_click);
void QuitTray();
// Whether the tray loop is running with the icon shown.
bool TrayShown();

// Opens url in the default browser without waiting for it (Linux: xdg-open).
Status OpenUrl(const std::string& url);

}  // namespace divi::platform
