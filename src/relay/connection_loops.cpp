#include "relay/connection_loops.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bluebubbles/rest_client.hpp"
#include "kestrun_api/operations.hpp"
#include "keychain.hpp"
#include "log_capture.hpp"
#include "log_capture_sink.hpp"

namespace vessaro::relay {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kFacadeTarget = "vessaro_lib::relay";
constexpr std::string_view kHealthTarget = "bb_health";
constexpr std::string_view kReaperTarget = "relay";

// The waits of all three loops pass through here, so a single hook replaces both the fixed periods
// and the computed back-offs.
boost::asio::awaitable<void> wait_for(const LoopWait& hook, milliseconds duration) {
  if (hook) {
    co_await hook(duration);
    co_return;
  }
  co_await timer_wait(duration);
}

// Rounds toward zero, so 2500 ms is shown as 2; the result goes into a log line and does not
// affect the wait.
std::int64_t whole_seconds(milliseconds duration) {
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

// These three errors stop the pings through the state's flag; other errors, rate limits aside,
// lead to a back-off.
bool is_auth_failure(const VessaroError& error) {
  return error.is<errors::InvalidApiKey>() || error.is<errors::ExpiredApiKey>() ||
         error.is<errors::PlanRestricted>();
}

// One ping cycle; gives the wait before the next.
boost::asio::awaitable<milliseconds> ping_cycle(RelayState& state, EventSink& events,
                                                const PingLoopSettings& settings) {
  // Keychain errors are not logged here: the cycle simply looks again shortly.
  auto key = keychain::get_api_key();
  // The first test catches a keychain that could not be read, the second one that holds no key.
  if (!key || !*key) {
    co_return settings.idle_wait;
  }
  auto relay_id = keychain::get_relay_id();
  if (!relay_id) {
    co_return settings.idle_wait;
  }
  std::optional<std::string> phone;
  {
    // The flag and the phone are read under one lock, and the phone is copied so that the ping
    // runs without it.
    auto inner = state.lock();
    // A refused key stays refused until the user saves one or pings from the UI.
    if (inner->auth_error) {
      co_return settings.idle_wait;
    }
    phone = inner->active_phone;
  }

  auto reply = co_await kestrun_api::ping(std::move(**key), std::move(*relay_id), std::move(phone));
  if (reply) {
    // The event is built first because the next line moves the reply away, but it is emitted only
    // after the state has been updated.
    const auto event = events::ping_ok(*reply);
    state.update_org_info(std::move(*reply));
    emit(events, event);
    co_return settings.after_success;
  }

  const auto& error = reply.error();
  if (is_auth_failure(error)) {
    {
      // Both fields change under one lock, so no other holder of the lock sees the organisation
      // gone without the flag set, or the reverse.
      auto inner = state.lock();
      inner->org_info.reset();
      inner->auth_error = true;
    }
    // Not repeated every cycle: while the flag stays set, later cycles return before they ping.
    emit(events, events::auth_error());
    log_capture::logger(kFacadeTarget)
        ->warn("Ping auth error — stopping relay until key is updated");
    co_return settings.after_auth_failure;
  }
  if (const auto* limited = error.get_if<errors::RateLimited>()) {
    // A rate limit leaves the stored back-off as it was. A figure of 0 is both logged and waited
    // as 1 s.
    const auto secs = rate_limit_secs(limited->retry_after_secs);
    log_capture::logger(kFacadeTarget)->warn("Ping rate limited, waiting {}s", secs);
    co_return rate_limit_wait(secs);
  }

  milliseconds backoff;
  {
    // Reading and storing under one lock keeps another loop that shares this back-off from
    // slipping in between. With the default settings, an unbroken run of failures from zero waits
    // 2, 4, 8, 16, 32 and then 60 s.
    auto inner = state.lock();
    backoff = next_backoff(inner->poll_backoff, settings.backoff_first, settings.backoff_max);
    inner->poll_backoff = backoff;
  }
  const auto text = error.display();
  emit(events, events::connection_error(text));
  log_capture::logger(kFacadeTarget)
      ->error("Ping failed: {}, backing off {}s", text, whole_seconds(backoff));
  co_return backoff;
}

void health_log(std::string_view level, std::string_view message) {
  log_capture::direct_log(level, kHealthTarget, message);
}

// Takes the Mac's own number from BlueBubbles; a handle query that finds none clears it quietly.
boost::asio::awaitable<void> refresh_active_phone(RelayState& state,
                                                  const bluebubbles::BlueBubblesConfig& config) {
  auto handle = co_await bluebubbles::active_phone_handle(config);
  // On a failed query the number already stored is kept; only a successful answer replaces it.
  if (!handle) {
    health_log("WARN",
               fmt::format("Failed to query BB phone handle: {}", handle.error().display()));
    co_return;
  }
  bool learned = false;
  {
    auto inner = state.lock();
    // Both sides are optionals, so a number that disappears is also a change, but only a new
    // number is logged.
    if (inner->active_phone != *handle) {
      learned = handle->has_value();
      inner->active_phone = *handle;
    }
  }
  if (learned) {
    health_log("INFO", fmt::format("Active iMessage phone: {}", **handle));
  }
}

// Registers the webhook unless it already is; a failure is tried again next cycle.
boost::asio::awaitable<void> keep_webhook_registered(RelayState& state,
                                                     const bluebubbles::BlueBubblesConfig& config) {
  bool registered = false;
  std::optional<std::uint16_t> port;
  std::string token;
  {
    // One lock for all three values, so the port and the token belong to the same moment as the
    // flag.
    auto inner = state.lock();
    registered = inner->webhook_registered;
    port = inner->webhook_port;
    token = inner->webhook_token;
  }
  if (registered) {
    co_return;
  }
  // The flag stays false here, so the next cycle with a working connection looks for the port
  // again.
  if (!port) {
    health_log("ERROR", "BlueBubbles connected but no webhook port available");
    co_return;
  }
  // BlueBubbles has to present the server's token on every post, so the URL it gets carries it.
  auto done = co_await bluebubbles::register_webhook(config, *port, std::move(token));
  if (!done) {
    health_log("ERROR", fmt::format("Failed to register BB webhook on port {}: {} (will retry "
                                    "next cycle)",
                                    *port, done.error().display()));
    co_return;
  }
  {
    auto inner = state.lock();
    // Settings replaced while this registration ran: the server they name still needs ours.
    if (inner->bb_config == config) {
      inner->webhook_registered = true;
    }
  }
  health_log("INFO", fmt::format("BB webhook registered on port {}", *port));
}

boost::asio::awaitable<void> health_cycle(RelayState& state, EventSink& events) {
  // The guard is a temporary that is gone at the end of this statement, so the health check runs
  // unlocked on a copy of the settings.
  const auto config = state.lock()->bb_config;
  if (!config) {
    co_return;
  }
  auto health = co_await bluebubbles::health_check(*config);
  if (!health) {
    bool was_connected = false;
    {
      // The old value is read before it is overwritten, so an outage is announced once and not at
      // every failed check. Clearing the registration flag makes the first good check afterwards
      // register the webhook again, and clearing the phone keeps later pings from sending an old
      // number.
      auto inner = state.lock();
      was_connected = inner->bb_connected;
      inner->bb_connected = false;
      inner->webhook_registered = false;
      inner->active_phone.reset();
    }
    // A server that was never reached (down at start-up) is not news.
    if (was_connected) {
      const auto text = health.error().display();
      emit(events, events::bb_disconnected(text));
      health_log("WARN", fmt::format("BlueBubbles disconnected: {}", text));
    }
    co_return;
  }

  bool was_connected = false;
  {
    auto inner = state.lock();
    was_connected = inner->bb_connected;
    inner->bb_connected = true;
  }
  if (!was_connected) {
    health_log("INFO", "BlueBubbles connected");
    emit(events, events::bb_connected());
  }
  // Both steps run after every good check, not only after a reconnect. Each handles its own failed
  // result, so a failed phone query does not hold up the webhook registration.
  co_await refresh_active_phone(state, *config);
  co_await keep_webhook_registered(state, *config);
}

}  // namespace

std::uint64_t rate_limit_secs(std::uint64_t retry_after_secs) {
  return std::max<std::uint64_t>(retry_after_secs, 1);
}

milliseconds rate_limit_wait(std::uint64_t retry_after_secs) {
  // The largest number of whole seconds that still fits in milliseconds. The cap is applied while
  // the value is unsigned, so neither the cast to a signed type nor the conversion to milliseconds
  // can overflow.
  constexpr auto most = static_cast<std::uint64_t>(milliseconds::max().count() / 1000);
  return std::chrono::seconds(
      static_cast<std::int64_t>(std::min(rate_limit_secs(retry_after_secs), most)));
}

milliseconds next_backoff(milliseconds previous, milliseconds first, milliseconds max) {
  if (previous <= milliseconds::zero()) {
    return first;
  }
  // For example, 32 s doubles to 64 s and is cut to a maximum of 60 s. The doubling comes before
  // the cut, so the previous value must be small enough to double.
  return std::min(previous * 2, max);
}

boost::asio::awaitable<void> timer_wait(milliseconds duration) {
  using std::chrono::steady_clock;
  // The timer counts in the steady clock's unit: a longer wait would wrap round to one that has
  // already expired, so it waits as long as the clock can count (the timer saturates its expiry).
  constexpr auto most = std::chrono::duration_cast<milliseconds>(steady_clock::duration::max());
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // The limit is rounded down to whole milliseconds, so a duration equal to it already takes the
  // branch with the clock's own maximum.
  if (duration >= most) {
    timer.expires_after(steady_clock::duration::max());
  } else {
    timer.expires_after(duration);
  }
  // A cancelled wait throws from here, which ends the loop that was waiting.
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The state is taken by value and lives in the coroutine's frame, but the sink is a reference and
// must outlive the loop.
boost::asio::awaitable<void> ping_loop(RelayState state, EventSink& events,
                                       PingLoopSettings settings) {
  co_await wait_for(settings.wait, settings.first_delay);
  for (;;) {
    const auto next = co_await ping_cycle(state, events, settings);
    co_await wait_for(settings.wait, next);
  }
}

boost::asio::awaitable<void> bb_health_loop(RelayState state, EventSink& events,
                                            HealthLoopSettings settings) {
  co_await wait_for(settings.wait, settings.first_delay);
  for (;;) {
    // The period starts when the cycle has finished, so a slow server delays the next check
    // instead of overlapping it.
    co_await health_cycle(state, events);
    co_await wait_for(settings.wait, settings.period);
  }
}

boost::asio::awaitable<void> pending_outbound_reaper_loop(RelayState state,
                                                          ReaperSettings settings) {
  co_await wait_for(settings.wait, settings.first_delay);
  for (;;) {
    // The wait stands ahead of the work, so with the defaults the first sweep comes 45 s after the
    // start: 15 s of first delay and 30 s of period.
    co_await wait_for(settings.wait, settings.period);
    std::size_t dropped = 0;
    {
      auto inner = state.lock();
      // The count is carried out of the block so that the log line is written after the lock is
      // released.
      dropped = drop_expired_pending_outbound(*inner, state.clock().now());
    }
    if (dropped != 0) {
      log_capture::direct_log(
          "INFO", kReaperTarget,
          fmt::format("Pending outbound reaper: dropped {} stale entries (>{}s old without ack)",
                      dropped, kPendingOutboundTtl.count()));
    }
  }
}

}  // namespace vessaro::relay
