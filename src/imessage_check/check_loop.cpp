#include "imessage_check/check_loop.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bluebubbles/rest_client.hpp"
#include "kestrun_api/operations.hpp"
#include "keychain.hpp"
#include "log_capture.hpp"
#include "phone.hpp"
#include "relay/connection_loops.hpp"

// g++ 12 mishandles temporaries with destructors inside a co_await expression, so every record
// handed to an operation is built as a named local first.

namespace vessaro::imessage_check {
namespace {

using kestrun_api::ImessageCheckAck;
using kestrun_api::ImessageCheckBatchResponse;
using kestrun_api::ImessageCheckRequest;
using std::chrono::milliseconds;

constexpr std::string_view kTarget = "imessage_check";

void log(std::string_view level, std::string_view message) {
  log_capture::direct_log(level, kTarget, message);
}

// Rounds towards zero, so 1500 ms is shown as 1; used for log text only, never for the wait
// itself.
std::int64_t whole_seconds(milliseconds duration) {
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

// These concern the key or the plan rather than one request, so fetch_failed stops polling on them
// instead of backing off.
bool is_auth_failure(const VessaroError& error) {
  return error.is<errors::InvalidApiKey>() || error.is<errors::ExpiredApiKey>() ||
         error.is<errors::PlanRestricted>();
}

class Loop {
 public:
  Loop(relay::RelayState state, relay::EventSink& events, CheckLoopSettings settings)
      : state_(std::move(state)), events_(events), settings_(std::move(settings)) {}

  boost::asio::awaitable<void> run() {
    co_await wait(settings_.first_delay);
    for (;;) {
      const auto next = co_await cycle();
      co_await wait(next);
    }
  }

 private:
  // The pauses chosen by run() and cycle() go through here, so a hook sees them all. The poll
  // timeout in fetch() does not: it runs on a real timer even when a hook is set.
  boost::asio::awaitable<void> wait(milliseconds duration) {
    if (settings_.wait) {
      co_await settings_.wait(duration);
      co_return;
    }
    co_await relay::timer_wait(duration);
  }

  // All four conditions are read under one lock, so they describe the same moment. They can change
  // as soon as it is released, which is why cycle() looks at the settings again after the fetch.
  bool ready() const {
    const auto inner = state_.lock();
    return !inner->auth_error && inner->org_info.has_value() && inner->bb_connected &&
           inner->bb_config.has_value();
  }

  // One cycle; gives the wait before the next.
  boost::asio::awaitable<milliseconds> cycle() {
    if (!ready()) {
      co_return settings_.not_ready_wait;
    }
    auto key = keychain::get_api_key();
    // Two layers to test: the lookup result may hold nothing, or hold an empty optional. Only
    // after both tests is the double dereference below valid.
    if (!key || !*key) {
      co_return settings_.not_ready_wait;
    }
    auto relay_id = keychain::get_relay_id();
    if (!relay_id) {
      co_return settings_.not_ready_wait;
    }
    const std::string api_key = std::move(**key);

    const milliseconds backoff = state_.lock()->imessage_check_backoff;
    if (backoff > milliseconds::zero()) {
      co_await wait(backoff);
    }

    // Three outcomes: an empty optional means the time ran out, an error inside it goes to
    // fetch_failed, and otherwise it holds the batch. A timeout leaves the stored back-off as it
    // was.
    auto fetched = co_await fetch(api_key, *relay_id);
    if (!fetched) {
      log("ERROR", "Pending poll TIMED OUT after 30s — Kestrun may be unreachable");
      co_return settings_.after_poll_timeout;
    }
    if (!*fetched) {
      co_return fetch_failed(fetched->error());
    }
    auto checks = std::move((*fetched)->checks);

    // Any successful fetch ends the back-off, even one with an empty batch.
    state_.lock()->imessage_check_backoff = milliseconds::zero();
    if (!checks.empty()) {
      log("INFO", fmt::format("Pending poll → {} check(s)", checks.size()));
      relay::emit(events_, relay::events::imessage_check_batch(checks.size()));
    }
    // A copy taken under the lock, so the whole batch uses the same settings; a change made
    // meanwhile applies from the next cycle.
    const auto config = state_.lock()->bb_config;
    if (!config) {
      // Settings removed since the readiness test: the batch stays unanswered and the cloud
      // offers it again later.
      co_return settings_.after_empty_batch;
    }
    // Moving from the elements leaves the vector's size alone, so the empty() test after the loop
    // still tells whether there was work.
    for (auto& check : checks) {
      co_await process_one_check(std::move(check), *config, api_key, *relay_id, state_, events_);
    }
    co_return checks.empty() ? settings_.after_empty_batch : settings_.after_checks;
  }

  // Absent when the fetch was cut off (its request is abandoned with it).
  boost::asio::awaitable<std::optional<Result<ImessageCheckBatchResponse>>> fetch(
      const std::string& api_key, const std::string& relay_id) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    settings_.poll_timeout);
    // The first side to succeed cancels the other. A fetch that returns an error value still
    // counts as finished, so it wins the race and its error reaches cycle().
    auto raced = co_await (kestrun_api::get_imessage_checks_pending(api_key, relay_id) ||
                           timer.async_wait(boost::asio::use_awaitable));
    if (raced.index() == 0) {
      co_return std::move(std::get<0>(raced));
    }
    co_return std::nullopt;
  }

  // Picks the wait after a failed fetch. A refused key sets auth_error, which makes ready() fail
  // until the flag is reset; a rate limit uses the reply's own hint and leaves the stored back-off
  // untouched; other errors lengthen the back-off.
  milliseconds fetch_failed(const VessaroError& error) {
    if (is_auth_failure(error)) {
      // The flag idles every loop's cloud work, so the window has to hear of it as well.
      state_.lock()->auth_error = true;
      relay::emit(events_, relay::events::auth_error());
      log("WARN", fmt::format("iMessage check poll auth error ({}) — stopping relay until key is "
                              "updated",
                              error.display()));
      return settings_.not_ready_wait;
    }
    if (const auto* limited = error.get_if<errors::RateLimited>()) {
      const auto secs = relay::rate_limit_secs(limited->retry_after_secs);
      log("WARN", fmt::format("Rate limited, waiting {}s", secs));
      return relay::rate_limit_wait(secs);
    }
    // With the default settings, failures in a row give 2, 4, 8, 16, 32 and then 60 seconds, as
    // the cap replaces 64.
    milliseconds backoff;
    {
      // Read and written under one lock so that no other change falls in between; the scope
      // releases it before logging.
      auto inner = state_.lock();
      backoff = relay::next_backoff(inner->imessage_check_backoff, settings_.backoff_first,
                                    settings_.backoff_max);
      inner->imessage_check_backoff = backoff;
    }
    log("ERROR", fmt::format("Pending poll failed: {}, backing off {}s", error.display(),
                             whole_seconds(backoff)));
    return backoff;
  }

  relay::RelayState state_;
  // Borrowed, so the sink must outlive the loop's coroutine.
  relay::EventSink& events_;
  CheckLoopSettings settings_;
};

// Builds the acknowledgement of a definite answer: the result is set and the error text stays
// absent. A failed probe fills these two the other way round.
ImessageCheckAck answer(const ImessageCheckRequest& check, const std::string& relay_id,
                        std::string result) {
  return ImessageCheckAck{check.check_id, relay_id, std::move(result), std::nullopt};
}

void announce(relay::EventSink& events, const ImessageCheckRequest& check, bool from_cache,
              std::string_view result) {
  // A view into `check`, not a copy; an absent lead stays absent in the event.
  std::optional<std::string_view> lead_id;
  if (check.lead_id) {
    lead_id = *check.lead_id;
  }
  relay::emit(events, relay::events::imessage_check_done({.check_id = check.check_id,
                                                          .phone = check.phone,
                                                          .lead_id = lead_id,
                                                          .from_cache = from_cache,
                                                          .result = result}));
}

}  // namespace

boost::asio::awaitable<void> imessage_check_loop(relay::RelayState state, relay::EventSink& events,
                                                 CheckLoopSettings settings) {
  // Lives in this coroutine's frame, because run() and the methods it awaits use the object across
  // suspensions.
  Loop loop(std::move(state), events, std::move(settings));
  co_await loop.run();
}

// Tries the cache first, then the probe. The parameters are taken by value so that the coroutine's
// frame owns them while it is suspended; only `events` must be kept alive by the caller. The done
// event is sent only after the cloud has accepted an answer.
boost::asio::awaitable<void> process_one_check(ImessageCheckRequest check,
                                               bluebubbles::BlueBubblesConfig config,
                                               std::string api_key, std::string relay_id,
                                               relay::RelayState state, relay::EventSink& events) {
  std::optional<std::string> cached;
  if (auto e164 = phone::normalise_to_e164(check.phone)) {
    cached = state.cache_lookup(*e164);
  }
  if (cached) {
    log("DEBUG",
        fmt::format("check_id={} phone={} cache_hit svc={}", check.check_id, check.phone, *cached));
    // The cache's labels differ from the words sent to the cloud: "iMessage" becomes "imessage",
    // and any other label, such as "SMS", becomes "sms". The comparison is case-sensitive.
    const std::string result = *cached == "iMessage" ? "imessage" : "sms";
    auto ack = answer(check, relay_id, result);
    auto acked = co_await kestrun_api::ack_imessage_check(api_key, std::move(ack));
    if (acked) {
      announce(events, check, true, result);
    } else {
      log("WARN", fmt::format("ack (cached) failed for check_id={}: {}", check.check_id,
                              acked.error().display()));
    }
    co_return;
  }

  // A phone that does not normalise fails inside the probe, and is acknowledged as an error.
  auto probed = co_await bluebubbles::check_imessage_availability(check.phone, config);
  // Nothing is cached and no done event is sent here, so a failed probe does not settle the answer
  // for later checks of the same number.
  if (!probed) {
    const auto text = probed.error().display();
    log("WARN", fmt::format("BB probe failed for check_id={} phone={}: {}", check.check_id,
                            check.phone, text));
    ImessageCheckAck ack{check.check_id, relay_id, std::nullopt, text};
    auto acked = co_await kestrun_api::ack_imessage_check(api_key, std::move(ack));
    if (!acked) {
      log("ERROR", fmt::format("ack of error failed for check_id={}: {}", check.check_id,
                               acked.error().display()));
    }
    co_return;
  }

  const bool imessage = *probed;
  // Cached before the acknowledgement: the answer holds whether or not the cloud hears it.
  state.update_phone_cache(check.phone, imessage ? "iMessage" : "SMS");
  const std::string result = imessage ? "imessage" : "sms";
  auto ack = answer(check, relay_id, result);
  auto acked = co_await kestrun_api::ack_imessage_check(api_key, std::move(ack));
  // Returns before the done event, but the cache entry written above stays.
  if (!acked) {
    log("ERROR", fmt::format("ack failed for check_id={} ({}): {}", check.check_id, result,
                             acked.error().display()));
    co_return;
  }
  log("INFO", fmt::format("check_id={} phone={} → {} ACKED", check.check_id, check.phone,
                          imessage ? "iMessage" : "SMS"));
  announce(events, check, false, result);
}

}  // namespace vessaro::imessage_check
