// Placeholder until the strict reader lands: no duplicate detection yet.
#include "json/strict.hpp"

namespace vessaro::json {

std::expected<nlohmann::json, std::string> parse_strict(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    return std::unexpected(std::string("invalid JSON"));
  }
  return value;
}

}  // namespace vessaro::json
