#include "bluebubbles/verification.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bluebubbles/log.hpp"
#include "bluebubbles/matching.hpp"
#include "bluebubbles/rest_client.hpp"
#include "json/strict.hpp"
#include "phone.hpp"

namespace vessaro::bluebubbles {
namespace {

using detail::log_line;

constexpr std::string_view kTimeoutMarker = "bb_timeout_unverified";

std::optional<std::string> non_empty_guid(const nlohmann::json& message) {
  if (!message.is_object()) {
    return std::nullopt;
  }
  const auto guid = message.find("guid");
  if (guid == message.end() || !guid->is_string() || guid->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return guid->get<std::string>();
}

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds wait) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace

std::int64_t copy_created_not_before(Clock::system_time send_began) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             (send_began - kSentCopyLeeway).time_since_epoch())
      .count();
}

boost::asio::awaitable<Result<std::optional<SendResult>>> locate_sent_copy(
    BlueBubblesConfig config, std::string phone, std::string body, std::string temp_guid,
    std::string route, Clock::system_time send_began) {
  const std::int64_t not_before = copy_created_not_before(send_began);
  const auto e164 = phone::normalise_to_e164(phone);
  if (!e164) {
    co_return fail(VessaroError::bluebubbles("Invalid phone number: " + e164.error()));
  }
  std::optional<VessaroError> last_error;
  bool any_lookup_worked = false;
  for (const std::string_view prefix : candidate_chat_prefixes(route)) {
    const std::string candidate = one_to_one_chat_guid(prefix, *e164);
    auto messages = co_await list_recent_chat_messages(config, candidate, 25);
    if (!messages) {
      last_error = std::move(messages.error());
      continue;
    }
    any_lookup_worked = true;
    for (const nlohmann::json& message : *messages) {
      if (!message_is_our_send(message, body, temp_guid, not_before)) {
        continue;
      }
      const std::string chat = chat_guid_on_message(message).value_or(candidate);
      if (!chat_matches_route(chat, route)) {
        continue;
      }
      co_return SendResult{temp_guid, non_empty_guid(message), service_label_for_chat(chat)};
    }
  }
  if (any_lookup_worked || !last_error) {
    co_return std::optional<SendResult>{};
  }
  co_return fail(std::move(*last_error));
}

boost::asio::awaitable<Result<std::optional<std::string>>> verify_message_sent(
    BlueBubblesConfig config, std::string chat_guid, std::string body, std::string temp_guid,
    Clock::system_time send_began) {
  const std::int64_t not_before = copy_created_not_before(send_began);
  auto reply = co_await shared_client().send(chat_messages_request(config, chat_guid, 25));
  if (!reply) {
    co_return fail(VessaroError::bluebubbles("verify query failed: " + reply.error()));
  }
  if (reply->status < 200 || reply->status > 299) {
    co_return std::optional<std::string>{};
  }
  const auto document = json::parse_lenient(reply->body).value_or(nlohmann::json());
  if (!document.is_object()) {
    co_return std::optional<std::string>{};
  }
  const auto data = document.find("data");
  if (data == document.end() || !data->is_array()) {
    co_return std::optional<std::string>{};
  }
  for (const nlohmann::json& message : *data) {
    if (!message_is_our_send(message, body, temp_guid, not_before)) {
      continue;
    }
    const auto guid = message.find("guid");
    if (guid != message.end() && guid->is_string()) {
      co_return std::optional<std::string>(guid->get<std::string>());
    }
    break;
  }
  co_return std::optional<std::string>{};
}

boost::asio::awaitable<Result<SendResult>> verify_message_sent_with_retries(
    BlueBubblesConfig config, std::string chat_guid, std::string body, std::string temp_guid,
    Clock::system_time send_began, VerifySettings settings) {
  const std::chrono::milliseconds waits[] = {settings.first_wait, settings.second_wait};
  constexpr int kAttempts = 2;
  std::optional<VessaroError> remembered;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    co_await sleep_for(waits[attempt - 1]);
    auto found = co_await verify_message_sent(config, chat_guid, body, temp_guid, send_began);
    if (!found) {
      remembered = std::move(found.error());
      continue;
    }
    if (*found) {
      log_line("INFO", "Chat-history verify: message found in BB with guid=" + **found);
      co_return SendResult{temp_guid, std::move(**found), std::nullopt};
    }
    log_line("DEBUG", fmt::format("verify attempt {}/{}: no match yet", attempt, kAttempts));
  }
  if (!remembered) {
    log_line("ERROR",
             "Chat-history verify: message NOT found after multiple attempts \u2014 acking as "
             "UNCERTAIN so Kestrun holds it for manual review (no auto-retry, no duplicate sends)");
    co_return fail(VessaroError::bluebubbles(fmt::format(
        "{}: BB POST timed out, no webhook event received, chat history search inconclusive",
        kTimeoutMarker)));
  }
  const std::string reason = remembered->display();
  log_line("ERROR", fmt::format("Chat-history verify itself errored: {} \u2014 acking as UNCERTAIN",
                                reason));
  co_return fail(VessaroError::bluebubbles(fmt::format(
      "{}: BB POST timed out and verification query failed: {}", kTimeoutMarker, reason)));
}

}  // namespace vessaro::bluebubbles
