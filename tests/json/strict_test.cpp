/*
 * Checks parse_strict in two ways: against expectations written out here, and against nlohmann's
 * own reader. For a text without repeated keys, expect_same_document walks both results side by
 * side. For a text that fails, reference_error supplies the library's wording. parse_lenient joins
 * in where the two readers are to agree, on the nesting limit, and where they differ, on repeated
 * keys.
 */
#include "json/strict.hpp"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/sax_limits.hpp"

namespace vessaro::json {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(StrictParse, ReadsOneValueWithWhiteSpaceAroundIt) {
  auto value = parse_strict(" \t\r\n{\"a\": [1, {\"b\": null}], \"c\": \"d\"} \n\t ");
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ(value->dump(), R"({"a":[1,{"b":null}],"c":"d"})");
}

// A fraction or an exponent makes a float even when the value is whole, as in 1.0 and 1e3.
// 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value, so the next number up can
// only be kept as a float.
TEST(StrictParse, KeepsTheNumberKindsApart) {
  auto value = parse_strict(R"([1, -1, 1.0, 1e3, 18446744073709551615, 18446744073709551616])");
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_TRUE((*value)[0].is_number_unsigned());
  // is_number_integer is also true for unsigned values, so the second half is what shows that -1
  // is kept as signed.
  EXPECT_TRUE((*value)[1].is_number_integer() && !(*value)[1].is_number_unsigned());
  EXPECT_TRUE((*value)[2].is_number_float());
  EXPECT_TRUE((*value)[3].is_number_float());
  EXPECT_TRUE((*value)[4].is_number_unsigned());
  EXPECT_TRUE((*value)[5].is_number_float());
}

TEST(StrictParse, RefusesAKeyRepeatedInAnObjectAtAnyDepth) {
  struct Case {
    const char* text;
    const char* error;
  };
  // In the second row, "1" and "2" belong to sibling objects and do not clash, but "3" repeats the
  // `id` of its own object with `name` in between. Keys must therefore be remembered per object,
  // not just compared with the one before. The last row repeats a key with an equal value after a
  // nested object has closed, and is still refused.
  const Case cases[] = {
      {R"({"org_id":"a","org_id":"b"})", "duplicate field `org_id`"},
      {R"({"flows":[{"id":"1"},{"id":"2","name":"x","id":"3"}]})", "duplicate field `id`"},
      {R"([[{"a":{"b":1,"b":1}}]])", "duplicate field `b`"},
      {R"({"a":null,"b":{},"a":null})", "duplicate field `a`"},
  };
  for (const auto& c : cases) {
    auto value = parse_strict(c.text);
    ASSERT_FALSE(value.has_value()) << c.text;
    EXPECT_EQ(value.error(), c.error) << c.text;
  }
}

TEST(StrictParse, AllowsTheSameKeyInSiblingAndNestedObjects) {
  auto value = parse_strict(R"({"id":"1","child":{"id":"2"},"list":[{"id":"3"},{"id":"4"}]})");
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ((*value)["list"][1]["id"], "4");
}

TEST(StrictParse, RefusesAnythingButWhiteSpaceAfterTheValue) {
  for (const char* text : {R"({"a":1} x)", R"({"a":1}{"b":2})", "1 2", "null,", "\"a\"\"b\""}) {
    auto value = parse_strict(text);
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_THAT(value.error(), HasSubstr("syntax error")) << text;
    EXPECT_THAT(value.error(), HasSubstr("expected end of input")) << text;
  }
}

TEST(StrictParse, GivesTheReadersOwnDescriptionWithoutItsExceptionId) {
  for (const char* text : {"", "   ", "{\"a\":}", "<html>", "{\"a\":1", "[1,]", "nul"}) {
    auto value = parse_strict(text);
    ASSERT_FALSE(value.has_value()) << text;
    // The library's what() begins with a bracketed exception id, so matching from the very start
    // of the text proves that the id was removed.
    EXPECT_THAT(value.error(), StartsWith("parse error at line 1, column ")) << text;
  }
  auto empty = parse_strict("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_THAT(empty.error(), HasSubstr("unexpected end of input"));
}

// The document nlohmann's own reader builds, kind by kind: the strict reader must give the same
// value and the same number kinds for everything that has no repeated key.
void expect_same_document(const nlohmann::json& got, const nlohmann::json& want,
                          const std::string& where) {
  // The types are compared first because nlohmann finds a signed and an unsigned integer of the
  // same value equal; the comparison in the default branch alone would miss a changed number kind.
  ASSERT_EQ(got.type(), want.type()) << where;
  switch (want.type()) {
    case nlohmann::json::value_t::object: {
      // With equal sizes, finding each wanted key in `got` proves that the key sets are the same.
      // Without the size check an extra key in `got` would pass.
      ASSERT_EQ(got.size(), want.size()) << where;
      for (auto it = want.begin(); it != want.end(); ++it) {
        ASSERT_TRUE(got.contains(it.key())) << where << "/" << it.key();
        expect_same_document(got.at(it.key()), it.value(), where + "/" + it.key());
      }
      break;
    }
    case nlohmann::json::value_t::array:
      ASSERT_EQ(got.size(), want.size()) << where;
      for (std::size_t i = 0; i < want.size(); ++i) {
        expect_same_document(got[i], want[i], where + "/" + std::to_string(i));
      }
      break;
    case nlohmann::json::value_t::number_float: {
      const double a = got.get<double>();
      const double b = want.get<double>();
      // The bytes are compared because == treats -0.0 and 0.0 as equal, and a lost sign must fail
      // here.
      EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << where << ": " << a << " vs " << b;
      break;
    }
    default:
      EXPECT_EQ(got, want) << where;
  }
}

// What nlohmann's reader says about a text, without its exception id.
std::string reference_error(const std::string& text) {
  // The catch takes the library's base exception, since a number such as 1e400 is reported as out
  // of range and not as a parse error.
  try {
    const auto parsed = nlohmann::json::parse(text);
    (void)parsed;
  } catch (const nlohmann::json::exception& e) {
    const std::string what = e.what();
    // Cuts after the first "] ", which ends the exception id, so brackets later in the message are
    // kept.
    return what.substr(what.find("] ") + 2);
  }
  return "(no error)";
}

TEST(StrictParse, BuildsTheSameDocumentAsTheLibrarysOwnReader) {
  // Many numbers sit at an edge. 9007199254740993 is 2^53 + 1, which a double cannot hold;
  // 9223372036854775808 is 2^63, which fits only the unsigned kind; -9223372036854775809 is one
  // below the signed range and becomes a float. 1e-400 underflows to zero and is accepted, while
  // 1e400 is an error in a later test.
  std::vector<std::string> texts = {
      "0",
      "-0",
      "-0.0",
      "0.0",
      "1",
      "-1",
      "1e2",
      "1E+2",
      "1.5e-3",
      "0.1",
      "1e-400",
      "4.9e-324",
      "2.2250738585072011e-308",
      "1.7976931348623157e308",
      "9007199254740993",
      "18446744073709551615",
      "18446744073709551616",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775808",
      "-9223372036854775809",
      "123456789012345678901234567890.123456789e-5",
      "true",
      "false",
      "null",
      "\"\"",
      "[]",
      "{}",
      R"("\u00e9\ud83d\ude00\n\t\/\\\"\u0000")",
      "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"",
      "\xEF\xBB\xBF{\"bom\":1}",
      " [ 1 , { \"a\" : [ ] , \"b\" : { } } ] ",
      R"({"":"","a":{"":[null,true,{"x":-2.5}]}})",
  };
  // Strings and keys long enough, and escaped enough, to reach the reader in several pieces.
  std::string escaped;
  for (int i = 0; i < 5000; ++i) {
    escaped += i % 7 == 0 ? "\\u00e9" : i % 5 == 0 ? "\\n" : "ab";
  }
  texts.push_back("{\"" + escaped + "\":\"" + escaped + "\",\"k\":\"" + std::string(70000, 'z') +
                  "\"}");
  // Exactly kMaxNesting arrays is still within the limit; one more is refused.
  texts.push_back(std::string(kMaxNesting, '[') + "7" + std::string(kMaxNesting, ']'));
  // A file added to this folder must be JSON that both readers accept, or the test fails on it.
  // Only duplicate_key.json is left out.
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(VESSARO_TEST_SOURCE_DIR) / ".." / "fuzz" / "corpus")) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (entry.path().filename() != "duplicate_key.json") {
      texts.push_back(std::move(text));
    }
  }
  for (const auto& text : texts) {
    const std::string shown = text.substr(0, 60);
    auto value = parse_strict(text);
    ASSERT_TRUE(value.has_value()) << shown << ": " << value.error();
    expect_same_document(*value, nlohmann::json::parse(text), shown);
  }
}

// A value nested this deep would overflow the stack of whatever copies or writes it out; both
// readers, and both of parse_strict's paths, refuse it at the same depth.
TEST(NestingLimit, RefusesADocumentNestedDeeperThanTheLimitInEveryReader) {
  // Puts `depth` openings and closings around a 1: nested(2, "[", "]") gives [[1]].
  const auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
      text += open;
    }
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) {
      text += close;
    }
    return text;
  };
  const std::string deepest_arrays = nested(kMaxNesting, "[", "]");
  const std::string deepest_objects = nested(kMaxNesting, R"({"a":)", "}");
  using Parse = std::expected<nlohmann::json, std::string> (*)(std::string_view);
  for (const Parse parse : {&parse_strict, &parse_lenient}) {
    EXPECT_TRUE(parse(deepest_arrays).has_value());
    EXPECT_TRUE(parse(deepest_objects).has_value());
    for (const std::string& text :
         {nested(kMaxNesting + 1, "[", "]"), nested(kMaxNesting + 1, R"({"a":)", "}"),
          nested(100'000, "[", "]"), std::string(100'000, '[') + std::string(100'000, ']'),
          // Too deep before the reader could know the text is broken.
          std::string(kMaxNesting + 1, '[')}) {
      auto value = parse(text);
      ASSERT_FALSE(value.has_value()) << text.size();
      // The limit is written out in this text while the depths above follow kMaxNesting, so a
      // change of the limit has to be carried over here.
      EXPECT_EQ(value.error(), "nesting deeper than 128 levels");
    }
  }
}

TEST(LenientParse, KeepsTheLastOfARepeatedKeyAndGivesTheReadersDescription) {
  // The second `a` replaces the first, and within it b:3 replaces b:2.
  EXPECT_EQ(parse_lenient(R"({"a":1,"a":{"b":2,"b":3}})").value(),
            nlohmann::json::parse(R"({"a":{"b":3}})"));
  EXPECT_THAT(parse_lenient("not json").error(), StartsWith("parse error at line 1, column 2:"));
  EXPECT_FALSE(parse_lenient("{} x").has_value());
}

TEST(StrictParse, FailsWithTheLibrarysOwnTextWhereverItFails) {
  // The string cases cover unpaired surrogate escapes, an unescaped control character, and bytes
  // that are not valid UTF-8, among them an encoded surrogate (ed a0 80) and an overlong slash (c0
  // af). The run of 101 open brackets stays below the nesting limit, so its error is the library's
  // and not the limit's.
  const std::string texts[] = {
      "01",
      "-",
      "1.",
      ".5",
      "1e",
      "+1",
      "1e400",
      "-1e400",
      "[1,]",
      "{\"a\":1,}",
      "[1 2]",
      "{\"a\" 1}",
      "{a:1}",
      "'a'",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"\\x\"",
      "\"\x01\"",
      "\"\xff\"",
      "\"\xed\xa0\x80\"",
      "\"\xc0\xaf\"",
      "[1]//c",
      "/*c*/1",
      "NaN",
      "Infinity",
      "[" + std::string(100, '['),
      "\"open",
      "tru",
  };
  for (const auto& text : texts) {
    auto value = parse_strict(text);
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_EQ(value.error(), reference_error(text)) << text;
  }
}

TEST(StrictParse, RefusesANulByteAfterTheValue) {
  // The lengths are given because a string built from a plain literal would end at the NUL.
  // nlohmann's lexer takes a NUL byte for the end of input, so these texts cannot be checked
  // against reference_error.
  for (const std::string& text :
       {std::string("{\"a\":1}\0", 8), std::string("1\0junk", 6), std::string("[]\n\0", 4)}) {
    auto value = parse_strict(text);
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_THAT(value.error(), HasSubstr("expected end of input"));
  }
}

TEST(StrictParse, RefusesInvalidUtf8InsideAString) {
  const std::string text = "{\"a\":\"\xff\"}";
  auto value = parse_strict(text);
  ASSERT_FALSE(value.has_value());
  EXPECT_THAT(value.error(), HasSubstr("UTF-8"));
}

}  // namespace
}  // namespace vessaro::json
