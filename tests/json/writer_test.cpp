/*
 * Checks the JSON object builder by comparing the compact text it yields, character for character,
 * with a literal. A test chains member calls on a temporary ObjectWriter, ends the chain with
 * take() and hands the result to to_compact_text, so key order, null handling and escaping all
 * show in one string.
 */
#include "json/writer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vessaro::json {
namespace {

struct Point {
  std::int64_t x = 0;
  std::optional<std::string> label;
};

// Called for the elements of a vector<Point>, so a point without a label still comes out with the
// key, as in {"x":-3,"label":null}.
nlohmann::ordered_json write_json(const Point& point) {
  return ObjectWriter().member("x", point.x).null_when_absent("label", point.label).take();
}

TEST(ObjectWriter, KeepsTheOrderOfTheMembersAndTheAbsenceRules) {
  const std::optional<std::string> absent;
  const std::optional<std::string> present = "p";
  const std::vector<Point> points = {{-3, std::nullopt}, {4, "four"}};
  // zeta stays ahead of alpha, so keys are not sorted. 4294967295 is the largest uint32 and must
  // not turn negative.
  auto text =
      to_compact_text(ObjectWriter()
                          .member("zeta", std::string("z"))
                          .null_when_absent("alpha", absent)
                          .left_out_when_absent("gone", absent)
                          .left_out_when_absent("kept", present)
                          .member("flag", false)
                          .member("count", std::uint32_t{4294967295})
                          .member("points", points)
                          .member("empty", std::vector<Point>{})
                          .null_when_absent("maybe_list", std::optional<std::vector<Point>>{})
                          .member("literal", "text")
                          .take());
  EXPECT_EQ(text, R"({"zeta":"z","alpha":null,"kept":"p","flag":false,"count":4294967295,)"
                  R"("points":[{"x":-3,"label":null},{"x":4,"label":"four"}],"empty":[],)"
                  R"("maybe_list":null,"literal":"text"})");
}

TEST(ObjectWriter, EscapesTextsAndReplacesInvalidUtf8InsteadOfFailing) {
  // The byte ff cannot occur in UTF-8 and becomes U+FFFD (ef bf bd), while valid multi-byte
  // characters stay raw.
  auto text = to_compact_text(ObjectWriter()
                                  .member("quote", std::string("a\"b\\c\n\x01"))
                                  .member("bad", std::string("ok\xff"))
                                  .member("emoji", std::string("\xf0\x9f\x98\x80 — é"))
                                  .take());
  EXPECT_EQ(text,
            "{\"quote\":\"a\\\"b\\\\c\\n\\u0001\",\"bad\":\"ok\xef\xbf\xbd\","
            "\"emoji\":\"\xf0\x9f\x98\x80 \xe2\x80\x94 \xc3\xa9\"}");
}

}  // namespace
}  // namespace vessaro::json
