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

// Starts the text of both failures of verify_message_sent_with_retries. VessaroError::display()
// puts "BlueBubbles error: " in front, so in the display text the marker has to be searched for,
// not compared with the start.
constexpr std::string_view kTimeoutMarker = "bb_timeout_unverified";

// The wait's error code comes back as a value and is dropped, so a timer wait that ends early
// resumes the caller instead of throwing.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds wait) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace

std::int64_t copy_created_not_before(Clock::system_time send_began) {
  // BlueBubbles writes whole milliseconds: a copy stamped within the millisecond the send began
  // in may be its own.
  return std::chrono::floor<std::chrono::milliseconds>(send_began.time_since_epoch()).count();
}

boost::asio::awaitable<Result<CopyLook>> locate_sent_copy(BlueBubblesConfig config,
                                                          std::string phone, std::string body,
                                                          std::string temp_guid, std::string route,
                                                          Clock::system_time send_began,
                                                          OtherSends others) {
  const std::int64_t not_before = copy_created_not_before(send_began);
  const auto e164 = phone::normalise_to_e164(phone);
  if (!e164) {
    co_return fail(VessaroError::bluebubbles("Invalid phone number: " + e164.error()));
  }
  std::optional<VessaroError> last_error;
  bool any_lookup_worked = false;
  CopyLook look;
  for (const std::string_view prefix : candidate_chat_prefixes(route)) {
    const std::string candidate = one_to_one_chat_guid(prefix, *e164);
    auto messages = co_await list_recent_chat_messages(config, candidate, 25);
    if (!messages) {
      last_error = std::move(messages.error());
      continue;
    }
    any_lookup_worked = true;
    for (const nlohmann::json& message : *messages) {
      const std::string chat = chat_guid_on_message(message).value_or(candidate);
      if (!chat_matches_route(chat, route)) {
        continue;
      }
      const auto verdict = judge_sent_copy(message, body, temp_guid, not_before, chat, others);
      if (verdict == CopyVerdict::NotOurs) {
        continue;
      }
      SendResult found{temp_guid, message_guid(message), service_label_for_chat(chat)};
      if (verdict == CopyVerdict::Ours) {
        look.copy = std::move(found);
        co_return look;
      }
      if (!look.shared) {
        look.shared = std::move(found);
      }
    }
  }
  if (any_lookup_worked || !last_error) {
    co_return look;
  }
  co_return fail(std::move(*last_error));
}

boost::asio::awaitable<Result<CopyLook>> verify_message_sent(
    BlueBubblesConfig config, std::string chat_guid, std::string body, std::string temp_guid,
    Clock::system_time send_began, OtherSends others) {
  const std::int64_t not_before = copy_created_not_before(send_began);
  auto reply = co_await shared_client().send(chat_messages_request(config, chat_guid, 25));
  if (!reply) {
    co_return fail(VessaroError::bluebubbles("verify query failed: " + reply.error()));
  }
  CopyLook look;
  if (reply->status < 200 || reply->status > 299) {
    co_return look;
  }
  const auto document = json::parse_lenient(reply->body).value_or(nlohmann::json());
  if (!document.is_object()) {
    co_return look;
  }
  const auto data = document.find("data");
  if (data == document.end() || !data->is_array()) {
    co_return look;
  }
  for (const nlohmann::json& message : *data) {
    const std::string chat = chat_guid_on_message(message).value_or(chat_guid);
    const auto verdict = judge_sent_copy(message, body, temp_guid, not_before, chat, others);
    if (verdict == CopyVerdict::NotOurs) {
      continue;
    }
    const auto guid = message.find("guid");
    if (guid == message.end() || !guid->is_string()) {
      if (verdict == CopyVerdict::Ours) {
        break;
      }
      continue;
    }
    SendResult found{temp_guid, guid->get<std::string>(), std::nullopt};
    if (verdict == CopyVerdict::Ours) {
      look.copy = std::move(found);
      co_return look;
    }
    if (!look.shared) {
      look.shared = std::move(found);
    }
  }
  co_return look;
}

boost::asio::awaitable<Result<SendResult>> verify_message_sent_with_retries(
    BlueBubblesConfig config, std::string chat_guid, std::string body, std::string temp_guid,
    Clock::system_time send_began, VerifySettings settings, OtherSends others) {
  const std::chrono::milliseconds waits[] = {settings.first_wait, settings.second_wait};
  constexpr int kAttempts = 2;
  std::optional<VessaroError> remembered;
  std::optional<std::string> shared;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    co_await sleep_for(waits[attempt - 1]);
    auto found =
        co_await verify_message_sent(config, chat_guid, body, temp_guid, send_began, others);
    if (!found) {
      remembered = std::move(found.error());
      continue;
    }
    if (found->copy) {
      auto guid = found->copy->message_guid.value_or("");
      log_line("INFO", "Chat-history verify: message found in BB with guid=" + guid);
      co_return SendResult{temp_guid, std::move(guid), std::nullopt};
    }
    if (found->shared) {
      shared = found->shared->message_guid;
    }
    log_line("DEBUG", fmt::format("verify attempt {}/{}: no match yet", attempt, kAttempts));
  }
  if (shared) {
    // The copy of the same text may be another send's: taking it would report this one sent
    // with another message's GUID, and leave that one's fate unknown.
    log_line("ERROR", fmt::format("Chat-history verify: the text is in chat (guid={}) but another "
                                  "send of the same text may have made that copy \u2014 acking "
                                  "as UNCERTAIN",
                                  *shared));
    co_return fail(VessaroError::bluebubbles(fmt::format(
        "{}: BB POST timed out, and the copy of the text in chat history (guid={}) may be "
        "another send's of the same text",
        kTimeoutMarker, *shared)));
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
