#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "app/background_tasks.hpp"
#include "app/loops.hpp"
#include "bluebubbles/sends.hpp"
#include "relay/events.hpp"
#include "relay/inbound/inbound_record.hpp"
#include "relay/state.hpp"
#include "webhook_server/queue.hpp"
#include "webhook_server/server.hpp"

namespace vessaro::app {

// How long start-up keeps trying to store a webhook token that the keyring could not keep when
// the program started (locked, or not running yet).
struct TokenStoreSettings {
  std::chrono::milliseconds retry_period{std::chrono::seconds(30)};
  int attempts = 120;
};

// How often start-up reads the BlueBubbles settings again when the keyring could not answer at
// start (an autostarted program may come up before the keyring of the session): soon at first,
// then less often, for as long as the program runs.
struct SettingsRestoreSettings {
  std::chrono::milliseconds first_period{std::chrono::seconds(3)};
  int first_tries = 20;
  std::chrono::milliseconds period{std::chrono::seconds(30)};
};

// How often start-up tries the webhook port again while it cannot bind it: a relaunch often
// comes while the previous run is still exiting (up to about 1.5 s), so soon at first; then less
// often, for as long as the program runs, in case another program holds it.
struct WebhookBindRetrySettings {
  std::chrono::milliseconds first_period{std::chrono::seconds(2)};
  std::chrono::milliseconds first_for{std::chrono::seconds(30)};
  std::chrono::milliseconds period{std::chrono::seconds(30)};
};

// Every figure start-up and the commands use, with the program's own values as defaults; tests
// shorten the waits and pick a free webhook port.
struct AppSettings {
  // 127.0.0.1 and this port only: BlueBubbles is told this address, and nothing else may post.
  std::uint16_t webhook_port = webhook_server::kProductionPort;
  webhook_server::ServerSettings webhook_server = {};
  WebhookBindRetrySettings webhook_bind_retry = {};
  std::size_t event_queue_capacity = webhook_server::kEventQueueCapacity;
  TokenStoreSettings token_store = {};
  SettingsRestoreSettings settings_restore = {};
  LoopSettings loops = {};
  relay::SendRecordSettings send_record = {};
  relay::InboundRecordSettings inbound_record = {};
  // The two send commands.
  bluebubbles::SendSettings sends = {};
};

// The record of incoming messages: opened by start-up, written out whole by the quit.
struct InboundHold {
  std::shared_ptr<relay::InboundRecord> record;
};

// What the start-up task, the loops and every command reach the rest of the program through.
// Copies share everything.
struct AppHandle {
  boost::asio::any_io_executor executor;
  relay::RelayState state;
  std::shared_ptr<relay::EventSink> events;
  std::shared_ptr<BackgroundTasks> tasks;
  std::shared_ptr<const AppSettings> settings;
  std::shared_ptr<InboundHold> inbound = std::make_shared<InboundHold>();
};

}  // namespace vessaro::app
