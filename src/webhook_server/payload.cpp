#include "webhook_server/payload.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>
#include <nlohmann/json.hpp>

#include "json/sax_limits.hpp"
#include "json/strict.hpp"

namespace vessaro::webhook_server {
namespace {

using Json = nlohmann::json;
using Status = ReadResult<void>;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// 2^63 as a double: every double at or above it saturates, as does everything at or below -2^63.
constexpr double kTwoPow63 = 9223372036854775808.0;

std::int64_t saturate(double value) {
  if (std::isnan(value)) {
    return 0;
  }
  if (value >= kTwoPow63) {
    return kMax;
  }
  if (value <= -kTwoPow63) {
    return kMin;
  }
  return static_cast<std::int64_t>(value);  // truncates toward zero
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lower[i]) {
      return false;
    }
  }
  return true;
}

// An optional sign and one or more ASCII digits, nothing else, within the signed 64-bit range.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return std::nullopt;
  }
  for (char c : digits) {
    if (!is_digit(c)) {
      return std::nullopt;
    }
  }
  // from_chars takes a minus sign but not a plus sign.
  std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc{} || end != number.data() + number.size()) {
    return std::nullopt;
  }
  return value;
}

// Floating-point text: an optional sign, then digits with an optional decimal point (at least one
// digit in all) and an optional exponent, or inf, infinity or nan in any letter case.
std::optional<double> parse_floating(std::string_view text) {
  bool negative = false;
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (equals_ignoring_ascii_case(rest, "inf") || equals_ignoring_ascii_case(rest, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_ascii_case(rest, "nan")) {
    return std::numeric_limits<double>::quiet_NaN();
  }

  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  // The power of ten of the first non-zero digit, to tell an overflow from an underflow.
  std::optional<long long> leading_power;
  long long significant_integer_digits = 0;
  while (i < rest.size() && is_digit(rest[i])) {
    if (significant_integer_digits > 0 || rest[i] != '0') {
      ++significant_integer_digits;
    }
    ++mantissa_digits;
    ++i;
  }
  if (significant_integer_digits > 0) {
    leading_power = significant_integer_digits - 1;
  }
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    long long position = 0;
    while (i < rest.size() && is_digit(rest[i])) {
      ++position;
      if (!leading_power && rest[i] != '0') {
        leading_power = -position;
      }
      ++mantissa_digits;
      ++i;
    }
  }
  if (mantissa_digits == 0) {
    return std::nullopt;
  }
  long long exponent = 0;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    bool negative_exponent = false;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) {
      negative_exponent = rest[i] == '-';
      ++i;
    }
    std::size_t exponent_digits = 0;
    while (i < rest.size() && is_digit(rest[i])) {
      if (exponent < 1'000'000'000) {
        exponent = exponent * 10 + (rest[i] - '0');
      }
      ++exponent_digits;
      ++i;
    }
    if (exponent_digits == 0) {
      return std::nullopt;
    }
    if (negative_exponent) {
      exponent = -exponent;
    }
  }
  if (i != rest.size()) {
    return std::nullopt;
  }
  if (!leading_power) {
    return negative ? -0.0 : 0.0;
  }

  double value = 0;
  auto [end, error] =
      std::from_chars(rest.data(), rest.data() + rest.size(), value, std::chars_format::general);
  if (error == std::errc::result_out_of_range) {
    bool overflow = *leading_power + exponent > 0;
    value = overflow ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc{} || end != rest.data() + rest.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::int64_t> integer_of_text(std::string_view text) {
  if (auto integer = parse_decimal(text)) {
    return integer;
  }
  if (auto floating = parse_floating(text)) {
    return saturate(*floating);
  }
  return std::nullopt;
}

bool flag_of_text(std::string_view text) {
  return equals_ignoring_ascii_case(text, "1") || equals_ignoring_ascii_case(text, "true");
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      auto text = fmt::format("{}", value.get<double>());
      if (text.find_first_of(".eEn") == std::string::npos) {
        text += ".0";
      }
      return fmt::format("floating point `{}`", text);
    }
    case Json::value_t::string:
      return fmt::format("string {}", value.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "value";
}

std::unexpected<std::string> invalid_type(const Json& value, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

ReadResult<std::optional<std::string>> read_text(Json& value) {
  if (value.is_null()) {
    return std::nullopt;
  }
  if (!value.is_string()) {
    return invalid_type(value, "a string");
  }
  return std::move(value.get_ref<std::string&>());
}

// What a value is read into by the direct reader below: a record, a list of records, a member of
// a record, or nothing.
enum class Into : std::uint8_t {
  webhook,
  message,
  handle,
  chat,
  attachment,
  chats,
  attachments,
  text,
  lenient_integer,
  lenient_bool,
  skipped,
};

// Where a value goes: the optional a record or a member is made in, or the list an element joins.
struct Slot {
  Into into;
  void* target;
};

template <typename Record>
constexpr Into into_record() {
  if constexpr (std::same_as<Record, BlueBubblesWebhook>) {
    return Into::webhook;
  } else if constexpr (std::same_as<Record, WebhookMessageData>) {
    return Into::message;
  } else if constexpr (std::same_as<Record, HandleInfo>) {
    return Into::handle;
  } else if constexpr (std::same_as<Record, BbChat>) {
    return Into::chat;
  } else {
    static_assert(std::same_as<Record, BbAttachment>);
    return Into::attachment;
  }
}

// What each record is called in errors, how many of its members an array form must give, and its
// members in declared order: each read from the document, or placed by the direct reader.
template <typename Record>
struct Member {
  std::string_view key;
  Status (*read)(Record&, Json&);
  Slot (*slot)(Record&);
};

template <typename Record, auto field, Into into>
Slot slot_of(Record& record) {
  return {into, &(record.*field)};
}

template <typename Record>
struct Layout;

template <typename Record>
ReadResult<Record> read_record(Json& value);

template <typename Record, std::optional<std::string> Record::*field>
Status text_member(Record& record, Json& value) {
  auto text = read_text(value);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  record.*field = std::move(*text);
  return {};
}

template <typename Record, std::optional<std::int64_t> Record::*field>
Status lenient_integer_member(Record& record, Json& value) {
  record.*field = flexible_i64(value);
  return {};
}

template <typename Record, std::optional<bool> Record::*field>
Status lenient_bool_member(Record& record, Json& value) {
  record.*field = flexible_bool(value);
  return {};
}

template <typename Record, typename Nested, std::optional<Nested> Record::*field>
Status record_member(Record& record, Json& value) {
  if (value.is_null()) {
    return {};
  }
  auto nested = read_record<Nested>(value);
  if (!nested) {
    return std::unexpected(std::move(nested.error()));
  }
  record.*field = std::move(*nested);
  return {};
}

template <typename Record, typename Element, std::optional<std::vector<Element>> Record::*field>
Status list_member(Record& record, Json& value) {
  if (value.is_null()) {
    return {};
  }
  if (!value.is_array()) {
    return invalid_type(value, "a sequence");
  }
  std::vector<Element> elements;
  elements.reserve(value.size());
  for (auto& item : value.get_ref<Json::array_t&>()) {
    auto element = read_record<Element>(item);
    if (!element) {
      return std::unexpected(std::move(element.error()));
    }
    elements.push_back(std::move(*element));
  }
  record.*field = std::move(elements);
  return {};
}

// Each kind of member: read from the document, placed by the direct reader.
template <typename R, std::optional<std::string> R::*field>
constexpr Member<R> text(std::string_view key) {
  return {key, &text_member<R, field>, &slot_of<R, field, Into::text>};
}
template <typename R, std::optional<std::int64_t> R::*field>
constexpr Member<R> lenient_integer(std::string_view key) {
  return {key, &lenient_integer_member<R, field>, &slot_of<R, field, Into::lenient_integer>};
}
template <typename R, std::optional<bool> R::*field>
constexpr Member<R> lenient_bool(std::string_view key) {
  return {key, &lenient_bool_member<R, field>, &slot_of<R, field, Into::lenient_bool>};
}
template <typename R, typename Nested, std::optional<Nested> R::*field>
constexpr Member<R> record(std::string_view key) {
  return {key, &record_member<R, Nested, field>, &slot_of<R, field, into_record<Nested>()>};
}
template <typename R, typename Element, std::optional<std::vector<Element>> R::*field>
constexpr Member<R> list(std::string_view key) {
  constexpr Into into = into_record<Element>() == Into::chat ? Into::chats : Into::attachments;
  return {key, &list_member<R, Element, field>, &slot_of<R, field, into>};
}

template <>
struct Layout<HandleInfo> {
  static constexpr std::string_view name = "HandleInfo";
  static constexpr std::size_t required = 1;
  static constexpr std::array<Member<HandleInfo>, 1> members{{
      text<HandleInfo, &HandleInfo::address>("address"),
  }};
};

template <>
struct Layout<BbChat> {
  static constexpr std::string_view name = "BbChat";
  static constexpr std::size_t required = 2;
  static constexpr std::array<Member<BbChat>, 2> members{{
      text<BbChat, &BbChat::guid>("guid"),
      text<BbChat, &BbChat::chat_identifier>("chatIdentifier"),
  }};
};

template <>
struct Layout<BbAttachment> {
  static constexpr std::string_view name = "BbAttachment";
  static constexpr std::size_t required = 4;
  static constexpr std::array<Member<BbAttachment>, 4> members{{
      text<BbAttachment, &BbAttachment::guid>("guid"),
      text<BbAttachment, &BbAttachment::mime_type>("mimeType"),
      lenient_integer<BbAttachment, &BbAttachment::total_bytes>("totalBytes"),
      text<BbAttachment, &BbAttachment::transfer_name>("transferName"),
  }};
};

template <>
struct Layout<WebhookMessageData> {
  using M = WebhookMessageData;
  static constexpr std::string_view name = "WebhookMessageData";
  // The members from dateCreated onwards may be left off the end of the array form.
  static constexpr std::size_t required = 3;
  static constexpr std::array<Member<M>, 10> members{{
      text<M, &M::guid>("guid"),
      record<M, HandleInfo, &M::handle>("handle"),
      text<M, &M::text>("text"),
      lenient_integer<M, &M::date_created>("dateCreated"),
      lenient_integer<M, &M::date_delivered>("dateDelivered"),
      lenient_integer<M, &M::date_read>("dateRead"),
      lenient_bool<M, &M::is_from_me>("isFromMe"),
      text<M, &M::temp_guid>("tempGuid"),
      list<M, BbAttachment, &M::attachments>("attachments"),
      list<M, BbChat, &M::chats>("chats"),
  }};
};

template <>
struct Layout<BlueBubblesWebhook> {
  using W = BlueBubblesWebhook;
  static constexpr std::string_view name = "BlueBubblesWebhook";
  static constexpr std::size_t required = 2;
  static constexpr std::array<Member<W>, 2> members{{
      text<W, &W::type>("type"),
      record<W, WebhookMessageData, &W::data>("data"),
  }};
};

template <typename Record>
ReadResult<Record> read_record(Json& value) {
  using L = Layout<Record>;
  Record record;
  if (value.is_object()) {
    for (auto& [key, member_value] : value.get_ref<Json::object_t&>()) {
      for (const auto& member : L::members) {
        if (member.key == key) {
          if (auto status = member.read(record, member_value); !status) {
            return std::unexpected(std::move(status.error()));
          }
          break;
        }
      }
    }
    return record;
  }
  if (value.is_array()) {
    auto& elements = value.get_ref<Json::array_t&>();
    std::size_t given = std::min(elements.size(), L::members.size());
    for (std::size_t i = 0; i < given; ++i) {
      if (auto status = L::members[i].read(record, elements[i]); !status) {
        return std::unexpected(std::move(status.error()));
      }
    }
    if (elements.size() < L::required) {
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} element{}",
                                         elements.size(), L::name, L::members.size(),
                                         L::members.size() == 1 ? "" : "s"));
    }
    if (elements.size() > L::members.size()) {
      return std::unexpected(
          fmt::format("invalid length {}, expected fewer elements in array", elements.size()));
    }
    return record;
  }
  return invalid_type(value, fmt::format("struct {}", L::name));
}

// Reads a body straight into the records, without a document in between: a 1 MiB body of
// attachments would otherwise cost a map and a few allocations per member. It takes only the
// plain shapes: every record an object, every list an array of objects, every value of a kind
// its member reads without an error, no key repeated, no floating-point number where a record
// reads one. Anything else (an array form, an error, a repeated key, malformed JSON) makes it
// give up, and the body is read again through the document, which gives the result and every
// error text. Members the records do not ask for are walked only to check them as the document's
// reader would.
class DirectReader : public vessaro::json::UnlimitedSax {
 public:
  using error_code = boost::system::error_code;
  using string_view = boost::json::string_view;

  DirectReader(Into root, std::string_view body) : root_(root), body_(body) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    const Slot slot = next_value();
    void* record = nullptr;
    switch (slot.into) {
      case Into::webhook:
        record = &webhook_;
        break;
      case Into::message:
        record = frames_.empty()
                     ? &message_
                     : &static_cast<std::optional<WebhookMessageData>*>(slot.target)->emplace();
        break;
      case Into::handle:
        record = &static_cast<std::optional<HandleInfo>*>(slot.target)->emplace();
        break;
      case Into::chat:
        record = &(*static_cast<std::optional<std::vector<BbChat>>*>(slot.target))->emplace_back();
        break;
      case Into::attachment:
        record =
            &(*static_cast<std::optional<std::vector<BbAttachment>>*>(slot.target))->emplace_back();
        break;
      case Into::skipped:
        break;
      default:
        return give_up(ec);
    }
    frames_.push_back(Frame{slot.into, record, false, keys_.size()});
    return true;
  }
  bool on_object_end(std::size_t, error_code&) { return pop(); }

  bool on_array_begin(error_code& ec) {
    const Slot slot = next_value();
    switch (slot.into) {
      case Into::chats:
        static_cast<std::optional<std::vector<BbChat>>*>(slot.target)->emplace();
        break;
      case Into::attachments:
        static_cast<std::optional<std::vector<BbAttachment>>*>(slot.target)->emplace();
        break;
      case Into::skipped:
        break;
      default:
        return give_up(ec);
    }
    frames_.push_back(Frame{slot.into, slot.target, true, keys_.size()});
    return true;
  }
  bool on_array_end(std::size_t, error_code&) { return pop(); }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code& ec) {
    std::string_view key(s.data(), s.size());
    if (!text_.empty()) {
      text_.append(key);
      key = text_;
    }
    Frame& frame = frames_.back();
    const bool fresh = remember(frame, key);
    frame.pending = member_slot(frame.into, frame.record, key);
    text_.clear();
    return fresh || give_up(ec);  // the document's reader names the key
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    if (wants_text()) {
      text_.append(s.data(), s.size());
    }
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    const Slot slot = next_value();
    if (!text_.empty()) {
      text_.append(s.data(), s.size());
    }
    const std::string_view text = text_.empty() ? std::string_view(s.data(), s.size()) : text_;
    switch (slot.into) {
      case Into::text: {
        auto& member = *static_cast<std::optional<std::string>*>(slot.target);
        if (text_.empty()) {
          member.emplace(text);
        } else {
          member.emplace(std::move(text_));
        }
        break;
      }
      case Into::lenient_integer:
        *static_cast<std::optional<std::int64_t>*>(slot.target) = integer_of_text(text);
        break;
      case Into::lenient_bool:
        *static_cast<std::optional<bool>*>(slot.target) = flag_of_text(text);
        break;
      case Into::skipped:
        break;
      default:
        return give_up(ec);
    }
    text_.clear();
    return true;
  }

  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t value, string_view, error_code& ec) {
    return scalar(Lenient{value, value != 0}, ec);
  }
  bool on_uint64(std::uint64_t value, string_view, error_code& ec) {
    // As the document's lenient readers have it: saturated as a number, and no flag above the
    // signed range.
    const bool above = value > static_cast<std::uint64_t>(kMax);
    return scalar(Lenient{above ? kMax : static_cast<std::int64_t>(value), !above && value != 0},
                  ec);
  }
  // The document converts a floating-point number again from its text. Well inside the range,
  // where any two conversions agree that it is finite, a member that only needs to know that it
  // is a floating-point number (a flag, which it makes false) can take it.
  bool on_double(double value, string_view, error_code& ec) {
    if (!(std::abs(value) < 1e300)) {
      return give_up(ec);
    }
    return scalar(Lenient{.integer = std::nullopt, .flag = false, .exact = false}, ec);
  }
  bool on_bool(bool value, error_code& ec) {
    return scalar(Lenient{.integer = std::nullopt, .flag = value}, ec);
  }
  bool on_null(error_code& ec) {
    const Slot slot = next_value();
    switch (slot.into) {
      case Into::webhook:
      case Into::chat:
      case Into::attachment:
        // The top or an element of a list: a null is not a record.
        return give_up(ec);
      case Into::message:
        return !frames_.empty() || give_up(ec);
      default:
        return true;  // a null member is an absent one
    }
  }
  bool on_comment_part(string_view, error_code& ec) { return give_up(ec); }
  bool on_comment(string_view, error_code& ec) { return give_up(ec); }

  BlueBubblesWebhook& webhook() { return webhook_; }
  WebhookMessageData& message() { return message_; }

 private:
  struct Frame {
    Into into;
    void* record;  // the record being read, or the optional list
    bool array;
    std::size_t keys_begin;  // where this object's keys start in keys_
    Slot pending{Into::skipped, nullptr};
  };

  // An object with more keys than this is left to the document's reader, which tells a repeated
  // key among many faster than a walk through a list.
  static constexpr std::size_t kMaxKeys = 256;

  static bool give_up(error_code& ec) {
    ec = boost::json::error::syntax;
    return false;
  }

  template <typename Record>
  static Slot member_of(void* record, std::string_view key) {
    for (const auto& member : Layout<Record>::members) {
      if (member.key == key) {
        return member.slot(*static_cast<Record*>(record));
      }
    }
    return {Into::skipped, nullptr};
  }

  static Slot member_slot(Into into, void* record, std::string_view key) {
    switch (into) {
      case Into::webhook:
        return member_of<BlueBubblesWebhook>(record, key);
      case Into::message:
        return member_of<WebhookMessageData>(record, key);
      case Into::handle:
        return member_of<HandleInfo>(record, key);
      case Into::chat:
        return member_of<BbChat>(record, key);
      case Into::attachment:
        return member_of<BbAttachment>(record, key);
      default:
        return {Into::skipped, nullptr};
    }
  }

  // Where the value that starts now goes: the top, the next element of a list, or the member
  // whose key came last.
  Slot next_value() const {
    if (frames_.empty()) {
      return {root_, nullptr};
    }
    const Frame& frame = frames_.back();
    if (!frame.array) {
      return frame.pending;
    }
    switch (frame.into) {
      case Into::chats:
        return {Into::chat, frame.record};
      case Into::attachments:
        return {Into::attachment, frame.record};
      default:
        return {Into::skipped, nullptr};
    }
  }

  bool wants_text() const {
    const Into into = next_value().into;
    return into == Into::text || into == Into::lenient_integer || into == Into::lenient_bool;
  }

  bool pop() {
    keys_.resize(frames_.back().keys_begin);
    frames_.pop_back();
    return true;
  }

  bool remember(const Frame& frame, std::string_view key) {
    if (keys_.size() - frame.keys_begin >= kMaxKeys) {
      return false;
    }
    for (std::size_t i = frame.keys_begin; i < keys_.size(); ++i) {
      if (keys_[i] == key) {
        return false;
      }
    }
    const bool in_body = std::less_equal<>{}(body_.data(), key.data()) &&
                         std::less_equal<>{}(key.data() + key.size(), body_.data() + body_.size());
    if (!in_body) {
      // A key with escapes is decoded into a buffer of the parser's or ours; the others stay
      // in the body until the end.
      key = *copied_keys_.emplace_back(std::make_unique<std::string>(key));
    }
    keys_.push_back(key);
    return true;
  }

  // A number or a boolean as the lenient members read it; `exact` is false when the integer
  // would need the document's own conversion.
  struct Lenient {
    std::optional<std::int64_t> integer;
    bool flag;
    bool exact = true;
  };

  bool scalar(Lenient value, error_code& ec) {
    const Slot slot = next_value();
    switch (slot.into) {
      case Into::skipped:
        return true;
      case Into::lenient_integer:
        if (!value.exact) {
          return give_up(ec);
        }
        *static_cast<std::optional<std::int64_t>*>(slot.target) = value.integer;
        return true;
      case Into::lenient_bool:
        *static_cast<std::optional<bool>*>(slot.target) = value.flag;
        return true;
      default:
        return give_up(ec);
    }
  }

  Into root_;
  std::string_view body_;
  BlueBubblesWebhook webhook_;
  WebhookMessageData message_;
  std::vector<Frame> frames_;
  std::vector<std::string_view> keys_;  // the keys of every open object, outermost first
  std::vector<std::unique_ptr<std::string>> copied_keys_;
  std::string text_;  // a string or key that arrives in parts
};

// The record read directly, when the body has the plain shape; absent when the document must
// decide.
template <typename Record>
std::optional<Record> read_directly(std::string_view text) {
  boost::json::parse_options options;
  // As the document's reader, so that both refuse the same documents.
  options.max_depth = vessaro::json::kMaxNesting;
  constexpr Into root = std::same_as<Record, BlueBubblesWebhook> ? Into::webhook : Into::message;
  boost::json::basic_parser<DirectReader> parser(options, root, text);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || used != text.size() || !parser.done()) {
    return std::nullopt;
  }
  if constexpr (root == Into::webhook) {
    return std::move(parser.handler().webhook());
  } else {
    return std::move(parser.handler().message());
  }
}

template <typename Record>
ReadResult<Record> read_from_text(std::string_view text) {
  if (auto record = read_directly<Record>(text)) {
    return std::move(*record);
  }
  auto value = vessaro::json::parse_strict(text);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  return read_record<Record>(*value);
}

}  // namespace

ReadResult<BlueBubblesWebhook> read_webhook(JsonText input) {
  return read_from_text<BlueBubblesWebhook>(input.text);
}

ReadResult<BlueBubblesWebhook> read_webhook(nlohmann::json value) {
  return read_record<BlueBubblesWebhook>(value);
}

ReadResult<WebhookMessageData> read_message(JsonText input) {
  return read_from_text<WebhookMessageData>(input.text);
}

ReadResult<WebhookMessageData> read_message(nlohmann::json value) {
  return read_record<WebhookMessageData>(value);
}

std::optional<std::int64_t> flexible_i64(const nlohmann::json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      auto unsigned_value = value.get<std::uint64_t>();
      return unsigned_value > static_cast<std::uint64_t>(kMax)
                 ? kMax
                 : static_cast<std::int64_t>(unsigned_value);
    }
    case Json::value_t::number_float:
      return saturate(value.get<double>());
    case Json::value_t::string: {
      return integer_of_text(value.get_ref<const std::string&>());
    }
    default:
      return std::nullopt;
  }
}

std::optional<bool> flexible_bool(const nlohmann::json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: {
      // Integers above the signed range are not read as a flag.
      auto unsigned_value = value.get<std::uint64_t>();
      return unsigned_value <= static_cast<std::uint64_t>(kMax) && unsigned_value != 0;
    }
    case Json::value_t::number_float:
      return false;
    case Json::value_t::string: {
      return flag_of_text(value.get_ref<const std::string&>());
    }
    case Json::value_t::null:
    case Json::value_t::array:
    case Json::value_t::object:
    default:
      return std::nullopt;
  }
}

ReadResult<std::optional<std::int64_t>> flexible_i64(JsonText input) {
  auto value = vessaro::json::parse_strict(input.text);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  return flexible_i64(*value);
}

ReadResult<std::optional<bool>> flexible_bool(JsonText input) {
  auto value = vessaro::json::parse_strict(input.text);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  return flexible_bool(*value);
}

}  // namespace vessaro::webhook_server
