#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app/app_handle.hpp"

namespace vessaro::app {

// A command's reply: its result as JSON text, or the plain text the UI shows or matches on.
using CommandOutcome = std::expected<std::string, std::string>;
using CommandReplyFn = std::function<void(CommandOutcome)>;

// The UI's one way into the core. For one of the fourteen command names (compared exactly) the
// command runs as a task of its own on the runtime and `reply` is called once when it ends; the
// call returns true at once, before the work has run. Any other name returns false and `reply` is
// never called: the caller answers it. `args_json` is the call's argument object; its keys are
// camelCase, and a bad or missing argument is answered with a text naming the key and the command
// before any of the command's work runs.
bool dispatch_command(const AppHandle& app, std::string_view name, std::string_view args_json,
                      CommandReplyFn reply);

// The reply to a name that is not a command.
std::string command_not_found(std::string_view name);

}  // namespace vessaro::app
