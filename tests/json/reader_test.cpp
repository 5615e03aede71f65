/*
 * Pins how JSON text becomes typed values, down to the exact error text and the path in front of
 * it. Single values and lists go through parse_strict and then read_value. Records go through
 * read_text, with two read_json overloads defined here that apply the required, optional and
 * default rules to a nested pair of structs.
 */
#include "json/reader.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vessaro::json {
namespace {

// Reads one JSON text as T and gives back either the value written as JSON or the error text, so
// a table can hold both outcomes as plain strings.
template <typename T>
std::string outcome(const char* text) {
  // The "parse: " prefix keeps a syntax failure apart from a reading failure, so a table row also
  // fixes the stage at which an input is refused.
  auto document = parse_strict(text);
  if (!document) {
    return "parse: " + document.error();
  }
  auto value = read_value<T>(*document);
  if (!value) {
    return value.error().text();
  }
  // Writing the value back as JSON shows what was stored and not what was typed: -0 read as u32
  // gives "ok 0".
  return "ok " + nlohmann::json(*value).dump();
}

struct Case {
  const char* text;
  std::string expected;
};

// T appears in no parameter, so callers must name it. EXPECT_EQ lets the remaining rows run after
// a mismatch.
template <typename T>
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<T>(c.text), c.expected) << "input " << c.text;
  }
}

// A whole number outside the range is an invalid value, while a number written with a fraction or
// an exponent is an invalid type, even when it is whole: 1e3 is refused as `1000.0`.
TEST(ValueReaders, ReadIntegersOnlyWhenTheyAreWholeAndInRange) {
  check<std::uint32_t>({
      {"0", "ok 0"},
      {"4294967295", "ok 4294967295"},
      {"-0", "ok 0"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"1.0", "invalid type: floating point `1.0`, expected u32"},
      {"1.5", "invalid type: floating point `1.5`, expected u32"},
      {"1e3", "invalid type: floating point `1000.0`, expected u32"},
      {"\"12\"", "invalid type: string \"12\", expected u32"},
      {"null", "invalid type: null, expected u32"},
      {"true", "invalid type: boolean `true`, expected u32"},
  });
  // 18446744073709551616 is 2^64, one more than u64 holds. The parser keeps such a number as a
  // double, so the error speaks of a floating point type and not of the range.
  check<std::uint64_t>({
      {"18446744073709551615", "ok 18446744073709551615"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
  });
  // 9223372036854775808 is 2^63. It still fits an unsigned 64-bit integer, so here the error is
  // about the range.
  check<std::int64_t>({
      {"-9223372036854775808", "ok -9223372036854775808"},
      {"9223372036854775807", "ok 9223372036854775807"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"-2E0", "invalid type: floating point `-2.0`, expected i64"},
  });
  check<std::uint16_t>({
      {"65535", "ok 65535"},
      {"65536", "invalid value: integer `65536`, expected u16"},
      {"\"x\"", "invalid type: string \"x\", expected u16"},
  });
}

// Nothing is converted: 0 is not false, "true" is not a boolean, and null is not an empty text.
TEST(ValueReaders, ReadTextsBooleansAndListsOfExactlyTheirType) {
  check<std::string>({
      {"\"a\\\"b\"", "ok \"a\\\"b\""},
      {"\"\"", "ok \"\""},
      {"null", "invalid type: null, expected a string"},
      {"1", "invalid type: integer `1`, expected a string"},
      {"[]", "invalid type: sequence, expected a string"},
      {"{}", "invalid type: map, expected a string"},
  });
  check<bool>({
      {"false", "ok false"},
      {"0", "invalid type: integer `0`, expected a boolean"},
      {"\"true\"", "invalid type: string \"true\", expected a boolean"},
  });
  // One bad element refuses the whole list, and its zero-based index goes in front of the error.
  check<std::vector<std::string>>({
      {"[]", "ok []"},
      {"[\"a\",\"b\"]", "ok [\"a\",\"b\"]"},
      {"[\"a\",null]", "[1]: invalid type: null, expected a string"},
      {"{}", "invalid type: map, expected a sequence"},
  });
  // Indexes are joined from the outside in, so -3, the second number of the second list, is at
  // [1][1].
  check<std::vector<std::vector<std::uint32_t>>>({
      {"[[1],[2,-3]]", "[1][1]: invalid value: integer `-3`, expected u32"},
  });
}

// A record that uses each reading rule once, with a nested record and a list of them.
struct Inner {
  std::string id;
  // Starts at 0 while the reading default is 7, so a test can tell a default that was applied from
  // a member left alone.
  std::uint32_t count = 0;
};

// body and flag start with values that differ from their reading defaults, so a reader that
// skipped an absent member would leave "unset" or true behind and be caught.
struct Outer {
  std::string name;
  std::optional<std::string> note;
  std::string body = "unset";
  bool flag = true;
  std::optional<std::uint64_t> wait;
  std::vector<Inner> items;
};

// The std::type_identity argument carries no data. It selects the overload, since functions can't
// be overloaded on their return type alone.
ReadResult<Inner> read_json(const nlohmann::json& value, std::type_identity<Inner>) {
  return read_object<Inner>(value, "struct Inner", [](ObjectReader& r, Inner& out) {
    out.id = r.required<std::string>("id");
    out.count = r.with_default<std::uint32_t>("count", 7);
  });
}

// The order of these reads decides which error is reported when several members are wrong, so
// moving a line changes the visible behaviour.
ReadResult<Outer> read_json(const nlohmann::json& value, std::type_identity<Outer>) {
  return read_object<Outer>(value, "struct Outer", [](ObjectReader& r, Outer& out) {
    out.name = r.required<std::string>("name");
    out.note = r.optional<std::string>("note");
    out.body = r.with_default<std::string>("body", "");
    out.flag = r.with_default<bool>("flag", false);
    out.wait = r.optional<std::uint64_t>("wait");
    out.items = r.with_default<std::vector<Inner>>("items", {});
  });
}

TEST(ObjectReader, AppliesRequiredOptionalAndDefaultRules) {
  auto minimal = read_text<Outer>(R"({"name":"n"})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  EXPECT_EQ(minimal->name, "n");
  EXPECT_EQ(minimal->note, std::nullopt);
  EXPECT_EQ(minimal->body, "");
  EXPECT_FALSE(minimal->flag);
  EXPECT_EQ(minimal->wait, std::nullopt);
  EXPECT_TRUE(minimal->items.empty());

  // For an optional member null means the same as absent. A member with a default is stricter and
  // refuses null, as the rejection table shows for body and flag.
  auto nulls = read_text<Outer>(R"({"note":null,"name":"n","wait":null})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error();
  EXPECT_EQ(nulls->note, std::nullopt);
  EXPECT_EQ(nulls->wait, std::nullopt);

  // Unknown members are ignored in the record and in its items, and the order in the text doesn't
  // matter: name comes last. An empty note stays an empty text and doesn't become nullopt.
  auto full = read_text<Outer>(
      R"({"extra":{"deep":[1,{"x":null}]},"items":[{"id":"a"},{"id":"b","count":3,"more":1}],)"
      R"("wait":12,"flag":true,"body":"hi","note":"","name":"n"})");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->note, "");
  EXPECT_EQ(full->body, "hi");
  EXPECT_TRUE(full->flag);
  EXPECT_EQ(full->wait, 12u);
  ASSERT_EQ(full->items.size(), 2u);
  // The first item has no count and gets 7; the second brings its own 3.
  EXPECT_EQ(full->items[0].count, 7u);
  EXPECT_EQ(full->items[1].count, 3u);
}

// Paths combine member names and indexes, as in items[0].count. The duplicate errors carry no
// path, and a repeat is refused even inside `extra`, which the record doesn't read.
TEST(ObjectReader, RejectsTheWholeRecordNamingTheMember) {
  const std::vector<Case> cases = {
      {R"({})", "missing field `name`"},
      {R"({"name":null})", "name: invalid type: null, expected a string"},
      {R"({"name":"n","body":null})", "body: invalid type: null, expected a string"},
      {R"({"name":"n","flag":null})", "flag: invalid type: null, expected a boolean"},
      {R"({"name":"n","note":5})", "note: invalid type: integer `5`, expected a string"},
      {R"({"name":"n","wait":-1})", "wait: invalid value: integer `-1`, expected u64"},
      {R"({"name":"n","wait":"12"})", "wait: invalid type: string \"12\", expected u64"},
      {R"({"name":"n","wait":1.5})", "wait: invalid type: floating point `1.5`, expected u64"},
      {R"({"name":"n","items":[{"id":"a"},{}]})", "items[1]: missing field `id`"},
      {R"({"name":"n","items":[{"id":"a","count":1e2}]})",
       "items[0].count: invalid type: floating point `100.0`, expected u32"},
      {R"({"name":"n","items":[3]})", "items[0]: invalid type: integer `3`, expected struct Inner"},
      {R"([])", "invalid type: sequence, expected struct Outer"},
      {R"("text")", "invalid type: string \"text\", expected struct Outer"},
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"name":"n","extra":{"k":1,"k":2}})", "duplicate field `k`"},
  };
  for (const auto& c : cases) {
    auto value = read_text<Outer>(c.text);
    ASSERT_FALSE(value.has_value()) << c.text;
    EXPECT_EQ(value.error(), c.expected) << c.text;
  }
}

// wait and body are both wrong and come first in the text, but name is read first, so its absence
// is what gets reported.
TEST(ObjectReader, ReportsTheFirstErrorInReadingOrder) {
  auto value = read_text<Outer>(R"({"wait":-1,"body":null})");
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error(), "missing field `name`");
}

}  // namespace
}  // namespace vessaro::json
