/*
 * Feeds written phone numbers to normalise_to_e164 and checks the resulting text or the exact
 * error. The last test passes results back in, because a stored number may be normalised again.
 */
#include "phone.hpp"

#include <gtest/gtest.h>

namespace vessaro::phone {
namespace {

TEST(PhoneNormalisation, TurnsEachWrittenFormIntoE164) {
  // Ten digits without a leading plus get "+1", while other lengths only get the plus. In
  // "555.01.32+1" the inner plus is dropped like the dots, leaving the eight digits 55501321.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"(415) 555-0132", "+14155550132"},
      {"+4155550132", "+4155550132"},
      {"14155550132", "+14155550132"},
      {"44207946095", "+44207946095"},
      {" +14155550132", "+14155550132"},
      {"+44 20 7946 0958", "+442079460958"},
      {"5550132abc", "+5550132"},
      {"555.01.32+1", "+55501321"},
      {"123456789012345678", "+123456789012345678"},
  };
  for (const auto& [raw, e164] : cases) {
    EXPECT_EQ(normalise_to_e164(raw), e164) << raw;
  }
}

TEST(PhoneNormalisation, AddsNoCountryCodeToTenDigitsAfterAPlusButDoesWithABlankFirst) {
  EXPECT_EQ(normalise_to_e164("+4155550132"), "+4155550132");
  // The plus counts only as the very first character. Here a blank comes first, so the ten digits
  // are treated as a number without a country code.
  EXPECT_EQ(normalise_to_e164(" +4155550132"), "+14155550132");
}

TEST(PhoneNormalisation, RefusesFewerThanSevenDigitsNamingTheCountAndTheText) {
  EXPECT_EQ(normalise_to_e164("55-01-32").error(),
            "Phone number too short (6 digits from '55-01-32'): E.164 requires at least 7");
  EXPECT_EQ(normalise_to_e164("").error(),
            "Phone number too short (0 digits from ''): E.164 requires at least 7");
  // Full-width digits are not ASCII digits.
  EXPECT_EQ(normalise_to_e164("\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17").error(),
            "Phone number too short (0 digits from "
            "'\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17'): E.164 requires at least 7");
  EXPECT_FALSE(normalise_to_e164("lead@example.com").has_value());
}

TEST(PhoneNormalisation, IsAFixedPointOnItsOwnResults) {
  for (std::string_view raw : {"(415) 555-0132", "+44 20 7946 0958", "5550132", "14155550132"}) {
    const auto once = normalise_to_e164(raw);
    ASSERT_TRUE(once.has_value()) << raw;
    // "5550132" first becomes "+5550132", and the leading plus then keeps it unchanged.
    EXPECT_EQ(normalise_to_e164(*once), once);
  }
}

}  // namespace
}  // namespace vessaro::phone
