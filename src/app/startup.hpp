#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/app_handle.hpp"
#include "error.hpp"

namespace vessaro::app {

// Called once by the window shell when it is up: starts `startup_task` and returns at once, so
// the window and the commands work while start-up is still running.
void setup_callback(const AppHandle& app);

// Restores the BlueBubbles settings from the credential store, then starts the webhook server and
// the background loops. A failure is logged; nothing is retried.
boost::asio::awaitable<void> startup_task(AppHandle app);

// The first step of the start-up task: with a stored password, the settings go into the relay
// state (a missing or unreadable host or port gives 127.0.0.1 or 1234). Without one, nothing.
void restore_bluebubbles_settings(relay::RelayState& state);

// The second step: the event queue, the webhook server on 127.0.0.1, the record of sends from
// the data folder and the seven loops. Fails with the bind error, and then starts nothing.
Result<void> start_background_services(const AppHandle& app);

}  // namespace vessaro::app
