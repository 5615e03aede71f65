#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "relay/events.hpp"
#include "relay/outbound/sender.hpp"
#include "relay/state.hpp"

namespace vessaro::relay {

struct OutboundLoopSettings {
  std::chrono::milliseconds first_delay{std::chrono::seconds(4)};
  // Not ready, no API key, or the key or the relay id cannot be read.
  std::chrono::milliseconds not_ready_wait{std::chrono::seconds(3)};
  // The poll is abandoned after this long, then the loop waits `after_poll_timeout`.
  std::chrono::milliseconds poll_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds after_poll_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds after_auth_failure{std::chrono::seconds(5)};
  std::chrono::milliseconds after_empty_poll{std::chrono::seconds(15)};
  std::chrono::milliseconds after_messages{std::chrono::seconds(3)};
  // The back-off shared with the ping loop: the first value, doubled at each failure up to the
  // cap.
  std::chrono::milliseconds backoff_first{std::chrono::seconds(2)};
  std::chrono::milliseconds backoff_max{std::chrono::seconds(60)};
  // Sent ids are forgotten once this old, by a pruning pass run at most once per interval.
  std::chrono::seconds sent_id_lifetime{7200};
  std::chrono::seconds prune_interval{3600};
  OutboundSenderSettings sender = {};
  // How the loop waits between its steps. Empty: a timer on the loop's executor. Tests put a
  // recorder here instead of sleeping through back-offs and rate-limit waits.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> wait = {};
};

// Drains the cloud's outbound queue for the life of the process: polls, hands each new message
// to the outbound sender, books the outcome and tells the UI. Never returns on its own; it ends
// only when the coroutine is cancelled (its current wait or request is abandoned).
boost::asio::awaitable<void> outbound_loop(RelayState state, EventSink& events,
                                           OutboundLoopSettings settings = {});

// How the loop books an error of the outbound sender: the iMessage-only policy skipped the
// message, a timed-out send that nothing settled, a message held back because the record of sends
// could not be written (neither sent nor acknowledged), or any other failure (counted as failed).
enum class SendFailureKind { Skipped, Uncertain, NotRecorded, Failed };
SendFailureKind classify_send_failure(const VessaroError& error);

}  // namespace vessaro::relay
