/*
 * Opens the window, adds the tray icon and blocks in the GTK main loop until the window is
 * destroyed; only a missing display or a failed window is returned as an error.
 */
#include "shell/gtk_window.hpp"

namespace vessaro::shell {

std::expected<void, std::string> run(const AppContext& context, Hooks hooks) {
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(std::string("cannot open display"));
  auto window = ShellWindow::create(context, std::move(hooks.on_command));
  if (!window)
    return std::unexpected(std::move(window.error()));
  // The icon is a convenience: the window works without it.
  auto tray = Tray::create(context.tray, context.identity.identifier);
  if (!tray)
    g_warning("no menu-bar icon: %s", tray.error().c_str());
  g_signal_connect((*window)->window(), "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (hooks.on_setup)
    hooks.on_setup();
  gtk_main();
  // The window's destructor calls gtk_widget_destroy after the loop has ended, when gtk_main_quit
  // must not run again.
  g_signal_handlers_disconnect_by_func((*window)->window(),
                                       reinterpret_cast<gpointer>(gtk_main_quit), nullptr);
  return {};
}

}  // namespace vessaro::shell
