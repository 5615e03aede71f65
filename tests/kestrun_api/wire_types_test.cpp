/*
 * Pins the JSON form of the records exchanged with the cloud, without a server. Records to be sent
 * are built in memory and serialised with to_json; records that arrive are decoded from literals
 * through two helpers, one for success and one for the error text. Whole strings are mostly
 * compared, so key order, the choice between null and a left-out key, and the wording of errors
 * are all fixed here. Records that go both ways are read and written back to the same text.
 */
#include "kestrun_api/wire_types.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vessaro::kestrun_api {
namespace {

using ::testing::HasSubstr;

// A failed decode does not stop the test: it goes on with a default-built T, so T must be default
// constructible. The streamed error() is evaluated only when the check fails, which is when an
// error exists.
template <typename T>
T read_ok(std::string_view text) {
  auto value = from_json_text<T>(text);
  EXPECT_TRUE(value.has_value()) << text << " -> " << value.error();
  return value.value_or(T{});
}

// If the text decodes after all, the result is an empty string, so the caller's comparison with
// the expected message fails as well.
template <typename T>
std::string read_error(std::string_view text) {
  auto value = from_json_text<T>(text);
  EXPECT_FALSE(value.has_value()) << text;
  return value.has_value() ? std::string() : value.error();
}

// ---- Records sent to the cloud ------------------------------------------------------------------

TEST(OutboundAckJson, WritesErrorAsNullAndLeavesOutAbsentGuidAndService) {
  // The record is filled by position, and several members in a row are strings, so a change in the
  // struct's order could shift values without a compile error.
  OutboundAck ack{"m1",         "r1",        "sent", std::nullopt, "2024-05-01T10:00:00.123+00:00",
                  std::nullopt, std::nullopt};
  EXPECT_EQ(to_json(ack), R"({"message_id":"m1","relay_id":"r1","status":"sent","error":null,)"
                          R"("sent_at":"2024-05-01T10:00:00.123+00:00"})");

  // The quotes inside the error must come out escaped. Once they are set, the GUID and the service
  // appear after sent_at.
  ack.status = "failed";
  ack.error = "BlueBubbles error: \"boom\"";
  ack.bb_message_guid = "g-1";
  ack.actual_service = "iMessage";
  EXPECT_EQ(to_json(ack),
            R"({"message_id":"m1","relay_id":"r1","status":"failed",)"
            R"("error":"BlueBubbles error: \"boom\"","sent_at":"2024-05-01T10:00:00.123+00:00",)"
            R"("bb_message_guid":"g-1","actual_service":"iMessage"})");
}

TEST(InboundMessageRequestJson, WritesFourKeysWithoutAttachmentsOrGuid) {
  InboundMessageRequest request{"+15551234567", "",           "2024-05-01T10:00:00+00:00",
                                "r1",           std::nullopt, std::nullopt};
  EXPECT_EQ(to_json(request),
            R"({"phone":"+15551234567","body":"","timestamp":"2024-05-01T10:00:00+00:00",)"
            R"("relay_id":"r1"})");

  // A list that is present but empty is written as [], whereas nullopt above left the key out.
  request.attachments = std::vector<InboundAttachment>{};
  EXPECT_EQ(to_json(request),
            R"({"phone":"+15551234567","body":"","timestamp":"2024-05-01T10:00:00+00:00",)"
            R"("relay_id":"r1","attachments":[]})");

  // Within an attachment an absent storage_path is written as null, unlike the optional keys of
  // the request around it.
  request.attachments->push_back({std::nullopt, "image/jpeg", "a.jpg", 2048, "photo"});
  request.attachments->push_back({"org/x/b.mov", "video/quicktime", "b.mov", 9, "video"});
  request.bb_guid = "bb-7";
  EXPECT_EQ(to_json(request),
            R"({"phone":"+15551234567","body":"","timestamp":"2024-05-01T10:00:00+00:00",)"
            R"("relay_id":"r1","attachments":[)"
            R"({"storage_path":null,"mime_type":"image/jpeg","filename":"a.jpg",)"
            R"("size_bytes":2048,"media_category":"photo"},)"
            R"({"storage_path":"org/x/b.mov","mime_type":"video/quicktime","filename":"b.mov",)"
            R"("size_bytes":9,"media_category":"video"}],"bb_guid":"bb-7"})");
}

TEST(ImessageCheckAckJson, WritesOnlyTheMemberThatIsPresent) {
  // Both result and error are left out when absent. This differs from OutboundAck, where an absent
  // error is written as null.
  EXPECT_EQ(to_json(ImessageCheckAck{"c1", "r1", "sms", std::nullopt}),
            R"({"check_id":"c1","relay_id":"r1","result":"sms"})");
  EXPECT_EQ(to_json(ImessageCheckAck{"c1", "r1", std::nullopt, "BlueBubbles error: down"}),
            R"({"check_id":"c1","relay_id":"r1","error":"BlueBubbles error: down"})");
}

// ---- Records read from the cloud and written to the UI -----------------------------------------

TEST(PingResponseJson, RoundTripsAndLeavesOutAnAbsentRelayPhone) {
  // The literal already has the writer's key order, which is why reading and writing it gives back
  // the same text.
  const char* text =
      R"({"org_id":"o1","org_name":"Acme","flows":[{"id":"f1","name":"Main","lead_count":3},)"
      R"({"id":"f2","name":"Other","lead_count":0}],"relay_phone":"+15550001111"})";
  auto ping = read_ok<PingResponse>(text);
  EXPECT_EQ(ping.flows.size(), 2u);
  EXPECT_EQ(to_json(ping), text);

  // The keys come in another order, relay_phone is null and plan is unknown. All three are
  // accepted, and the output returns to the fixed order without the phone.
  auto without_phone = read_ok<PingResponse>(
      R"({"flows":[],"relay_phone":null,"org_name":"Acme","org_id":"o1","plan":"pro"})");
  EXPECT_EQ(without_phone.relay_phone, std::nullopt);
  EXPECT_EQ(to_json(without_phone), R"({"org_id":"o1","org_name":"Acme","flows":[]})");
}

TEST(PingResponseJson, RejectsTheWholeReplyForOneBadMember) {
  // An error starts with the path to the bad member, such as flows[0].lead_count, and then gives
  // the reason; at the top level there is no path. A missing member is reported at the object that
  // lacks it, here flows[0]. The numbers -1 and 4294967296 are integers outside the range of 0 to
  // 4294967295 and so have an invalid value, while 2.5 has an invalid type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"org_name":"A","flows":[]})", "missing field `org_id`"},
      {R"({"org_id":"o","org_id":"p","org_name":"A","flows":[]})", "duplicate field `org_id`"},
      {R"({"org_id":"o","org_name":"A","flows":[{"id":"f","name":"n","lead_count":-1}]})",
       "flows[0].lead_count: invalid value: integer `-1`, expected u32"},
      {R"({"org_id":"o","org_name":"A","flows":[{"id":"f","name":"n","lead_count":2.5}]})",
       "flows[0].lead_count: invalid type: floating point `2.5`, expected u32"},
      {R"({"org_id":"o","org_name":"A","flows":[{"id":"f","name":"n","lead_count":4294967296}]})",
       "flows[0].lead_count: invalid value: integer `4294967296`, expected u32"},
      {R"({"org_id":"o","org_name":"A","flows":[{"id":"f","lead_count":1}]})",
       "flows[0]: missing field `name`"},
      {R"({"org_id":"o","org_name":"A","flows":null})",
       "flows: invalid type: null, expected a sequence"},
      {R"({"org_id":"o","org_name":"A","flows":[],"relay_phone":15550001111})",
       "relay_phone: invalid type: integer `15550001111`, expected a string"},
      {R"([{"org_id":"o"}])", "invalid type: sequence, expected struct PingResponse"},
  };
  for (const auto& [text, error] : cases) {
    EXPECT_EQ(read_error<PingResponse>(text), error) << text;
  }
  // Only a fragment is matched for texts that are not valid JSON. The second text is a complete
  // object followed by a stray x, which must be refused and not cut off.
  EXPECT_THAT(read_error<PingResponse>("<html>500</html>"), HasSubstr("syntax error"));
  EXPECT_THAT(read_error<PingResponse>(R"({"org_id":"o","org_name":"A","flows":[]} x)"),
              HasSubstr("expected end of input"));
}

TEST(OutboundMessageJson, ReadsDefaultsAndWritesAllTenKeys) {
  // Two kinds of default meet here. A missing body, type or flag becomes an empty string or false,
  // while the other missing members stay unset and are written as null, so the output has all ten
  // keys whatever came in.
  auto message = read_ok<OutboundMessage>(R"({"phone":"555-1234","message_id":"m1"})");
  EXPECT_EQ(message.body, "");
  EXPECT_EQ(message.type, "");
  EXPECT_FALSE(message.imessage_gated);
  EXPECT_FALSE(message.alert);
  EXPECT_EQ(message.lead_id, std::nullopt);
  EXPECT_EQ(message.attachments, std::nullopt);
  EXPECT_EQ(to_json(message),
            R"({"message_id":"m1","lead_id":null,"lead_name":null,"phone":"555-1234","body":"",)"
            R"("queued_at":null,"type":"","attachments":null,"imessage_gated":false,)"
            R"("alert":false})");

  // In an optional member, null reads the same as a missing key.
  auto with_null_name =
      read_ok<OutboundMessage>(R"({"message_id":"m1","phone":"p","lead_name":null})");
  EXPECT_EQ(with_null_name.lead_name, std::nullopt);
}

TEST(OutboundMessageJson, RoundTripsEveryMemberWithAttachments) {
  // The dash in the body must come back as raw UTF-8 and not as an escape. The second attachment
  // spells out null for each member and must equal a default-built one.
  const char* text =
      R"({"message_id":"m1","lead_id":"l1","lead_name":"Ann","phone":"+15551234567",)"
      R"("body":"Hi — there","queued_at":"2024-05-01T10:00:00Z","type":"iMessage",)"
      R"("attachments":[{"download_url":"https://x/y","mime_type":"image/png","filename":"y.png",)"
      R"("storage_path":"s/y.png","media_category":"photo","size_bytes":12},)"
      R"({"download_url":null,"mime_type":null,"filename":null,"storage_path":null,)"
      R"("media_category":null,"size_bytes":null}],"imessage_gated":true,"alert":true})";
  auto message = read_ok<OutboundMessage>(text);
  ASSERT_TRUE(message.attachments.has_value());
  EXPECT_EQ(message.attachments->at(1), OutboundAttachment{});
  EXPECT_EQ(to_json(message), text);
  // A list is written as its records joined by commas without spaces, and an empty list as [].
  EXPECT_EQ(to_json(std::vector<OutboundMessage>{}), "[]");
  EXPECT_EQ(to_json(std::vector<OutboundMessage>{message, message}),
            std::string("[") + text + "," + text + "]");
}

TEST(OutboundMessageJson, RejectsNullInADefaultedMemberAndFailsThePollReply) {
  // The default applies only when the key is missing. A null in body or alert is an error, in
  // contrast to the null lead_name accepted above.
  EXPECT_EQ(read_error<OutboundMessage>(R"({"message_id":"m1","phone":"p","body":null})"),
            "body: invalid type: null, expected a string");
  EXPECT_EQ(read_error<OutboundMessage>(R"({"message_id":"m1","phone":"p","alert":null})"),
            "alert: invalid type: null, expected a boolean");
  EXPECT_EQ(read_error<OutboundMessage>(
                R"({"message_id":"m1","phone":"p","attachments":[{"size_bytes":"12"}]})"),
            "attachments[0].size_bytes: invalid type: string \"12\", expected i64");
  // The first message is fine, yet the whole poll fails because of the second; the index in the
  // path, messages[1], tells which one it was.
  EXPECT_EQ(read_error<OutboundPendingWrapper>(
                R"({"messages":[{"message_id":"a","phone":"p"},{"message_id":"b","phone":"p",)"
                R"("body":null}]})"),
            "messages[1].body: invalid type: null, expected a string");
}

TEST(PendingOutboundWrappers, ReadTheirOneMemberAndSkipTheRest) {
  EXPECT_EQ(read_error<OutboundPendingWrapper>(R"({"watch_phones":[]})"),
            "missing field `messages`");
  EXPECT_TRUE(read_ok<OutboundPendingWrapper>(R"({"messages":[]})").messages.empty());

  // The entry in messages is not looked at, because this wrapper reads only watch_phones, whose
  // absence means an empty list.
  EXPECT_TRUE(read_ok<WatchPhonesWrapper>(R"({"messages":[{"bad":1}]})").watch_phones.empty());
  // The entries are taken as plain text, so a value that is not a phone number passes too.
  EXPECT_EQ(read_ok<WatchPhonesWrapper>(R"({"watch_phones":["+1555","a@b.c"]})").watch_phones,
            (std::vector<std::string>{"+1555", "a@b.c"}));
  EXPECT_EQ(read_error<WatchPhonesWrapper>(R"({"watch_phones":null})"),
            "watch_phones: invalid type: null, expected a sequence");
  // The message says "struct Wrapper" and not the C++ type's name, so renaming the type must not
  // alter this text.
  EXPECT_EQ(read_error<WatchPhonesWrapper>(R"(["+1555"])"),
            "invalid type: sequence, expected struct Wrapper");
}

TEST(LeadsResponseJson, RoundTripsAndWritesAbsentOptionalsAsNull) {
  const char* full =
      R"({"leads":[{"id":"l1","name":"Ann","phone":"+1555","flow_id":"f1","flow_name":"Main",)"
      R"("status_name":"New","needs_reply":true,"responded_count":2,)"
      R"("last_message_preview":"ok","last_message_at":"2024-05-01T10:00:00Z"}],)"
      R"("next_cursor":"c2"})";
  EXPECT_EQ(to_json(read_ok<LeadsResponse>(full)), full);

  // phone, the two last_message members and next_cursor are missing from the input and come out as
  // null, so a sparse reply grows when it is written back.
  auto sparse = read_ok<LeadsResponse>(
      R"({"leads":[{"id":"l1","name":"Ann","flow_id":"f1","flow_name":"Main",)"
      R"("status_name":"New","needs_reply":false,"responded_count":0}]})");
  EXPECT_EQ(to_json(sparse),
            R"({"leads":[{"id":"l1","name":"Ann","phone":null,"flow_id":"f1","flow_name":"Main",)"
            R"("status_name":"New","needs_reply":false,"responded_count":0,)"
            R"("last_message_preview":null,"last_message_at":null}],"next_cursor":null})");

  // needs_reply has no default: unlike the flags of OutboundMessage, a lead without it fails the
  // whole reply.
  EXPECT_EQ(read_error<LeadsResponse>(
                R"({"leads":[{"id":"l1","name":"Ann","flow_id":"f1","flow_name":"Main",)"
                R"("status_name":"New","responded_count":0}]})"),
            "leads[0]: missing field `needs_reply`");
}

TEST(MessageHistoryResponseJson, RoundTripsAndWritesAbsentOptionalsAsNull) {
  // An attachment's size is signed, so -1 passes through unchanged, unlike the u32 counts
  // elsewhere. The timestamp is carried as text and keeps its ".5".
  const char* full =
      R"({"messages":[{"id":"h1","direction":"inbound","body":"yo","phone":"+1555",)"
      R"("timestamp":"2024-05-01T10:00:00.5Z","status":"received","type":"sms",)"
      R"("attachments":[{"storage_path":"s","download_url":"u","mime_type":"image/gif",)"
      R"("filename":"a.gif","size_bytes":-1,"media_category":"photo"}]}],"has_more":true})";
  EXPECT_EQ(to_json(read_ok<MessageHistoryResponse>(full)), full);

  // has_more comes first in the input but last in the output. The missing body turns into an empty
  // string, the missing type into null, and the empty attachment into six null keys.
  auto sparse = read_ok<MessageHistoryResponse>(
      R"({"has_more":false,"messages":[{"id":"h1","direction":"outbound","phone":"p",)"
      R"("status":"sent","attachments":[{}]}]})");
  EXPECT_EQ(to_json(sparse),
            R"({"messages":[{"id":"h1","direction":"outbound","body":"","phone":"p",)"
            R"("timestamp":null,"status":"sent","type":null,"attachments":[{"storage_path":null,)"
            R"("download_url":null,"mime_type":null,"filename":null,"size_bytes":null,)"
            R"("media_category":null}]}],"has_more":false})");

  EXPECT_EQ(read_error<MessageHistoryResponse>(R"({"messages":[]})"), "missing field `has_more`");
}

// ---- Records only read --------------------------------------------------------------------------

TEST(AckResponseJson, DefaultsBothFlagsToFalse) {
  EXPECT_EQ(read_ok<AckResponse>("{}"), (AckResponse{false, false}));
  EXPECT_EQ(read_ok<AckResponse>(R"({"ok":true,"already_acked":true,"note":1})"),
            (AckResponse{true, true}));
  // At this level a wrong type is a plain error. It is acknowledge_outbound that turns such a
  // reply into ok = true.
  EXPECT_EQ(read_error<AckResponse>(R"({"ok":"yes"})"),
            "ok: invalid type: string \"yes\", expected a boolean");
  EXPECT_THAT(read_error<AckResponse>(""), HasSubstr("unexpected end of input"));
}

TEST(InboundMessageResponseJson, ReadsTheStatusAndTheOptionalDetails) {
  // lead_id is given as null here and must equal the unset member of the expected record.
  auto unmatched = read_ok<InboundMessageResponse>(
      R"({"status":"unmatched","matched":false,"message":"no lead","phone_normalized":"+1555",)"
      R"("flows_searched":3,"leads_checked":120,"lead_id":null})");
  EXPECT_EQ(unmatched, (InboundMessageResponse{"unmatched", false, std::nullopt, std::nullopt,
                                               std::nullopt, "no lead", "+1555", 3u, 120u}));
  // With only the status given, the other members must keep the values of a default-built record.
  InboundMessageResponse ok;
  ok.status = "ok";
  EXPECT_EQ(read_ok<InboundMessageResponse>(R"({"status":"ok"})"), ok);
  EXPECT_EQ(read_error<InboundMessageResponse>(R"({"matched":true})"), "missing field `status`");
  EXPECT_EQ(read_error<InboundMessageResponse>(R"({"status":"ok","leads_checked":-2})"),
            "leads_checked: invalid value: integer `-2`, expected u32");
}

TEST(MediaUploadResponseJson, RequiresTheStoragePath) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold and would round to 9007199254740992.
  // The exact match shows that the size is read as an integer all the way.
  EXPECT_EQ(read_ok<MediaUploadResponse>(
                R"({"storage_path":"s/a.jpg","download_url":"u","mime_type":"image/jpeg",)"
                R"("size_bytes":9007199254740993})"),
            (MediaUploadResponse{"s/a.jpg", "u", "image/jpeg", 9007199254740993}));
  EXPECT_EQ(read_error<MediaUploadResponse>(R"({"download_url":"u"})"),
            "missing field `storage_path`");
}

TEST(ImessageCheckBatchResponseJson, ReadsChecksAndRequiresTheirIds) {
  // The first check has a reason but neither flow_id nor lead_id, and the second the reverse, so
  // these members are optional independently of one another.
  auto batch = read_ok<ImessageCheckBatchResponse>(
      R"({"checks":[{"check_id":"c1","org_id":"o","phone":"+1555","reason":"new_lead"},)"
      R"({"check_id":"c2","org_id":"o","phone":"p","flow_id":"f","lead_id":"l"}]})");
  ASSERT_EQ(batch.checks.size(), 2u);
  EXPECT_EQ(batch.checks[0],
            (ImessageCheckRequest{"c1", "o", "+1555", std::nullopt, std::nullopt, "new_lead"}));
  EXPECT_TRUE(read_ok<ImessageCheckBatchResponse>(R"({"checks":[]})").checks.empty());
  EXPECT_EQ(read_error<ImessageCheckBatchResponse>(R"({})"), "missing field `checks`");
  EXPECT_EQ(read_error<ImessageCheckBatchResponse>(R"({"checks":[{"check_id":"c1","phone":"p"}]})"),
            "checks[0]: missing field `org_id`");
}

// Decoding an error body is all or nothing and reports no failure: one bad member empties the
// record, so {"message":"m","retry_after":-1} loses its message too. A null counts as absent,
// while a retry_after of 0 is kept as a value. The client's error mapping depends on this for its
// "Unknown error" text and its default of 5 seconds.
TEST(ErrorBodyJson, ReadsWhatDecodesAndEmptiesEverythingElse) {
  struct Case {
    const char* text;
    ErrorBody expected;
  };
  const Case cases[] = {
      {R"({"error":"key_expired","message":"Your key expired"})",
       {"key_expired", "Your key expired", std::nullopt}},
      {R"({"retry_after":12})", {std::nullopt, std::nullopt, 12u}},
      {R"({"retry_after":0,"message":null,"error":null})", {std::nullopt, std::nullopt, 0u}},
      {R"({"error":"x","retry_after":"12"})", {}},
      {R"({"message":"m","retry_after":-1})", {}},
      {R"({"message":"m","retry_after":1.5})", {}},
      {R"({"message":"a","message":"b"})", {}},
      {R"({"error":42})", {}},
      {"<html><body>Internal Server Error</body></html>", {}},
      {"", {}},
      {R"(["error"])", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error_body(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace vessaro::kestrun_api
