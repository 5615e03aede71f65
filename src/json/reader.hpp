#pragma once

// Typed readers over a parsed JSON document, strict in the way the cloud's records need:
//
//   required<T>(key)          absent is "missing field `key`", null is a type error
//   optional<T>(key)          absent and null both read as absent
//   with_default<T>(key, d)   absent gives d, null is a type error
//
// Integers must be JSON integers within T's range: 1.0 and 1e3 are floating point, not
// integers. Members a record does not ask for are skipped. Errors name where they happened:
// "flows[1].lead_count: invalid value: integer `-1`, expected u32".
//
// A record type R becomes readable (as a member, in a list, or at the top) by declaring in R's
// own namespace
//
//   vessaro::json::ReadResult<R> read_json(const nlohmann::json& value, std::type_identity<R>);
//
// usually written with read_object below.

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/strict.hpp"

namespace vessaro::json {

struct ReadError {
  // Where the error happened: "messages[0].body"; empty for the document itself.
  std::string path;
  // What went wrong: "invalid type: null, expected a string".
  std::string message;

  // "path: message", or the message alone at the top.
  std::string text() const;
  // The same error seen from the enclosing member or list.
  ReadError within_member(std::string_view key) &&;
  ReadError within_element(std::size_t index) &&;
};

template <typename T>
using ReadResult = std::expected<T, ReadError>;

// How a JSON value shows up in an "invalid type" error: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const nlohmann::json& value);

ReadError invalid_type(const nlohmann::json& got, std::string_view expected);
ReadError invalid_value(const nlohmann::json& got, std::string_view expected);

namespace detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
constexpr std::string_view integer_name() {
  if constexpr (std::same_as<T, std::uint8_t>) {
    return "u8";
  } else if constexpr (std::same_as<T, std::uint16_t>) {
    return "u16";
  } else if constexpr (std::same_as<T, std::uint32_t>) {
    return "u32";
  } else if constexpr (std::same_as<T, std::uint64_t>) {
    return "u64";
  } else if constexpr (std::same_as<T, std::int8_t>) {
    return "i8";
  } else if constexpr (std::same_as<T, std::int16_t>) {
    return "i16";
  } else if constexpr (std::same_as<T, std::int32_t>) {
    return "i32";
  } else {
    static_assert(std::same_as<T, std::int64_t>, "unsupported integer type");
    return "i64";
  }
}

template <typename T>
ReadResult<T> read_integer(const nlohmann::json& value) {
  constexpr auto name = integer_name<T>();
  // nlohmann keeps a number's kind from its text: only digits (with an optional minus) give an
  // integer kind, so a fraction or an exponent arrives here as floating point.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(invalid_value(value, name));
    }
    return static_cast<T>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (number < 0 || static_cast<std::uint64_t>(number) >
                            static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(invalid_value(value, name));
      }
    } else {
      if (number < std::numeric_limits<T>::min() || number > std::numeric_limits<T>::max()) {
        return std::unexpected(invalid_value(value, name));
      }
    }
    return static_cast<T>(number);
  }
  return std::unexpected(invalid_type(value, name));
}

}  // namespace detail

// Reads one value as T: a text, a boolean, an integer type, a list of readable values, the
// document itself (nlohmann::json), or a record with its read_json.
template <typename T>
ReadResult<T> read_value(const nlohmann::json& value) {
  if constexpr (std::same_as<T, nlohmann::json>) {
    return value;
  } else if constexpr (std::same_as<T, std::string>) {
    if (!value.is_string()) {
      return std::unexpected(invalid_type(value, "a string"));
    }
    return value.get<std::string>();
  } else if constexpr (std::same_as<T, bool>) {
    if (!value.is_boolean()) {
      return std::unexpected(invalid_type(value, "a boolean"));
    }
    return value.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    return detail::read_integer<T>(value);
  } else if constexpr (detail::IsVector<T>::value) {
    if (!value.is_array()) {
      return std::unexpected(invalid_type(value, "a sequence"));
    }
    T items;
    items.reserve(value.size());
    for (std::size_t index = 0; index < value.size(); ++index) {
      auto item = read_value<typename T::value_type>(value[index]);
      if (!item) {
        return std::unexpected(std::move(item.error()).within_element(index));
      }
      items.push_back(std::move(*item));
    }
    return items;
  } else {
    return read_json(value, std::type_identity<T>{});
  }
}

// Reads the members of one JSON object into a record. The first error is kept and reported by
// finish(); once there is one, the remaining calls only return empty values.
class ObjectReader {
 public:
  // `expected` names the record in the error for a value that is not an object:
  // "invalid type: sequence, expected struct FlowInfo".
  static ReadResult<ObjectReader> open(const nlohmann::json& value, std::string_view expected);

  template <typename T>
  T required(std::string_view key) {
    const nlohmann::json* member = find(key);
    if (member == nullptr) {
      fail(ReadError{{}, "missing field `" + std::string(key) + "`"});
      return T{};
    }
    return read_member<T>(key, *member);
  }

  template <typename T>
  std::optional<T> optional(std::string_view key) {
    const nlohmann::json* member = find(key);
    if (member == nullptr || member->is_null() || error_) {
      return std::nullopt;
    }
    return read_member<T>(key, *member);
  }

  template <typename T>
  T with_default(std::string_view key, T fallback) {
    const nlohmann::json* member = find(key);
    if (member == nullptr) {
      return fallback;
    }
    return read_member<T>(key, *member);
  }

  // The record, or the first error met while reading its members.
  template <typename T>
  ReadResult<T> finish(T&& record) {
    if (error_) {
      return std::unexpected(std::move(*error_));
    }
    return std::forward<T>(record);
  }

 private:
  explicit ObjectReader(const nlohmann::json& object) : object_(&object) {}

  const nlohmann::json* find(std::string_view key) const;
  void fail(ReadError error);

  template <typename T>
  T read_member(std::string_view key, const nlohmann::json& member) {
    if (error_) {
      return T{};
    }
    auto value = read_value<T>(member);
    if (!value) {
      fail(std::move(value.error()).within_member(key));
      return T{};
    }
    return std::move(*value);
  }

  const nlohmann::json* object_;
  std::optional<ReadError> error_;
};

// Reads a record of type R from one object: `fill(reader, record)` reads its members.
//
//   return read_object<FlowInfo>(value, "struct FlowInfo", [](ObjectReader& r, FlowInfo& flow) {
//     flow.id = r.required<std::string>("id");
//     flow.lead_count = r.required<std::uint32_t>("lead_count");
//   });
template <typename R, typename Fill>
ReadResult<R> read_object(const nlohmann::json& value, std::string_view expected, Fill&& fill) {
  auto reader = ObjectReader::open(value, expected);
  if (!reader) {
    return std::unexpected(std::move(reader.error()));
  }
  R record{};
  std::forward<Fill>(fill)(*reader, record);
  return reader->finish(std::move(record));
}

// A whole document as T: strict parse, then read_value. The error is the text the callers
// show ("Network error: {}").
template <typename T>
std::expected<T, std::string> read_text(std::string_view text) {
  auto document = parse_strict(text);
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  auto value = read_value<T>(*document);
  if (!value) {
    return std::unexpected(value.error().text());
  }
  return std::move(*value);
}

}  // namespace vessaro::json
