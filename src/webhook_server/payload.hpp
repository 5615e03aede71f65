#pragma once

// BlueBubbles' message object as it arrives in webhook bodies and chat histories. Every member is
// optional and a few are read leniently, because BlueBubbles versions disagree on whether a date
// is a number or a numeric string and whether a flag is a boolean, a number or a word.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vessaro::webhook_server {

struct HandleInfo {
  std::optional<std::string> address{};

  friend bool operator==(const HandleInfo&, const HandleInfo&) = default;
};

struct BbChat {
  std::optional<std::string> guid{};             // "guid"
  std::optional<std::string> chat_identifier{};  // "chatIdentifier"

  friend bool operator==(const BbChat&, const BbChat&) = default;
};

struct BbAttachment {
  std::optional<std::string> guid{};           // "guid"
  std::optional<std::string> mime_type{};      // "mimeType"
  std::optional<std::int64_t> total_bytes{};   // "totalBytes", lenient
  std::optional<std::string> transfer_name{};  // "transferName"

  friend bool operator==(const BbAttachment&, const BbAttachment&) = default;
};

// Members in their declared order, which is also the order of the array form.
struct WebhookMessageData {
  std::optional<std::string> guid{};                       // "guid"
  std::optional<HandleInfo> handle{};                      // "handle"
  std::optional<std::string> text{};                       // "text"
  std::optional<std::int64_t> date_created{};              // "dateCreated", ms, lenient
  std::optional<std::int64_t> date_delivered{};            // "dateDelivered", ms, lenient
  std::optional<std::int64_t> date_read{};                 // "dateRead", ms, lenient
  std::optional<bool> is_from_me{};                        // "isFromMe", lenient
  std::optional<std::string> temp_guid{};                  // "tempGuid"
  std::optional<std::vector<BbAttachment>> attachments{};  // "attachments"
  std::optional<std::vector<BbChat>> chats{};              // "chats"

  friend bool operator==(const WebhookMessageData&, const WebhookMessageData&) = default;
};

// The body of a webhook request.
struct BlueBubblesWebhook {
  std::optional<std::string> type{};
  std::optional<WebhookMessageData> data{};

  friend bool operator==(const BlueBubblesWebhook&, const BlueBubblesWebhook&) = default;
};

// Marks a text as JSON to be parsed, so the two reading paths can share a name without a string
// ever being mistaken for an already parsed JSON string value.
struct JsonText {
  std::string_view text;
};

// A read error's text is the reader's own message ("duplicate field `guid`",
// "invalid type: integer `5`, expected a string", …); callers log it as it is.
template <typename T>
using ReadResult = std::expected<T, std::string>;

// From JSON text: exactly one JSON value, only white space after it; a key repeated within an
// object is an error. From a parsed value: the same result for the same JSON.
ReadResult<BlueBubblesWebhook> read_webhook(JsonText json);
ReadResult<BlueBubblesWebhook> read_webhook(nlohmann::json value);
ReadResult<WebhookMessageData> read_message(JsonText json);
ReadResult<WebhookMessageData> read_message(nlohmann::json value);

// The lenient member readers. The value forms never fail: anything unusable is absent. The text
// forms fail only when the text is not well-formed JSON.
std::optional<std::int64_t> flexible_i64(const nlohmann::json& value);
std::optional<bool> flexible_bool(const nlohmann::json& value);
ReadResult<std::optional<std::int64_t>> flexible_i64(JsonText json);
ReadResult<std::optional<bool>> flexible_bool(JsonText json);

}  // namespace vessaro::webhook_server
