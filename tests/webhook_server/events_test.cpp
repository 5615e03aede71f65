/*
 * Checks how a received message record is turned into the values passed on: a sender, an inbound
 * message, an outbound confirmation or a delivery update. The small rules for trimming, group
 * GUIDs, email handles and times are tested by themselves, then again through the builders that
 * combine them. The builders differ in strictness: the inbound one refuses a message whose sender
 * is unusable, while the confirmation and the delivery update keep what they can and leave the
 * rest absent.
 */
#include "webhook_server/events.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace vessaro::webhook_server {
namespace {

// The list holds one chat even when the GUID is absent, which is a different case from an empty
// list or no list.
WebhookMessageData with_chat(std::optional<std::string> guid,
                             std::optional<std::string> identifier = std::nullopt) {
  return WebhookMessageData{
      .chats = std::vector<BbChat>{{.guid = std::move(guid), .chat_identifier = identifier}}};
}

// Handle and chat carry different numbers, so the result shows which one was used. The trailing
// U+00A0 shows that trimming covers Unicode blanks as well as ASCII ones.
TEST(ResolveSender, PrefersTheHandleAndTrimsIt) {
  auto message = with_chat("SMS;-;+15550000000", "+15550000000");
  message.handle = HandleInfo{.address = "  +15551112222 \u00a0"};
  EXPECT_EQ(resolve_sender(message), "+15551112222");
}

// The order of the rules matters. A group GUID ends the search before the identifier is looked at;
// otherwise a non-blank identifier wins over the GUID. The GUID itself yields an address only
// after an exact, case-sensitive iMessage, SMS or RCS and the separator ;-; and the rest is taken
// whole, so SMS;-;a;b gives a;b.
TEST(ResolveSender, FollowsTheFirstChatByItsRules) {
  struct Case {
    const char* what;
    WebhookMessageData message;
    std::optional<std::string> sender;
  };
  auto blank_handle = with_chat("iMessage;-;+15553334444");
  blank_handle.handle = HandleInfo{.address = "   "};
  // The first chat has neither GUID nor identifier, while the second would resolve if it were
  // tried, so an empty result proves that the search stops at the first.
  auto two_chats = with_chat(std::nullopt);
  two_chats.chats->push_back(BbChat{.guid = "SMS;-;+15550000000"});
  const Case cases[] = {
      {"a blank handle falls through to the chat", blank_handle, "+15553334444"},
      {"the chat identifier of a one-to-one chat", with_chat("SMS;-;x", " id "), "id"},
      {"the chat identifier of a chat without a GUID", with_chat(std::nullopt, "id"), "id"},
      {"iMessage service", with_chat("iMessage;-;+15553334444"), "+15553334444"},
      {"SMS service", with_chat("SMS;-;+15553334444"), "+15553334444"},
      {"RCS service", with_chat("RCS;-;+15553334444"), "+15553334444"},
      {"the address keeps further separators", with_chat("SMS;-;a;b"), "a;b"},
      {"the address is trimmed", with_chat("SMS;-; a "), "a"},
      {"service any", with_chat("any;-;+15553334444"), std::nullopt},
      {"lower-case imessage", with_chat("imessage;-;+15553334444"), std::nullopt},
      {"lower-case sms", with_chat("sms;-;+15553334444"), std::nullopt},
      {"a group chat, even with an identifier", with_chat("iMessage;+;chat123", "id"),
       std::nullopt},
      {"a blank address", with_chat("SMS;-;  "), std::nullopt},
      {"a wrong separator", with_chat("SMS;x;+1555"), std::nullopt},
      {"no separator at all", with_chat("+15553334444"), std::nullopt},
      {"only the first chat is looked at", two_chats, std::nullopt},
      {"no chats", WebhookMessageData{.chats = std::vector<BbChat>{}}, std::nullopt},
      {"nothing at all", WebhookMessageData{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_sender(c.message), c.sender) << c.what;
  }
}

// The email rule trims the ends but refuses a blank inside, including the ideographic space
// U+3000. non_empty returns the trimmed text, and no value when trimming leaves nothing.
TEST(HandleRules, RecogniseGroupGuidsAndEmailHandles) {
  EXPECT_TRUE(is_group_guid("iMessage;+;chat1"));
  EXPECT_FALSE(is_group_guid("iMessage;-;+1555"));
  EXPECT_TRUE(is_email_handle(" someone@example.com "));
  EXPECT_FALSE(is_email_handle("some one@example.com"));
  EXPECT_FALSE(is_email_handle("some\u3000one@example.com"));
  EXPECT_FALSE(is_email_handle("+15551234567"));
  EXPECT_EQ(non_empty(std::string(" \t x \n")), "x");
  EXPECT_EQ(non_empty(std::string(" \u2003 ")), std::nullopt);
  EXPECT_EQ(non_empty(std::nullopt), std::nullopt);
}

// An absent time and one outside the writable years both give no value, so a caller can't tell
// them apart from the result.
TEST(BbTime, WritesMillisecondsInTheCloudForm) {
  EXPECT_EQ(bb_time(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(bb_time(1500), "1970-01-01T00:00:01.500+00:00");
  EXPECT_EQ(bb_time(-1), "1969-12-31T23:59:59.999+00:00");
  EXPECT_EQ(bb_time(std::nullopt), std::nullopt);
  EXPECT_EQ(bb_time(std::numeric_limits<std::int64_t>::max()), std::nullopt);
  EXPECT_EQ(bb_time(std::numeric_limits<std::int64_t>::min()), std::nullopt);
}

// Nine attachments go in and seven come out, because those with an empty or missing GUID are
// dropped. The body keeps its blanks while the message GUID is trimmed, and the ten-digit number
// gains +1. Defaults replace only missing members: a5 gets application/octet-stream and the name
// attachment, but the empty strings of a6 stay empty. The kind depends on a case-sensitive prefix
// with its slash, so IMAGE/PNG and a bare image are both other.
TEST(BuildInbound, ConvertsAMessageWithItsAttachments) {
  WebhookMessageData message{
      .guid = " m1 ",
      .handle = HandleInfo{.address = "(555) 123-4567"},
      .text = "  hi  ",
      .date_created = 1500,
      .attachments = std::vector<BbAttachment>{
          {.guid = "a1", .mime_type = "image/png", .total_bytes = 10, .transfer_name = "p.png"},
          {.guid = "", .mime_type = "image/png"},
          {.mime_type = "image/png"},
          {.guid = "a2", .mime_type = "IMAGE/PNG"},
          {.guid = "a3", .mime_type = "audio/x-m4a"},
          {.guid = "a4", .mime_type = "video/mp4"},
          {.guid = "a5"},
          {.guid = "a6", .mime_type = "", .transfer_name = ""},
          {.guid = "a7", .mime_type = "image"},
      }};
  auto sms = build_inbound(message);
  ASSERT_TRUE(sms.has_value());
  EXPECT_EQ(sms->phone, "+15551234567");
  EXPECT_EQ(sms->body, "  hi  ");
  EXPECT_EQ(sms->timestamp, "1970-01-01T00:00:01.500+00:00");
  EXPECT_EQ(sms->bb_guid, "m1");
  std::vector<IncomingAttachment> expected{
      {"a1", "image/png", "p.png", "photo", 10},
      {"a2", "IMAGE/PNG", "attachment", "other", 0},
      {"a3", "audio/x-m4a", "attachment", "voice_memo", 0},
      {"a4", "video/mp4", "attachment", "video", 0},
      {"a5", "application/octet-stream", "attachment", "other", 0},
      {"a6", "", "", "other", 0},
      {"a7", "image", "attachment", "other", 0},
  };
  EXPECT_EQ(sms->attachments, expected);
}

// The second date is present but out of range, and it falls back to the clock just as the missing
// one does. An email sender is trimmed but skips phone normalisation, a missing text becomes an
// empty body, and a blank GUID becomes absent.
TEST(BuildInbound, KeepsAnEmailSenderAsWrittenAndStampsAMissingDateWithTheClock) {
  ManualClock clock{std::chrono::sys_days{std::chrono::year{2024} / 5 / 1}};
  for (auto created : {std::optional<std::int64_t>{},
                       std::optional<std::int64_t>{std::numeric_limits<std::int64_t>::max()}}) {
    WebhookMessageData message{
        .guid = "  ", .handle = HandleInfo{.address = " a@b.example "}, .date_created = created};
    auto sms = build_inbound(message, clock);
    ASSERT_TRUE(sms.has_value());
    EXPECT_EQ(sms->phone, "a@b.example");
    EXPECT_EQ(sms->body, "");
    EXPECT_EQ(sms->timestamp, "2024-05-01T00:00:00+00:00");
    EXPECT_EQ(sms->bb_guid, std::nullopt);
  }
}

// Two refusals are kept apart: a group chat gives no sender at all, while a @b is a sender but has
// a blank inside, so it fails the email rule and is then judged as a phone number with 0 digits.
TEST(BuildInbound, RefusesAMessageWithoutAUsableSender) {
  EXPECT_EQ(build_inbound(with_chat("iMessage;+;chat1", "+15551234567")),
            std::unexpected(InboundRefusal{NoSender{}}));
  auto refused = build_inbound(WebhookMessageData{.handle = HandleInfo{.address = "a @b"}});
  ASSERT_FALSE(refused.has_value());
  // The check must stop the test here, since std::get throws if the error holds the other
  // alternative.
  ASSERT_TRUE(std::holds_alternative<InvalidPhone>(refused.error()));
  EXPECT_EQ(std::get<InvalidPhone>(refused.error()).error,
            "Phone number too short (0 digits from 'a @b'): E.164 requires at least 7");
}

// Unlike the sender search, this one goes past group, blank and missing GUIDs until it finds a
// usable one, and returns it trimmed. The service is the text before the first semicolon.
TEST(OutboundChat, TakesTheFirstOneToOneChatAndItsService) {
  WebhookMessageData message{.chats = std::vector<BbChat>{
                                 {.guid = "iMessage;+;chat1"},
                                 {.guid = "  "},
                                 {},
                                 {.guid = " SMS;-;+15551234567 "},
                                 {.guid = "iMessage;-;+15559999999"},
                             }};
  EXPECT_EQ(outbound_chat(message),
            (std::pair<std::string, std::optional<std::string>>{"SMS;-;+15551234567", "SMS"}));
  // Without a semicolon the whole GUID counts as the service; with nothing before it, as in
  // ;-;+1555, the service is absent.
  EXPECT_EQ(outbound_chat(with_chat("lonely")),
            (std::pair<std::string, std::optional<std::string>>{"lonely", "lonely"}));
  EXPECT_EQ(outbound_chat(with_chat(" ;-;+1555")),
            (std::pair<std::string, std::optional<std::string>>{";-;+1555", std::nullopt}));
  EXPECT_EQ(outbound_chat(with_chat("iMessage;+;chat1")), std::nullopt);
  EXPECT_EQ(outbound_chat(WebhookMessageData{}), std::nullopt);
}

// The GUID keeps its blanks, the empty temporary GUID stays present and the date stays in raw
// milliseconds, in contrast to the inbound builder.
TEST(OutboundConfirmationBuilder, KeepsWhatWasReceivedAndNormalisesWhatItCan) {
  WebhookMessageData message{.guid = " g ",
                             .handle = HandleInfo{.address = "555 123 4567"},
                             .text = "sent text",
                             .date_created = -5,
                             .temp_guid = "",
                             .chats = std::vector<BbChat>{{.guid = "iMessage;-;+15551234567"}}};
  EXPECT_EQ(build_outbound_confirmation(message), (OutboundConfirmation{
                                                      .date_created = -5,
                                                      .guid = " g ",
                                                      .phone = "+15551234567",
                                                      .body = "sent text",
                                                      .temp_guid = "",
                                                      .chat_guid = "iMessage;-;+15551234567",
                                                      .chat_service = "iMessage",
                                                  }));

  // A handle that can't be normalised is not refused but passed on trimmed, and a group chat
  // leaves both chat members absent.
  message.handle = HandleInfo{.address = " short "};
  message.chats = std::vector<BbChat>{{.guid = "iMessage;+;group"}};
  auto confirmation = build_outbound_confirmation(message);
  EXPECT_EQ(confirmation.phone, "short");
  EXPECT_EQ(confirmation.chat_guid, std::nullopt);
  EXPECT_EQ(confirmation.chat_service, std::nullopt);

  EXPECT_EQ(build_outbound_confirmation(WebhookMessageData{}), OutboundConfirmation{});
}

// The two times are converted independently. One that is out of range is left absent, and the
// update is still built with its GUID.
TEST(DeliveryUpdateBuilder, GivesEachTimeThatIsInRange) {
  EXPECT_EQ(build_delivery_update(WebhookMessageData{.guid = "g", .date_delivered = 0}),
            (DeliveryUpdate{.guid = "g", .delivered_at = "1970-01-01T00:00:00+00:00"}));
  EXPECT_EQ(build_delivery_update(WebhookMessageData{.guid = "g", .date_read = 1500}),
            (DeliveryUpdate{.guid = "g", .read_at = "1970-01-01T00:00:01.500+00:00"}));
  EXPECT_EQ(build_delivery_update(WebhookMessageData{
                .guid = "g", .date_delivered = std::numeric_limits<std::int64_t>::max()}),
            DeliveryUpdate{.guid = "g"});
}

TEST(CharacterCount, CountsUnicodeCharacters) {
  EXPECT_EQ(character_count(""), 0u);
  EXPECT_EQ(character_count("h\u00e9llo \U0001F600"), 7u);
  // Long texts are counted a word at a time: characters of every width across word boundaries,
  // and a stray continuation byte, which starts no character.
  std::string text;
  // Each round adds 10 bytes and 4 characters of one, two, three and four bytes. With eight-byte
  // words the end moves to 2, 4, 6 and then 0 bytes past a boundary, and the leading stray byte
  // shifts the whole text by one more, so characters straddle words in many positions.
  for (std::size_t n = 1; n <= 12; ++n) {
    text += "h\u00e9\u2014\U0001F600";
    EXPECT_EQ(character_count(text), 4 * n) << text.size() << " bytes";
    EXPECT_EQ(character_count(text + "\x80"), 4 * n);
    EXPECT_EQ(character_count("\x80" + text + "a"), 4 * n + 1);
  }
}

}  // namespace
}  // namespace vessaro::webhook_server
