/*
 * Checks the rules that decide whether a message from BlueBubbles is the copy of one of our sends,
 * and which chats belong to a route. Texts are reduced to a match form first; the own-message
 * flag, temporary GUID, text and creation time are then weighed, and the claims of other sends can
 * change the verdict. The functions take parsed JSON and plain values, so the tests are tables of
 * inputs and results and need no server.
 */
#include "bluebubbles/matching.hpp"

#include <gtest/gtest.h>

#include "bluebubbles/debug_form.hpp"

namespace vessaro::bluebubbles {
namespace {

// A send that began at 1 700 000 000 s accepts copies created from 3 s before it.
constexpr std::int64_t kNotBefore = 1'699'999'997'000;
// In milliseconds like the bound, and 3,250 ms past it, so a copy with this time passes the age
// rule and the other fields decide.
constexpr std::int64_t kCreated = 1'700'000'000'250;

using nlohmann::json;

// Each run of white space, including no-break, thin and ideographic spaces and the line separator,
// becomes one blank, and the ends are trimmed. Curly quotes and the en and em dash become ASCII.
// Low and reversed quotes, the horizontal bar, letter case and a byte that is not valid UTF-8 pass
// through unchanged.
TEST(MatchForm, CollapsesWhiteSpaceAndMakesTypographicMarksPlain) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  Hello \t\nworld  ", "Hello world"},
      {"", ""},
      {" \t\r\n\u00A0\u3000 ", ""},
      {"don\u2019t", "don't"},
      {"\u2018a\u2019 \u02BCb", "'a' 'b"},
      {"\u201Cquoted\u201D", "\"quoted\""},
      {"one\u2013two\u2014three", "one-two-three"},
      {"no\u00A0break", "no break"},
      {"thin\u2009\u202Fspace\u2028line", "thin space line"},
      {"low\u201Anine \u201Bhigh \u201Edouble \u2015bar",
       "low\u201Anine \u201Bhigh \u201Edouble \u2015bar"},
      {"Case Stays", "Case Stays"},
      {"caf\u00E9 \xFF raw", "caf\u00E9 \xFF raw"},
      {"\u2014", "-"},
  };
  for (const auto& [text, form] : cases) {
    EXPECT_EQ(normalise_for_match(text), form) << text;
  }
}

// Two blank bodies do not count as the same, even though both reduce to an empty form; otherwise a
// blank message would match every other blank one. Letter case still matters.
TEST(MatchForm, ComparesBodiesByTheirNonEmptyMatchForms) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {"   ", " \t ", false},
      {"", "", false},
      {"Hello", "hello", false},
      {"Hello  there", "Hello there", true},
      {"Hello there\n\n", "Hello there", true},
      {"It\u2019s \u201Cfine\u201D \u2013 ok", "It's \"fine\" - ok", true},
      {"a", "b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_outbound_body(c.a, c.b), c.same) << c.a << " | " << c.b;
  }
}

// True, a non-zero integer that fits a signed 64-bit value, and the strings "1" and "true" in any
// letter case mean the message is ours. 9223372036854775807 is the largest such integer; one more
// is stored as unsigned and reads as false. Floating-point numbers, padded strings, null and
// containers read as false too.
TEST(OurSend, ReadsEveryFormOfTheOwnMessageFlag) {
  struct Case {
    json flag;
    bool from_me;
  };
  const Case cases[] = {
      {true, true},
      {false, false},
      {1, true},
      {-1, true},
      {0, false},
      {json(9223372036854775807LL), true},
      {json(9223372036854775808ULL), false},
      {1.0, false},
      {"TRUE", true},
      {"True", true},
      {"1", true},
      {" true", false},
      {"yes", false},
      {"", false},
      {nullptr, false},
      {json::array({true}), false},
      {json::object(), false},
  };
  for (const auto& c : cases) {
    // Text and creation time match in each row and no temporary GUID is given, so the result
    // follows the flag alone.
    const json message = {{"isFromMe", c.flag}, {"text", "Hi there"}, {"dateCreated", kCreated}};
    EXPECT_EQ(message_is_our_send(message, "Hi there", "", kNotBefore), c.from_me) << c.flag.dump();
  }
  // A message without the flag is not ours, although its text and time fit.
  EXPECT_FALSE(message_is_our_send(json{{"text", "Hi there"}, {"dateCreated", kCreated}},
                                   "Hi there", "", kNotBefore));
}

// The flag comes first: without it even our own GUID proves nothing. A matching temporary GUID
// then settles the case, whatever the text or age. A different GUID rules the copy out, provided
// we know our own. Failing both, the text must match and the creation time must be at or after the
// bound: `kNotBefore` itself passes, while `kNotBefore - 1` and a null time fail.
TEST(OurSend, MatchesByOurTemporaryGuidElseByTextOfACopyMadeSinceTheSendAndCarryingNoOtherGuid) {
  const std::string guid = "3f1c2d9e-0000-4000-8000-000000000001";
  struct Case {
    const char* name;
    json message;
    std::string_view body;
    std::string_view temp_guid;
    bool ours;
  };
  const Case cases[] = {
      {"guid wins over a different text",
       {{"isFromMe", 1}, {"tempGuid", guid}, {"text", "other"}},
       "Hi",
       guid,
       true},
      {"another guid is another send, whatever its text",
       {{"isFromMe", true}, {"tempGuid", "other"}, {"text", "Hi  there"}},
       "Hi there",
       guid,
       false},
      {"no guid of ours known: a copy's own guid says nothing",
       {{"isFromMe", true}, {"tempGuid", "other"}, {"text", "Hi  there"}},
       "Hi there",
       "",
       true},
      {"a copy without a guid matches by text",
       {{"isFromMe", true}, {"text", "Hi  there"}},
       "Hi there",
       guid,
       true},
      {"the same text created before the send began",
       {{"isFromMe", true}, {"text", "Hi"}, {"dateCreated", kNotBefore - 1}},
       "Hi",
       guid,
       false},
      {"the same text created just at the bound",
       {{"isFromMe", true}, {"text", "Hi"}, {"dateCreated", kNotBefore}},
       "Hi",
       guid,
       true},
      {"the same text with no creation time",
       {{"isFromMe", true}, {"text", "Hi"}, {"dateCreated", nullptr}},
       "Hi",
       guid,
       false},
      {"the same text with a fractional creation time",
       {{"isFromMe", true}, {"text", "Hi"}, {"dateCreated", kCreated + 0.5}},
       "Hi",
       guid,
       true},
      {"our guid on a copy older than the bound",
       {{"isFromMe", true}, {"tempGuid", guid}, {"dateCreated", 0}},
       "Hi",
       guid,
       true},
      {"another guid and another text",
       {{"isFromMe", true}, {"tempGuid", "other"}, {"text", "Bye"}},
       "Hi",
       guid,
       false},
      {"empty guid matches by text only",
       {{"isFromMe", true}, {"tempGuid", ""}, {"text", "Hi"}},
       "Hi",
       "",
       true},
      {"empty guid ignores an empty tempGuid",
       {{"isFromMe", true}, {"tempGuid", ""}},
       "Hi",
       "",
       false},
      {"blank body never matches by text", {{"isFromMe", true}, {"text", "  "}}, "  ", guid, false},
      {"missing text against a body", {{"isFromMe", true}}, "Hi", guid, false},
      {"text of another type", {{"isFromMe", true}, {"text", 5}}, "5", guid, false},
      {"tempGuid of another type", {{"isFromMe", true}, {"tempGuid", 7}}, "Hi", "7", false},
      {"not from me despite the guid",
       {{"isFromMe", false}, {"tempGuid", guid}},
       "Hi",
       guid,
       false},
      {"a message that is not an object", json::array({1, 2}), "Hi", guid, false},
  };
  for (const auto& c : cases) {
    json message = c.message;
    // Rows that say nothing about time get a recent one, so that each tests a single rule. A row
    // about a missing time sets null, which `contains` counts as present and this leaves alone.
    // The object check is needed because a string key on the array row would throw.
    if (message.is_object() && !message.contains("dateCreated")) {
      message["dateCreated"] = kCreated;
    }
    EXPECT_EQ(message_is_our_send(message, c.body, c.temp_guid, kNotBefore), c.ours) << c.name;
  }
}

// A copy found by its text alone is the send's only when no other send can claim it: one known
// to be another send's is passed over, and one another send of the same text may have made
// proves nothing. Our temporary GUID stays proof whatever the others.
TEST(SentCopyVerdict, WeighsATextMatchAgainstTheOtherSends) {
  constexpr const char* guid = "0b7f4c2e-8d1a-4e6b-9f3c-2a5d7e9b1c40";
  constexpr std::string_view kChat = "SMS;-;+15551234567";
  OtherSends none;
  OtherSends owns_g1;
  // Stands for a send that has already claimed the copy with GUID "g1".
  owns_g1.own_copy = [](std::string_view copy) { return copy == "g1"; };
  OtherSends open_after;  // another open send of the text that began 1 s after ours
  open_after.may_have_made = [](std::string_view chat, std::optional<std::int64_t> created) {
    // A copy of unknown age may be the other send's, so no creation time counts as a yes.
    return chat == kChat && (!created || *created >= kNotBefore + 1000);
  };
  const json by_text = {
      {"isFromMe", true}, {"guid", "g1"}, {"text", "Hi"}, {"dateCreated", kCreated}};
  const json by_temp_guid = {{"isFromMe", true},
                             {"guid", "g1"},
                             {"text", "Hi"},
                             {"tempGuid", guid},
                             {"dateCreated", kCreated}};
  // Made 500 ms after the bound, before the other send's start at 1,000 ms, so that send cannot
  // have made it and the verdict stays Ours. `by_text`, at 3,250 ms, falls after that start and is
  // Shared.
  json older = by_text;
  older["dateCreated"] = kNotBefore + 500;
  // Without a GUID no owner can be looked up, but the check against open sends still applies.
  json no_guid = by_text;
  no_guid.erase("guid");
  struct Case {
    const char* name;
    json message;
    // A reference to one of the objects above, so those must outlive the table.
    const OtherSends& others;
    CopyVerdict verdict;
  };
  const Case cases[] = {
      {"a text match with no other send", by_text, none, CopyVerdict::Ours},
      {"a copy owned by another message is skipped", by_text, owns_g1, CopyVerdict::NotOurs},
      {"another open send of the same text: no proof", by_text, open_after, CopyVerdict::Shared},
      {"a copy made before the other send began is ours", older, open_after, CopyVerdict::Ours},
      {"a copy without a GUID against an open send", no_guid, open_after, CopyVerdict::Shared},
      {"a temporary GUID match is proof despite an owner", by_temp_guid, owns_g1,
       CopyVerdict::Ours},
      {"a temporary GUID match is proof despite an open send", by_temp_guid, open_after,
       CopyVerdict::Ours},
      {"another text is not ours, open send or not",
       json{{"isFromMe", true}, {"guid", "g2"}, {"text", "Bye"}, {"dateCreated", kCreated}},
       open_after, CopyVerdict::NotOurs},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_sent_copy(c.message, "Hi", guid, kNotBefore, kChat, c.others), c.verdict)
        << c.name;
  }
  // In another chat the open send made no copy.
  EXPECT_EQ(judge_sent_copy(by_text, "Hi", guid, kNotBefore, "SMS;-;+15550000000", open_after),
            CopyVerdict::Ours);
}

// A later chat is never used as a substitute: in the second row the first GUID is blank, and the
// valid one behind it is ignored. An empty list, a GUID that is not a string, an entry or `chats`
// value of the wrong shape and a missing key give no chat instead of an error.
TEST(ChatOnMessage, ReadsOnlyTheFirstChatsTrimmedGuid) {
  struct Case {
    json message;
    std::optional<std::string> chat;
  };
  const Case cases[] = {
      {{{"chats", {{{"guid", "  SMS;-;+15551234567 "}}}}}, "SMS;-;+15551234567"},
      {{{"chats", {{{"guid", "   "}}, {{"guid", "iMessage;-;+15551234567"}}}}}, std::nullopt},
      {{{"chats", json::array()}}, std::nullopt},
      {{{"chats", {{{"guid", 12}}}}}, std::nullopt},
      {{{"chats", json::object()}}, std::nullopt},
      {{{"chats", {"iMessage;-;+1"}}}, std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chat_guid_on_message(c.message), c.chat) << c.message.dump();
  }
}

// The part before the first semicolon is compared without regard to letter case, and a chat
// without a semicolon is all prefix. Route "sms" takes SMS chats; every other route value tried
// here, even an empty one, takes iMessage and any. The route is not trimmed, so "sms " is not
// "sms" and its SMS chat does not match.
TEST(Routes, MatchChatsByTheirServicePrefix) {
  struct Case {
    std::string_view chat;
    std::string_view route;
    bool matches;
  };
  const Case cases[] = {
      {"SMS;-;+15551234567", "sms", true},
      {"sms;-;+15551234567", "SMS", true},
      {"SmS;-;+15551234567", "sMs", true},
      {"SMS;-;+15551234567", "auto", false},
      {"any;-;+15551234567", "auto", true},
      {"iMessage;-;+15551234567", "imessage", true},
      {"IMESSAGE;-;+1555", "", true},
      {"any;-;+15551234567", "sms", false},
      {"iMessage;-;+15551234567", "sms", false},
      {"RCS;-;+15551234567", "sms", false},
      {"RCS;-;+15551234567", "auto", false},
      {"", "auto", false},
      {"", "sms", false},
      {"iMessage", "auto", true},
      {"SMS;-;+1", "sms ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chat_matches_route(c.chat, c.route), c.matches) << c.chat << " / " << c.route;
  }
  EXPECT_EQ(candidate_chat_prefixes("SMS"), (std::vector<std::string_view>{"SMS"}));
  EXPECT_EQ(candidate_chat_prefixes("auto"), (std::vector<std::string_view>{"iMessage", "any"}));
  // A route that merely starts with "sms" gets the same prefixes as "auto", in the same order.
  EXPECT_EQ(candidate_chat_prefixes("smss"), (std::vector<std::string_view>{"iMessage", "any"}));
}

// The label is looser than the route match. An RCS chat matches neither "sms" nor "auto" above,
// yet it is labelled iMessage here, and so is an empty chat GUID.
TEST(Routes, LabelEveryChatButSmsAsIMessage) {
  EXPECT_EQ(service_label_for_chat("sms;-;+15551234567"), "SMS");
  EXPECT_EQ(service_label_for_chat("SMS"), "SMS");
  EXPECT_EQ(service_label_for_chat("any;-;+15551234567"), "iMessage");
  EXPECT_EQ(service_label_for_chat("RCS;-;+15551234567"), "iMessage");
  EXPECT_EQ(service_label_for_chat(""), "iMessage");
}

// Blanks around the service are kept, and an empty string is a value distinct from no value.
// Anything on the way that has the wrong type, or a null `data` or reply, gives no value.
TEST(SendReply, ReadsTheServiceOfTheHandleUnchanged) {
  struct Case {
    json reply;
    std::optional<std::string> service;
  };
  const Case cases[] = {
      {{{"data", {{"handle", {{"service", " iMessage "}}}}}}, " iMessage "},
      {{{"data", {{"handle", {{"service", ""}}}}}}, ""},
      {{{"data", {{"handle", {{"service", 1}}}}}}, std::nullopt},
      {{{"data", {{"handle", "iMessage"}}}}, std::nullopt},
      {{{"data", nullptr}}, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_actual_service(c.reply), c.service) << c.reply.dump();
  }
}

TEST(DebugForm, WritesOptionalTextsAsNoneOrSomeWithEscapes) {
  EXPECT_EQ(debug_form(std::nullopt), "None");
  EXPECT_EQ(debug_form(std::string()), "Some(\"\")");
  EXPECT_EQ(debug_form(std::string("p:1/AB")), "Some(\"p:1/AB\")");
  EXPECT_EQ(debug_form(std::string("a\"b\\c\nd\te\x01")), "Some(\"a\\\"b\\\\c\\nd\\te\\u{1}\")");
  EXPECT_EQ(debug_form(std::string("caf\u00E9")), "Some(\"caf\u00E9\")");
}

}  // namespace
}  // namespace vessaro::bluebubbles
