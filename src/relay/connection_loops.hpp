#pragma once

// The three loops that keep the two links alive and the relay state tidy: the cloud ping, the
// BlueBubbles health check with its webhook upkeep, and the reaper of unconfirmed text sends.
// Each is started once and never returns on its own; it ends only when its coroutine is
// cancelled or its wait hook throws (tests).

#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "relay/events.hpp"
#include "relay/state.hpp"

namespace vessaro::relay {

// How a loop waits between its steps. Empty: a timer on the loop's executor. Tests put a
// recorder here instead of sleeping through back-offs and rate-limit waits.
using LoopWait = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

struct PingLoopSettings {
  std::chrono::milliseconds first_delay{std::chrono::seconds(2)};
  std::chrono::milliseconds after_success{std::chrono::seconds(60)};
  std::chrono::milliseconds after_auth_failure{std::chrono::seconds(60)};
  // No API key, no relay id, or an authentication failure flagged.
  std::chrono::milliseconds idle_wait{std::chrono::seconds(5)};
  // The back-off shared with the outbound loop: the first value, doubled at each failure up to
  // the cap.
  std::chrono::milliseconds backoff_first{std::chrono::seconds(2)};
  std::chrono::milliseconds backoff_max{std::chrono::seconds(60)};
  LoopWait wait = {};
};

struct HealthLoopSettings {
  std::chrono::milliseconds first_delay{std::chrono::seconds(5)};
  std::chrono::milliseconds period{std::chrono::seconds(30)};
  LoopWait wait = {};
};

struct ReaperSettings {
  std::chrono::milliseconds first_delay{std::chrono::seconds(15)};
  std::chrono::milliseconds period{std::chrono::seconds(30)};
  LoopWait wait = {};
};

// The seconds a loop waits after a rate-limit reply: the cloud's figure, but never less than one,
// so a `retry_after` of 0 cannot make a loop ask again at once, over and over.
std::uint64_t rate_limit_secs(std::uint64_t retry_after_secs);

// The wait a rate-limit reply asks for (at least a second, as above). The seconds come from the
// cloud, so a figure too large to count in milliseconds waits as long as can be counted instead
// of overflowing.
std::chrono::milliseconds rate_limit_wait(std::uint64_t retry_after_secs);

// The back-off after one more failure, as every polling loop takes it: `first` from zero, else
// twice the previous, at most `max`.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds previous,
                                       std::chrono::milliseconds first,
                                       std::chrono::milliseconds max);

// Waits on a timer of the calling coroutine's executor. A wait longer than the steady clock can
// count (such as a saturated rate-limit wait) lasts as long as it can count, never less.
boost::asio::awaitable<void> timer_wait(std::chrono::milliseconds duration);

// Tells the cloud this relay is alive, learns the organisation and notices a refused key.
boost::asio::awaitable<void> ping_loop(RelayState state, EventSink& events,
                                       PingLoopSettings settings = {});

// Keeps `bb_connected`, the Mac's own phone number and the webhook registration current.
boost::asio::awaitable<void> bb_health_loop(RelayState state, EventSink& events,
                                            HealthLoopSettings settings = {});

// Drops pending text sends whose confirmation never came.
boost::asio::awaitable<void> pending_outbound_reaper_loop(RelayState state,
                                                          ReaperSettings settings = {});

}  // namespace vessaro::relay
