#include "webhook_server/dispatch.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log_capture.hpp"
#include "utf8.hpp"
#include "webhook_server/events.hpp"
#include "webhook_server/facade_log.hpp"

namespace vessaro::webhook_server {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kExcerptCharacters = 200;

WebhookReply skipped(std::string reason) {
  return WebhookReply{.skipped = std::move(reason)};
}

// A send waits while the queue is full; it fails only once the receiving side is gone, and then
// the event is dropped with a line saying so and the post is answered as if it had been queued.
asio::awaitable<void> enqueue(EventChannel& events, WebhookEvent event, std::string_view what) {
  if (auto error = co_await send_event(events, std::move(event))) {
    detail::facade_log(
        spdlog::level::err,
        fmt::format("Dropped {} \u2014 channel full or closed: {}", what, error.message()));
  }
}

asio::awaitable<WebhookReply> handle_new_message(const WebhookMessageData& message,
                                                 EventChannel& events, const Clock& clock,
                                                 const KeepInbound& keep) {
  const auto arrived_at = clock.now();
  const bool from_me = message.is_from_me.value_or(false);
  const std::string sender = resolve_sender(message).value_or("");
  const std::string_view guid = message.guid ? std::string_view(*message.guid) : "";
  const std::size_t text_length = message.text ? character_count(*message.text) : 0;
  log_capture::direct_log("INFO", "webhook",
                          fmt::format("new-message guid={} isFromMe={} sender={} text_len={}", guid,
                                      from_me, sender, text_length));

  if (from_me) {
    if (!guid.empty() || message.temp_guid) {
      co_await enqueue(events, build_outbound_confirmation(message), "outbound confirmation");
      co_return WebhookReply{.outbound_confirmed = true};
    }
    co_return skipped("outbound_no_guid");
  }

  auto inbound = build_inbound(message, clock);
  if (!inbound) {
    if (std::holds_alternative<NoSender>(inbound.error())) {
      log_capture::direct_log(
          "WARN", "webhook",
          fmt::format("skipped no_sender guid={} isFromMe=false text_len={}", guid, text_length));
      co_return skipped("no_sender");
    }
    log_capture::direct_log("WARN", "webhook",
                            fmt::format("skipped invalid_phone guid={} sender={} ({})", guid,
                                        sender, std::get<InvalidPhone>(inbound.error()).error));
    co_return skipped("invalid_phone");
  }
  inbound->arrived_at = arrived_at;
  if (keep) {
    keep(*inbound);
  }
  co_await enqueue(events, std::move(*inbound), "inbound SMS");
  co_return WebhookReply{};
}

asio::awaitable<WebhookReply> handle_updated_message(const WebhookMessageData& message,
                                                     EventChannel& events) {
  if (!message.is_from_me.value_or(false)) {
    co_return skipped("not_from_me");
  }
  if (!message.guid || message.guid->empty()) {
    co_return skipped("no_guid");
  }
  auto update = build_delivery_update(message);
  // bb_time also gives nothing for a time outside the years 0000 to 9999, so an update with only
  // such times ends here as well.
  if (!update.delivered_at && !update.read_at) {
    co_return skipped("no_status_change");
  }
  co_await enqueue(events, std::move(update), "delivery update");
  co_return WebhookReply{};
}

}  // namespace

std::string to_json(const WebhookReply& reply) {
  if (!reply.outbound_confirmed && !reply.skipped) {
    // The reply to nearly every post.
    return R"({"ok":true})";
  }
  // nlohmann's default object keeps its keys sorted, which is the order replies promise.
  nlohmann::json object{{"ok", true}};
  if (reply.outbound_confirmed) {
    object["outbound_confirmed"] = true;
  }
  if (reply.skipped) {
    object["skipped"] = *reply.skipped;
  }
  // The skip reason can be an event type taken from the request. With the replace handler,
  // malformed UTF-8 in it becomes U+FFFD, where the default handler would throw.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<WebhookReply> handle_webhook_bytes(std::string_view body,
                                                   std::shared_ptr<EventChannel> events,
                                                   const Clock& clock, KeepInbound keep) {
  auto webhook = read_webhook(JsonText{body});
  if (!webhook) {
    log_capture::direct_log("ERROR", "webhook",
                            fmt::format("BB webhook JSON rejected ({}). First 200 chars: {}",
                                        webhook.error(), utf8::lossy(body, kExcerptCharacters)));
    co_return skipped("bad_json");
  }
  co_return co_await handle_webhook(std::move(*webhook), std::move(events), clock, std::move(keep));
}

asio::awaitable<WebhookReply> handle_webhook(BlueBubblesWebhook webhook,
                                             std::shared_ptr<EventChannel> events,
                                             const Clock& clock, KeepInbound keep) {
  std::string type = webhook.type.value_or("unknown");
  if (!webhook.data) {
    co_return skipped("no_data");
  }
  if (type == "new-message") {
    co_return co_await handle_new_message(*webhook.data, *events, clock, keep);
  }
  if (type == "updated-message") {
    co_return co_await handle_updated_message(*webhook.data, *events);
  }
  detail::facade_log(spdlog::level::debug, fmt::format("Ignoring BB webhook event type: {}", type));
  co_return skipped(std::move(type));
}

}  // namespace vessaro::webhook_server
