#include "relay/events.hpp"

#include <gtest/gtest.h>

#include "fakes/recording_sink.hpp"

namespace vessaro::relay {
namespace {

TEST(RelayEvents, BuildEachPayloadWithItsKeysInByteOrder) {
  const kestrun_api::PingResponse ping{
      "org-1", "Acme", {{"flow-b", "Buyers", 12}, {"flow-a", "Aa \"quoted\"", 0}}, "+15550001111"};
  struct Case {
    Event event;
    std::string_view name;
    std::string_view payload;
  };
  const Case cases[] = {
      {events::ping_ok(ping), "relay:ping_ok",
       R"({"flows":[{"id":"flow-b","lead_count":12,"name":"Buyers"},)"
       R"({"id":"flow-a","lead_count":0,"name":"Aa \"quoted\""}],)"
       R"("org_id":"org-1","org_name":"Acme","relay_phone":"+15550001111"})"},
      {events::ping_ok({"o", "n", {}, std::nullopt}), "relay:ping_ok",
       R"({"flows":[],"org_id":"o","org_name":"n","relay_phone":null})"},
      {events::auth_error(), "relay:auth_error", R"({"error":"auth"})"},
      {events::connection_error("Network error: timed out"), "relay:connection_error",
       R"({"error":"Network error: timed out"})"},
      {events::rate_limited(30), "relay:rate_limited", R"({"retry_after":30})"},
      {events::outbound_pending(3), "relay:outbound_pending", R"({"count":3})"},
      {events::message_sent({.message_id = "m1",
                             .phone = "555-123-4567",
                             .type = "Auto",
                             .actual_service = "iMessage",
                             .bb_guid = "BB-1"}),
       "relay:message_sent",
       R"({"actual_service":"iMessage","bb_guid":"BB-1","message_id":"m1",)"
       R"("phone":"555-123-4567","type":"Auto"})"},
      {events::message_sent(
           {.message_id = "m1", .phone = "+1", .type = "sms", .actual_service = {}, .bb_guid = {}}),
       "relay:message_sent",
       R"({"actual_service":null,"bb_guid":null,"message_id":"m1","phone":"+1","type":"sms"})"},
      {events::message_sent(
           events::MessageSentViaWebhook{.message_id = "m2", .phone = "", .bb_guid = {}}),
       "relay:message_sent", R"({"bb_guid":null,"message_id":"m2","phone":"","via":"webhook"})"},
      {events::message_sent(
           events::MessageSentViaWebhook{.message_id = "m2", .phone = "+1", .bb_guid = ""}),
       "relay:message_sent", R"({"bb_guid":null,"message_id":"m2","phone":"+1","via":"webhook"})"},
      {events::message_sent(
           events::MessageSentViaWebhook{.message_id = "m2", .phone = "+1", .bb_guid = "BB-2"}),
       "relay:message_sent",
       R"({"bb_guid":"BB-2","message_id":"m2","phone":"+1","via":"webhook"})"},
      {events::message_skipped("m3", "+1555"), "relay:message_skipped",
       R"({"message_id":"m3","phone":"+1555","reason":"non_imessage"})"},
      {events::message_uncertain("m4", "+1555"), "relay:message_uncertain",
       R"({"message_id":"m4","phone":"+1555","reason":"bb_timeout_unverified"})"},
      {events::message_failed("m5", "BlueBubbles error: bb_send_unconfirmed: x"),
       "relay:message_failed",
       R"({"error":"BlueBubbles error: bb_send_unconfirmed: x","message_id":"m5"})"},
      {events::bb_connected(), "relay:bb_connected", "{}"},
      {events::bb_disconnected("down"), "relay:bb_disconnected", R"({"error":"down"})"},
      {events::inbound_relayed(
           {.phone = "a@b.c", .status = "duplicate", .lead_id = "L1", .lead_name = {}}),
       "relay:inbound_relayed",
       R"({"lead_id":"L1","lead_name":null,"phone":"a@b.c","status":"duplicate"})"},
      {events::inbound_unmatched(
           {.phone = "+1", .flows_searched = 4, .leads_checked = {}, .message = "no lead"}),
       "relay:inbound_unmatched",
       R"({"flows_searched":4,"leads_checked":null,"message":"no lead","phone":"+1"})"},
      {events::inbound_failed("+1", "Network error: reset"), "relay:inbound_failed",
       R"({"error":"Network error: reset","phone":"+1"})"},
      {events::message_status_update({.message_id = "m6", .bb_guid = "BB-6", .status = "read"}),
       "relay:message_status_update", R"({"bb_guid":"BB-6","message_id":"m6","status":"read"})"},
      {events::imessage_check_batch(2), "relay:imessage_check_batch", R"({"count":2})"},
      {events::imessage_check_done({.check_id = "c1",
                                    .phone = "5551234567",
                                    .lead_id = {},
                                    .from_cache = true,
                                    .result = "iMessage"}),
       "relay:imessage_check_done",
       R"({"check_id":"c1","from_cache":true,"lead_id":null,"phone":"5551234567",)"
       R"("result":"imessage"})"},
      {events::imessage_check_done({.check_id = "c2",
                                    .phone = "+1",
                                    .lead_id = "L2",
                                    .from_cache = false,
                                    .result = "SMS"}),
       "relay:imessage_check_done",
       R"({"check_id":"c2","from_cache":false,"lead_id":"L2","phone":"+1","result":"sms"})"},
      {events::webhook_error("Port 7829 is in use by another program"), "relay:webhook_error",
       R"({"error":"Port 7829 is in use by another program"})"},
      {events::webhook_error(std::nullopt), "relay:webhook_error", R"({"error":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.name, c.name);
    EXPECT_EQ(c.event.payload, c.payload) << c.name;
  }
}

TEST(RelayEvents, KeepInvalidUtf8FromBreakingAPayload) {
  // The byte 0xFF cannot occur in UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, and the
  // text around it survives. The space after the escape matters: a hex escape takes in every hex
  // digit that follows, so the b of "byte" would otherwise become part of it.
  auto event = events::inbound_failed("+1", "bad \xff byte");
  EXPECT_EQ(event.payload, "{\"error\":\"bad \xEF\xBF\xBD byte\",\"phone\":\"+1\"}");
}

TEST(RelayEvents, ReachTheSinkByNameInEmissionOrder) {
  testing::RecordingSink sink;
  emit(sink, events::outbound_pending(2));
  emit(sink, events::bb_connected());
  // Comparing the whole vector checks the order and also that nothing else was emitted.
  EXPECT_EQ(sink.names(),
            (std::vector<std::string>{"relay:outbound_pending", "relay:bb_connected"}));
  EXPECT_EQ(sink.payload_of("relay:bb_connected"), "{}");
}

}  // namespace
}  // namespace vessaro::relay
