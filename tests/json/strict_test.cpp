#include "json/strict.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vessaro::json {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(StrictParse, ReadsOneValueWithWhiteSpaceAroundIt) {
  auto value = parse_strict(" \t\r\n{\"a\": [1, {\"b\": null}], \"c\": \"d\"} \n\t ");
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ(value->dump(), R"({"a":[1,{"b":null}],"c":"d"})");
}

TEST(StrictParse, KeepsTheNumberKindsApart) {
  auto value = parse_strict(R"([1, -1, 1.0, 1e3, 18446744073709551615, 18446744073709551616])");
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_TRUE((*value)[0].is_number_unsigned());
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
    EXPECT_THAT(value.error(), StartsWith("parse error at line 1, column ")) << text;
  }
  auto empty = parse_strict("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_THAT(empty.error(), HasSubstr("unexpected end of input"));
}

TEST(StrictParse, RefusesInvalidUtf8InsideAString) {
  const std::string text = "{\"a\":\"\xff\"}";
  auto value = parse_strict(text);
  ASSERT_FALSE(value.has_value());
  EXPECT_THAT(value.error(), HasSubstr("UTF-8"));
}

}  // namespace
}  // namespace vessaro::json
