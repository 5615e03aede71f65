/*
 * Checks how webhook JSON becomes records, by two routes that have to agree: straight from text
 * and from an already parsed value. Text members are strict and fail the whole read with an exact
 * message, while numbers, times and flags are lenient and turn an unsuitable value into an absent
 * one. Records may come as objects or as positional arrays. Failures are returned as error
 * strings, so the tests compare whole results, and one large table holds the text route to the
 * outcome of the strict document parser.
 */
#include "webhook_server/payload.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/strict.hpp"

namespace vessaro::webhook_server {
namespace {

using Json = nlohmann::json;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Reads a message from text and from the parsed value, and insists both paths agree.
ReadResult<WebhookMessageData> read_both_ways(const std::string& text) {
  auto from_text = read_message(JsonText{text});
  // With exceptions turned off, malformed text gives a discarded value. The comparison is then
  // skipped and only the result of the text route is returned.
  auto parsed = Json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) {
    auto from_value = read_message(std::move(parsed));
    EXPECT_EQ(from_text, from_value) << text;
  }
  return from_text;
}

// An empty expected value means the read succeeded and found no usable number, which is not the
// same as a failed read.
struct LenientCase {
  std::string json;
  std::optional<std::int64_t> expected;
};

// Fractions are cut toward zero, so -1.9 gives -1, and values beyond 64 bits stop at the nearest
// limit. Strings follow the same number rules, with NaN as 0, but a surrounding blank, a hex form
// or an unfinished exponent gives no value. In 0.000001e999 the small leading part does not save
// it from overflow, so it ends at kMax.
TEST(FlexibleI64, ReadsEveryJsonFormByItsTable) {
  // Each row is also passed to Json::parse, which throws on a bare number too large for a double.
  // That is why 1e400 appears only inside a string, while 1e300 can stand bare.
  const LenientCase cases[] = {
      {"null", std::nullopt},
      {"150", 150},
      {"-150", -150},
      {"1.5e2", 150},
      {"1.9", 1},
      {"-1.9", -1},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", kMax},
      {"18446744073709551616", kMax},
      {"-9223372036854775809", kMin},
      {"1e300", kMax},
      {"-1e300", kMin},
      {R"("150")", 150},
      {R"("1.5")", 1},
      {R"("-1.5")", -1},
      {R"("+5")", 5},
      {R"("NaN")", 0},
      {R"("nan")", 0},
      {R"("-inf")", kMin},
      {R"("Infinity")", kMax},
      {R"("99999999999999999999")", kMax},
      {R"("-99999999999999999999")", kMin},
      {R"("1e400")", kMax},
      {R"("1e-400")", 0},
      {R"("0.000001e999")", kMax},
      {R"("1.")", 1},
      {R"(".5")", 0},
      {R"("2E3")", 2000},
      {R"("")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("-")", std::nullopt},
      {R"(".")", std::nullopt},
      {R"(" 150")", std::nullopt},
      {R"("150 ")", std::nullopt},
      {R"("1e")", std::nullopt},
      {R"("0x10")", std::nullopt},
      {R"("twelve")", std::nullopt},
      {R"("infinit")", std::nullopt},
      {"true", std::nullopt},
      {"false", std::nullopt},
      {"{}", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto from_text = flexible_i64(JsonText{c.json});
    // error() is evaluated only when the assertion fails, which is the one case where the result
    // holds an error.
    ASSERT_TRUE(from_text.has_value()) << c.json << ": " << from_text.error();
    EXPECT_EQ(*from_text, c.expected) << c.json;
    EXPECT_EQ(flexible_i64(Json::parse(c.json)), c.expected) << c.json;
  }
}

// JSON has no notation for NaN or infinity, so these doubles are put into Json values directly
// instead of being parsed.
TEST(FlexibleI64, SaturatesFloatingValuesThatNoTextCanCarry) {
  EXPECT_EQ(flexible_i64(Json(std::numeric_limits<double>::quiet_NaN())), 0);
  EXPECT_EQ(flexible_i64(Json(std::numeric_limits<double>::infinity())), kMax);
  EXPECT_EQ(flexible_i64(Json(-std::numeric_limits<double>::infinity())), kMin);
}

// A value of an unsuitable type reads as absent, but text that is not exactly one JSON value is an
// error: 15 0 holds two values, and the empty text holds none.
TEST(FlexibleI64, FailsOnlyOnMalformedText) {
  EXPECT_FALSE(flexible_i64(JsonText{"15 0"}).has_value());
  EXPECT_FALSE(flexible_i64(JsonText{""}).has_value());
  EXPECT_FALSE(flexible_bool(JsonText{"tru"}).has_value());
}

// Only integers that fit 64 signed bits count as numbers: 9223372036854775807 is true, while one
// more is false, and so is 1.0. A string is true for 1 or for true in the letter cases listed,
// without trimming, and other strings are false rather than absent. Null, lists and objects give
// no value.
TEST(FlexibleBool, ReadsEveryJsonFormByItsTable) {
  const std::pair<std::string, std::optional<bool>> cases[] = {
      {"null", std::nullopt},
      {"true", true},
      {"false", false},
      {"1", true},
      {"-1", true},
      {"0", false},
      {"9223372036854775807", true},
      {"9223372036854775808", false},
      {"1.0", false},
      {"1e0", false},
      {R"("TRUE")", true},
      {R"("True")", true},
      {R"("1")", true},
      {R"("yes")", false},
      {R"(" true")", false},
      {R"("true ")", false},
      {R"("")", false},
      {R"("0")", false},
      {"[true]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& [json, expected] : cases) {
    auto from_text = flexible_bool(JsonText{json});
    ASSERT_TRUE(from_text.has_value()) << json;
    EXPECT_EQ(*from_text, expected) << json;
    EXPECT_EQ(flexible_bool(Json::parse(json)), expected) << json;
  }
}

// Besides the plain members, the body has ones the records don't hold (service, extra,
// associatedMessageGuid), and these must be skipped, nested values included. The lenient members
// come as a number, a string, null and 0, where 0 reads as a present false.
TEST(WebhookReader, ReadsAFullEventWithEveryMember) {
  auto event = read_webhook(JsonText{R"({
    "type": "new-message",
    "data": {
      "guid": "m1", "handle": {"address": "+15551234567", "service": "iMessage"},
      "text": "hello", "dateCreated": 1700000000000, "dateDelivered": "1700000001000",
      "dateRead": null, "isFromMe": 0, "tempGuid": "t1",
      "attachments": [{"guid": "a1", "mimeType": "image/png", "totalBytes": "2048",
                       "transferName": "p.png", "extra": [1, {"x": null}]}],
      "chats": [{"guid": "iMessage;-;+15551234567", "chatIdentifier": "+15551234567"}],
      "associatedMessageGuid": null
    }
  })"});
  ASSERT_TRUE(event.has_value()) << event.error();
  EXPECT_EQ(event->type, "new-message");
  WebhookMessageData expected{
      .guid = "m1",
      .handle = HandleInfo{.address = "+15551234567"},
      .text = "hello",
      .date_created = 1700000000000,
      .date_delivered = 1700000001000,
      .date_read = std::nullopt,
      .is_from_me = false,
      .temp_guid = "t1",
      .attachments = std::vector<BbAttachment>{{.guid = "a1",
                                                .mime_type = "image/png",
                                                .total_bytes = 2048,
                                                .transfer_name = "p.png"}},
      .chats = std::vector<BbChat>{{.guid = "iMessage;-;+15551234567",
                                    .chat_identifier = "+15551234567"}},
  };
  EXPECT_EQ(event->data, expected);
}

TEST(WebhookReader, TreatsMissingAndNullMembersAsAbsent) {
  EXPECT_EQ(read_webhook(JsonText{R"({"type":"new-message"})"}),
            (BlueBubblesWebhook{.type = "new-message"}));
  EXPECT_EQ(read_webhook(JsonText{"{}"}), BlueBubblesWebhook{});
  EXPECT_EQ(read_webhook(JsonText{R"({"type":null,"data":null})"}), BlueBubblesWebhook{});
  // An empty object is not the same as null: data is then present, holding a message with no
  // members set.
  EXPECT_EQ(read_webhook(JsonText{R"( {"data":{}} )"}),
            (BlueBubblesWebhook{.data = WebhookMessageData{}}));
}

// Present but empty has to stay distinguishable from absent, so the lists compare equal to empty
// vectors and the handle to a default record, not to an empty optional.
TEST(WebhookReader, KeepsPresentButEmptyListsAndRecords) {
  auto message = read_both_ways(R"({"chats":[],"attachments":[],"handle":{}})");
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->chats, std::vector<BbChat>{});
  EXPECT_EQ(message->attachments, std::vector<BbAttachment>{});
  EXPECT_EQ(message->handle, HandleInfo{});
}

// A key in another letter case is an unknown key. It is skipped without an error, which leaves a
// default message.
TEST(WebhookReader, MatchesKeysExactly) {
  auto message = read_both_ways(R"({"GUID":"g","Text":"t","isfromme":true})");
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(*message, WebhookMessageData{});
}

// The message names the kind and value found and then what was expected; numbers keep their form,
// so 2.0 is not shortened to 2. Null is fine for a member but not as an element of a list, where a
// record is required.
TEST(WebhookReader, RefusesMembersOfTheWrongTypeWithTheReadersText) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"guid":5})", "invalid type: integer `5`, expected a string"},
      {R"({"guid":-5})", "invalid type: integer `-5`, expected a string"},
      {R"({"text":1.5})", "invalid type: floating point `1.5`, expected a string"},
      {R"({"text":2.0})", "invalid type: floating point `2.0`, expected a string"},
      {R"({"tempGuid":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"guid":["g"]})", "invalid type: sequence, expected a string"},
      {R"({"handle":"+1555"})", R"(invalid type: string "+1555", expected struct HandleInfo)"},
      {R"({"handle":{"address":{}}})", "invalid type: map, expected a string"},
      {R"({"chats":[null]})", "invalid type: null, expected struct BbChat"},
      {R"({"chats":{"guid":"x"}})", "invalid type: map, expected a sequence"},
      {R"({"attachments":[{"guid":"a"},7]})",
       "invalid type: integer `7`, expected struct BbAttachment"},
      {R"({"attachments":[{"mimeType":false}]})",
       "invalid type: boolean `false`, expected a string"},
      {R"("hello")", R"(invalid type: string "hello", expected struct WebhookMessageData)"},
      {"42", "invalid type: integer `42`, expected struct WebhookMessageData"},
  };
  for (const auto& [json, error] : cases) {
    auto message = read_both_ways(json);
    ASSERT_FALSE(message.has_value()) << json;
    EXPECT_EQ(message.error(), error) << json;
  }
}

// An array is a valid form of the envelope, so [1] gets as far as its first element and fails
// because the type must be a string. Only a value that is neither object nor array brings up the
// name of the envelope.
TEST(WebhookReader, NamesTheEnvelopeWhenTheBodyIsNotAnObject) {
  auto event = read_webhook(JsonText{"[1]"});
  ASSERT_FALSE(event.has_value());
  EXPECT_EQ(event.error(), "invalid type: integer `1`, expected a string");
  event = read_webhook(JsonText{"true"});
  ASSERT_FALSE(event.has_value());
  EXPECT_EQ(event.error(), "invalid type: boolean `true`, expected struct BlueBubblesWebhook");
}

// Elements are matched by position, in the order of the designated initialisers below. Members
// after the end of a short array are absent: three of ten elements are enough for a message.
// Lenient rules apply as in objects, so 7.9 is read as 7.
TEST(WebhookReader, ReadsTheArrayFormOfEachRecord) {
  auto message = read_both_ways(R"(["g", null, "hi"])");
  ASSERT_TRUE(message.has_value()) << message.error();
  EXPECT_EQ(*message, (WebhookMessageData{.guid = "g", .text = "hi"}));

  message = read_both_ways(
      R"(["g", ["addr"], "hi", "5", 6, 7.9, "true", "t",
          [["a", "audio/x-m4a", 10, "v.m4a"]], [["SMS;-;+1555", null]]])");
  ASSERT_TRUE(message.has_value()) << message.error();
  EXPECT_EQ(*message, (WebhookMessageData{
                          .guid = "g",
                          .handle = HandleInfo{.address = "addr"},
                          .text = "hi",
                          .date_created = 5,
                          .date_delivered = 6,
                          .date_read = 7,
                          .is_from_me = true,
                          .temp_guid = "t",
                          .attachments = std::vector<BbAttachment>{{.guid = "a",
                                                                    .mime_type = "audio/x-m4a",
                                                                    .total_bytes = 10,
                                                                    .transfer_name = "v.m4a"}},
                          .chats = std::vector<BbChat>{{.guid = "SMS;-;+1555"}},
                      }));

  auto event = read_webhook(JsonText{R"(["new-message", ["g", null, null, 1]])"});
  ASSERT_TRUE(event.has_value()) << event.error();
  EXPECT_EQ(event->type, "new-message");
  EXPECT_EQ(event->data, (WebhookMessageData{.guid = "g", .date_created = 1}));
}

// Too short and too long give different texts. A short array reports its length and the full size
// of the record, even though a message of three elements would pass; a long one reports its length
// and asks for fewer elements.
TEST(WebhookReader, RefusesArrayFormsOfTheWrongLength) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(["g", null])", "invalid length 2, expected struct WebhookMessageData with 10 elements"},
      {"[]", "invalid length 0, expected struct WebhookMessageData with 10 elements"},
      {R"({"handle":[]})", "invalid length 0, expected struct HandleInfo with 1 element"},
      {R"({"chats":[["c"]]})", "invalid length 1, expected struct BbChat with 2 elements"},
      {R"({"attachments":[["a","b",1]]})",
       "invalid length 3, expected struct BbAttachment with 4 elements"},
      {R"({"handle":["a","b"]})", "invalid length 2, expected fewer elements in array"},
      {R"([null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 11, expected fewer elements in array"},
  };
  for (const auto& [json, error] : cases) {
    auto message = read_both_ways(json);
    ASSERT_FALSE(message.has_value()) << json;
    EXPECT_EQ(message.error(), error) << json;
  }
  auto event = read_webhook(JsonText{R"(["new-message"])"});
  ASSERT_FALSE(event.has_value());
  EXPECT_EQ(event.error(), "invalid length 1, expected struct BlueBubblesWebhook with 2 elements");
}

TEST(WebhookReader, RefusesAKeyRepeatedInOneObjectNamingIt) {
  auto event = read_webhook(JsonText{R"({"type":"new-message","data":{"guid":"a","guid":"b"}})"});
  ASSERT_FALSE(event.has_value());
  EXPECT_EQ(event.error(), "duplicate field `guid`");
  // This goes through the text route alone, because a Json object keeps one value per key and the
  // repeat would be lost in parsing. Another key stands between the two, so comparing neighbours
  // would not be enough to find it.
  auto message =
      read_message(JsonText{R"({"chats":[{"guid":"a","chatIdentifier":"x","guid":"a"}]})"});
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(message.error(), "duplicate field `guid`");
}

// A body is read straight into the records when it has the plain shape, and through the parsed
// document otherwise; either way the result, and every error text, is the document's. Each body
// here sits at an edge of that split.
TEST(WebhookReader, ReadsEveryBodyAsTheParsedDocumentDoes) {
  // These are raw tab characters, not escape sequences. JSON forbids them unescaped in a string,
  // so the body using them is malformed and both routes must report the same error.
  const std::string escapes(5000, '\t');
  // Each round adds 8 characters of escapes that decode to 3 bytes, so 24,000 characters shrink to
  // 9,000 bytes of text.
  std::string long_escaped_text = R"({"data":{"text":")";
  for (std::size_t i = 0; i < 3000; ++i) {
    long_escaped_text += R"(\n\u00e9)";
  }
  long_escaped_text += R"("}})";
  // Each round decodes to key, which makes a 9,000-byte name. It is used once as an unknown key
  // and once as a repeated one.
  std::string long_key;
  for (std::size_t i = 0; i < 3000; ++i) {
    long_key += R"(k\u0065y)";
  }
  // The key k7 comes back after 300 distinct keys that the records don't store, so the text route
  // has to treat a late repeat among skipped members as the document route does.
  std::string many_keys = R"({"data":{)";
  for (std::size_t i = 0; i < 300; ++i) {
    many_keys += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  many_keys += R"("guid":"g","k7":0}})";
  // The first two bodies are used again by index after the loop, so new rows belong after them.
  // Where two raw literals follow each other without a comma, they join into one body.
  const std::string bodies[] = {
      // Keys with escapes: a member, a repeat of one, and a long key in parts.
      R"({"type":"new-message","data":{"gu\u0069d":"g1","te\u0078t":"hi"}})",
      R"({"data":{"guid":"a","gu\u0069d":"b"}})",
      R"({"data":{")" + long_key + R"(":1,"guid":"g"}})",
      R"({"data":{")" + long_key + R"(":1,")" + long_key + R"(":2}})",
      long_escaped_text,
      many_keys,
      // Repeats: inside a member the records skip, and the same key in different objects.
      R"({"data":{"extra":{"x":1,"y":[{"x":1,"x":2}]}}})",
      R"({"data":{"extra":{"x":1},"x":1}})",
      R"({"guid":"top","data":{"guid":"g","handle":{"guid":"h"},"chats":[{"guid":"c"},{"guid":"d"}]}})",
      // Lenient members from every kind of value.
      R"({"data":{"dateCreated":"1714564800000","dateDelivered":" 5","dateRead":"1e3",)"
      R"("isFromMe":"TRUE","attachments":[{"totalBytes":"-0"},{"totalBytes":18446744073709551615}]}})",
      R"({"data":{"dateCreated":1.5e3,"dateRead":-9223372036854775808,"isFromMe":0.0}})",
      R"({"data":{"dateCreated":true,"isFromMe":18446744073709551615,"dateRead":null}})",
      R"({"data":{"dateCreated":{"a":1},"isFromMe":[true],"dateRead":"inf"}})",
      // Numbers the records skip, in and out of range.
      R"({"data":{"x":1e400}})",
      R"({"data":{"x":-1e300,"y":1e299,"z":123456789012345678901234567890}})",
      // Nulls: members, lists, elements, the top.
      R"({"type":null,"data":{"handle":null,"chats":null,"attachments":[]}})",
      R"({"data":{"chats":[null]}})",
      R"({"data":null})",
      "null",
      // Array forms, wrong kinds, malformed JSON.
      R"({"data":["g",{"address":"+1"},"t",1]})",
      R"({"data":{"handle":["+1"]}})",
      R"({"data":{"chats":{"guid":"c"}}})",
      R"({"data":{"attachments":["a"]}})",
      R"({"data":{"text":5}})",
      R"({"type":["x"]})",
      R"({"data":{"guid":"a"}} x)",
      R"({"data":{"guid":"\ud800"}})",
      "{\"data\":{\"guid\":\"\xff\"}}",
      R"({"data":{/*c*/}})",
      R"({"data":{"text":")" + escapes + R"("}})",
  };
  for (const auto& body : bodies) {
    // Some bodies run to tens of thousands of characters, so the trace shows only the first 120.
    SCOPED_TRACE(body.substr(0, 120));
    const auto document = json::parse_strict(body);
    // A parse failure becomes the expected result, so for malformed bodies the error text is
    // compared as well.
    const ReadResult<BlueBubblesWebhook> expected =
        document ? read_webhook(*document) : std::unexpected(document.error());
    EXPECT_EQ(read_webhook(JsonText{body}), expected);
  }

  // The loop proves only that both routes agree. These checks fix two results outright, so that a
  // mistake shared by both would still show.
  auto event = read_webhook(JsonText{bodies[0]});
  ASSERT_TRUE(event.has_value()) << event.error();
  EXPECT_EQ(event->data->guid, "g1");
  EXPECT_EQ(read_webhook(JsonText{bodies[1]}).error(), "duplicate field `guid`");
}

// The type is valid and comes first, yet no partly filled event is returned: an error three levels
// down becomes the result of the whole read.
TEST(WebhookReader, FailsTheWholeReadOnANestedError) {
  auto event = read_webhook(JsonText{R"({"type":"new-message","data":{"chats":[{"guid":1}]}})"});
  ASSERT_FALSE(event.has_value());
  EXPECT_EQ(event.error(), "invalid type: integer `1`, expected a string");
}

TEST(WebhookReader, RequiresTheTextToBeOneJsonValue) {
  for (const char* text : {"", "   ", R"({"type":"x"} trailing)", R"({"type":"x"}{})", "{"}) {
    EXPECT_FALSE(read_webhook(JsonText{text}).has_value()) << text;
  }
  // The length is given because a plain C string would end at the NUL: 12 characters of JSON, the
  // NUL and 4 more make 17. Text after a NUL must count as trailing text and not be ignored.
  const std::string nul_then_junk("{\"type\":\"x\"}\0junk", 17);
  EXPECT_FALSE(read_webhook(JsonText{nul_then_junk}).has_value());
  EXPECT_TRUE(read_webhook(JsonText{" \n\t{} \r\n "}).has_value());
}

// An object, a list, a word and a boolean all leave a lenient member absent while the read
// succeeds. The size inside an attachment follows the same rule as the times of the message.
TEST(WebhookReader, ReadsLenientMembersNeverFailingOnTheirType) {
  auto message = read_both_ways(
      R"({"dateCreated":{"x":1},"dateDelivered":[1],"dateRead":"soon","isFromMe":[],)"
      R"("attachments":[{"totalBytes":true}]})");
  ASSERT_TRUE(message.has_value()) << message.error();
  EXPECT_EQ(message->date_created, std::nullopt);
  EXPECT_EQ(message->date_delivered, std::nullopt);
  EXPECT_EQ(message->date_read, std::nullopt);
  EXPECT_EQ(message->is_from_me, std::nullopt);
  // The test has to stop here if the list is absent, since the next line reaches through the
  // optional.
  ASSERT_TRUE(message->attachments.has_value());
  EXPECT_EQ(message->attachments->at(0).total_bytes, std::nullopt);
}

}  // namespace
}  // namespace vessaro::webhook_server
