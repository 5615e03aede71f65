#pragma once

// Writers that emit a record's members in the order they are added, compactly. Absent optional
// members are either written as null or left out, as each record's layout says:
//
//   ObjectWriter()
//       .member("message_id", ack.message_id)
//       .null_when_absent("error", ack.error)
//       .left_out_when_absent("bb_message_guid", ack.bb_message_guid)
//       .take();
//
// A record type R becomes writable (as a member or in a list) by declaring in R's namespace
//
//   nlohmann::ordered_json write_json(const R& record);

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace vessaro::json {

namespace detail {
template <typename T>
struct IsWritableVector : std::false_type {};
template <typename T, typename A>
struct IsWritableVector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

template <typename T>
nlohmann::ordered_json write_value(const T& value) {
  if constexpr (std::same_as<T, nlohmann::ordered_json>) {
    return value;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return nlohmann::ordered_json(std::string(std::string_view(value)));
  } else if constexpr (std::is_integral_v<T>) {
    return nlohmann::ordered_json(value);
  } else if constexpr (detail::IsWritableVector<T>::value) {
    auto items = nlohmann::ordered_json::array();
    for (const auto& item : value) {
      items.push_back(write_value(item));
    }
    return items;
  } else {
    return write_json(value);
  }
}

class ObjectWriter {
 public:
  ObjectWriter() : object_(nlohmann::ordered_json::object()) {}

  template <typename T>
  ObjectWriter& member(std::string_view key, const T& value) {
    object_[std::string(key)] = write_value(value);
    return *this;
  }

  template <typename T>
  ObjectWriter& null_when_absent(std::string_view key, const std::optional<T>& value) {
    object_[std::string(key)] = value ? write_value(*value) : nlohmann::ordered_json(nullptr);
    return *this;
  }

  template <typename T>
  ObjectWriter& left_out_when_absent(std::string_view key, const std::optional<T>& value) {
    if (value) {
      object_[std::string(key)] = write_value(*value);
    }
    return *this;
  }

  nlohmann::ordered_json take() { return std::move(object_); }

 private:
  nlohmann::ordered_json object_;
};

// Compact JSON text. Invalid UTF-8 inside a text becomes U+FFFD instead of failing: writing a
// record never fails.
std::string to_compact_text(const nlohmann::ordered_json& value);
std::string to_compact_text(const nlohmann::json& value);

}  // namespace vessaro::json
