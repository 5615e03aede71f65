/*
 * Checks the searches that tell whether a sent text reached chat history: locate_sent_copy, which
 * derives candidate chats from a phone number and a route, and verify_message_sent, which looks in
 * one given chat and has a variant that looks repeatedly. The tests fill the fake's history with
 * add_message or replace a chat's answer with a route handler, then run the coroutine and compare
 * the result, the error text or the log. Dates matter here: a copy recognised by its text must be
 * no older than the start of the send, whereas one carrying the send's temporary GUID is
 * recognised by that.
 */
#include "bluebubbles/verification.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.hpp"

namespace vessaro::bluebubbles {
namespace {

using namespace std::chrono_literals;
using fakes::FakeBlueBubbles;
using fakes::RecordedRequest;
using fakes::Reply;
using nlohmann::json;
using ::testing::StartsWith;

constexpr const char* kGuid = "0b7f4c2e-8d1a-4e6b-9f3c-2a5d7e9b1c40";
// Routes are registered with the chat GUID percent-encoded, as it stands in the request path: %3B
// is ';' and %2B is '+', so this is the chat iMessage;-;+14155550132.
constexpr const char* kIMessageChat = "/api/v1/chat/iMessage%3B-%3B%2B14155550132/message";
constexpr const char* kAnyChat = "/api/v1/chat/any%3B-%3B%2B14155550132/message";
constexpr const char* kSmsChat = "/api/v1/chat/SMS%3B-%3B%2B14155550132/message";

std::string bb_text(const VessaroError& error) {
  const auto* bb = error.get_if<errors::BlueBubbles>();
  // The fallback puts the actual error into the failed comparison, where dereferencing the null
  // pointer would crash the test run.
  return bb ? bb->text : "not a BlueBubbles error: " + error.display();
}

// The fake dates its copies by this machine's clock, as BlueBubbles does.
Clock::system_time now() {
  return std::chrono::system_clock::now();
}

// Keeps the messages in the order given, so a handler that stands in for a DESC query has to pass
// the newest first.
Reply messages_reply(json messages) {
  return Reply::json(200, json{{"status", 200}, {"data", std::move(messages)}}.dump());
}

class Verification : public testing::ConnectorTest {
 protected:
  // Short enough that a request left unanswered fails in a moment.
  http::ClientSettings client_settings() override {
    http::ClientSettings settings = shared_client_settings();
    settings.total_timeout = 300ms;
    return settings;
  }
};

TEST_F(Verification, LocatesTheCopyInTheChatOfTheRoute) {
  // Before the copies below are made.
  const auto began = now();
  // This one is added last, which makes it the newest, yet it has to be passed over: it names an
  // SMS chat while sitting in the iMessage history. add_message leaves a "chats" list alone when
  // the message already has one.
  json other_route = FakeBlueBubbles::message("in-sms", "Hello  there", true);
  other_route["chats"] = json::array({{{"guid", "SMS;-;+14155550132"}}});
  json ours = FakeBlueBubbles::message("ours", "Hello there", true);
  bb_.add_message("iMessage;-;+14155550132", ours);
  bb_.add_message("iMessage;-;+14155550132", FakeBlueBubbles::message("in", "Hello there", false));
  bb_.add_message("iMessage;-;+14155550132", other_route);

  // The number has no country code and the text ends in a newline, while the stored chat and copy
  // have neither difference; the lookup has to bridge both. The temporary GUID is empty, so text,
  // direction, chat and date are all there is to go by.
  const auto found =
      run(locate_sent_copy(bb_.config(), "4155550132", "Hello there\n", "", "auto", began));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->copy, (SendResult{"", "ours", "iMessage"}));
  EXPECT_EQ(bb_.http().requests().back().query_value("limit"), "25");
}

TEST_F(Verification, LocatesACopyThatNamesNoChatUnderTheCandidate) {
  // The text "x" differs from the "y" searched for, so the temporary GUID alone makes the match.
  // The search also starts from a now() read after the copy was dated, so the match can't depend
  // on the date. The copy's empty guid comes back as nullopt, and the service comes from the
  // candidate chat because the copy names none.
  json copy = FakeBlueBubbles::message("", "x", true, kGuid);
  bb_.add_message("SMS;-;+14155550132", copy, /*name_chat=*/false);
  const auto found = run(locate_sent_copy(bb_.config(), "+14155550132", "y", kGuid, "Sms", now()));
  EXPECT_EQ(found.value().copy, (SendResult{kGuid, std::nullopt, "SMS"}));
}

TEST_F(Verification, LocateGivesNoCopyWhenOneLookupWorkedAndTheLastErrorWhenNoneDid) {
  // The "auto" route tries the iMessage chat and then the "any" chat. The first lookup fails here,
  // but the second works and holds no match, which is enough for an empty CopyLook instead of an
  // error.
  bb_.http().route(kIMessageChat, [](const auto&) { return Reply::json(500, "{}"); });
  bb_.add_message("any;-;+14155550132", FakeBlueBubbles::message("g", "something else", true));
  EXPECT_EQ(run(locate_sent_copy(bb_.config(), "+14155550132", "hi", kGuid, "auto", now())).value(),
            CopyLook{});

  // The iMessage route still answers 500, so now both lookups fail, and the error reported is that
  // of the last one tried, the "any" chat with its 503.
  bb_.http().route(kAnyChat, [](const auto&) { return Reply::json(503, "{}"); });
  EXPECT_EQ(
      bb_text(
          run(locate_sent_copy(bb_.config(), "+14155550132", "hi", kGuid, "auto", now())).error()),
      "chat message query any;-;+14155550132 returned 503 Service Unavailable");

  EXPECT_THAT(
      bb_text(run(locate_sent_copy(bb_.config(), "12", "hi", kGuid, "auto", now())).error()),
      StartsWith("Invalid phone number: "));
}

// A refused "OK" must not be settled by the "OK" of an hour ago, nor by the copy of another send
// that is still under way: both searches pass over them, and take a copy made since the send.
TEST_F(Verification, BothSearchesTakeOnlyACopyMadeSinceTheSendAndCarryingNoOtherTemporaryGuid) {
  const auto began = now();
  // Cuts the time to whole milliseconds, the unit of dateCreated. A send begun at 1000.7 ms thus
  // counts from 1000: a copy dated 1000 is accepted and one dated 999 is not, which the two
  // boundary cases below pin down.
  const auto ms = [](Clock::system_time t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  json old_copy = FakeBlueBubbles::message("old", "OK", true);
  old_copy["dateCreated"] = ms(began - 1h);
  // The same text with a fresh date, so the foreign temporary GUID is the sole reason to refuse
  // it.
  json other_send = FakeBlueBubbles::message("other", "OK", true, "another-temp-guid");
  json fresh = FakeBlueBubbles::message("fresh", "OK", true);
  fresh["dateCreated"] = ms(began + 1s);
  struct Case {
    const char* name;
    std::vector<json> history;  // oldest first
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"an old copy of the same text", {old_copy}, std::nullopt},
      {"another send's copy", {other_send}, std::nullopt},
      {"a copy made a millisecond before the send began (typed on the Mac meanwhile, say)",
       {[&] {
         json c = FakeBlueBubbles::message("close", "OK", true);
         c["dateCreated"] = ms(began) - 1;
         return c;
       }()},
       std::nullopt},
      {"a copy made in the millisecond the send began",
       {[&] {
         json c = FakeBlueBubbles::message("same-ms", "OK", true);
         c["dateCreated"] = ms(began);
         return c;
       }()},
       "same-ms"},
      {"a fresh copy behind both", {fresh, old_copy, other_send}, "fresh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registering the path again replaces the handler of the previous case. The history is
    // reversed because the query asks for the newest first; in the last case "fresh" therefore
    // comes third, and a search that gave up at the first copy with equal text would miss it.
    bb_.http().route(kSmsChat, [history = c.history](const auto&) {
      return messages_reply(json(std::vector<json>(history.rbegin(), history.rend())));
    });
    const auto located =
        run(locate_sent_copy(bb_.config(), "+14155550132", "OK", kGuid, "sms", began));
    ASSERT_TRUE(located.has_value());
    // A missing copy is mapped to nullopt so that one comparison covers both outcomes.
    EXPECT_EQ(located->copy ? located->copy->message_guid : std::nullopt, c.found);
    const auto verified =
        run(verify_message_sent(bb_.config(), "SMS;-;+14155550132", "OK", kGuid, began));
    ASSERT_TRUE(verified.has_value());
    EXPECT_EQ(verified->copy ? verified->copy->message_guid : std::nullopt, c.found);
  }
}

TEST_F(Verification, OneLookReadsTheFirstOwnCopyOnly) {
  // Before the copies below are made.
  const auto began = now();
  struct Case {
    Reply reply;
    // Here nullopt covers two outcomes: no copy at all, and a copy whose guid is not usable as a
    // string.
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {messages_reply(json::array({FakeBlueBubbles::message("g1", "nope", true),
                                   FakeBlueBubbles::message("g2", "hi", true)})),
       "g2"},
      {messages_reply(json::array({FakeBlueBubbles::message("", "hi", true)})), ""},
      {messages_reply(json::array({[] {
                                     json copy = FakeBlueBubbles::message("", "hi", true);
                                     // A numeric guid doesn't disqualify the copy. The look ends
                                     // at this message without a guid and must not go on to
                                     // "later", which has the same text.
                                     copy["guid"] = 5;
                                     return copy;
                                   }(),
                                   FakeBlueBubbles::message("later", "hi", true)})),
       std::nullopt},
      {messages_reply(json::object()), std::nullopt},
      {Reply::text(200, "not json"), std::nullopt},
      {Reply::json(500, "{}"), std::nullopt},
  };
  // Even a body that isn't JSON, or a 500, has to come back as a successful look without a copy.
  // locate_sent_copy differs: there a 500 counts as a failed lookup.
  for (const auto& c : cases) {
    bb_.http().route(kSmsChat, [reply = c.reply](const auto&) { return reply; });
    const auto found =
        run(verify_message_sent(bb_.config(), "SMS;-;+14155550132", "hi", kGuid, began));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->copy ? found->copy->message_guid : std::nullopt, c.found) << c.reply.body;
  }
  const auto request = bb_.http().requests().back();
  EXPECT_EQ(request.raw_query, "password=fake-bb-password&limit=25&sort=DESC");
}

TEST_F(Verification, AFirstLookErrorWinsOverALaterMiss) {
  // Two waits are passed below, so two looks are made: the first gets no answer and runs into the
  // client's time limit, the second gets an empty history. The empty answer must not hide that the
  // first look failed.
  int looks = 0;
  bb_.http().route(kSmsChat, [&](const RecordedRequest&) {
    return ++looks == 1 ? Reply::silent() : messages_reply(json::array());
  });
  const auto result = run(verify_message_sent_with_retries(bb_.config(), "SMS;-;+14155550132", "hi",
                                                           kGuid, now(), {10ms, 10ms}));
  EXPECT_EQ(looks, 2);
  const std::string text = bb_text(result.error());
  EXPECT_THAT(text, StartsWith("bb_timeout_unverified: BB POST timed out and verification query "
                               "failed: BlueBubbles error: verify query failed: "));
  EXPECT_EQ(logs_.count("DEBUG", "bluebubbles", "verify attempt 2/2: no match yet"), 1u);
  EXPECT_TRUE(logs_.has(
      "ERROR", "bluebubbles",
      "Chat-history verify itself errored: " + text.substr(text.find("BlueBubbles error: ")) +
          " \u2014 acking as UNCERTAIN"));
}

TEST_F(Verification, AFindDropsAnEarlierError) {
  int looks = 0;
  bb_.http().route(kSmsChat, [&](const RecordedRequest&) {
    // Same silent first look as in the test above, but now the second finds the copy by its
    // temporary GUID, although the text "x" is not the "hi" that was sent. A find outweighs the
    // earlier failure.
    return ++looks == 1
               ? Reply::silent()
               : messages_reply(json::array({FakeBlueBubbles::message("g", "x", true, kGuid)}));
  });
  const auto result = run(verify_message_sent_with_retries(bb_.config(), "SMS;-;+14155550132", "hi",
                                                           kGuid, now(), {10ms, 10ms}));
  EXPECT_EQ(result.value(), (SendResult{kGuid, "g", std::nullopt}));
}

// Two sends of the same text to one chat leave two copies that the history tells apart only by
// what the caller knows: a copy known to be another send's is passed over, and a copy that
// another open send may have made is no proof, so the time-out ends uncertain, never "found".
TEST_F(Verification, BothSearchesPassOverAnotherSendsCopyAndTakeNoSharedOneAsProof) {
  const auto began = now();
  bb_.add_message("SMS;-;+14155550132", FakeBlueBubbles::message("theirs", "Reminder", true));
  OtherSends owned;
  // True marks the copy as belonging to a different send, so both searches skip it as if it were
  // not there.
  owned.own_copy = [](std::string_view guid) { return guid == "theirs"; };
  OtherSends open;
  // True means that another send still open could have produced a copy in this chat at this date.
  // Such a copy is reported as `shared`, not as `copy`, and the retrying search turns it into an
  // error.
  open.may_have_made = [](std::string_view chat, std::optional<std::int64_t> created) {
    return chat == "SMS;-;+14155550132" && created.has_value();
  };

  auto located =
      run(locate_sent_copy(bb_.config(), "+14155550132", "Reminder", kGuid, "sms", began, owned));
  EXPECT_EQ(located.value(), CopyLook{});
  located =
      run(locate_sent_copy(bb_.config(), "+14155550132", "Reminder", kGuid, "sms", began, open));
  EXPECT_EQ(located.value(),
            (CopyLook{.copy = std::nullopt, .shared = SendResult{kGuid, "theirs", "SMS"}}));

  auto verified = run(verify_message_sent_with_retries(
      bb_.config(), "SMS;-;+14155550132", "Reminder", kGuid, began, {10ms, 10ms}, owned));
  EXPECT_THAT(bb_text(verified.error()),
              StartsWith("bb_timeout_unverified: BB POST timed out, no webhook event received"));
  verified = run(verify_message_sent_with_retries(bb_.config(), "SMS;-;+14155550132", "Reminder",
                                                  kGuid, began, {10ms, 10ms}, open));
  EXPECT_EQ(bb_text(verified.error()),
            "bb_timeout_unverified: BB POST timed out, and the copy of the text in chat history "
            "(guid=theirs) may be another send's of the same text");
  EXPECT_TRUE(logs_.has("ERROR", "bluebubbles",
                        "Chat-history verify: the text is in chat (guid=theirs) but another send "
                        "of the same text may have made that copy \u2014 acking as UNCERTAIN"));

  // A copy carrying our temporary GUID is proof whatever is open.
  bb_.add_message("SMS;-;+14155550132", FakeBlueBubbles::message("ours", "Reminder", true, kGuid));
  // The `open` predicate would answer true for this copy as well, since it has the same chat and a
  // date; the matching temporary GUID takes precedence.
  verified = run(verify_message_sent_with_retries(bb_.config(), "SMS;-;+14155550132", "Reminder",
                                                  kGuid, began, {10ms, 10ms}, open));
  EXPECT_EQ(verified.value(), (SendResult{kGuid, "ours", std::nullopt}));
}

// The retry tests pass {10ms, 10ms} in place of these waits, so this is the one test here that
// notices a change of the defaults.
TEST(VerifySettingsDefaults, WaitTenThenFifteenSeconds) {
  const VerifySettings settings;
  EXPECT_EQ(settings.first_wait, 10s);
  EXPECT_EQ(settings.second_wait, 15s);
}

}  // namespace
}  // namespace vessaro::bluebubbles
