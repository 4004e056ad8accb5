// The tray through libayatana-appindicator (StatusNotifierItem) and GTK 3,
// shown only where a display is present.
#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/host.h"
#include "platform/tray.h"

#ifdef DIVI_HAVE_APPINDICATOR
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <filesystem>
#endif

namespace divi::platform {

namespace {

// Set only while RunTray's gtk_main runs; other threads read it through TrayShown, which is why it
// is atomic.
std::atomic<bool> g_shown{false};

// A variable that is set but empty counts as no display.
bool HaveDisplay() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && v[0] != '\0') return true;
  }
  return false;
}

}  // namespace

bool TrayShown() { return g_shown.load(); }

Status OpenUrl(const std::string& url) { return StartProgram({"xdg-open", url}); }

#ifdef DIVI_HAVE_APPINDICATOR

namespace {

// One per menu item, passed as the signal's user data; it points at RunTray's on_click, which
// outlives the loop.
struct ClickTarget {
  const std::function<void(int)>* on_click;
  int index;
};

class GtkTray : public TrayUi {
 public:
  GtkTray(AppIndicator* indicator, GtkWidget* menu, const std::function<void(int)>* on_click)
      : indicator_(indicator), menu_(menu), on_click_(on_click) {}
  // Frees every ClickTarget and deletes the temporary icon directory, if SetIcon made one.
  ~GtkTray() override {
    for (auto* t : targets_) delete t;
    if (!icon_dir_.empty()) std::filesystem::remove_all(icon_dir_);
  }

  void SetIcon(std::string_view ico) override {
    // The indicator names its icon by file: the largest image of the ICO as PNG.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("ico", nullptr);
    if (loader == nullptr) return;
    gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(ico.data()), ico.size(), nullptr);
    gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // mkdtemp replaces the XXXXXX with a unique suffix. The directory becomes the indicator's icon
    // theme path, so the name "divi-tray" resolves to divi-tray.png inside it.
    char templ[] = "/tmp/divi-tray-XXXXXX";
    // If decoding, creating the directory or saving fails, the indicator keeps its previous icon.
    if (pixbuf != nullptr && mkdtemp(templ) != nullptr) {
      icon_dir_ = templ;
      std::string path = icon_dir_ + "/divi-tray.png";
      if (gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr)) {
        app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
        app_indicator_set_icon_full(indicator_, "divi-tray", "");
      }
    }
    g_object_unref(loader);
  }

  void SetTooltip(const std::string& text) override { app_indicator_set_title(indicator_, text.c_str()); }

  int AddItem(const TrayItem& item) override {
    GtkWidget* w = gtk_menu_item_new_with_label(item.title.c_str());
    gtk_widget_set_tooltip_text(w, item.tooltip.c_str());
    // The index is the item's position in targets_: the first item gets 0, the second 1, and so
    // on. on_click receives it, and AddItem returns it.
    auto* target = new ClickTarget{on_click_, static_cast<int>(targets_.size())};
    targets_.push_back(target);
    // The unary + turns the captureless lambda into a plain function pointer for G_CALLBACK.
    g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                       auto* t = static_cast<ClickTarget*>(data);
                       (*t->on_click)(t->index);
                     }),
                     target);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    return target->index;
  }

 private:
  AppIndicator* indicator_;
  GtkWidget* menu_;
  const std::function<void(int)>* on_click_;
  std::vector<ClickTarget*> targets_;
  std::string icon_dir_;
};

}  // namespace

bool TrayAvailable() { return HaveDisplay(); }

bool RunTray(const std::function<void(TrayUi&)>& ready, const std::function<void(int)>& on_click) {
  // Without a usable display, GTK cannot start and the caller gets false.
  if (!gtk_init_check(nullptr, nullptr)) return false;
  AppIndicator* indicator = app_indicator_new("divi", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  GtkWidget* menu = gtk_menu_new();
  {
    GtkTray ui(indicator, menu, &on_click);
    // Items are added before the menu is shown and attached to the indicator.
    ready(ui);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    g_shown = true;
    gtk_main();
    g_shown = false;
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
  }
  g_object_unref(indicator);
  return true;
}

void QuitTray() {
  // Runs on the loop's own thread; queued before the loop starts, it ends
  // the loop as soon as it runs.
  g_idle_add(
      +[](gpointer) -> gboolean {
        if (gtk_main_level() > 0) gtk_main_quit();
        // G_SOURCE_REMOVE makes the callback run once.
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

#else  // no indicator library: never a tray

// Built without the indicator library, every tray call reports no tray.
bool TrayAvailable() { return false; }
bool RunTray(const std::function<void(TrayUi&)>&, const std::function<void(int)>&) { return false; }
void QuitTray() {}

#endif

}  // namespace divi::platform
