#include "app/run.hpp"

#include <fmt/format.h>

#include "log_capture.hpp"
#include "shell/shell.hpp"

namespace vessaro::app {

namespace {

// Stands in for the command dispatcher until there is one.
void unknown_command(std::string_view name, std::string_view, shell::CommandReply reply) {
  reply(std::unexpected(fmt::format("unknown command: {}", name)));
}

}  // namespace

void run() {
  log_capture::init();
  const shell::AppContext context = shell::build_context_on_dedicated_thread(
      [] { return shell::build_app_context(shell::embedded_assets()); });
  shell::Hooks hooks{.on_command = unknown_command, .on_setup = {}};
  if (auto ran = shell::run(context, std::move(hooks)); !ran) {
    shell::panic(fmt::format("error while running Vessaro: {}", ran.error()));
  }
}

}  // namespace vessaro::app
