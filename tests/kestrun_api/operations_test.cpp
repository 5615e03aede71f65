/*
 * Runs the cloud client's operations against a fake cloud and checks both directions: the request
 * as it was sent, and the value or VessaroError made from the reply. A test usually sets the reply
 * for a path, runs the operation to its end on the shared runtime, and then reads what the fake
 * recorded. Recorded requests pile up within a test, so a loop that calls only_request has to
 * clear them before each round.
 */
#include "kestrun_api/operations.hpp"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud_fixture.hpp"
#include "platform/os_info.hpp"

namespace vessaro::kestrun_api {
namespace {

using fakes::FakeCloud;
using fakes::NameValue;
using fakes::RecordedRequest;
using fakes::Reply;
using testing::CloudTest;
using ::testing::HasSubstr;

using Query = std::vector<NameValue>;

// Helpers for reading back what the fake cloud recorded; `cloud_` comes from CloudTest, so each
// test has its own.
class CloudOperations : public CloudTest {
 protected:
  // Expects one request since the last clear_requests. The check is an EXPECT because gtest's
  // ASSERT macros cannot be used in a function that returns a value. After a failure the code goes
  // on, so an empty list yields a blank request instead of a call to front() on nothing.
  RecordedRequest only_request() {
    auto requests = cloud_.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests.front();
  }

  // The convention every request follows: bearer key and no header of our own.
  static void expect_convention(const RecordedRequest& r, std::string_view method,
                                std::string_view path) {
    // The key is fixed here, so only tests that call with "key-1" can use this helper.
    EXPECT_EQ(r.method, method);
    EXPECT_EQ(r.path, path);
    EXPECT_EQ(r.header("Authorization"), "Bearer key-1");
    // nullopt means that the header is absent, which is different from present and empty.
    EXPECT_EQ(r.header("User-Agent"), std::nullopt);
    // The upload is left out because its content type is multipart with a boundary; its own test
    // checks that. The other POST requests must carry their parameters in the body alone, hence
    // the empty query.
    if (method == "POST" && path != FakeCloud::kMediaUpload) {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_TRUE(r.raw_query.empty());
    }
  }
};

TEST_F(CloudOperations, PingSendsItsFourKeysInOrderWithANullPhone) {
  // `extra` is a member the reply type does not have; it must be skipped without failing the
  // reply.
  cloud_.set_reply(FakeCloud::kPing,
                   Reply::json(200, R"({"org_id":"o1","org_name":"Acme","extra":[1],
                     "flows":[{"id":"f1","name":"Leads","lead_count":3}],"relay_phone":"+1555"})"));
  auto reply = run(ping("key-1", "relay_abc", std::nullopt));
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(*reply, (PingResponse{"o1", "Acme", {{"f1", "Leads", 3}}, "+1555"}));

  auto r = only_request();
  expect_convention(r, "POST", FakeCloud::kPing);
  // The body is compared as text, so the order of the keys counts, and a missing phone must appear
  // as null and not be left out. The system version depends on the machine and is asked for at run
  // time; the app version is written out and has to follow the product's.
  EXPECT_EQ(r.body, R"({"app_version":"1.0.7","os_version":")" + os_info::os_version() +
                        R"(","phone_number":null,"relay_id":"relay_abc"})");
}

TEST_F(CloudOperations, PingCarriesThePhoneWhenGiven) {
  ASSERT_TRUE(run(ping("key-1", "relay_abc", "+15551234567")).has_value());
  // The text matched runs on into the next key, so it also fixes the phone's place before
  // relay_id.
  EXPECT_THAT(only_request().body, HasSubstr(R"("phone_number":"+15551234567","relay_id")"));
}

TEST_F(CloudOperations, APingReplyWithABadMemberFailsWholeAsNetwork) {
  // In turn: `flows` missing, a repeated key, a negative count, a count of 2^32 (one more than 32
  // unsigned bits hold), an array in place of the object, and no JSON at all. One bad member fails
  // the whole reply, even though org_id could be read.
  for (
      std::string_view body :
      {R"({"org_id":"o1","org_name":"Acme"})",
       R"({"org_id":"o1","org_id":"o2","org_name":"Acme","flows":[]})",
       R"({"org_id":"o1","org_name":"Acme","flows":[{"id":"f","name":"n","lead_count":-1}]})",
       R"({"org_id":"o1","org_name":"Acme","flows":[{"id":"f","name":"n","lead_count":4294967296}]})",
       R"([1,2])", "not json"}) {
    cloud_.set_reply(FakeCloud::kPing, Reply::json(200, std::string(body)));
    auto reply = run(ping("key-1", "relay_abc", std::nullopt));
    ASSERT_FALSE(reply.has_value()) << body;
    EXPECT_TRUE(reply.error().is<errors::Network>()) << body;
    EXPECT_TRUE(reply.error().display().starts_with("Network error: ")) << body;
  }
  // The strict parser's own message is passed on behind the "Network error: " prefix.
  cloud_.set_reply(FakeCloud::kPing,
                   Reply::json(200, R"({"org_id":"o1","org_id":"o2","org_name":"A","flows":[]})"));
  EXPECT_EQ(run(ping("key-1", "r", std::nullopt)).error().display(),
            "Network error: duplicate field `org_id`");
}

// A member nested 100,000 deep (200 KB), even one the reply's reader would skip, makes the reply
// unreadable: the value would overflow the stack of whatever copied or wrote it out.
TEST_F(CloudOperations, AReplyNestedFarTooDeepIsUnreadable) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  cloud_.set_reply(
      FakeCloud::kPing,
      Reply::json(200, R"({"org_id":"o1","org_name":"Acme","flows":[],"extra":)" + deep + "}"));
  EXPECT_EQ(run(ping("key-1", "r", std::nullopt)).error().display(),
            "Network error: nesting deeper than 128 levels");
  // With an error status the unreadable body does not turn the failure into a Network error. The
  // status is kept, and since `message` cannot be read either, the text falls back to "Unknown
  // error" and not "m".
  cloud_.set_reply(FakeCloud::kOutboundPending,
                   Reply::json(500, R"({"message":"m","error":"x","more":)" + deep + "}"));
  EXPECT_EQ(run(get_outbound_pending("key-1", "r")).error().display(),
            "API error (500): Unknown error");
}

TEST_F(CloudOperations, PendingOutboundPollsWithTheRelayIdAndNeedsItsList) {
  // The message has no `body`, and that is accepted; compare the null one at the end of this test.
  cloud_.set_reply(FakeCloud::kOutboundPending,
                   Reply::json(200, R"({"messages":[{"message_id":"m1","phone":"+1555"}]})"));
  auto reply = run(get_outbound_pending("key-1", "relay_abc"));
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  ASSERT_EQ(reply->size(), 1u);
  EXPECT_EQ((*reply)[0].message_id, "m1");
  auto r = only_request();
  expect_convention(r, "GET", FakeCloud::kOutboundPending);
  EXPECT_EQ(r.query, (Query{{"relay_id", "relay_abc"}}));

  // An empty list is an ordinary answer, while a missing list is an error, so a reply of the wrong
  // shape is not taken for "nothing to send".
  cloud_.set_reply(FakeCloud::kOutboundPending, Reply::json(200, R"({"messages":[]})"));
  auto empty = run(get_outbound_pending("key-1", "relay_abc"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  cloud_.set_reply(FakeCloud::kOutboundPending, Reply::json(200, R"({"watch_phones":[]})"));
  auto missing = run(get_outbound_pending("key-1", "relay_abc"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Network error: missing field `messages`");

  // A `body` that is present but null fails the reply, although an absent one is accepted.
  cloud_.set_reply(
      FakeCloud::kOutboundPending,
      Reply::json(200, R"({"messages":[{"message_id":"m1","phone":"p","body":null}]})"));
  EXPECT_TRUE(run(get_outbound_pending("key-1", "r")).error().is<errors::Network>());
}

TEST_F(CloudOperations, WatchPhonesAsksWithTheWatchFlagAndDefaultsToNone) {
  // The entry in `messages` has none of a pending message's fields. The reply is still read,
  // because this operation takes only `watch_phones` from the answer, though it polls the same
  // path as get_outbound_pending.
  cloud_.set_reply(FakeCloud::kOutboundPending,
                   Reply::json(200, R"({"messages":[{"bogus":true}],"watch_phones":["+1","+2"]})"));
  auto reply = run(get_watch_phones("key-1", "relay_abc"));
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(*reply, (std::vector<std::string>{"+1", "+2"}));
  auto r = only_request();
  expect_convention(r, "GET", FakeCloud::kOutboundPending);
  EXPECT_EQ(r.query, (Query{{"relay_id", "relay_abc"}, {"watch", "1"}}));

  // Here a missing list means no phones, unlike `messages` in the pending poll.
  cloud_.set_reply(FakeCloud::kOutboundPending, Reply::json(200, R"({"messages":[]})"));
  auto none = run(get_watch_phones("key-1", "relay_abc"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // The leniency ends at the top level: a bare array is refused even though it looks like the list
  // itself.
  cloud_.set_reply(FakeCloud::kOutboundPending, Reply::json(200, R"(["+1"])"));
  EXPECT_TRUE(run(get_watch_phones("key-1", "relay_abc")).error().is<errors::Network>());
}

TEST_F(CloudOperations, AcknowledgementPostsTheAckAndReadsItsReplyLeniently) {
  OutboundAck ack{.message_id = "m1",
                  .relay_id = "relay_abc",
                  .status = "sent",
                  .error = std::nullopt,
                  .sent_at = "2024-01-02T03:04:05.678+00:00",
                  .bb_message_guid = "guid-1",
                  .actual_service = std::nullopt};
  struct Case {
    Reply reply;
    AckResponse expected;
  };
  // Once the status is a success, a body that cannot be read counts as accepted: empty, plain
  // text, or `ok` of the wrong type. A readable object is taken at its word, so {} without `ok`
  // gives ok = false. This is the case to watch when changing the reader or its defaults.
  for (const auto& c : std::vector<Case>{
           {Reply::json(200, ""), {.ok = true, .already_acked = false}},
           {Reply::text(200, "thanks"), {.ok = true, .already_acked = false}},
           {Reply::json(200, R"({"ok":"yes"})"), {.ok = true, .already_acked = false}},
           {Reply::json(200, R"({"ok":true,"already_acked":true})"),
            {.ok = true, .already_acked = true}},
           {Reply::json(200, "{}"), {.ok = false, .already_acked = false}},
       }) {
    cloud_.clear_requests();
    cloud_.set_reply(FakeCloud::kOutboundAck, c.reply);
    auto reply = run(acknowledge_outbound("key-1", ack));
    ASSERT_TRUE(reply.has_value()) << c.reply.body;
    EXPECT_EQ(*reply, c.expected) << c.reply.body;
    auto r = only_request();
    expect_convention(r, "POST", FakeCloud::kOutboundAck);
    // The expected body comes from to_json itself, so this proves that the acknowledgement is sent
    // unchanged, not what its fields look like.
    EXPECT_EQ(r.body, to_json(ack));
  }
  // The error name decides here: a 403 with key_expired becomes an expired key, while the same
  // body under a 401 gives an invalid key in the last test.
  cloud_.set_reply(FakeCloud::kOutboundAck, Reply::json(403, R"({"error":"key_expired"})"));
  EXPECT_EQ(run(acknowledge_outbound("key-1", ack)).error(), VessaroError::expired_api_key());
}

TEST_F(CloudOperations, InboundMessagePostsTheRequestAndReadsTheMatch) {
  InboundMessageRequest request{.phone = "+15551234567",
                                .body = "hello",
                                .timestamp = "2024-01-02T03:04:05+00:00",
                                .relay_id = "relay_abc",
                                .attachments = std::nullopt,
                                .bb_guid = "bb-1"};
  // A message that matches no flow is still a successful call, and the caller learns of it from
  // the fields.
  cloud_.set_reply(
      FakeCloud::kInboundMessage,
      Reply::json(200, R"({"status":"unmatched","matched":false,"flows_searched":2})"));
  auto reply = run(send_inbound_message("key-1", request));
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->status, "unmatched");
  EXPECT_EQ(reply->matched, false);
  EXPECT_EQ(reply->flows_searched, 2u);
  auto r = only_request();
  expect_convention(r, "POST", FakeCloud::kInboundMessage);
  EXPECT_EQ(r.body, to_json(request));
}

TEST_F(CloudOperations, MediaUploadSendsItsFourPartsInOrder) {
  cloud_.set_reply(FakeCloud::kMediaUpload,
                   Reply::json(200, R"({"storage_path":"org/a.png","size_bytes":5})"));
  // The length is given because the data contains a NUL, at which a plain literal would end after
  // four bytes. The reply above says 5 and not 6, which shows that size_bytes is taken from the
  // reply and not from the data sent.
  std::string bytes("\x89PNG\0\x01", 6);
  auto reply = run(upload_media("key-1", "relay_abc", bytes, "a b.png", "image/png"));
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->storage_path, "org/a.png");
  EXPECT_EQ(reply->size_bytes, 5);

  auto r = only_request();
  expect_convention(r, "POST", FakeCloud::kMediaUpload);
  EXPECT_THAT(r.header("Content-Type").value_or(""), HasSubstr("multipart/form-data; boundary="));
  // Each marker holds the end of a part's headers, the blank line, the value and the line break
  // after it, so a value with anything added before or after it does not match.
  const std::vector<std::string> markers = {
      "name=\"relay_id\"\r\n\r\nrelay_abc\r\n", "name=\"mime_type\"\r\n\r\nimage/png\r\n",
      "name=\"filename\"\r\n\r\na b.png\r\n",
      "name=\"file\"; filename=\"a b.png\"\r\nContent-Type: image/png\r\n\r\n" + bytes + "\r\n"};
  // Each search starts where the last match ended, so parts in another order fail even if all four
  // are present.
  std::size_t at = 0;
  for (const auto& marker : markers) {
    auto found = r.body.find(marker, at);
    ASSERT_NE(found, std::string::npos) << marker;
    at = found + marker.size();
  }
}

TEST_F(CloudOperations, MediaUploadRefusesABadMimeTypeBeforeAnyTraffic) {
  // One value has no slash, one has nothing after it, and one has a space. The one with a line
  // break would add a header line of its own to the part if it were written out as given.
  for (std::string_view mime : {"", "image", "image/", "image/png\r\nX-Evil: 1", "a b/c"}) {
    auto reply = run(upload_media("key-1", "relay_abc", "bytes", "f.bin", std::string(mime)));
    ASSERT_FALSE(reply.has_value()) << mime;
    EXPECT_TRUE(reply.error().is<errors::Other>()) << mime;
    EXPECT_TRUE(reply.error().display().starts_with("invalid mime type: ")) << mime;
  }
  // No connection was opened in any round, so the type is checked before the client connects and
  // not just before it sends the body.
  EXPECT_EQ(cloud_.server().connections_accepted(), 0u);
}

TEST_F(CloudOperations, MediaUploadFailuresMapLikeAnyOther) {
  // A success status is not enough: without storage_path the reply counts as unreadable.
  cloud_.set_reply(FakeCloud::kMediaUpload, Reply::json(200, R"({"download_url":"x"})"));
  EXPECT_TRUE(run(upload_media("k", "r", "b", "f", "image/png")).error().is<errors::Network>());
  cloud_.set_reply(FakeCloud::kMediaUpload, Reply::json(413, R"({"message":"too big"})"));
  EXPECT_EQ(run(upload_media("k", "r", "b", "f", "image/png")).error(),
            VessaroError::api(413, "too big"));
}

TEST_F(CloudOperations, LeadsAskForTwentyFiveWithTheFiltersGiven) {
  struct Case {
    std::optional<std::string> flow_id;
    std::optional<bool> needs_reply;
    Query expected;
  };
  // A filter is sent whenever it is given, whatever its value: an empty flow_id and a needs_reply
  // of false both appear in the query, and only nullopt leaves them out. The limit comes first.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, std::nullopt, {{"limit", "25"}}},
           {"", std::nullopt, {{"limit", "25"}, {"flow_id", ""}}},
           {std::nullopt, false, {{"limit", "25"}, {"needs_reply", "false"}}},
           {"flow 1", true, {{"limit", "25"}, {"flow_id", "flow 1"}, {"needs_reply", "true"}}},
       }) {
    cloud_.clear_requests();
    auto reply = run(get_leads("key-1", c.flow_id, c.needs_reply));
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    auto r = only_request();
    expect_convention(r, "GET", FakeCloud::kLeads);
    EXPECT_EQ(r.query, c.expected);
  }
  // The loop clears the requests before each round, so the first one here is from the last case.
  // The raw text shows what the decoded comparison above cannot: a space is sent as a plus sign.
  EXPECT_EQ(cloud_.requests().at(0).raw_query, "limit=25&flow_id=flow+1&needs_reply=true");
}

TEST_F(CloudOperations, MessageHistoryAsksForFiftyUnlessToldOtherwise) {
  struct Case {
    std::optional<std::uint32_t> limit;
    std::string expected;
  };
  // 50 stands in only for an absent limit. Zero and the largest 32-bit value go out as given,
  // neither replaced nor capped.
  for (const auto& c :
       std::vector<Case>{{std::nullopt, "50"}, {0, "0"}, {4294967295u, "4294967295"}}) {
    cloud_.clear_requests();
    auto reply = run(get_message_history("key-1", "f1", "l1", c.limit));
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    auto r = only_request();
    expect_convention(r, "GET", FakeCloud::kMessageHistory);
    EXPECT_EQ(r.query, (Query{{"flow_id", "f1"}, {"lead_id", "l1"}, {"limit", c.expected}}));
  }
  // The entry has no `body` and a null timestamp; both are accepted, and the missing body reads as
  // an empty string.
  cloud_.set_reply(FakeCloud::kMessageHistory,
                   Reply::json(200, R"({"messages":[{"id":"h1","direction":"inbound",
                     "phone":"+1","status":"received","timestamp":null}],"has_more":true})"));
  auto reply = run(get_message_history("key-1", "f1", "l1", std::nullopt));
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_TRUE(reply->has_more);
  ASSERT_EQ(reply->messages.size(), 1u);
  EXPECT_EQ(reply->messages[0].body, "");
}

TEST_F(CloudOperations, PendingChecksPollWithTheRelayId) {
  cloud_.set_reply(FakeCloud::kImessageCheckPending,
                   Reply::json(200, R"({"checks":[{"check_id":"c1","org_id":"o","phone":"+1"}]})"));
  auto reply = run(get_imessage_checks_pending("key-1", "relay_abc"));
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  ASSERT_EQ(reply->checks.size(), 1u);
  EXPECT_EQ(reply->checks[0].check_id, "c1");
  auto r = only_request();
  expect_convention(r, "GET", FakeCloud::kImessageCheckPending);
  EXPECT_EQ(r.query, (Query{{"relay_id", "relay_abc"}}));
}

TEST_F(CloudOperations, CheckAcknowledgementIgnoresAnySuccessfulBody) {
  ImessageCheckAck ack{.check_id = "c1", .relay_id = "relay_abc", .result = "sms", .error = {}};
  // No body, plain text and broken JSON all succeed, so the status alone decides.
  for (const auto& reply :
       {Reply{.status = 204}, Reply::text(200, "whatever"), Reply::json(201, "{not json")}) {
    cloud_.clear_requests();
    cloud_.set_reply(FakeCloud::kImessageCheckAck, reply);
    EXPECT_TRUE(run(ack_imessage_check("key-1", ack)).has_value()) << reply.status;
    auto r = only_request();
    expect_convention(r, "POST", FakeCloud::kImessageCheckAck);
    // An error that is not set is left out of the body, whereas ping writes its missing phone as
    // null.
    EXPECT_EQ(r.body, R"({"check_id":"c1","relay_id":"relay_abc","result":"sms"})");
  }
  cloud_.set_reply(FakeCloud::kImessageCheckAck, Reply::json(503, ""));
  EXPECT_EQ(run(ack_imessage_check("key-1", ack)).error(), VessaroError::api(503, "Unknown error"));
}

TEST_F(CloudOperations, EveryOperationTurnsA401IntoAnInvalidKey) {
  using Call = std::function<std::optional<VessaroError>()>;
  // The operations return different value types; this reduces each to its error so that one table
  // can hold them all. Success gives nullopt, which fails the comparison below. The task is moved
  // because an awaitable cannot be copied.
  auto error_of = [&](auto task) -> std::optional<VessaroError> {
    auto result = run(std::move(task));
    if (result)
      return std::nullopt;
    return result.error();
  };
  // Each entry is a function, so its operation starts only when the loop calls it, after the 401
  // has been set for its path. The upload's "a/b" has to pass the mime type check, or no request
  // would be sent.
  const std::vector<std::pair<std::string_view, Call>> calls = {
      {FakeCloud::kPing, [&] { return error_of(ping("k", "r", std::nullopt)); }},
      {FakeCloud::kOutboundPending, [&] { return error_of(get_outbound_pending("k", "r")); }},
      {FakeCloud::kOutboundPending, [&] { return error_of(get_watch_phones("k", "r")); }},
      {FakeCloud::kOutboundAck, [&] { return error_of(acknowledge_outbound("k", {})); }},
      {FakeCloud::kInboundMessage, [&] { return error_of(send_inbound_message("k", {})); }},
      {FakeCloud::kMediaUpload, [&] { return error_of(upload_media("k", "r", "b", "f", "a/b")); }},
      {FakeCloud::kLeads, [&] { return error_of(get_leads("k", std::nullopt, std::nullopt)); }},
      {FakeCloud::kMessageHistory,
       [&] { return error_of(get_message_history("k", "f", "l", std::nullopt)); }},
      {FakeCloud::kImessageCheckPending,
       [&] { return error_of(get_imessage_checks_pending("k", "r")); }},
      {FakeCloud::kImessageCheckAck, [&] { return error_of(ack_imessage_check("k", {})); }},
  };
  for (const auto& [path, call] : calls) {
    // The body names an expired key, yet under a 401 the status wins and the key is reported as
    // invalid.
    cloud_.set_reply(path, Reply::json(401, R"({"error":"key_expired"})"));
    EXPECT_EQ(call(), VessaroError::invalid_api_key()) << path;
  }
  // One request per call also shows that a 401 is not retried.
  EXPECT_EQ(cloud_.requests().size(), calls.size());
}

}  // namespace
}  // namespace vessaro::kestrun_api
