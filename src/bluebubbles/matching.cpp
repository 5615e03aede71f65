#include "bluebubbles/matching.hpp"

#include <cstdint>
#include <limits>

namespace vessaro::bluebubbles {
namespace {

// When `valid` is false, `code_point` is just the lead byte and `length` is 1, so callers must
// check `valid` before they classify the code point.
struct Decoded {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

// One UTF-8 sequence from the front of `text`; a byte that starts no valid sequence is taken alone
// so that odd input is carried through instead of lost.
Decoded decode_one(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  std::size_t length = 0;
  char32_t cp = 0;
  // The smallest code point that needs this many bytes. It rejects overlong forms: C0 AF would
  // decode to 0x2F, below the 0x80 a two-byte sequence starts at.
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {lead, 1, false};
  }
  if (text.size() < length) {
    return {lead, 1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      return {lead, 1, false};
    }
    // Each continuation byte adds six bits: E2 80 99 goes from 0x2 to 0x80 to 0x2019.
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // Surrogates and values above 0x10FFFF are not valid in UTF-8 even when the bit pattern fits.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {lead, 1, false};
  }
  return {cp, length, true};
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Maps typographic dashes, apostrophes and double quotes to their ASCII forms; any other character
// gives nothing and is kept as it is.
std::optional<char> plain_replacement(char32_t c) {
  switch (c) {
    case 0x2013:
    case 0x2014:
      return '-';
    case 0x2018:
    case 0x2019:
    case 0x02BC:
      return '\'';
    case 0x201C:
    case 0x201D:
      return '"';
    default:
      return std::nullopt;
  }
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const Decoded d = decode_one(text);
    if (!d.valid || !is_white_space(d.code_point)) {
      break;
    }
    text.remove_prefix(d.length);
  }
  // Walk forward to find where the trailing run of white space starts.
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Decoded d = decode_one(text.substr(pos));
    pos += d.length;
    // An invalid byte counts as content, so it is never trimmed, even if its value is 0x85 or
    // 0xA0.
    if (!d.valid || !is_white_space(d.code_point)) {
      end = pos;
    }
  }
  return text.substr(0, end);
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = ascii_lower(c);
  }
  return out;
}

// The part before the first semicolon: `SMS;-;x` gives `SMS`. Without a semicolon `find` returns
// npos and the whole text is the prefix.
std::string_view service_prefix(std::string_view chat_guid) {
  return chat_guid.substr(0, chat_guid.find(';'));
}

// Accepts the flag as a boolean, an integer or the strings "1" and "true" in any letter case. A
// missing flag, null or a fractional number such as 1.0 counts as not ours.
bool is_from_me(const nlohmann::json& message) {
  if (!message.is_object()) {
    return false;
  }
  const auto it = message.find("isFromMe");
  if (it == message.end()) {
    return false;
  }
  const nlohmann::json& flag = *it;
  if (flag.is_boolean()) {
    return flag.get<bool>();
  }
  if (flag.is_number_unsigned()) {
    const auto value = flag.get<std::uint64_t>();
    return value != 0 &&
           value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  if (flag.is_number_integer()) {
    return flag.get<std::int64_t>() != 0;
  }
  if (flag.is_string()) {
    const std::string lowered = ascii_lowercase(flag.get_ref<const std::string&>());
    return lowered == "1" || lowered == "true";
  }
  return false;
}

// The result points into `object`, so it is valid only while that value lives unchanged.
const std::string* string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return nullptr;
  }
  return &it->get_ref<const std::string&>();
}

// `dateCreated` in milliseconds since the epoch: an integer, or a finite number cut to one.
std::optional<std::int64_t> created_millis(const nlohmann::json& message) {
  if (!message.is_object()) {
    return std::nullopt;
  }
  const auto it = message.find("dateCreated");
  if (it == message.end()) {
    return std::nullopt;
  }
  // The JSON library counts unsigned numbers as integers too, so they are excluded here and get
  // their own range check below.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    return it->get<std::int64_t>();
  }
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_float()) {
    const double value = it->get<double>();
    // The bounds lie just inside the 64-bit range, so the cast below cannot overflow. Written as a
    // negation, the test also turns away NaN, for which both comparisons are false.
    if (!(value > -9.2e18 && value < 9.2e18)) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }
  return std::nullopt;
}

}  // namespace

// Makes one space of each run of white space, drops it at both ends and replaces typographic
// marks: two spaces, `It`, U+2019, `s`, a tab and `ok` become `It's ok`. Letter case is kept.
std::string normalise_for_match(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Starting as if white space had just been seen drops any at the front.
  bool after_white_space = true;
  while (!text.empty()) {
    const Decoded d = decode_one(text);
    const std::string_view raw = text.substr(0, d.length);
    text.remove_prefix(d.length);
    if (d.valid && is_white_space(d.code_point)) {
      if (!after_white_space) {
        out.push_back(' ');
      }
      after_white_space = true;
      continue;
    }
    after_white_space = false;
    if (const auto plain = d.valid ? plain_replacement(d.code_point) : std::nullopt) {
      out.push_back(*plain);
    } else {
      out.append(raw);
    }
  }
  // Runs were already reduced to one space, so removing one is enough.
  if (!out.empty() && out.back() == ' ') {
    out.pop_back();
  }
  return out;
}

// Two bodies that are both empty or only white space do not count as the same.
bool same_outbound_body(std::string_view a, std::string_view b) {
  const std::string form_a = normalise_for_match(a);
  return !form_a.empty() && form_a == normalise_for_match(b);
}

CopyMatch match_sent_copy(const nlohmann::json& message, std::string_view temp_guid,
                          std::int64_t created_not_before_ms) {
  if (!is_from_me(message)) {
    return CopyMatch::NotOurs;
  }
  const std::string* echoed = string_member(message, "tempGuid");
  if (!temp_guid.empty() && echoed && !echoed->empty()) {
    // An echoed id is final either way: a different one means another send, even if the text is
    // the same.
    return *echoed == temp_guid ? CopyMatch::ByTempGuid : CopyMatch::NotOurs;
  }
  const auto created = created_millis(message);
  // A message without a usable time is refused, since an older message with the same text could
  // otherwise pass for this send. A time equal to the limit is accepted.
  if (!created || *created < created_not_before_ms) {
    return CopyMatch::NotOurs;
  }
  return CopyMatch::IfSameText;
}

std::string_view message_text(const nlohmann::json& message) {
  const std::string* text = string_member(message, "text");
  return text ? std::string_view(*text) : std::string_view();
}

namespace {

bool text_is_body(std::string_view text, std::string_view expected_body) {
  if (trim_white_space(expected_body).empty()) {
    return false;
  }
  return normalise_for_match(text) == normalise_for_match(expected_body);
}

}  // namespace

bool message_is_our_send(const nlohmann::json& message, std::string_view expected_body,
                         std::string_view temp_guid, std::int64_t created_not_before_ms) {
  switch (match_sent_copy(message, temp_guid, created_not_before_ms)) {
    case CopyMatch::ByTempGuid:
      return true;
    case CopyMatch::NotOurs:
      return false;
    case CopyMatch::IfSameText:
      break;
  }
  return text_is_body(message_text(message), expected_body);
}

std::optional<std::int64_t> message_created_ms(const nlohmann::json& message) {
  return created_millis(message);
}

std::optional<std::string> message_guid(const nlohmann::json& message) {
  const std::string* guid = string_member(message, "guid");
  if (!guid || guid->empty()) {
    return std::nullopt;
  }
  return *guid;
}

CopyVerdict judge_sent_copy(const nlohmann::json& message, std::string_view temp_guid,
                            std::int64_t created_not_before_ms,
                            const std::function<bool(std::string_view text)>& same_text,
                            std::string_view chat_guid, const OtherSends& others) {
  switch (match_sent_copy(message, temp_guid, created_not_before_ms)) {
    case CopyMatch::ByTempGuid:
      return CopyVerdict::Ours;
    case CopyMatch::NotOurs:
      return CopyVerdict::NotOurs;
    case CopyMatch::IfSameText:
      break;
  }
  if (!same_text(message_text(message))) {
    return CopyVerdict::NotOurs;
  }
  if (const auto guid = message_guid(message); guid && others.own_copy && others.own_copy(*guid)) {
    return CopyVerdict::NotOurs;
  }
  if (others.may_have_made && others.may_have_made(chat_guid, created_millis(message))) {
    return CopyVerdict::Shared;
  }
  return CopyVerdict::Ours;
}

CopyVerdict judge_sent_copy(const nlohmann::json& message, std::string_view expected_body,
                            std::string_view temp_guid, std::int64_t created_not_before_ms,
                            std::string_view chat_guid, const OtherSends& others) {
  return judge_sent_copy(
      message, temp_guid, created_not_before_ms,
      [&](std::string_view text) { return text_is_body(text, expected_body); }, chat_guid, others);
}

// Looks at the first chat only; a guid that is missing, not a string or blank gives nothing.
std::optional<std::string> chat_guid_on_message(const nlohmann::json& message) {
  if (!message.is_object()) {
    return std::nullopt;
  }
  const auto chats = message.find("chats");
  if (chats == message.end() || !chats->is_array() || chats->empty()) {
    return std::nullopt;
  }
  const std::string* guid = string_member(chats->front(), "guid");
  if (!guid) {
    return std::nullopt;
  }
  const std::string_view trimmed = trim_white_space(*guid);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

bool is_sms_route(std::string_view route) {
  return route.size() == 3 && ascii_lowercase(route) == "sms";
}

std::vector<std::string_view> candidate_chat_prefixes(std::string_view route) {
  if (is_sms_route(route)) {
    return {"SMS"};
  }
  // Every route other than SMS, an empty one included, is treated as iMessage, and `iMessage`
  // comes before `any` in the list.
  return {"iMessage", "any"};
}

std::string one_to_one_chat_guid(std::string_view prefix, std::string_view address) {
  std::string guid;
  guid.reserve(prefix.size() + 3 + address.size());
  guid.append(prefix).append(";-;").append(address);
  return guid;
}

// The prefix is compared without regard to ASCII case. An `any` chat fits every route but SMS, so
// `any;-;x` is refused for `sms`.
bool chat_matches_route(std::string_view chat_guid, std::string_view route) {
  const std::string prefix = ascii_lowercase(service_prefix(chat_guid));
  if (is_sms_route(route)) {
    return prefix == "sms";
  }
  return prefix == "any" || prefix == "imessage";
}

std::string service_label_for_chat(std::string_view chat_guid) {
  return ascii_lowercase(service_prefix(chat_guid)) == "sms" ? "SMS" : "iMessage";
}

// Follows `data`, `handle`, `service` through the reply. The string is returned as it stands,
// without a change of case, and a break anywhere on the path gives nothing.
std::optional<std::string> parse_actual_service(const nlohmann::json& send_reply) {
  if (!send_reply.is_object()) {
    return std::nullopt;
  }
  const auto data = send_reply.find("data");
  if (data == send_reply.end() || !data->is_object()) {
    return std::nullopt;
  }
  const auto handle = data->find("handle");
  if (handle == data->end()) {
    return std::nullopt;
  }
  if (const std::string* service = string_member(*handle, "service")) {
    return *service;
  }
  return std::nullopt;
}

}  // namespace vessaro::bluebubbles
