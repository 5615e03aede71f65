#include "time_format.hpp"

#include <date/date.h>
#include <fmt/format.h>

namespace vessaro::time_format {

namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The whole-second part of a time point in "YYYY-MM-DDTHH:MM:SS" and the sub-second rest in
// nanoseconds, both taken with the floor so that instants before the epoch read correctly.
template <class Duration>
std::string civil_seconds(date::sys_time<Duration> tp, std::int64_t& subsecond_ns) {
  const auto day = date::floor<date::days>(tp);
  const date::year_month_day ymd{day};
  const auto since_midnight = date::floor<seconds>(tp - day);
  subsecond_ns = std::chrono::duration_cast<nanoseconds>(tp - day - since_midnight).count();
  const date::hh_mm_ss<seconds> hms{since_midnight};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// The shortest of no fraction, milliseconds, microseconds or nanoseconds that shows the value
// exactly.
std::string fraction(std::int64_t subsecond_ns) {
  if (subsecond_ns == 0) {
    return {};
  }
  if (subsecond_ns % 1'000'000 == 0) {
    return fmt::format(".{:03}", subsecond_ns / 1'000'000);
  }
  if (subsecond_ns % 1'000 == 0) {
    return fmt::format(".{:06}", subsecond_ns / 1'000);
  }
  return fmt::format(".{:09}", subsecond_ns);
}

template <class Duration>
std::string cloud_form(date::sys_time<Duration> tp) {
  std::int64_t subsecond_ns = 0;
  std::string text = civil_seconds(tp, subsecond_ns);
  text += fraction(subsecond_ns);
  text += "+00:00";
  return text;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads exactly `width` decimal digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t width) {
  if (pos + width > text.size()) {
    return std::nullopt;
  }
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (!is_digit(text[i])) {
      return std::nullopt;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool char_at(std::string_view text, std::size_t pos, char upper) {
  if (pos >= text.size()) {
    return false;
  }
  const char c = text[pos];
  // The grammar's literals are case-insensitive, so "t" and "z" are as good as "T" and "Z".
  return c == upper || (upper >= 'A' && upper <= 'Z' && c == upper - 'A' + 'a');
}

}  // namespace

std::string to_rfc3339(Instant instant) {
  return cloud_form(instant);
}

std::string to_log_timestamp(Instant instant) {
  std::int64_t subsecond_ns = 0;
  std::string text = civil_seconds(date::floor<milliseconds>(instant), subsecond_ns);
  return text + fmt::format(".{:03}Z", subsecond_ns / 1'000'000);
}

std::optional<std::string> millis_to_rfc3339(std::int64_t millis) {
  using date::January;
  using date::year;
  constexpr auto earliest = date::sys_days{year{0} / January / 1};
  constexpr auto end = date::sys_days{year{10000} / January / 1};
  constexpr auto earliest_ms =
      std::chrono::duration_cast<milliseconds>(earliest.time_since_epoch());
  constexpr auto end_ms = std::chrono::duration_cast<milliseconds>(end.time_since_epoch());
  if (millis < earliest_ms.count() || millis >= end_ms.count()) {
    return std::nullopt;
  }
  return cloud_form(date::sys_time<milliseconds>{milliseconds{millis}});
}

// full-date "T" full-time, where full-time = HH:MM:SS [.digits] ("Z" / ("+" / "-") HH:MM).
std::optional<Instant> parse_rfc3339(std::string_view text) {
  const auto y = digits(text, 0, 4);
  const auto mo = digits(text, 5, 2);
  const auto d = digits(text, 8, 2);
  const auto h = digits(text, 11, 2);
  const auto mi = digits(text, 14, 2);
  const auto s = digits(text, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s || !char_at(text, 4, '-') || !char_at(text, 7, '-') ||
      !char_at(text, 10, 'T') || !char_at(text, 13, ':') || !char_at(text, 16, ':')) {
    return std::nullopt;
  }
  const date::year_month_day ymd{date::year{*y}, date::month{static_cast<unsigned>(*mo)},
                                 date::day{static_cast<unsigned>(*d)}};
  // Second 60 is a leap second; like POSIX time it lands on the first second that follows.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 60) {
    return std::nullopt;
  }

  std::size_t pos = 19;
  std::int64_t subsecond_ns = 0;
  if (char_at(text, pos, '.')) {
    ++pos;
    const std::size_t first = pos;
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && is_digit(text[pos])) {
      // Digits beyond nanoseconds are below what an instant holds and are cut off.
      subsecond_ns += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) {
      return std::nullopt;
    }
  }

  seconds offset{0};
  if (char_at(text, pos, 'Z')) {
    ++pos;
  } else if (char_at(text, pos, '+') || char_at(text, pos, '-')) {
    const bool behind = text[pos] == '-';
    const auto oh = digits(text, pos + 1, 2);
    const auto om = digits(text, pos + 4, 2);
    if (!oh || !om || !char_at(text, pos + 3, ':') || *oh > 23 || *om > 59) {
      return std::nullopt;
    }
    offset = hours{*oh} + minutes{*om};
    if (behind) {
      offset = -offset;
    }
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) {
    return std::nullopt;
  }

  const date::sys_seconds utc =
      date::sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*s} - offset;
  // An instant holds about 292 years either side of 1970; anything beyond would overflow.
  constexpr auto lowest = date::ceil<seconds>(Instant::min()) + seconds{1};
  constexpr auto highest = date::floor<seconds>(Instant::max()) - seconds{1};
  if (utc < lowest || utc > highest) {
    return std::nullopt;
  }
  return Instant{utc} + nanoseconds{subsecond_ns};
}

}  // namespace vessaro::time_format
