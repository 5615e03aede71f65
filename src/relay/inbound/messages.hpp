#pragma once

// Inbound messages on their way to the cloud: which post repeats a message already carried or
// still on its way, the forwarding itself, and the retries of a forward the cloud could not take.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "relay/events.hpp"
#include "relay/state.hpp"
#include "webhook_server/events.hpp"

namespace vessaro::relay {

class TaskGroup;

// A forward that failed in transport or on the cloud's side (5xx) is tried again after 2 s, then
// after twice the previous wait, at most 60 s, until an attempt fails 10 minutes or more after
// the first failure.
struct ForwardRetrySettings {
  std::chrono::milliseconds first_wait{2000};
  std::chrono::milliseconds longest_wait{60000};
  // Measured on the relay state's clock.
  std::chrono::seconds give_up_after{600};
};

struct InboundMessageSettings {
  // A post of a message whose earlier copy arrived less than this before it, and was carried or
  // is still on its way, is a repeat.
  std::chrono::seconds dedup_window{5};
  // How long the key of a carried message is kept at all.
  std::chrono::seconds dedup_retention{10};
  ForwardRetrySettings retry = {};
};

class InboundMessages {
 public:
  InboundMessages(EventSink& events, RelayState state, InboundMessageSettings settings = {});
  // Cancels the retries still running without waiting for them; stop() waits.
  ~InboundMessages();
  InboundMessages(const InboundMessages&) = delete;
  InboundMessages& operator=(const InboundMessages&) = delete;

  // The first attempt runs to its end here; a retry runs beside the caller's later work.
  boost::asio::awaitable<void> handle(webhook_server::IncomingSms message);

  // Ends every retry still waiting (each with its failure line) and completes once all have
  // ended. `events` must stay alive until then.
  boost::asio::awaitable<void> stop();

  // What the handler shares with the retries; defined beside them.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  // Made on the first retry, on the executor of the task that handles messages.
  std::unique_ptr<TaskGroup> retries_;
};

}  // namespace vessaro::relay
