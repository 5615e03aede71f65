/*
 * Pins the conversions between instants and text with tables of exact inputs and outputs. One
 * writer gives a fraction as long as the value needs, another cuts to milliseconds, and a third
 * starts from epoch milliseconds and may refuse. The parser goes the other way and yields no value
 * for text it rejects. The last test joins writer and parser, so a change of form on one side
 * shows there too.
 */
#include "time_format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>

namespace vessaro::time_format {
namespace {

using namespace std::chrono_literals;

Instant at(std::int64_t ns_since_epoch) {
  return Instant{std::chrono::nanoseconds{ns_since_epoch}};
}

constexpr std::int64_t k2024_05_01 = 1'714'564'800;  // 2024-05-01T12:00:00Z in seconds

// The fraction has zero, three, six or nine digits: 250 ms gives .250 rather than .25, and 1'000
// ns needs six digits. Seconds are floored, so -1.5 s becomes 23:59:58 plus .500.
TEST(CloudTimeForm, ShowsTheShortestFractionThatKeepsTheValue) {
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  const Case cases[] = {
      {k2024_05_01 * 1'000'000'000, "2024-05-01T12:00:00+00:00"},
      {k2024_05_01 * 1'000'000'000 + 250'000'000, "2024-05-01T12:00:00.250+00:00"},
      {k2024_05_01 * 1'000'000'000 + 1'000'000, "2024-05-01T12:00:00.001+00:00"},
      {k2024_05_01 * 1'000'000'000 + 123'456'000, "2024-05-01T12:00:00.123456+00:00"},
      {k2024_05_01 * 1'000'000'000 + 1'000, "2024-05-01T12:00:00.000001+00:00"},
      {k2024_05_01 * 1'000'000'000 + 123'456'789, "2024-05-01T12:00:00.123456789+00:00"},
      {k2024_05_01 * 1'000'000'000 + 1, "2024-05-01T12:00:00.000000001+00:00"},
      {0, "1970-01-01T00:00:00+00:00"},
      {-1, "1969-12-31T23:59:59.999999999+00:00"},
      {-1'500'000'000, "1969-12-31T23:59:58.500+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_rfc3339(at(c.ns)), c.text) << c.ns;
  }
}

// Digits below a millisecond are cut, not rounded: 250'999'999 ns stays .250, and -1 ns falls in
// the last millisecond of 1969.
TEST(LogTimeForm, AlwaysHasThreeFractionalDigitsAndZ) {
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  const Case cases[] = {
      {k2024_05_01 * 1'000'000'000, "2024-05-01T12:00:00.000Z"},
      {k2024_05_01 * 1'000'000'000 + 250'999'999, "2024-05-01T12:00:00.250Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_log_timestamp(at(c.ns)), c.text) << c.ns;
  }
}

// -1001 ms splits into -2 s and +999 ms, hence 23:59:58.999. The accepted years reach beyond what
// an Instant holds (the parser refuses year 9999), so this path can't go through Instant.
TEST(EpochMillisToCloudForm, FloorsNegativeValuesAndKeepsToYearsZeroToNineThousand) {
  struct Case {
    std::int64_t millis;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {-1, "1969-12-31T23:59:59.999+00:00"},
      {-1000, "1969-12-31T23:59:59+00:00"},
      {-1001, "1969-12-31T23:59:58.999+00:00"},
      {1'714'564'800'250, "2024-05-01T12:00:00.250+00:00"},
      {-62'167'219'200'000, "0000-01-01T00:00:00+00:00"},
      {-62'167'219'200'001, std::nullopt},
      {253'402'300'799'999, "9999-12-31T23:59:59.999+00:00"},
      {253'402'300'800'000, std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), std::nullopt},
      {std::numeric_limits<std::int64_t>::max(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(millis_to_rfc3339(c.millis), c.text) << c.millis;
  }
}

// Local time minus offset gives the instant: 14:30 at +02:30 is noon UTC. A tenth fractional digit
// is dropped without rounding, and second 60 rolls into the next minute. The leap-day row goes
// back 62 days from May 1: 1 to March 1, then 31 and 30.
TEST(Rfc3339Parsing, ReadsEveryOffsetAndFractionAsTheSameInstant) {
  const Instant noon = at(k2024_05_01 * 1'000'000'000);
  struct Case {
    const char* text;
    Instant expected;
  };
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", noon},
      {"2024-05-01T12:00:00+00:00", noon},
      {"2024-05-01T12:00:00-00:00", noon},
      {"2024-05-01t12:00:00z", noon},
      {"2024-05-01T14:30:00+02:30", noon},
      {"2024-05-01T07:00:00-05:00", noon},
      {"2024-05-02T00:00:00+12:00", noon},
      {"2024-05-01T12:00:00.25Z", noon + 250ms},
      {"2024-05-01T12:00:00.123456789+00:00", noon + 123'456'789ns},
      {"2024-05-01T12:00:00.1234567899Z", noon + 123'456'789ns},
      {"2024-05-01T11:59:60Z", noon},
      {"1969-12-31T23:59:59.999+00:00", at(-1'000'000)},
      {"2024-02-29T12:00:00Z", at((k2024_05_01 - 62 * 86'400) * 1'000'000'000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_rfc3339(c.text), std::optional<Instant>{c.expected}) << c.text;
  }
}

TEST(Rfc3339Parsing, RefusesTextsOutsideTheGrammar) {
  const char* const texts[] = {
      "",
      "2024-05-01",
      "2024-05-01T12:00:00",         // no offset
      "2024-05-01T12:00:00Z ",       // trailing text
      "2024-05-01T12:00:00+00:00x",  // trailing text
      " 2024-05-01T12:00:00Z",       // leading text
      "2024-5-01T12:00:00Z",         // one-digit month
      "2024-05-01T1:00:00Z",         // one-digit hour
      "2024-05-01 12:00:00Z",        // blank instead of T
      "2024-05-01T12:00:00.Z",       // point without digits
      "2024-05-01T12:00:00+02",      // offset without minutes
      "2024-05-01T12:00:00+0200",    // offset without colon
      "2024-05-01T12:00:00+24:00",   // offset hour out of range
      "2024-13-01T12:00:00Z",        // month 13
      "2023-02-29T12:00:00Z",        // not a leap year
      "2024-04-31T12:00:00Z",        // April has 30 days
      "2024-05-01T24:00:00Z",        // hour 24
      "2024-05-01T12:60:00Z",        // minute 60
      "2024-05-01T12:00:61Z",        // second 61
      "2024-05-01T12:00:00Y",        // unknown zone letter
      "9999-12-31T23:59:59Z",        // beyond what an instant holds
      "0001-01-01T00:00:00Z",        // before what an instant holds
  };
  for (const char* text : texts) {
    // The quotes make an empty text or a stray blank visible in a failure message.
    EXPECT_EQ(parse_rfc3339(text), std::nullopt) << '"' << text << '"';
  }
}

TEST(Rfc3339Parsing, ReadsBackWhatTheCloudFormWrites) {
  // The values cover no fraction, nine digits before and after 1970, and six digits (120'000 ns is
  // .000120).
  for (std::int64_t ns : {std::int64_t{0}, std::int64_t{-1}, k2024_05_01 * 1'000'000'000 + 7,
                          k2024_05_01 * 1'000'000'000 + 120'000}) {
    EXPECT_EQ(parse_rfc3339(to_rfc3339(at(ns))), std::optional<Instant>{at(ns)}) << ns;
  }
}

}  // namespace
}  // namespace vessaro::time_format
