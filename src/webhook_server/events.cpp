/*
 * Derives the relay's event records from a parsed webhook message. The three build functions share
 * the helpers below: resolve_sender finds the other party, outbound_chat finds the chat of an own
 * message, and bb_time converts times. Text is cut with trim, which decodes UTF-8 itself so that
 * white space beyond ASCII is removed too. Nothing here keeps state between calls. Only
 * build_inbound can refuse a message; the other two builders fill gaps with empty or absent fields
 * and leave the decision to the caller.
 */
#include "webhook_server/events.hpp"

#include <chrono>
#include <cstdint>
#include <cstring>

#include "phone.hpp"
#include "time_format.hpp"

namespace vessaro::webhook_server {
namespace {

// The characters with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Decodes the character that starts at `at`; a malformed sequence reads as one byte that is not
// white space, so trimming never cuts into it.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t& length) {
  auto byte = static_cast<unsigned char>(text[at]);
  // The leading bits of the first byte give the length: 110 starts two bytes, 1110 three and 11110
  // four. Zero marks a byte that cannot start a character, such as a stray continuation byte.
  std::size_t needed = byte < 0x80           ? 1
                       : (byte >> 5) == 0x06 ? 2
                       : (byte >> 4) == 0x0E ? 3
                       : (byte >> 3) == 0x1E ? 4
                                             : 0;
  if (needed == 0 || at + needed > text.size()) {
    length = 1;
    return byte < 0x80 ? byte : 0xFFFD;
  }
  // Keeps the payload bits of the first byte; the loop then appends six bits per continuation
  // byte. For C2 A0 this starts with 0x02, and (0x02 << 6) | 0x20 gives 0xA0, the no-break space.
  char32_t c = needed == 1   ? byte
               : needed == 2 ? (byte & 0x1F)
               : needed == 3 ? (byte & 0x0F)
                             : (byte & 0x07);
  for (std::size_t i = 1; i < needed; ++i) {
    auto next = static_cast<unsigned char>(text[at + i]);
    if (!is_continuation(next)) {
      length = 1;
      return 0xFFFD;
    }
    c = (c << 6) | (next & 0x3F);
  }
  length = needed;
  return c;
}

bool contains_white_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    if (is_white_space(decode_at(text, at, length))) {
      return true;
    }
    // The decoder sets the length to at least one on every path, so the scan always moves forward.
    at += length;
  }
  return false;
}

std::string media_category(std::string_view mime_type) {
  // substr shortens the prefix when the text has fewer than six characters, so a short type simply
  // falls through to "other". The comparison is case-sensitive.
  auto prefix = mime_type.substr(0, 6);
  if (prefix == "image/") {
    return "photo";
  }
  if (prefix == "video/") {
    return "video";
  }
  if (prefix == "audio/") {
    return "voice_memo";
  }
  return "other";
}

IncomingAttachment convert_attachment(const BbAttachment& attachment) {
  auto mime_type = attachment.mime_type.value_or("application/octet-stream");
  // Has to run before the type is moved into the record below.
  auto category = media_category(mime_type);
  return IncomingAttachment{
      .guid = attachment.guid.value_or(""),
      .mime_type = std::move(mime_type),
      .filename = attachment.transfer_name.value_or("attachment"),
      .media_category = std::move(category),
      .size_bytes = attachment.total_bytes.value_or(0),
  };
}

std::string now_rfc3339(const Clock& clock) {
  return time_format::to_rfc3339(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.system_now()));
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 1;
    if (!is_white_space(decode_at(text, begin, length))) {
      break;
    }
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    // Stops at begin, so a run of continuation bytes cannot lead back into the part already
    // trimmed.
    while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    std::size_t length = 1;
    char32_t c = decode_at(text, start, length);
    // The decoded character must end exactly at end; otherwise the tail is malformed and is kept.
    // With "a" followed by E3 80 80, start goes from 3 back to 1, the three bytes decode to
    // U+3000, and end becomes 1.
    if (start + length != end || !is_white_space(c)) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t character_count(std::string_view text) {
  // Every byte but a continuation byte starts a character. A long text is counted eight bytes at
  // a time: a continuation byte is one with its top bit set and the next bit clear.
  constexpr std::uint64_t kTopBits = 0x8080808080808080ULL;
  std::size_t continuations = 0;
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    // Copied with memcpy because the text may start at any alignment. Byte order does not matter,
    // since only the number of marked bytes is used.
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + at, 8);
    // One bit per continuation byte, moved to the byte's bottom and summed by a multiply: the
    // build targets no particular processor, and a popcount would be a library call.
    const std::uint64_t marks = (word & ~(word << 1) & kTopBits) >> 7;
    continuations += static_cast<std::size_t>((marks * 0x0101010101010101ULL) >> 56);
  }
  for (; at < text.size(); ++at) {
    continuations += is_continuation(static_cast<unsigned char>(text[at])) ? 1 : 0;
  }
  return text.size() - continuations;
}

bool is_group_guid(std::string_view guid) {
  return guid.find(";+;") != std::string_view::npos;
}

bool is_email_handle(std::string_view text) {
  // Only inner white space disqualifies a handle: " a@b " passes, "a b@c" does not.
  auto trimmed = trim(text);
  return trimmed.find('@') != std::string_view::npos && !contains_white_space(trimmed);
}

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  auto trimmed = trim(*text);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

std::optional<std::string> bb_time(std::optional<std::int64_t> millis) {
  if (!millis) {
    return std::nullopt;
  }
  return time_format::millis_to_rfc3339(*millis);
}

// Tries the handle's address, then the first chat's identifier, then the address inside that
// chat's GUID. Blank values count as missing and fall through to the next source.
std::optional<std::string> resolve_sender(const WebhookMessageData& message) {
  if (message.handle) {
    if (auto address = non_empty(message.handle->address)) {
      return address;
    }
  }
  if (!message.chats || message.chats->empty()) {
    return std::nullopt;
  }
  // Only the first chat is looked at, unlike outbound_chat, which searches them all.
  const BbChat& chat = message.chats->front();
  // A group's identifier does not name one person, so it is skipped; a chat without a GUID may
  // still supply its identifier.
  if (!chat.guid || !is_group_guid(*chat.guid)) {
    if (auto identifier = non_empty(chat.chat_identifier)) {
      return identifier;
    }
  }
  if (!chat.guid || is_group_guid(*chat.guid)) {
    return std::nullopt;
  }

  // "{service};-;{address}", where the address keeps any further ";".
  std::string_view guid = *chat.guid;
  auto first = guid.find(';');
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  auto second = guid.find(';', first + 1);
  if (second == std::string_view::npos) {
    return std::nullopt;
  }
  auto service = guid.substr(0, first);
  // For "SMS;-;a;b" the semicolons are at 3 and 5, so this is the single character at 4, "-", and
  // the address is "a;b".
  auto separator = guid.substr(first + 1, second - first - 1);
  auto address = trim(guid.substr(second + 1));
  if ((service == "SMS" || service == "RCS" || service == "iMessage") && separator == "-" &&
      !address.empty()) {
    return std::string(address);
  }
  return std::nullopt;
}

std::expected<IncomingSms, InboundRefusal> build_inbound(const WebhookMessageData& message,
                                                         const Clock& clock) {
  auto sender = resolve_sender(message);
  if (!sender) {
    return std::unexpected(NoSender{});
  }
  std::string phone;
  // E-mail handles bypass the phone normaliser, which would otherwise decide whether the message
  // is refused.
  if (is_email_handle(*sender)) {
    phone = std::string(trim(*sender));
  } else {
    auto normalised = phone::normalise_to_e164(trim(*sender));
    if (!normalised) {
      return std::unexpected(InvalidPhone{std::move(normalised.error())});
    }
    phone = std::move(*normalised);
  }

  IncomingSms sms{
      .phone = std::move(phone),
      .body = message.text.value_or(""),
      .timestamp = bb_time(message.date_created).value_or(""),
      .attachments = {},
      .bb_guid = non_empty(message.guid),
  };
  // Covers both a missing creation time and one that bb_time cannot express.
  if (sms.timestamp.empty()) {
    sms.timestamp = now_rfc3339(clock);
  }
  if (message.attachments) {
    sms.attachments.reserve(message.attachments->size());
    for (const auto& attachment : *message.attachments) {
      // An attachment without a GUID is left out, while the message itself is still delivered.
      if (attachment.guid && !attachment.guid->empty()) {
        sms.attachments.push_back(convert_attachment(attachment));
      }
    }
  }
  return sms;
}

std::optional<std::pair<std::string, std::optional<std::string>>> outbound_chat(
    const WebhookMessageData& message) {
  if (!message.chats) {
    return std::nullopt;
  }
  for (const auto& chat : *message.chats) {
    auto guid = trim(chat.guid ? std::string_view(*chat.guid) : std::string_view());
    if (guid.empty() || is_group_guid(guid)) {
      continue;
    }
    // Without a semicolon, find gives npos and the whole GUID becomes the label; a GUID that
    // starts with one yields no label.
    auto service = trim(guid.substr(0, guid.find(';')));
    return std::pair{std::string(guid),
                     service.empty() ? std::nullopt : std::optional<std::string>(service)};
  }
  return std::nullopt;
}

// Never refuses: an unresolved sender leaves the phone empty, and a message with no direct chat
// leaves both chat fields absent.
OutboundConfirmation build_outbound_confirmation(const WebhookMessageData& message) {
  std::string phone;
  if (auto sender = resolve_sender(message)) {
    auto trimmed = trim(*sender);
    if (is_email_handle(trimmed)) {
      phone = std::string(trimmed);
    } else {
      // An own message's other party is still worth reporting when it is not a phone number.
      phone = phone::normalise_to_e164(trimmed).value_or(std::string(trimmed));
    }
  }
  OutboundConfirmation confirmation{
      .date_created = message.date_created,
      .guid = message.guid.value_or(""),
      .phone = std::move(phone),
      .body = message.text.value_or(""),
      .temp_guid = message.temp_guid,
  };
  if (auto chat = outbound_chat(message)) {
    confirmation.chat_guid = std::move(chat->first);
    confirmation.chat_service = std::move(chat->second);
  }
  return confirmation;
}

DeliveryUpdate build_delivery_update(const WebhookMessageData& message) {
  return DeliveryUpdate{
      .guid = message.guid.value_or(""),
      .delivered_at = bb_time(message.date_delivered),
      .read_at = bb_time(message.date_read),
  };
}

}  // namespace vessaro::webhook_server
