/*
 * Drives the fake BlueBubbles server and checks that it behaves as other tests expect. Sends and
 * history reads go through the connector's own functions, while tests that need the raw reply use
 * the shared HTTP client. Scripted options on `bb_` decide when the webhook is posted and which
 * copies carry the temporary GUID, and a second HTTP server stands in as the webhook's receiver.
 */
#include "fakes/fake_bluebubbles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bluebubbles/sends.hpp"
#include "support.hpp"

namespace vessaro::bluebubbles {
namespace {

using fakes::FakeBlueBubbles;
using fakes::RecordedRequest;
using fakes::Reply;
using fakes::WebhookTiming;
using nlohmann::json;
using ::testing::ElementsAre;

class FakeServer : public testing::ConnectorTest {};

TEST_F(FakeServer, PostsTheNewMessageEventBeforeOrAfterItsReply) {
  fakes::HttpServer receiver;
  receiver.set_default_handler([](const RecordedRequest&) { return Reply::json(200, "{}"); });
  struct Case {
    WebhookTiming timing;
    bool with_temp_guid;
  };
  const Case cases[] = {{WebhookTiming::BeforeReply, true},
                        {WebhookTiming::BeforeReply, false},
                        {WebhookTiming::AfterReply, true},
                        {WebhookTiming::AfterReply, false}};
  for (const auto& c : cases) {
    // The receiver outlives the loop. Without this, requests of the case before would spoil the
    // count of one and the index 0 used below.
    receiver.clear_requests();
    bb_.script_sends({.webhook_url = receiver.base_url() + "/bb/webhook?token=t",
                      .webhook_timing = c.timing,
                      .webhook_carries_temp_guid = c.with_temp_guid});
    const auto sent = run(send_sms(bb_.config(), "+14155550132", "hello", "auto"));
    ASSERT_TRUE(sent.has_value());
    // With BeforeReply the event must already be recorded when the send returns, so this counts
    // without waiting. With AfterReply the post may still be on its way, and the wait below covers
    // it.
    if (c.timing == WebhookTiming::BeforeReply) {
      EXPECT_EQ(receiver.requests().size(), 1u);
    }
    ASSERT_TRUE(receiver.wait_until([&] { return receiver.requests().size() == 1; }));

    const auto post = receiver.requests()[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.path, "/bb/webhook");
    EXPECT_EQ(post.query_value("token"), "t");
    const json event = json::parse(post.body);
    EXPECT_EQ(event["type"], "new-message");
    EXPECT_EQ(event["data"]["guid"], sent->message_guid);
    EXPECT_EQ(event["data"]["text"], "hello");
    EXPECT_EQ(event["data"]["isFromMe"], true);
    EXPECT_EQ(event["data"]["handle"]["address"], "+14155550132");
    EXPECT_EQ(event["data"]["chats"][0]["guid"], "iMessage;-;+14155550132");
    // `contains` is also true for a null value, so the false cases require the key to be absent
    // altogether.
    EXPECT_EQ(event["data"].contains("tempGuid"), c.with_temp_guid);
    if (c.with_temp_guid) {
      EXPECT_EQ(event["data"]["tempGuid"], sent->temp_guid);
    }
  }
}

// Like the real server's: the copy in the history carries no `tempGuid` unless a test asks.
TEST_F(FakeServer, KeepsTheSentCopyAsTheChatsNewestMessage) {
  for (const bool with_temp_guid : {false, true}) {
    // Both passes use one server, so in the second the chat already holds a copy. A limit of 1
    // then returns the right GUID only if the new copy counts as the newest.
    bb_.script_sends({.history_carries_temp_guid = with_temp_guid});
    const auto sent = run(send_sms(bb_.config(), "+14155550132", "hello", "sms"));
    ASSERT_TRUE(sent.has_value());
    const auto history = run(list_recent_chat_messages(bb_.config(), "SMS;-;+14155550132", 1));
    ASSERT_EQ(history.value().size(), 1u);
    EXPECT_EQ((*history)[0]["guid"], sent->message_guid);
    EXPECT_EQ((*history)[0].contains("tempGuid"), with_temp_guid);
    if (with_temp_guid) {
      EXPECT_EQ((*history)[0]["tempGuid"], sent->temp_guid);
    }
  }
}

TEST_F(FakeServer, RefusesAWrongPasswordWith401InTheErrorEnvelope) {
  http::Request request;
  request.url = base_url(bb_.config()) + "/api/v1/server/info";
  request.query = {{"password", "wrong"}};
  // Sent through the raw client because the test needs the body of the refusal, which the
  // connector's calls turn into an error text.
  const auto reply = run(shared_client().send(request));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 401);
  const json body = json::parse(reply->body);
  EXPECT_EQ(body["status"], 401);
  EXPECT_TRUE(body["message"].is_string());
  EXPECT_TRUE(body["error"]["type"].is_string());
  EXPECT_TRUE(body["error"]["message"].is_string());
}

TEST_F(FakeServer, GivesBackTheExistingRowForASecondRegistrationOfAUrl) {
  http::Request create;
  create.method = http::Method::Post;
  create.url = base_url(bb_.config()) + "/api/v1/webhook";
  create.query = {{"password", "fake-bb-password"}};
  create.body = http::JsonBody{R"({"events":["new-message"],"url":"http://127.0.0.1:1/x"})"};
  const auto first = run(shared_client().send(create));
  // Same URL, other events. A fake that added a row would fail the count of one, and a fake that
  // overwrote the row would fail the check that the events are still `new-message`.
  create.body = http::JsonBody{R"({"events":["updated-message"],"url":"http://127.0.0.1:1/x"})"};
  const auto second = run(shared_client().send(create));
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(json::parse(first->body)["data"], json::parse(second->body)["data"]);
  EXPECT_EQ(json::parse(second->body)["data"]["events"], json::array({"new-message"}));
  EXPECT_EQ(bb_.webhooks().size(), 1u);
}

}  // namespace
}  // namespace vessaro::bluebubbles
