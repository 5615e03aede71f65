/*
 * Builds the error texts and paths for the typed readers and does the member lookup behind
 * ObjectReader. An error starts with an empty path at the value that failed, and each enclosing
 * level puts its own segment in front as the error is handed outwards.
 */
#include "json/reader.hpp"

#include <fmt/format.h>

namespace vessaro::json {

std::string ReadError::text() const {
  if (path.empty()) {
    return message;
  }
  return path + ": " + message;
}

// No dot goes before an index: "body" inside element 0 becomes "[0].body", and within member
// "messages" that becomes "messages[0].body".
ReadError ReadError::within_member(std::string_view key) && {
  if (path.empty()) {
    path = std::string(key);
  } else if (path.front() == '[') {
    path.insert(0, key);
  } else {
    path.insert(0, std::string(key) + ".");
  }
  return std::move(*this);
}

// Nested lists join directly: "[1]" inside element 0 gives "[0][1]".
ReadError ReadError::within_element(std::size_t index) && {
  auto segment = fmt::format("[{}]", index);
  if (path.empty() || path.front() == '[') {
    path.insert(0, segment);
  } else {
    path.insert(0, segment + ".");
  }
  return std::move(*this);
}

std::string describe(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Type::number_integer:
    case Type::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case Type::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Type::string:
      // With the default handler dump() throws on invalid UTF-8; replacing the bad bytes keeps
      // error reporting from failing itself.
      return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case Type::array:
      return "sequence";
    case Type::object:
      return "map";
    case Type::binary:
      return "byte array";
    case Type::discarded:
      break;
  }
  return "unknown value";
}

ReadError invalid_type(const nlohmann::json& got, std::string_view expected) {
  return ReadError{{}, fmt::format("invalid type: {}, expected {}", describe(got), expected)};
}

ReadError invalid_value(const nlohmann::json& got, std::string_view expected) {
  return ReadError{{}, fmt::format("invalid value: {}, expected {}", describe(got), expected)};
}

ReadResult<ObjectReader> ObjectReader::open(const nlohmann::json& value,
                                            std::string_view expected) {
  if (!value.is_object()) {
    return std::unexpected(invalid_type(value, expected));
  }
  // The reader keeps a pointer to `value`, which must outlive it.
  return ObjectReader(value);
}

const nlohmann::json* ObjectReader::find(std::string_view key) const {
  auto found = object_->find(key);
  return found == object_->end() ? nullptr : &*found;
}

void ObjectReader::fail(ReadError error) {
  // required() reports a missing key without looking for an earlier error, so this test is what
  // keeps the first one.
  if (!error_) {
    error_ = std::move(error);
  }
}

}  // namespace vessaro::json
