#include "webhook_server/dispatch.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "log_capture.hpp"
#include "webhook_server/events.hpp"
#include "webhook_server/facade_log.hpp"

namespace vessaro::webhook_server {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kExcerptCharacters = 200;

// The body decoded as UTF-8 with every ill-formed sequence replaced by U+FFFD (one per maximal
// ill-formed subpart), cut after `limit` characters.
std::string lossy_utf8_prefix(std::string_view bytes, std::size_t limit) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  for (std::size_t characters = 0; i < bytes.size() && characters < limit; ++characters) {
    auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t valid = 1;
    while (valid < length && i + valid < bytes.size()) {
      auto next = static_cast<unsigned char>(bytes[i + valid]);
      bool in_range = valid == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
      if (!in_range) {
        break;
      }
      ++valid;
    }
    if (valid == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;
    }
    i += valid;
  }
  return out;
}

WebhookReply skipped(std::string reason) {
  return WebhookReply{.skipped = std::move(reason)};
}

// A send waits while the queue is full; it fails only once the receiving side is gone, and then
// the event is dropped with a line saying so and the post is answered as if it had been queued.
asio::awaitable<void> enqueue(EventChannel& events, WebhookEvent event, std::string_view what) {
  auto [error] = co_await events.async_send(boost::system::error_code{}, std::move(event),
                                            asio::as_tuple(asio::use_awaitable));
  if (error) {
    detail::facade_log(
        spdlog::level::err,
        fmt::format("Dropped {} \u2014 channel full or closed: {}", what, error.message()));
  }
}

asio::awaitable<WebhookReply> handle_new_message(const WebhookMessageData& message,
                                                 EventChannel& events) {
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

  auto inbound = build_inbound(message);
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
  if (!update.delivered_at && !update.read_at) {
    co_return skipped("no_status_change");
  }
  co_await enqueue(events, std::move(update), "delivery update");
  co_return WebhookReply{};
}

}  // namespace

std::string to_json(const WebhookReply& reply) {
  // nlohmann's default object keeps its keys sorted, which is the order replies promise.
  nlohmann::json object{{"ok", true}};
  if (reply.outbound_confirmed) {
    object["outbound_confirmed"] = true;
  }
  if (reply.skipped) {
    object["skipped"] = *reply.skipped;
  }
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<WebhookReply> handle_webhook_bytes(std::string_view body,
                                                   std::shared_ptr<EventChannel> events) {
  auto webhook = read_webhook(JsonText{body});
  if (!webhook) {
    log_capture::direct_log(
        "ERROR", "webhook",
        fmt::format("BB webhook JSON rejected ({}). First 200 chars: {}", webhook.error(),
                    lossy_utf8_prefix(body, kExcerptCharacters)));
    co_return skipped("bad_json");
  }
  co_return co_await handle_webhook(std::move(*webhook), std::move(events));
}

asio::awaitable<WebhookReply> handle_webhook(BlueBubblesWebhook webhook,
                                             std::shared_ptr<EventChannel> events) {
  std::string type = webhook.type.value_or("unknown");
  if (!webhook.data) {
    co_return skipped("no_data");
  }
  if (type == "new-message") {
    co_return co_await handle_new_message(*webhook.data, *events);
  }
  if (type == "updated-message") {
    co_return co_await handle_updated_message(*webhook.data, *events);
  }
  detail::facade_log(spdlog::level::debug, fmt::format("Ignoring BB webhook event type: {}", type));
  co_return skipped(std::move(type));
}

}  // namespace vessaro::webhook_server
