#include "utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string replaced(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += kReplacement;
  }
  return out;
}

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpartWithOneReplacementCharacter) {
  struct Case {
    std::string_view input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\x80z", "a" + replaced(1) + "z"},
      {"\xC0\xAF", replaced(2)},                // overlong lead, then a lone continuation
      {"\xE0\x80\x80", replaced(3)},            // overlong: the second byte is out of range
      {"\xED\xA0\x80", replaced(3)},            // surrogate
      {"\xF4\x90\x80\x80", replaced(4)},        // above U+10FFFF
      {"\xF5\x80", replaced(2)},                // never a lead byte
      {"x\xE2\x82x", "x" + replaced(1) + "x"},  // a cut-short character is one replacement
      {"\xF0\x9F\x98", replaced(1)},            // the data ends inside a character
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", replaced(1) + "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vessaro::utf8::lossy(c.input), c.expected) << testing::PrintToString(c.input);
  }
}

TEST(Utf8Lossy, CountsALimitInCharactersOfOutputWithAReplacementAsOne) {
  EXPECT_EQ(vessaro::utf8::lossy("\xC3\xA9\xE2\x82x\xF0\x9F\x98\x80z", 3),
            "\xC3\xA9" + replaced(1) + "x");
  EXPECT_EQ(vessaro::utf8::lossy("abc", 0), "");
  EXPECT_EQ(vessaro::utf8::lossy("abc", 10), "abc");
}

TEST(Utf8Prefix, CutsAfterTheGivenNumberOfCharactersNeverInsideOne) {
  struct Case {
    std::string_view input;
    std::size_t limit;
    std::string_view expected;
  };
  const Case cases[] = {
      {"abc", 10, "abc"},  // shorter than the limit
      {"abc", 3, "abc"},   // exactly the limit
      {"abc", 0, ""},
      {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t"},                                 // two-byte characters
      {"\xE2\x82\xAC\xF0\x9F\x98\x80z", 2, "\xE2\x82\xAC\xF0\x9F\x98\x80"},  // three and four bytes
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80"},           // never mid-sequence
      {"ab\xF0\x9F\x98", 3, "ab\xF0\x9F\x98"},  // a text that ends inside a character
      {"\xF0\x9F\x98xy", 2, "\xF0\x9F\x98x"},   // a cut-short character counts as one
      {"a\x80\x80"
       "b",
       3, "a\x80\x80"},  // invalid bytes kept, one character each
      {"\xC0\xAFz", 2, "\xC0\xAF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vessaro::utf8::prefix(c.input, c.limit), c.expected)
        << testing::PrintToString(c.input) << " limit " << c.limit;
  }
}

}  // namespace
