/*
 * Sends one acknowledgement to the cloud and tries again after a failure, with a wait that grows
 * by one step per attempt. The loop ends at the first successful reply, at the last failed
 * attempt, or when a timer wait is cut short.
 */
#include "relay/ack.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrun_api/operations.hpp"
#include "log_capture.hpp"

namespace vessaro::relay {
namespace {

// False when the wait was cancelled: the caller's task is being stopped.
boost::asio::awaitable<bool> sleep_for(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  // as_tuple hands the timer's error back as a value instead of throwing it, which is what lets a
  // cancelled wait become false.
  auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !error;
}

}  // namespace

boost::asio::awaitable<bool> ack_with_retries(std::string api_key, kestrun_api::OutboundAck ack,
                                              AckSettings settings) {
  for (int attempt = 1; attempt <= kAckAttempts; ++attempt) {
    // Both arguments are passed without a move because the next attempt needs them again.
    auto reply = co_await kestrun_api::acknowledge_outbound(api_key, ack);
    if (reply) {
      // Any successful reply counts as acknowledged, whatever its `ok` says.
      if (reply->already_acked) {
        log_capture::direct_log(
            "INFO", "relay", fmt::format("Message {} already acked (idempotent)", ack.message_id));
      }
      co_return true;
    }
    const auto error = reply.error().display();
    // The last failure returns before the wait, so three attempts have only two waits between
    // them.
    if (attempt == kAckAttempts) {
      log_capture::direct_log("ERROR", "relay",
                              fmt::format("Ack failed after {} attempts for {}: {}", kAckAttempts,
                                          ack.message_id, error));
      co_return false;
    }
    log_capture::direct_log("WARN", "relay",
                            fmt::format("Ack attempt {}/{} failed for {}: {}", attempt,
                                        kAckAttempts, ack.message_id, error));
    const auto wait = settings.retry_step * attempt;
    // The hook yields no value, so only the timer branch can end the retries early with false.
    if (settings.wait) {
      co_await settings.wait(wait);
    } else if (!co_await sleep_for(wait)) {
      co_return false;
    }
  }
  co_return false;
}

}  // namespace vessaro::relay
