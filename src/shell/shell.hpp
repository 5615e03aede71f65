#pragma once

// The window shell as the rest of the program sees it: no GTK or WebKit type appears here.
// Everything that touches the window runs on the GTK main thread; `dispatch` is the one way in.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "relay/events.hpp"
#include "shell/context.hpp"

namespace vessaro::shell {

// A command's outcome: its JSON result text, or the plain error text the page's promise rejects
// with.
using CommandResult = std::expected<std::string, std::string>;

struct PendingReply;

// The answer to one command call. Copyable, callable from any thread, answers once (later calls
// are ignored); a call whose every copy is dropped unanswered is answered with an error, so the
// page never waits forever.
class CommandReply {
 public:
  explicit CommandReply(std::shared_ptr<PendingReply> pending) : pending_(std::move(pending)) {}
  void operator()(CommandResult result) const;

 private:
  std::shared_ptr<PendingReply> pending_;
};

// Called on the GTK thread with the command's name and its arguments as JSON object text. It must
// not block: the core answers from its own threads through `reply`.
using CommandHandler =
    std::function<void(std::string_view name, std::string_view args_json, CommandReply reply)>;

// Delivers "relay:…" events to the window's page, where every listener of the name receives
// {event, payload}. Callable from any thread, and holds nothing: make one wherever a sink is
// needed. Events for a window that is gone, or showing a page that is not the UI's own, are
// dropped.
class EventEmitter final : public relay::EventSink {
 public:
  void emit(std::string_view name, std::string_view payload_json) override;
};

// Runs `fn` on the GTK main thread, in the order of the calls.
void dispatch(std::function<void()> fn);

struct Hooks {
  CommandHandler on_command;
  // Called once on the GTK thread when the window is up, before the event loop runs.
  std::function<void()> on_setup;
};

// Opens the window and the menu-bar icon from `context` and runs the GTK main loop until the
// window is closed. The error is the reason the loop could not run (no display, for example).
std::expected<void, std::string> run(const AppContext& context, Hooks hooks);

}  // namespace vessaro::shell
