#pragma once

// Answers the cloud's questions whether a phone number can receive iMessage: fetches the queued
// checks, answers each from the phone-service cache or a BlueBubbles probe, and acknowledges
// every answer.

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bluebubbles/types.hpp"
#include "kestrun_api/wire_types.hpp"
#include "relay/events.hpp"
#include "relay/state.hpp"

namespace vessaro::imessage_check {

struct CheckLoopSettings {
  std::chrono::milliseconds first_delay{std::chrono::seconds(6)};
  // Not ready (BlueBubbles settings missing included), no key or relay id, or a refused key.
  std::chrono::milliseconds not_ready_wait{std::chrono::seconds(5)};
  // The fetch is abandoned after this long, then the loop waits `after_poll_timeout`.
  std::chrono::milliseconds poll_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds after_poll_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds after_empty_batch{std::chrono::seconds(60)};
  std::chrono::milliseconds after_checks{std::chrono::seconds(10)};
  // This loop's own back-off: the first value, doubled at each failed fetch up to the cap.
  std::chrono::milliseconds backoff_first{std::chrono::seconds(2)};
  std::chrono::milliseconds backoff_max{std::chrono::seconds(60)};
  // How the loop waits between its steps. Empty: a timer on the loop's executor. Tests put a
  // recorder here instead of sleeping through back-offs and rate-limit waits.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> wait = {};
};

// Runs for the life of the process; ends only when its coroutine is cancelled or its wait hook
// throws (tests).
boost::asio::awaitable<void> imessage_check_loop(relay::RelayState state, relay::EventSink& events,
                                                 CheckLoopSettings settings = {});

// Answers and acknowledges one check; every failure is handled (logged) inside.
boost::asio::awaitable<void> process_one_check(kestrun_api::ImessageCheckRequest check,
                                               bluebubbles::BlueBubblesConfig config,
                                               std::string api_key, std::string relay_id,
                                               relay::RelayState state, relay::EventSink& events);

}  // namespace vessaro::imessage_check
