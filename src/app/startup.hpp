#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/app_handle.hpp"
#include "error.hpp"

namespace vessaro::app {

// The whole-program tests (and a developer with a local emulator of the cloud) start the program
// at the emulator through VESSARO_TEST_BASE_URL instead of flipping the Settings switch after
// every launch, since the base URL is never stored. Only an http URL on 127.0.0.1 or localhost
// with a port is taken, so the variable cannot send the API key off the machine; anything else,
// and no value, leaves the default.
void apply_start_base_url(relay::RelayState state, const char* url);

// Called once by the window shell when it is up: starts `startup_task` and returns at once, so
// the window and the commands work while start-up is still running.
void setup_callback(const AppHandle& app);

// Restores the BlueBubbles settings from the credential store (reading them again later while
// the keyring cannot answer), then starts the webhook server and the background loops once the
// webhook port binds (`start_background_services_once_bound`).
boost::asio::awaitable<void> startup_task(AppHandle app);

enum class SettingsRestore {
  done,
  nothing_stored,
  // The keyring could not answer: the settings may be there, to be read again later.
  unanswered,
};

// The first step of the start-up task: with a stored password, the settings go into the relay
// state (a missing or undecodable host or port gives 127.0.0.1 or 1234). Without one, nothing.
SettingsRestore restore_bluebubbles_settings(relay::RelayState& state);

// The second step, tried once: the event queue, the webhook server on 127.0.0.1, the record of
// sends from the data folder and the seven loops. Fails with the bind error, and then starts
// nothing.
Result<void> start_background_services(const AppHandle& app);

// The second step as start-up takes it: while the webhook server cannot start, tries again
// (every `first_period` for `first_for`, then every `period` of the settings), with the reason in
// the status's `webhook_error` and the event "relay:webhook_error"; the failure is logged once
// per reason. Ends once everything is started.
boost::asio::awaitable<void> start_background_services_once_bound(AppHandle app);

}  // namespace vessaro::app
