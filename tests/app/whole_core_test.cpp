#include <atomic>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/startup.hpp"
#include "app_fixture.hpp"

namespace vessaro::app::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

using WholeCore = AppTest;

// Offers `body` to the outbound loop's next poll. The catch-up loop asks the same path for its
// watch list (`watch=1`): a reply queued for the path goes to whichever loop asks first, and the
// catch-up loop would swallow the messages.
void offer_to_outbound_poll(fakes::FakeCloud& cloud, std::string body) {
  auto taken = std::make_shared<std::atomic<bool>>(false);
  cloud.set_handler(fakes::FakeCloud::kOutboundPending,
                    [taken, body = std::move(body)](const fakes::RecordedRequest& request) {
                      if (request.query_value("watch") || taken->exchange(true)) {
                        return fakes::Reply::json(200, R"({"messages":[],"watch_phones":[]})");
                      }
                      return fakes::Reply::json(200, body);
                    });
}

// Start-up against both fakes with short waits: the loops learn the organisation, see
// BlueBubbles healthy and register the webhook; then one queued cloud message goes out through the
// real `curl`, BlueBubbles posts its copy to our webhook, and the cloud hears "sent" once.
TEST_F(WholeCore, RelaysAQueuedCloudMessageThroughBluebubblesAndAcknowledgesItOnce) {
  store("api_key", "key-1");
  store("bluebubbles_host", "127.0.0.1");
  store("bluebubbles_port", std::to_string(bb_.port()));
  store("bluebubbles_password", "fake-bb-password");

  setup_callback(app());

  // The health loop tells BlueBubbles where to post, secret included.
  ASSERT_TRUE(eventually([&] { return !bb_.webhooks().empty(); }));
  const std::string webhook_url = bb_.webhooks()[0]["url"];
  const Json status = Json::parse(*call("get_relay_status"));
  EXPECT_EQ(webhook_url, "http://127.0.0.1:" + std::to_string(status["webhook_port"].get<int>()) +
                             "/bb/webhook?token=" + *stored("webhook_token"));

  bb_.script_sends(
      {.webhook_url = webhook_url, .webhook_timing = fakes::WebhookTiming::AfterReply});
  offer_to_outbound_poll(cloud_, R"({"messages":[{"message_id":"m1",
                      "phone":"+15551234567","body":"Your viewing is at 3pm","type":"imessage"}]})");

  ASSERT_TRUE(eventually([&] { return bb_.webhooks_posted() == 1; }));
  // The copy arrives after the request succeeded: the sender has settled the send already.
  ASSERT_TRUE(eventually([&] {
    for (const auto& message : logs_.messages("relay")) {
      if (message.find("no matching pending entry, dropping") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));

  // The sender acknowledges and books the send on its own task, apart from the copy's event.
  ASSERT_TRUE(eventually([&] {
    return Json::parse(*call("get_relay_status"))["relayed_today"] == 1 &&
           !cloud_.requests_to(fakes::FakeCloud::kOutboundAck).empty();
  }));
  const auto sends = bb_.sends();
  ASSERT_EQ(sends.size(), 1U);
  EXPECT_EQ(sends[0].kind, "text");
  EXPECT_EQ(sends[0].chat_guid, "iMessage;-;+15551234567");
  EXPECT_EQ(sends[0].message, "Your viewing is at 3pm");

  const auto acks = cloud_.requests_to(fakes::FakeCloud::kOutboundAck);
  ASSERT_EQ(acks.size(), 1U);
  const Json ack = Json::parse(acks[0].body);
  EXPECT_EQ(ack["message_id"], "m1");
  EXPECT_EQ(ack["status"], "sent");
  EXPECT_EQ(ack["bb_message_guid"], sends[0].guid);
  EXPECT_EQ(ack["relay_id"], *stored("relay_id"));

  const Json after = Json::parse(*call("get_relay_status"));
  EXPECT_EQ(after["connected"], true);
  EXPECT_EQ(after["org_name"], "Test Org");
  EXPECT_EQ(after["bb_connected"], true);
  EXPECT_EQ(after["relayed_today"], 1);
  EXPECT_EQ(after["failed_today"], 0);

  // The event follows the count, outside the state's lock.
  ASSERT_TRUE(eventually([&] { return sink_->payload_of("relay:message_sent").has_value(); }));
  const auto names = sink_->names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "relay:message_sent"), 1);
  EXPECT_THAT(names, Contains("relay:ping_ok"));
  EXPECT_THAT(names, Contains("relay:bb_connected"));
  EXPECT_THAT(names, Contains("relay:outbound_pending"));
  const Json sent = Json::parse(*sink_->payload_of("relay:message_sent"));
  EXPECT_EQ(sent["message_id"], "m1");
  EXPECT_EQ(sent["bb_guid"], sends[0].guid);
}

class WholeCoreLinks : public AppTest {
 protected:
  // Both links set up as a user leaves them, then start-up as the window shell runs it.
  void start_with_settings() {
    store("api_key", "key-1");
    store("bluebubbles_host", "127.0.0.1");
    store("bluebubbles_port", std::to_string(bb_.port()));
    store("bluebubbles_password", "fake-bb-password");
    setup_callback(app());
  }

  std::string our_webhook_url() {
    const Json status = Json::parse(*call("get_relay_status"));
    return "http://127.0.0.1:" + std::to_string(status["webhook_port"].get<int>()) +
           "/bb/webhook?token=" + *stored("webhook_token");
  }
};

// Settings saved for another BlueBubbles server while the first one is connected: without our
// webhook there, every message the new server receives would be lost.
TEST_F(WholeCoreLinks, GivesOurWebhookToTheBluebubblesServerTheSettingsSwitchTo) {
  start_with_settings();
  ASSERT_TRUE(eventually([&] { return !bb_.webhooks().empty(); }));

  fakes::FakeBlueBubbles second("second-password");
  const auto config = second.config();
  EXPECT_EQ(
      call(
          "configure_bluebubbles",
          Json{{"host", config.host}, {"port", config.port}, {"password", config.password}}.dump()),
      ok("null"));

  ASSERT_TRUE(eventually([&] { return !second.webhooks().empty(); }));
  EXPECT_EQ(second.webhooks()[0]["url"], our_webhook_url());
  EXPECT_EQ(second.webhooks().size(), 1U);
  EXPECT_EQ(bb_.webhooks().size(), 1U);
}

// The check loop is the only one that sees the plan restriction: the ping goes on succeeding and
// the outbound loop backs off from it, so only the flag stops the relay, and the window must say
// so.
TEST_F(WholeCoreLinks, ShowsTheWindowAKeyThatTheAvailabilityChecksHadRefused) {
  cloud_.set_reply(fakes::FakeCloud::kImessageCheckPending,
                   fakes::Reply::json(403, R"({"error":"plan_restricted"})"));
  start_with_settings();

  ASSERT_TRUE(eventually([&] { return sink_->payload_of("relay:auth_error").has_value(); }));
  EXPECT_EQ(*sink_->payload_of("relay:auth_error"), R"({"error":"auth"})");
  const Json status = Json::parse(*call("get_relay_status"));
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["auth_error"], true);
  EXPECT_EQ(status["org_name"], "Test Org");
  // Logged just after the event.
  EXPECT_TRUE(eventually([&] {
    return logs_.has("WARN", "imessage_check",
                     "iMessage check poll auth error (Plan restricted — upgrade required) — "
                     "stopping relay until key is updated");
  }));
}

class WholeCoreSends : public WholeCoreLinks {
 protected:
  // Starts the program's core against both fakes and gives the webhook URL BlueBubbles was told.
  std::string start_relaying() {
    start_with_settings();
    EXPECT_TRUE(eventually([&] { return !bb_.webhooks().empty(); }));
    return bb_.webhooks().empty() ? "" : bb_.webhooks()[0]["url"].get<std::string>();
  }

  std::vector<Json> acks() const {
    std::vector<Json> found;
    for (const auto& request : cloud_.requests_to(fakes::FakeCloud::kOutboundAck)) {
      found.push_back(Json::parse(request.body));
    }
    return found;
  }
};

// BlueBubbles' copy confirms the send through the webhook while the request is still running;
// then the request succeeds too. Both paths acknowledge it, but it is one send.
TEST_F(WholeCoreSends, ASendConfirmedByTheWebhookBeforeItsRequestSucceedsCountsOnce) {
  const auto webhook_url = start_relaying();
  // Long enough for the copy to be handled first even on a loaded machine.
  bb_.script_sends({.delay = std::chrono::milliseconds(1500),
                    .webhook_url = webhook_url,
                    .webhook_timing = fakes::WebhookTiming::BeforeReply});
  offer_to_outbound_poll(cloud_, R"({"messages":[{"message_id":"m1",
                      "phone":"+15551234567","body":"See you at 3pm","type":"imessage"}]})");

  ASSERT_TRUE(eventually([&] { return acks().size() >= 2; }));
  ASSERT_TRUE(eventually([&] {
    return logs_.has("INFO", "relay",
                     "BB send_sms OK for m1 → guid=Some(\"" + bb_.sends()[0].guid +
                         "\") service=Some(\"iMessage\")");
  }));
  // Each path logs its acknowledgement once the cloud has answered it.
  EXPECT_TRUE(eventually([&] {
    return logs_.has("INFO", "relay",
                     "✓ WEBHOOK_ACK_SENT m1 (tempGuid=" + bb_.sends()[0].temp_guid +
                         ", bb_guid=Some(\"" + bb_.sends()[0].guid + "\"))");
  }));
  ASSERT_TRUE(eventually([&] {
    return std::ranges::any_of(logs_.messages("relay"),
                               [](const std::string& m) { return m.starts_with("✓ Sent m1 "); });
  }));
  EXPECT_EQ(bb_.sends().size(), 1U);
  for (const auto& ack : acks()) {
    EXPECT_EQ(ack["status"], "sent");
  }
  EXPECT_TRUE(
      eventually([&] { return Json::parse(*call("get_relay_status"))["relayed_today"] == 1; }));
  EXPECT_TRUE(eventually([&] { return sink_->payload_of("relay:message_sent").has_value(); }));
  const auto names = sink_->names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "relay:message_sent"), 1);
}

// Two messages with the same text to one phone: the first one's copy reaches the webhook, without
// its temporary GUID, only once the second is under way. It must not settle the second.
TEST_F(WholeCoreSends, ALateCopyOfASendDoesNotSettleTheNextSendOfTheSameText) {
  const auto webhook_url = start_relaying();
  bb_.script_sends({.delay = std::chrono::milliseconds(300),
                    .webhook_url = webhook_url,
                    .webhook_timing = fakes::WebhookTiming::AfterReply,
                    .webhook_carries_temp_guid = false});
  offer_to_outbound_poll(cloud_, R"({"messages":[
                      {"message_id":"m1","phone":"+15551234567","body":"Reminder","type":"imessage"},
                      {"message_id":"m2","phone":"+15551234567","body":"Reminder","type":"imessage"}]})");

  ASSERT_TRUE(eventually([&] { return bb_.webhooks_posted() == 2 && acks().size() >= 2; }));
  // The copies are dropped once they are seen: give the second one its moment.
  ASSERT_TRUE(eventually([&] {
    return std::ranges::count_if(logs_.messages("relay"), [](const std::string& m) {
             return m.find("no matching pending entry, dropping") != std::string::npos ||
                    m.starts_with("duplicate-suppressed");
           }) >= 2;
  }));
  // The second send is booked on the loop's task after its acknowledgement.
  ASSERT_TRUE(
      eventually([&] { return Json::parse(*call("get_relay_status"))["relayed_today"] == 2; }));
  const auto sends = bb_.sends();
  ASSERT_EQ(sends.size(), 2U);
  const auto all = acks();
  ASSERT_EQ(all.size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(all[i]["message_id"], i == 0 ? "m1" : "m2");
    EXPECT_EQ(all[i]["status"], "sent");
    EXPECT_EQ(all[i]["bb_message_guid"], sends[i].guid);
  }
  EXPECT_TRUE(
      eventually([&] { return Json::parse(*call("get_relay_status"))["relayed_today"] == 2; }));
}

}  // namespace
}  // namespace vessaro::app::testing
