/*
 * Turns an error into its display text by visiting the stored variant, with one overload for each
 * alternative and that payload's fields filled in.
 */
#include "error.hpp"

namespace vessaro {
namespace {

// There is no catch-all overload, so an alternative added to VessaroError::Variant does not
// compile until it gets a text here.
struct Display {
  std::string operator()(const errors::Keychain& e) const {
    return fmt::format("Keychain error: {}", e.text);
  }
  std::string operator()(const errors::Api& e) const {
    return fmt::format("API error ({}): {}", e.status, e.message);
  }
  std::string operator()(const errors::Network& e) const {
    return fmt::format("Network error: {}", e.description);
  }
  std::string operator()(const errors::BlueBubbles& e) const {
    return fmt::format("BlueBubbles error: {}", e.text);
  }
  std::string operator()(const errors::Serialization& e) const {
    return fmt::format("Serialization error: {}", e.description);
  }
  std::string operator()(const errors::RateLimited& e) const {
    return fmt::format("Rate limited \u2014 retry after {}s", e.retry_after_secs);
  }
  std::string operator()(const errors::InvalidApiKey&) const { return "Invalid API key"; }
  std::string operator()(const errors::ExpiredApiKey&) const { return "Expired API key"; }
  std::string operator()(const errors::PlanRestricted&) const {
    return "Plan restricted \u2014 upgrade required";
  }
  // Passed through without a prefix, so nothing in the display text marks this kind.
  std::string operator()(const errors::Other& e) const { return e.text; }
};

}  // namespace

std::string VessaroError::display() const {
  return std::visit(Display{}, value_);
}

}  // namespace vessaro
