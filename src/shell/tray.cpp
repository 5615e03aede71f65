#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

#include "shell/gtk_window.hpp"

namespace vessaro::shell {

namespace {

constexpr const char* kIconName = "vessaro-tray";

// StatusNotifier hosts load the icon by name from a folder, not from memory: put the embedded
// image where only this user can write.
std::expected<std::string, std::string> write_icon(const TrayConfig& config,
                                                   std::string_view identifier) {
  gchar* folder =
      g_build_filename(g_get_user_runtime_dir(), std::string(identifier).c_str(), "tray", nullptr);
  std::string dir = folder;
  g_free(folder);
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    return std::unexpected(fmt::format("cannot create {}", dir));
  }
  const std::string path = fmt::format("{}/{}.png", dir, kIconName);
  GError* error = nullptr;
  if (!g_file_set_contents(path.c_str(), reinterpret_cast<const gchar*>(config.image.data()),
                           static_cast<gssize>(config.image.size()), &error)) {
    std::string text = error->message;
    g_error_free(error);
    return std::unexpected(std::move(text));
  }
  return dir;
}

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(const TrayConfig& config,
                                                               std::string_view identifier) {
  auto dir = write_icon(config, identifier);
  if (!dir)
    return std::unexpected(std::move(dir.error()));
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  AppIndicator* indicator =
      app_indicator_new_with_path(std::string(identifier).c_str(), kIconName,
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir->c_str());
  const std::string tooltip(config.tooltip);
  // StatusNotifier hosts show the title as the icon's tooltip; there is no title beside the image.
  app_indicator_set_title(indicator, tooltip.c_str());
  // The indicator shows only with a menu; an empty one opens nothing and no click is handled.
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return std::unique_ptr<Tray>(new Tray(indicator, menu, *dir + "/" + kIconName + ".png"));
}

Tray::~Tray() {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(indicator_);
  g_object_unref(menu_);
}

std::string Tray::tooltip() const {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const gchar* title = app_indicator_get_title(indicator_);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return title ? title : "";
}

}  // namespace vessaro::shell
