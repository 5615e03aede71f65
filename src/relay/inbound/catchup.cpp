#include "relay/inbound/catchup.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bluebubbles/matching.hpp"
#include "bluebubbles/rest_client.hpp"
#include "kestrun_api/operations.hpp"
#include "keychain.hpp"
#include "log_capture.hpp"
#include "phone.hpp"
#include "relay/inbound/forwarding.hpp"
#include "relay/inbound/inbound_record.hpp"
#include "relay/inbound/watch_file.hpp"
#include "utf8.hpp"
#include "webhook_server/events.hpp"
#include "webhook_server/payload.hpp"

namespace vessaro::relay {
namespace {

constexpr std::string_view kTarget = "inbound";
constexpr std::string_view kServices[] = {"iMessage", "SMS"};

void log(std::string_view level, std::string_view message) {
  log_capture::direct_log(level, kTarget, message);
}

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

struct PhoneCounts {
  std::uint32_t forwarded = 0;
  std::uint32_t skipped = 0;
};

// A cloud answer that means the message is in the cloud now; anything else is tried again by a
// later pass.
bool counts_as_forwarded(std::string_view status) {
  return status == "ok" || status == "duplicate" || status == "unmatched";
}

// The key under which a forwarded message is remembered. A message without GUID is known by
// what it says, from whom and when.
std::string message_key(const webhook_server::WebhookMessageData& message,
                        const webhook_server::IncomingSms& inbound) {
  if (message.guid && !message.guid->empty()) {
    return *message.guid;
  }
  return fmt::format("body:{}:{}:{}", inbound.phone, inbound.timestamp, inbound.body);
}

boost::asio::awaitable<PhoneCounts> catchup_phone(const std::string& phone,
                                                  const bluebubbles::BlueBubblesConfig& config,
                                                  InboundWatch& watch, const Clock& clock,
                                                  InboundRecord* record) {
  PhoneCounts counts;
  for (const auto service : kServices) {
    auto messages = co_await bluebubbles::list_recent_chat_messages(
        config, bluebubbles::one_to_one_chat_guid(service, phone), kCatchupMessagesPerChat);
    if (!messages) {
      log("WARN", fmt::format("catch-up {} {} query failed: {}", phone, service,
                              messages.error().display()));
      continue;
    }
    for (auto& value : *messages) {
      auto message = webhook_server::read_message(std::move(value));
      if (!message) {
        log("WARN", fmt::format("catch-up {} message parse failed: {}", phone, message.error()));
        ++counts.skipped;
        continue;
      }
      if (message->is_from_me.value_or(false)) {
        ++counts.skipped;
        continue;
      }
      auto inbound = webhook_server::build_inbound(*message, clock);
      if (!inbound) {
        ++counts.skipped;
        continue;
      }
      const std::string key = message_key(*message, *inbound);
      if (std::find(watch.guids.begin(), watch.guids.end(), key) != watch.guids.end()) {
        ++counts.skipped;
        continue;
      }
      const std::string guid = message->guid.value_or("");
      // Held until the cloud takes it, so that a quit or a crash during the forward does not
      // leave it to a pass that may never see it again.
      const auto held = record ? std::optional(record->keep_once(*inbound)) : std::nullopt;
      const auto bb_guid = inbound->bb_guid;
      auto reply = co_await relay_inbound(std::move(*inbound), config);
      if (!reply) {
        log("ERROR", fmt::format("catch-up relay failed {} guid={}: {}", phone, guid,
                                 reply.error().display()));
        const auto* api = reply.error().get_if<errors::Api>();
        if (held && api != nullptr && api->status >= 400 && api->status < 500 &&
            api->status != 429) {
          record->forget(*held);
        }
        continue;
      }
      if (held) {
        record->forget(*held);
      }
      // A 2xx is the cloud's acceptance, whatever its body says.
      if (!reply->reply) {
        log("WARN", fmt::format("catch-up {} guid={} taken by the cloud (HTTP {}) but its reply "
                                "does not read ({}): {}",
                                phone, guid, reply->http_status, reply->unread_because,
                                utf8::lossy(reply->body, 200)));
      } else if (!counts_as_forwarded(reply->reply->status)) {
        log("WARN", fmt::format("catch-up {} guid={} unexpected status={}", phone, guid,
                                reply->reply->status));
        continue;
      }
      if (record && bb_guid) {
        record->remember_accepted(*bb_guid);
      }
      ++counts.forwarded;
      remember_guid(watch, key, clock);
    }
  }
  co_return counts;
}

}  // namespace

boost::asio::awaitable<Result<void>> inbound_catchup_once(RelayState state, InboundRecord* record) {
  const Clock& clock = state.clock();
  bluebubbles::BlueBubblesConfig config;
  {
    auto inner = state.lock();
    if (inner->auth_error || !inner->org_info || !inner->bb_config || !inner->bb_connected) {
      co_return Result<void>{};
    }
    config = *inner->bb_config;
  }

  auto api_key = keychain::get_api_key();
  if (!api_key) {
    co_return fail(api_key.error());
  }
  if (!*api_key) {
    co_return fail(VessaroError::other("No API key configured"));
  }
  auto relay_id = keychain::get_relay_id();
  if (!relay_id) {
    co_return fail(relay_id.error());
  }

  InboundWatch watch = load_watch();

  auto listed = co_await kestrun_api::get_watch_phones(std::move(**api_key), *relay_id);
  if (listed) {
    for (const auto& text : *listed) {
      auto normalised = phone::normalise_to_e164(text);
      if (normalised && !normalised->empty()) {
        upsert_watched_phone(watch, *normalised, clock);
      }
    }
  } else {
    log("WARN", fmt::format("watch phone seed failed: {}", listed.error().display()));
  }
  prune_watch(watch, clock);

  if (watch.phones.empty()) {
    save_watch(watch);
    co_return Result<void>{};
  }

  // The window moves on before any chat is read, so a pass that fails half-way does not pin
  // the scan to the same phones.
  const std::size_t n = watch.phones.size();
  const std::size_t start = static_cast<std::size_t>(watch.cursor % n);
  const std::size_t count = std::min(n, kCatchupWindow);
  std::vector<std::string> window;
  window.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    window.push_back(watch.phones[(start + i) % n].phone);
  }
  watch.cursor = start + count;
  save_watch(watch);

  for (const auto& phone : window) {
    const auto counts = co_await catchup_phone(phone, config, watch, clock, record);
    save_watch(watch);
    log("INFO", fmt::format("catch-up {}: forwarded {}, skipped {}", phone, counts.forwarded,
                            counts.skipped));
  }
  co_return Result<void>{};
}

boost::asio::awaitable<void> inbound_catchup_loop(RelayState state, CatchupSettings settings) {
  auto wait = [&settings](std::chrono::milliseconds duration) -> boost::asio::awaitable<void> {
    if (settings.wait) {
      return settings.wait(duration);
    }
    return sleep_for(duration);
  };
  co_await wait(settings.first_delay);
  for (;;) {
    auto pass = co_await inbound_catchup_once(state, settings.record.get());
    if (!pass) {
      log("WARN", fmt::format("catch-up pass failed: {}", pass.error().display()));
    }
    co_await wait(settings.period);
  }
}

}  // namespace vessaro::relay
