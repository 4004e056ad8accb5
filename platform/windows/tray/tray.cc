// The notification-area icon through Shell_NotifyIcon and a message-only
// window; the menu opens on a click on the icon.
#include <shellapi.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace divi::platform {
namespace {

constexpr wchar_t kClass[] = L"diviTrayWindow";
// The callback message the shell sends to the window for mouse events on the icon; WndProc reads
// the mouse message from the low word of lp.
constexpr UINT kTrayMessage = WM_APP + 1;
// Menu command ids start here, so item index i has id kFirstItem + i (the third item, index 2, is
// 102); the 0 that TrackPopupMenu returns when the menu is dismissed falls below the base and is
// ignored.
constexpr UINT kFirstItem = 100;

// g_hwnd is non-null only while RunTray's loop runs, so QuitTray has a window to post to; g_quit
// keeps a quit asked for before that point; g_shown backs TrayShown.
std::atomic<HWND> g_hwnd{nullptr};
std::atomic<bool> g_quit{false};
std::atomic<bool> g_shown{false};

// Converts in two passes: the first call with no buffer returns the UTF-16 length, the second
// fills a string of exactly that size; empty input gives an empty string.
std::wstring Wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Lives on RunTray's stack for the whole message loop; the window's GWLP_USERDATA points at it so
// WndProc can reach the menu and click handler, and WinTray fills it in during the ready callback.
struct TrayState {
  NOTIFYICONDATAW nid{};
  HMENU menu = nullptr;
  HICON icon = nullptr;
  const std::function<void(int)>* on_click = nullptr;
  // Number of menu entries so far, and the index the next AddItem returns.
  int items = 0;
};

LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Null for messages that arrive before RunTray stores the state pointer, and those fall through
  // to DefWindowProcW.
  auto* st = reinterpret_cast<TrayState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (msg == kTrayMessage && st != nullptr && (LOWORD(lp) == WM_LBUTTONUP || LOWORD(lp) == WM_RBUTTONUP)) {
    POINT pt;
    GetCursorPos(&pt);
    // The window has to be in the foreground so that the popup menu closes when the user clicks
    // elsewhere.
    SetForegroundWindow(hwnd);
    // TPM_RETURNCMD makes the call return the chosen item's id (0 when dismissed) instead of
    // posting WM_COMMAND; TPM_NONOTIFY suppresses the menu's notification messages.
    UINT id = TrackPopupMenu(st->menu, TPM_RETURNCMD | TPM_NONOTIFY, pt.x, pt.y, 0, hwnd, nullptr);
    if (id >= kFirstItem && id < kFirstItem + static_cast<UINT>(st->items))
      (*st->on_click)(static_cast<int>(id - kFirstItem));
    return 0;
  }
  // QuitTray posts WM_CLOSE; destroying the window leads to WM_DESTROY, whose WM_QUIT makes
  // GetMessageW return 0 and ends RunTray's loop.
  if (msg == WM_CLOSE) {
    DestroyWindow(hwnd);
    return 0;
  }
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

class WinTray : public TrayUi {
 public:
  explicit WinTray(TrayState* st) : st_(st) {}
  // Nothing here sends nid to the shell: RunTray does that once, with NIM_ADD, right after ready
  // returns. The return value of the directory lookup is used as a byte offset into ico, and 0 or
  // any offset at or past ico.size() leaves the icon unchanged.
  void SetIcon(std::string_view ico) override {
    auto* dir = reinterpret_cast<PBYTE>(const_cast<char*>(ico.data()));
    int cx = GetSystemMetrics(SM_CXSMICON), cy = GetSystemMetrics(SM_CYSMICON);
    int offset = LookupIconIdFromDirectoryEx(dir, TRUE, cx, cy, LR_DEFAULTCOLOR);
    if (offset <= 0 || static_cast<size_t>(offset) >= ico.size()) return;
    st_->icon = CreateIconFromResourceEx(dir + offset, static_cast<DWORD>(ico.size() - offset), TRUE,
                                         0x00030000, cx, cy, LR_DEFAULTCOLOR);
    st_->nid.hIcon = st_->icon;
    st_->nid.uFlags |= NIF_ICON;
  }
  void SetTooltip(const std::string& text) override {
    // lstrcpynW copies at most the capacity of szTip, terminator included, so a longer tooltip is
    // cut short.
    lstrcpynW(st_->nid.szTip, Wide(text).c_str(), ARRAYSIZE(st_->nid.szTip));
    st_->nid.uFlags |= NIF_TIP;
  }
  int AddItem(const TrayItem& item) override {
    // The command id is kFirstItem plus the current count; the first item gets id 100 and returns
    // index 0.
    AppendMenuW(st_->menu, MF_STRING, kFirstItem + st_->items, Wide(item.title).c_str());
    return st_->items++;
  }

 private:
  TrayState* st_;
};

}  // namespace

// Whether the icon can really be shown is known only when Shell_NotifyIcon
// answers (a service in session 0 has no notification area): RunTray says so.
bool TrayAvailable() { return true; }

// Blocks the calling thread until the message loop ends; returns false when the window cannot be
// created or the shell refuses the icon.
bool RunTray(const std::function<void(TrayUi&)>& ready, const std::function<void(int)>& on_click) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{sizeof(wc)};
  wc.lpfnWndProc = WndProc;
  wc.hInstance = inst;
  wc.lpszClassName = kClass;
  RegisterClassExW(&wc);
  // HWND_MESSAGE makes a message-only window: it is never shown but still receives the shell's
  // callback messages.
  HWND hwnd = CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, inst, nullptr);
  if (hwnd == nullptr) return false;
  TrayState st;
  st.menu = CreatePopupMenu();
  st.on_click = &on_click;
  st.nid.cbSize = sizeof(st.nid);
  st.nid.hWnd = hwnd;
  // The shell identifies the icon by hWnd together with uID, and NIM_DELETE uses the same pair.
  st.nid.uID = 1;
  st.nid.uFlags = NIF_MESSAGE;
  st.nid.uCallbackMessage = kTrayMessage;
  // Has to precede ready and NIM_ADD so that the first icon message already finds the state.
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&st));
  WinTray ui(&st);
  ready(ui);
  bool shown = Shell_NotifyIconW(NIM_ADD, &st.nid) != FALSE;
  if (shown) {
    g_hwnd = hwnd;
    g_shown = true;
    // Covers a QuitTray that ran before g_hwnd was published and so had no window to post to.
    if (g_quit.load()) PostMessageW(hwnd, WM_CLOSE, 0, 0);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    g_hwnd = nullptr;
    g_shown = false;
    // The icon is removed only after g_hwnd is cleared, so a late QuitTray does not post to a
    // window that is gone.
    Shell_NotifyIconW(NIM_DELETE, &st.nid);
  } else {
    DestroyWindow(hwnd);
  }
  DestroyMenu(st.menu);
  if (st.icon != nullptr) DestroyIcon(st.icon);
  return shown;
}

bool TrayShown() { return g_shown.load(); }

void QuitTray() {
  g_quit = true;
  if (HWND h = g_hwnd.load()) PostMessageW(h, WM_CLOSE, 0, 0);
}

// The shell opens the URL with the default browser; no command interpreter
// sees it.
Status OpenUrl(const std::string& url) {
  auto rc = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", Wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW returns a value above 32 on success; 32 or below is an error code, which goes
  // into the message.
  if (rc <= 32) return Errorf("ShellExecute failed ({})", static_cast<long long>(rc));
  return {};
}

}  // namespace divi::platform
