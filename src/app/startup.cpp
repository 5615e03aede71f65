#include "app/startup.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "app/host_setup.hpp"
#include "app/log.hpp"
#include "bluebubbles/types.hpp"
#include "keychain.hpp"
#include "log_capture.hpp"
#include "relay/connection_loops.hpp"
#include "relay/events.hpp"
#include "webhook_server/server.hpp"

namespace vessaro::app {

namespace {

inline constexpr std::string_view kDefaultBbHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultBbPort = 1234;

// Stores the token the webhook server runs with, once the keyring takes it, so the next start
// finds the same one (and BlueBubbles' registration stays valid). What becomes of the token is
// logged through direct_log, which waits for the ring: the facade drops a record that meets
// another being captured, and a busy moment of the loops must not lose these lines.
boost::asio::awaitable<void> keep_storing_webhook_token(std::string token,
                                                        TokenStoreSettings settings) {
  for (int attempt = 0; attempt < settings.attempts; ++attempt) {
    co_await relay::timer_wait(settings.retry_period);
    if (keychain::store_webhook_token(token)) {
      log_capture::direct_log("INFO", kLogTarget, "Webhook token stored in the Keychain");
      co_return;
    }
  }
  log_capture::direct_log(
      "WARN", kLogTarget,
      fmt::format("Webhook token still not stored in the Keychain after {} tries; the next "
                  "start makes a new one",
                  settings.attempts));
}

struct WebhookToken {
  std::string value;
  bool stored = true;
};

// BlueBubbles signs nothing it posts, so the webhook URL carries a secret of ours. A keyring
// that is locked or not running yet must not keep the relay down: the run then uses a token
// kept in memory, to be stored once the keyring lets it.
Result<WebhookToken> webhook_token() {
  auto token = keychain::get_webhook_token();
  if (token) {
    return WebhookToken{std::move(*token)};
  }
  auto fresh = keychain::new_webhook_token();
  if (!fresh) {
    return fail(std::move(fresh.error()));
  }
  log_capture::direct_log("WARN", kLogTarget,
                          fmt::format("Webhook token could not be read or stored ({}); using one "
                                      "kept in memory for this run and retrying to store it",
                                      token.error()));
  return WebhookToken{std::move(*fresh), false};
}

// Reads the settings again until the keyring answers. Settings entered in the window meanwhile
// are newer than the stored ones, and end the wait.
boost::asio::awaitable<void> keep_restoring_bluebubbles_settings(relay::RelayState state,
                                                                 SettingsRestoreSettings settings) {
  for (int attempt = 0;; ++attempt) {
    co_await relay::timer_wait(attempt < settings.first_tries ? settings.first_period
                                                              : settings.period);
    if (state.bluebubbles_config()) {
      co_return;
    }
    if (restore_bluebubbles_settings(state) != SettingsRestore::unanswered) {
      co_return;
    }
  }
}

// One try: the event queue, the webhook server on 127.0.0.1, the record of sends from the data
// folder and the seven loops. Starts nothing when the server cannot start.
std::expected<void, webhook_server::StartFailure> start_services(const AppHandle& app,
                                                                 const WebhookToken& token) {
  relay::RelayState state = app.state;
  const AppSettings& settings = *app.settings;
  auto events = webhook_server::make_event_queue(app.executor, settings.event_queue_capacity);

  // Before the outbound loop can offer anything to the sender: a send cut short by the end of the
  // last run is settled from this record, never sent again. The inbound record shares its file,
  // and opens it only once the record of sends has checked it; both before the server can take a
  // message, and once, however often the port is tried.
  if (!app.inbound->record) {
    state.load_send_record(relay::send_record_path(), settings.send_record);
    app.inbound->record = relay::InboundRecord::open(state.send_record()->path(), state.clock(),
                                                     settings.inbound_record);
  }
  auto server_settings = settings.webhook_server;
  server_settings.keep_inbound = [record = app.inbound->record](webhook_server::IncomingSms& sms) {
    sms.record_id = record->keep(sms);
  };

  auto port = webhook_server::start(app.executor, events, token.value, settings.webhook_port,
                                    std::move(server_settings));
  if (!port) {
    return std::unexpected(std::move(port.error()));
  }
  if (!token.stored) {
    app.tasks->spawn("webhook token store",
                     keep_storing_webhook_token(token.value, settings.token_store));
  }

  {
    auto inner = state.lock();
    inner->webhook_port = *port;
    inner->webhook_token = token.value;
    inner->webhook_error.reset();
  }
  facade_log(LogLevel::Info, kRelayLogTarget,
             fmt::format("Webhook server started on port {}", *port));
  start_loops(app, std::move(events));
  return {};
}

// What the window shows while the port cannot be bound.
std::string webhook_problem(const webhook_server::StartFailure& failure, std::uint16_t port) {
  if (failure.port_in_use) {
    return fmt::format("Port {} is in use by another program", port);
  }
  return fmt::format("The webhook server on port {} could not start: {}", port,
                     failure.error.display());
}

}  // namespace

// Without a password there is nothing to connect with, so a stored host and port alone are not
// restored. Failed reads are not worth a line: the user sees the missing settings in the UI. A
// keyring that could not answer is told apart from one without the items, so that start-up can
// look again instead of leaving the relay without BlueBubbles for the whole session.
SettingsRestore restore_bluebubbles_settings(relay::RelayState& state) {
  using keychain::IfUnanswered;
  const auto unanswered = [](const auto& read) {
    return !read && keychain::keyring_unanswered(read.error());
  };
  auto password = keychain::get_bb_password(IfUnanswered::fail);
  if (unanswered(password)) {
    return SettingsRestore::unanswered;
  }
  if (!password || !password->has_value()) {
    return SettingsRestore::nothing_stored;
  }
  auto host = keychain::get_bb_host(IfUnanswered::fail);
  auto port = keychain::get_bb_port(IfUnanswered::fail);
  if (unanswered(host) || unanswered(port)) {
    return SettingsRestore::unanswered;
  }
  bluebubbles::BlueBubblesConfig config{
      .host = host && host->has_value() ? **host : std::string(kDefaultBbHost),
      .password = std::move(**password),
      .port = port && port->has_value() ? **port : kDefaultBbPort,
  };
  state.set_bb_config(std::move(config));
  facade_log(LogLevel::Info, kLogTarget, "Restored BlueBubbles config from Keychain");
  return SettingsRestore::done;
}

void apply_start_base_url(relay::RelayState state, const char* url) {
  // No user part ("127.0.0.1:1@elsewhere" names another host), query or fragment.
  static const std::regex loopback(R"(http://(127\.0\.0\.1|localhost):[0-9]{1,5}(/[^@?#]*)?)");
  if (url != nullptr && std::regex_match(url, loopback)) {
    state.set_base_url(url);
  }
}

void setup_callback(const AppHandle& app) {
  app.tasks->spawn("start-up", startup_task(app));
}

boost::asio::awaitable<void> startup_task(AppHandle app) {
  prepare_host();
  if (restore_bluebubbles_settings(app.state) == SettingsRestore::unanswered) {
    app.tasks->spawn("settings restore", keep_restoring_bluebubbles_settings(
                                             app.state, app.settings->settings_restore));
  }
  co_await start_background_services_once_bound(app);
}

Result<void> start_background_services(const AppHandle& app) {
  auto token = webhook_token();
  if (!token) {
    return fail(std::move(token.error()));
  }
  auto started = start_services(app, *token);
  if (!started) {
    return fail(std::move(started.error().error));
  }
  return {};
}

// The port is most often held by the previous run, still exiting: a relaunch must not leave the
// relay dead for the whole session. The failure is logged once (again only when its reason
// changes), not at every try, and the status and the window say why nothing is relayed.
boost::asio::awaitable<void> start_background_services_once_bound(AppHandle app) {
  const WebhookBindRetrySettings& retry = app.settings->webhook_bind_retry;
  std::optional<WebhookToken> token;
  std::optional<std::string> reported;
  std::chrono::milliseconds waited{0};
  for (;;) {
    auto started = [&]() -> std::expected<void, webhook_server::StartFailure> {
      if (!token) {
        auto fresh = webhook_token();
        if (!fresh) {
          return std::unexpected(webhook_server::StartFailure{.error = std::move(fresh.error())});
        }
        token = std::move(*fresh);
      }
      return start_services(app, *token);
    }();
    if (started) {
      if (reported) {
        relay::emit(*app.events, relay::events::webhook_error(std::nullopt));
      }
      co_return;
    }
    std::string text = started.error().error.display();
    if (text != reported) {
      facade_log(LogLevel::Error, kLogTarget,
                 fmt::format("Failed to start background services: {}", text));
      std::string problem = webhook_problem(started.error(), app.settings->webhook_port);
      app.state.lock()->webhook_error = problem;
      relay::emit(*app.events, relay::events::webhook_error(problem));
      reported = std::move(text);
    }
    const auto wait = waited < retry.first_for ? retry.first_period : retry.period;
    co_await relay::timer_wait(wait);
    waited += wait;
  }
}

}  // namespace vessaro::app
