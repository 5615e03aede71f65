// Placeholder until the date-library implementation lands.
#include "time_format.hpp"

namespace vessaro::time_format {

std::string to_rfc3339(Instant) {
  return {};
}
std::string to_log_timestamp(Instant) {
  return {};
}
std::optional<std::string> millis_to_rfc3339(std::int64_t) {
  return std::nullopt;
}
std::optional<Instant> parse_rfc3339(std::string_view) {
  return std::nullopt;
}

}  // namespace vessaro::time_format
