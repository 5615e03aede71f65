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

class InboundRecord;

// What may wait for the relay to become ready (an organisation known, the key not refused):
// beyond either bound the oldest waiting message is dropped, with a WARN line.
struct InboundWaitSettings {
  // Measured on the relay state's wall clock from when the relay took the message.
  std::chrono::seconds longest{604800};
  std::size_t most = 10000;
  // How often a waiting message looks whether the relay has become ready.
  std::chrono::milliseconds ready_poll{1000};
};

struct InboundMessageSettings {
  // A post of a message whose earlier copy arrived less than this before it, and was carried or
  // is still on its way, is a repeat.
  std::chrono::seconds dedup_window{5};
  // How long the key of a carried message is kept at all.
  std::chrono::seconds dedup_retention{10};
  ForwardRetrySettings retry = {};
  InboundWaitSettings waiting = {};
  // Where messages are held until the cloud takes or refuses them; empty: a record in memory.
  std::shared_ptr<InboundRecord> record = {};
};

class InboundMessages {
 public:
  InboundMessages(EventSink& events, RelayState state, InboundMessageSettings settings = {});
  // Cancels the retries still running without waiting for them; stop() waits.
  ~InboundMessages();
  InboundMessages(const InboundMessages&) = delete;
  InboundMessages& operator=(const InboundMessages&) = delete;

  // Starts forwarding what the last run left in the record, once the relay is ready; on the
  // executor of the task that handles messages.
  boost::asio::awaitable<void> start();

  // The first attempt runs to its end here; a retry, or the wait for a relay that is not ready,
  // runs beside the caller's later work.
  boost::asio::awaitable<void> handle(webhook_server::IncomingSms message);

  // Ends every retry still waiting (each with its failure line) and completes once all have
  // ended. `events` must stay alive until then.
  boost::asio::awaitable<void> stop();

  // What the handler shares with the retries; defined beside them.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  // The group of the retries and of the waiting task, on the executor of the task that handles
  // messages; made at the start or the first need.
  boost::asio::awaitable<void> make_group();
};

}  // namespace vessaro::relay
