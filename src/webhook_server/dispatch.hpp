#pragma once

// What the webhook endpoint does with one request body: read it, decide which event (if any) it
// yields, queue that event and say what was done.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "clock.hpp"
#include "webhook_server/payload.hpp"
#include "webhook_server/queue.hpp"

namespace vessaro::webhook_server {

// Always answered with status 200 and `ok` true; `skipped` says why nothing was queued.
struct WebhookReply {
  std::optional<std::string> skipped{};
  bool outbound_confirmed = false;

  friend bool operator==(const WebhookReply&, const WebhookReply&) = default;
};

// Compact JSON, keys in alphabetical order: {"ok":true,"outbound_confirmed":true}.
std::string to_json(const WebhookReply& reply);

// Takes each inbound message just before it is queued, on the request's own thread, and may set
// its `record_id`; must not wait on anything slow, since BlueBubbles' answer waits for it.
using KeepInbound = std::function<void(IncomingSms&)>;

// `body` must stay alive until the returned task completes. Completes only once the event, if
// any, is in the queue (or the queue's receiving side is gone and the event was dropped). An
// inbound message carries its arrival, read on `clock`.
boost::asio::awaitable<WebhookReply> handle_webhook_bytes(
    std::string_view body, std::shared_ptr<EventChannel> events,
    const Clock& clock = SystemClock::instance(), KeepInbound keep = {});

boost::asio::awaitable<WebhookReply> handle_webhook(BlueBubblesWebhook webhook,
                                                    std::shared_ptr<EventChannel> events,
                                                    const Clock& clock = SystemClock::instance(),
                                                    KeepInbound keep = {});

}  // namespace vessaro::webhook_server
