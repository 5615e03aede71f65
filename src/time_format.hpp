#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vessaro::time_format {

using Instant = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Cloud-bound and stored form: UTC with "+00:00", a fraction of 0, 3, 6 or 9 digits as needed
// ("2024-05-01T12:00:00+00:00", "2024-05-01T12:00:00.250+00:00").
std::string to_rfc3339(Instant instant);

// Log form: UTC, exactly three fractional digits and "Z" ("2024-05-01T12:00:00.250Z").
std::string to_log_timestamp(Instant instant);

// Milliseconds since the epoch (negative ones included) in the cloud-bound form; absent when the
// instant falls outside the years 0000 to 9999.
std::optional<std::string> millis_to_rfc3339(std::int64_t millis);

// Any RFC 3339 text ("Z" or a numeric offset, any fraction) to an instant; absent when unreadable.
std::optional<Instant> parse_rfc3339(std::string_view text);

}  // namespace vessaro::time_format
