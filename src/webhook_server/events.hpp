#pragma once

// The three records the relay engine works on instead of BlueBubbles' message JSON, and the rules
// that derive them: who the other party is, which chat an own message belongs to, and how
// BlueBubbles' millisecond times become the cloud-bound RFC 3339 form.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "clock.hpp"
#include "webhook_server/payload.hpp"

namespace vessaro::webhook_server {

struct IncomingAttachment {
  std::string guid;            // as received, never empty
  std::string mime_type;       // "application/octet-stream" when absent
  std::string filename;        // "attachment" when absent
  std::string media_category;  // "photo", "video", "voice_memo" or "other"
  std::int64_t size_bytes = 0;

  friend bool operator==(const IncomingAttachment&, const IncomingAttachment&) = default;
};

struct IncomingSms {
  std::string phone;      // E.164, or the trimmed e-mail address of an e-mail handle
  std::string body;       // exactly as received
  std::string timestamp;  // RFC 3339 of dateCreated, or the time it was built
  std::vector<IncomingAttachment> attachments{};
  std::optional<std::string> bb_guid{};  // trimmed; absent when blank
  // When the webhook server took the post. Repeats are judged by it: BlueBubbles' second post of
  // a message waits in the queue while the first is forwarded, which can take longer than the
  // repeat window. Absent for a message read from chat history.
  std::optional<Clock::steady_time> arrived_at{};
  // Where the relay holds it until the cloud takes it; absent until it is held.
  std::optional<std::uint64_t> record_id{};

  friend bool operator==(const IncomingSms&, const IncomingSms&) = default;
};

struct OutboundConfirmation {
  std::optional<std::int64_t> date_created{};  // ms since the epoch, as received
  std::string guid;                            // as received; empty when absent
  std::string phone;                           // may be empty
  std::string body;
  std::optional<std::string> temp_guid{};  // an empty text counts as present
  std::optional<std::string> chat_guid{};
  std::optional<std::string> chat_service{};

  friend bool operator==(const OutboundConfirmation&, const OutboundConfirmation&) = default;
};

struct DeliveryUpdate {
  std::string guid;
  std::optional<std::string> delivered_at{};
  std::optional<std::string> read_at{};

  friend bool operator==(const DeliveryUpdate&, const DeliveryUpdate&) = default;
};

// The item of the queue from the webhook server to the inbound processor.
using WebhookEvent = std::variant<IncomingSms, OutboundConfirmation, DeliveryUpdate>;

// Why build_inbound gave no message.
struct NoSender {
  friend bool operator==(const NoSender&, const NoSender&) = default;
};
struct InvalidPhone {
  std::string error;  // the phone normaliser's text

  friend bool operator==(const InvalidPhone&, const InvalidPhone&) = default;
};
using InboundRefusal = std::variant<NoSender, InvalidPhone>;

// Used by the webhook path and by the catch-up over chat histories alike. The clock gives the
// timestamp of a message without a usable creation time.
std::expected<IncomingSms, InboundRefusal> build_inbound(
    const WebhookMessageData& message, const Clock& clock = SystemClock::instance());

OutboundConfirmation build_outbound_confirmation(const WebhookMessageData& message);

// Only meaningful for a message with a GUID; the caller checks that.
DeliveryUpdate build_delivery_update(const WebhookMessageData& message);

// The address of the other party of an inbound message.
std::optional<std::string> resolve_sender(const WebhookMessageData& message);

// The first chat that is not a group chat, and its service label.
std::optional<std::pair<std::string, std::optional<std::string>>> outbound_chat(
    const WebhookMessageData& message);

bool is_group_guid(std::string_view guid);
bool is_email_handle(std::string_view text);
std::optional<std::string> non_empty(const std::optional<std::string>& text);

// Leading and trailing Unicode white space removed.
std::string_view trim(std::string_view text);

// BlueBubbles' milliseconds in the cloud-bound RFC 3339 form; absent outside the date range.
std::optional<std::string> bb_time(std::optional<std::int64_t> millis);

// The number of Unicode characters of a UTF-8 text.
std::size_t character_count(std::string_view text);

}  // namespace vessaro::webhook_server
