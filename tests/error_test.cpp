/*
 * Tests of the error type and of the result that carries it. A table pins the exact text of the
 * error values it lists, through both the display method and the formatter. The other tests check
 * the position of three cases inside the underlying variant and the way an error is read back out
 * of a failed result.
 */
#include "error.hpp"

#include <gtest/gtest.h>

namespace vessaro {
namespace {

struct DisplayCase {
  VessaroError error;
  std::string text;
};

// Both ways of printing must agree, since each row is compared twice. An empty API message keeps
// the space after the colon, and 18446744073709551615, the largest 64-bit unsigned value, must
// print without turning negative.
TEST(VessaroErrorDisplay, WritesEachCaseWithItsFixedText) {
  const DisplayCase cases[] = {
      {VessaroError::keychain("item not found"), "Keychain error: item not found"},
      {VessaroError::api(404, "Lead not found"), "API error (404): Lead not found"},
      {VessaroError::api(500, ""), "API error (500): "},
      {VessaroError::network("Couldn't connect to server"),
       "Network error: Couldn't connect to server"},
      {VessaroError::bluebubbles("BlueBubbles not configured"),
       "BlueBubbles error: BlueBubbles not configured"},
      {VessaroError::serialization("EOF while parsing"), "Serialization error: EOF while parsing"},
      {VessaroError::rate_limited(5), "Rate limited \xE2\x80\x94 retry after 5s"},
      {VessaroError::rate_limited(18446744073709551615ULL),
       "Rate limited \xE2\x80\x94 retry after 18446744073709551615s"},
      {VessaroError::invalid_api_key(), "Invalid API key"},
      {VessaroError::expired_api_key(), "Expired API key"},
      {VessaroError::plan_restricted(), "Plan restricted \xE2\x80\x94 upgrade required"},
      {VessaroError::other("imessage_gated_skip"), "imessage_gated_skip"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

// Sampling positions 0, 5 and 9 reveals a case inserted, removed or moved ahead of any of them.
TEST(VessaroErrorDisplay, KeepsTheCasesInDeclarationOrder) {
  EXPECT_EQ(VessaroError::keychain("").value().index(), 0u);
  EXPECT_EQ(VessaroError::rate_limited(1).value().index(), 5u);
  EXPECT_EQ(VessaroError::other("").value().index(), 9u);
}

TEST(VessaroErrorResult, CarriesTheErrorAsAValue) {
  Result<int> result = fail(VessaroError::expired_api_key());
  // ASSERT ends the test here, so error() is not read from a result that holds a value.
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<errors::ExpiredApiKey>());
  EXPECT_NE(result.error().display().find("Expired"), std::string::npos);
  const VessaroError limited_error = VessaroError::rate_limited(7);
  const auto* limited = limited_error.get_if<errors::RateLimited>();
  ASSERT_NE(limited, nullptr);
  EXPECT_EQ(limited->retry_after_secs, 7u);
}

}  // namespace
}  // namespace vessaro
