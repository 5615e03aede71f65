#include <glib-unix.h>

#include <array>
#include <csignal>

#include "shell/gtk_window.hpp"

namespace vessaro::shell {

namespace {

// A logout or a service manager ends the program with one of these: it quits the way closing the
// window does, so the core can stop its runtime, end its `curl` children and write its last lines.
constexpr std::array kQuitSignals = {SIGTERM, SIGINT, SIGHUP};

gboolean quit_on_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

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
  // GLib takes the signals in a handler of its own and runs these from the main loop, where
  // quitting is safe.
  std::array<guint, kQuitSignals.size()> signal_sources{};
  for (std::size_t i = 0; i < kQuitSignals.size(); ++i)
    signal_sources[i] = g_unix_signal_add(kQuitSignals[i], quit_on_signal, nullptr);
  if (hooks.on_setup)
    hooks.on_setup();
  gtk_main();
  // From here a second signal ends the process at once, should the quit itself hang.
  for (const guint source : signal_sources) {
    if (GSource* pending = g_main_context_find_source_by_id(nullptr, source))
      g_source_destroy(pending);
  }
  g_signal_handlers_disconnect_by_func((*window)->window(),
                                       reinterpret_cast<gpointer>(gtk_main_quit), nullptr);
  return {};
}

}  // namespace vessaro::shell
