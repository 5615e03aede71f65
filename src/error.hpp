#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

namespace vessaro {

// The payloads of each kind of failure. Their display texts are part of the interface: the UI
// and the relay engine classify failures by searching them.
namespace errors {
struct Keychain {
  std::string text;
  // The keyring could not answer (not running, locked, a dismissed unlock prompt, a D-Bus
  // time-out): nothing is known about the item, least of all that it is missing.
  bool unanswered = false;
};
struct Api {
  std::uint16_t status = 0;
  std::string message;
};
// The HTTP client's own description of a transport, body-read or JSON-decode failure.
struct Network {
  std::string description;
};
struct BlueBubbles {
  std::string text;
};
// The JSON reader's own description.
struct Serialization {
  std::string description;
};
struct RateLimited {
  std::uint64_t retry_after_secs = 0;
};
// This kind and the two after it have no fields: the type alone tells the failure, and the display
// text is fixed.
struct InvalidApiKey {};
struct ExpiredApiKey {};
struct PlanRestricted {};
struct Other {
  std::string text;
};
}  // namespace errors

class VessaroError {
 public:
  // In declaration order; the index of each alternative is its case number.
  using Variant = std::variant<errors::Keychain, errors::Api, errors::Network, errors::BlueBubbles,
                               errors::Serialization, errors::RateLimited, errors::InvalidApiKey,
                               errors::ExpiredApiKey, errors::PlanRestricted, errors::Other>;

  // Lets a payload convert implicitly, which the factories below rely on when they return one. The
  // constraint keeps this template from taking a non-const VessaroError, which must go to the copy
  // constructor.
  template <typename Case>
  requires std::is_constructible_v<Variant, Case&&> VessaroError(Case&& c)
      : value_(std::forward<Case>(c)) {}  // NOLINT: implicit by design

  static VessaroError keychain(std::string text) {
    return errors::Keychain{std::move(text), false};
  }
  static VessaroError keychain_unanswered(std::string text) {
    return errors::Keychain{std::move(text), true};
  }
  static VessaroError api(std::uint16_t status, std::string message) {
    return errors::Api{status, std::move(message)};
  }
  static VessaroError network(std::string description) {
    return errors::Network{std::move(description)};
  }
  static VessaroError bluebubbles(std::string text) { return errors::BlueBubbles{std::move(text)}; }
  static VessaroError serialization(std::string description) {
    return errors::Serialization{std::move(description)};
  }
  static VessaroError rate_limited(std::uint64_t secs) { return errors::RateLimited{secs}; }
  static VessaroError invalid_api_key() { return errors::InvalidApiKey{}; }
  static VessaroError expired_api_key() { return errors::ExpiredApiKey{}; }
  static VessaroError plan_restricted() { return errors::PlanRestricted{}; }
  static VessaroError other(std::string text) { return errors::Other{std::move(text)}; }

  template <typename Case>
  bool is() const {
    return std::holds_alternative<Case>(value_);
  }
  // Null when another kind is held. The pointer refers into this object, so it must not outlive it
  // or be used after an assignment to it.
  template <typename Case>
  const Case* get_if() const {
    return std::get_if<Case>(&value_);
  }
  const Variant& value() const { return value_; }

  // The display text: all of an error that ever leaves the core.
  std::string display() const;

  // Equal means the same alternative with an equal payload. The variant finds the payload
  // operators below by argument-dependent lookup, so they must stay in the payloads' namespace.
  friend bool operator==(const VessaroError&, const VessaroError&) = default;

 private:
  Variant value_;
};

template <typename T>
using Result = std::expected<T, VessaroError>;

// The returned type does not name a value type, so the same call converts to a Result of any T.
inline std::unexpected<VessaroError> fail(VessaroError error) {
  return std::unexpected<VessaroError>(std::move(error));
}

}  // namespace vessaro

namespace vessaro::errors {
inline bool operator==(const Keychain& a, const Keychain& b) {
  return a.text == b.text && a.unanswered == b.unanswered;
}
inline bool operator==(const Api& a, const Api& b) {
  return a.status == b.status && a.message == b.message;
}
inline bool operator==(const Network& a, const Network& b) {
  return a.description == b.description;
}
inline bool operator==(const BlueBubbles& a, const BlueBubbles& b) {
  return a.text == b.text;
}
inline bool operator==(const Serialization& a, const Serialization& b) {
  return a.description == b.description;
}
inline bool operator==(const RateLimited& a, const RateLimited& b) {
  return a.retry_after_secs == b.retry_after_secs;
}
inline bool operator==(const InvalidApiKey&, const InvalidApiKey&) {
  return true;
}
inline bool operator==(const ExpiredApiKey&, const ExpiredApiKey&) {
  return true;
}
inline bool operator==(const PlanRestricted&, const PlanRestricted&) {
  return true;
}
inline bool operator==(const Other& a, const Other& b) {
  return a.text == b.text;
}
}  // namespace vessaro::errors

// Parsing is inherited from the string_view formatter, so width and alignment apply to the whole
// display text: "{:>20}" puts five spaces before "Invalid API key".
template <>
struct fmt::formatter<vessaro::VessaroError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const vessaro::VessaroError& error, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(error.display(), ctx);
  }
};
