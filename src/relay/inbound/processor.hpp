#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "relay/ack.hpp"
#include "relay/events.hpp"
#include "relay/inbound/messages.hpp"
#include "relay/state.hpp"
#include "webhook_server/events.hpp"
#include "webhook_server/queue.hpp"

namespace vessaro::relay {

struct InboundProcessorSettings {
  // The relay state's cache housekeeping runs before an event once more than this has passed.
  std::chrono::seconds housekeeping_interval{3600};
  // A second post of a message (its GUID, or without one the same content from the same phone)
  // that arrived within this window of the first is dropped.
  std::chrono::seconds dedup_window{5};
  // How long an accepted message's key is kept at all.
  std::chrono::seconds dedup_retention{10};
  ForwardRetrySettings forward_retry = {};
  InboundWaitSettings waiting = {};
  // Where inbound messages are held until the cloud takes them; empty: a record in memory.
  std::shared_ptr<InboundRecord> inbound_record = {};
  // A pending send is matched by phone and text only while younger than this.
  std::chrono::seconds text_match_window{300};
  AckSettings ack = {};
};

// The one reader of the event queue: handles the webhook's events one at a time, in queue
// order, until it receives an item carrying an error code (the stop marker; closing the channel
// would discard what is still queued) or the channel is closed; it then stops the retries of
// inbound forwards and waits for their end. Every expiry is measured on the relay state's clock,
// repeats of inbound messages by their arrival.
boost::asio::awaitable<void> inbound_processor(EventSink& events,
                                               std::shared_ptr<webhook_server::EventChannel> queue,
                                               RelayState state,
                                               InboundProcessorSettings settings = {});

// The event handlers, for callers that hold a processor's worth of state themselves; the
// processor is what the product runs.
class InboundProcessor {
 public:
  InboundProcessor(EventSink& events, RelayState state, InboundProcessorSettings settings = {});

  // Starts forwarding what the last run left, once the relay is ready.
  boost::asio::awaitable<void> start();

  // Runs the housekeeping when it is due, then the event's handler, to its end; the retries of a
  // failed inbound forward go on after it.
  boost::asio::awaitable<void> handle(webhook_server::WebhookEvent event);

  // Ends the retries of inbound forwards still under way and waits until they have ended.
  boost::asio::awaitable<void> stop();

  boost::asio::awaitable<void> handle_inbound_sms(webhook_server::IncomingSms message);
  boost::asio::awaitable<void> handle_delivery_update(webhook_server::DeliveryUpdate update);
  boost::asio::awaitable<void> handle_outbound_confirmation(
      webhook_server::OutboundConfirmation confirmation);

 private:
  // What the record of sends knows of a copy matched by its text, read before the lock.
  struct KnownSends {
    std::optional<std::string> copy_owner;       // the send the copy's GUID belongs to
    std::vector<RecordedSend> recorded_of_text;  // the recorded sends of its text to its chat
  };
  struct Claimed {
    std::vector<PendingOutbound>::iterator entry;
    // Matched by text, but another send of the text may have made the copy: no claim.
    bool ambiguous = false;
  };
  // The pending send a copy of an own message settles, or the end of the list.
  Claimed claimed_entry(Inner& inner, const webhook_server::OutboundConfirmation& confirmation,
                        const std::string& phone, std::string_view trimmed_body,
                        Clock::steady_time now, const KnownSends& known) const;
  void housekeeping_if_due();

  EventSink& events_;
  RelayState state_;
  InboundProcessorSettings settings_;
  InboundMessages messages_;
  Clock::steady_time last_housekeeping_;
};

}  // namespace vessaro::relay
