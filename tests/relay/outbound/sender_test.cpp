/*
 * Drives `process_outbound_message` from end to end against fake HTTP servers that stand for
 * BlueBubbles and the cloud. A test scripts the replies, files and clock first, runs the send to
 * its end, then compares the returned result with the acknowledgements the cloud received and with
 * the state the send left behind: the phone cache, the pending entries and the record of sends.
 * That state object is also given to a real inbound processor, so a webhook event can claim a send
 * while its request still hangs. Many cases turn on one distinction: "failed" is for a message
 * known not to have gone out whole, "uncertain" for one that may have gone out and must not be
 * sent again.
 */
#include "relay/outbound/sender.hpp"

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay/inbound/processor.hpp"
#include "relay/outbound/send_record.hpp"
#include "relay/outbound/support.hpp"
#include "time_format.hpp"
#include "webhook_server/events.hpp"
#include "webhook_server/payload.hpp"

namespace vessaro::relay {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kPhone;
using ::testing::Not;
using ::testing::StartsWith;

// Adds an inbound processor and a webhook server to the base fixture, which brings the runtime,
// the fakes, the clock, the logs and the relay state. Both directions work on the same `state_`;
// with separate states no webhook event could claim a send made here.
class OutboundSender : public testing::OutboundFixture {
 protected:
  // Blocks until the whole send is over, acknowledgement included, so a test may look at the fakes
  // straight after it. Tests that need other settings or another BlueBubbles configuration call
  // `process_outbound_message` themselves.
  Result<bluebubbles::SendResult> send(kestrun_api::OutboundMessage m) {
    return runtime_.run(process_outbound_message(std::string(testing::kApiKey), "relay_1",
                                                 std::move(m), bb_.config(), state_,
                                                 testing::quick_sender_settings()));
  }

  // The one acknowledgement the cloud received for the message.
  json only_ack() {
    // A count other than one is noted with EXPECT, since ASSERT can only return from a void
    // function. With none the caller gets an empty object instead of an index past the end; with
    // several it gets the first.
    auto all = acks();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? json::object() : all[0];
  }

  void serve_file(const std::string& path, std::string bytes) {
    // The handler holds its own copy of the bytes, because it answers long after this call has
    // returned. The content type is image/png whatever the path ends in.
    cloud_.set_handler(path, [bytes](const fakes::RecordedRequest&) {
      return fakes::Reply::text(200, bytes, "image/png");
    });
  }

  // BlueBubbles' event for a sent copy, handed to the real inbound processor as the webhook
  // server would hand it over; waits until the processor is done with it.
  void confirm_through_the_processor(const std::string& body) {
    // ASSERT leaves just this helper, not the test that called it. It has to come before the
    // dereference of `hook->data` below, which needs both optionals to be filled.
    auto hook = webhook_server::read_webhook(webhook_server::JsonText{body});
    ASSERT_TRUE(hook.has_value() && hook->data.has_value()) << body;
    // When a fake server's handler calls this, the test itself is still blocked inside `send`, so
    // the confirmation is worked off in the middle of a running send.
    runtime_.run(processor_.handle_outbound_confirmation(
        webhook_server::build_outbound_confirmation(*hook->data)));
  }

  // Every event posted to the hook goes through the processor while the request still runs.
  void confirm_posted_copies_through_the_processor() {
    // The 200 goes back only after the processor has finished. With an event that BlueBubbles
    // posts before its own reply, the claim therefore stands before the sender learns how its
    // request ended.
    hook_.route("/hook", [this](const fakes::RecordedRequest& request) {
      confirm_through_the_processor(request.body);
      return fakes::Reply::json(200, "{}");
    });
  }

  static relay::InboundProcessorSettings quick_processor_settings() {
    // Everything but the acknowledgement settings stays at its default; those are shared with the
    // sender so that both sides acknowledge at the same quick pace.
    relay::InboundProcessorSettings settings;
    settings.ack = testing::quick_sender_settings().ack;
    return settings;
  }

  // The order of these three matters. `processor_` is built from `sink_`, and `hook_` runs
  // handlers that use `processor_`; as members are destroyed in reverse, the server goes first,
  // then the processor, then its sink.
  testing::RecordingSink sink_;
  InboundProcessor processor_{sink_, state_, quick_processor_settings()};
  fakes::HttpServer hook_;
};

// The prefix and the extension count against the 255 bytes, and only the middle gives way: in the
// last case 8 bytes of prefix, 243 of the 300 letters and 4 of ".png" make exactly 255.
TEST(TempAttachmentFileName, ReplacesSeparatorsAndControlsAndFitsTheFileSystem) {
  using std::string_literals::operator""s;
  EXPECT_EQ(temp_attachment_file_name("photo.png"), "vessaro_photo.png");
  // Dots stay as they are. Once its slashes are underscores, ".." is just part of one long name
  // and no longer a step to the parent folder.
  EXPECT_EQ(temp_attachment_file_name("../a/b\\c"), "vessaro_.._a_b_c");
  // The `s` suffix is needed: as a plain C string the argument would end at the NUL and the test
  // would see only "x".
  EXPECT_EQ(temp_attachment_file_name("x\0y"s), "vessaro_x_y");
  // Replacement goes by character, not by byte: U+0085 takes two bytes in UTF-8 but leaves one
  // underscore. After the "b" there are three, for escape, delete and U+0085.
  EXPECT_EQ(temp_attachment_file_name("a\nb\x1b\x7f\u0085.png"), "vessaro_a_b___.png");
  // Characters that merely look awkward (accents, colon, space, semicolon) are kept, so the name
  // stays readable.
  EXPECT_EQ(temp_attachment_file_name("été: 1;2"), "vessaro_été: 1;2");
  // A name no file system takes is cut to 255 bytes, its extension kept.
  EXPECT_EQ(temp_attachment_file_name(std::string(300, 'a') + ".png"),
            "vessaro_" + std::string(243, 'a') + ".png");
}

TEST_F(OutboundSender, SendsAnAcceptedTextAndAcknowledgesItSentOnce) {
  auto result = send(message("m1", "Hello there", "imessage"));

  ASSERT_TRUE(result.has_value()) << result.error().display();
  // The result leaves the temporary GUID empty; a test that needs it must take it from the request
  // the fake recorded.
  EXPECT_EQ(result->temp_guid, "");
  ASSERT_EQ(bb_.sends().size(), 1u);
  const auto sent = bb_.sends()[0];
  EXPECT_EQ(sent.message, "Hello there");
  EXPECT_EQ(result->message_guid, sent.guid);
  EXPECT_EQ(result->actual_service, "iMessage");
  // An accepted send removes its own pending entry, so a later webhook event finds nothing here to
  // confirm a second time.
  EXPECT_FALSE(state_.has_pending_outbound(sent.temp_guid));

  const auto ack = only_ack();
  EXPECT_EQ(ack["message_id"], "m1");
  EXPECT_EQ(ack["relay_id"], "relay_1");
  EXPECT_EQ(ack["status"], "sent");
  EXPECT_TRUE(ack["error"].is_null());
  EXPECT_EQ(ack["bb_message_guid"], sent.guid);
  EXPECT_EQ(ack["actual_service"], "iMessage");
  // An exact match is possible because the manual clock stands still unless a test moves it.
  EXPECT_EQ(ack["sent_at"], time_format::to_rfc3339(clock_->system_now()));
  // The service named in BlueBubbles' reply is remembered for the phone, without any probe having
  // run.
  EXPECT_EQ(state_.cache_lookup(kPhone), "iMessage");
  EXPECT_TRUE(logs_.has(
      "INFO", "relay",
      "BB send_sms OK for m1 → guid=Some(\"" + sent.guid + "\") service=Some(\"iMessage\")"));
}

// An explicit type decides the chat prefix by itself. The upper and lower case spellings must end
// in the same prefix, since BlueBubbles is given "SMS" or "iMessage" in that exact spelling.
TEST_F(OutboundSender, UsesAnExplicitTypeInAnyCaseWithoutProbing) {
  struct Case {
    std::string type;
    std::string chat_prefix;
  };
  for (const auto& c : std::vector<Case>{{"SMS", "SMS;-;"},
                                         {"sms", "SMS;-;"},
                                         {"iMessage", "iMessage;-;"},
                                         {"IMESSAGE", "iMessage;-;"}}) {
    SCOPED_TRACE(c.type);
    // Each case starts with an empty list of requests, so a probe that shows up can be pinned on
    // the type named in the trace.
    bb_.http().clear_requests();
    auto result = send(message("m-" + c.type, "hi", c.type));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(availability_probes(), 0u);
    EXPECT_THAT(bb_.sends().back().chat_guid, StartsWith(c.chat_prefix));
  }
}

// The cache answer is stored at time zero and read at once, then again at an age of exactly 86400
// seconds. By then it no longer counts, so the full day is already outside the time an answer
// stays fresh.
TEST_F(OutboundSender, RoutesAnAutoMessageByTheCacheOrElseByAProbe) {
  // A fresh cached answer is used as it is.
  state_.update_phone_cache(kPhone, "SMS");
  ASSERT_TRUE(send(message("m1", "hi", "auto")).has_value());
  EXPECT_EQ(availability_probes(), 0u);
  EXPECT_THAT(bb_.sends().back().chat_guid, StartsWith("SMS;-;"));

  // Without one the probe decides and its answer is cached.
  clock_->advance(std::chrono::seconds(86400));
  bb_.set_imessage_available(std::string(kPhone), true);
  // An empty type is handled like "auto": it goes to the cache and then to the probe.
  ASSERT_TRUE(send(message("m2", "hi", "")).has_value());
  // The count covers both messages, so the one probe belongs to the second.
  EXPECT_EQ(availability_probes(), 1u);
  EXPECT_THAT(bb_.sends().back().chat_guid, StartsWith("iMessage;-;"));
  EXPECT_TRUE(
      logs_.has("INFO", "relay", "iMessage available for +15551234567 — routing as iMessage"));
  EXPECT_EQ(state_.cache_lookup(kPhone), "iMessage");
}

// Without a gate a failed probe does not stop the message; it goes out as iMessage on a guess. The
// guess must not reach the cache, or later messages would take it for a real answer.
TEST_F(OutboundSender, RoutesAnAutoMessageAsIMessageWhenTheProbeFailsAndLeavesTheCache) {
  bb_.http().route(std::string(testing::kAvailabilityPath), [](const fakes::RecordedRequest&) {
    return fakes::Reply::json(500, R"({"status":500,"message":"boom"})");
  });
  // A reply that names no service leaves the cache alone too.
  bb_.script_sends({.reply = fakes::Reply::json(
                        200, R"({"status":200,"message":"Message sent!","data":{"guid":"g-1"}})")});
  // A type that is neither SMS nor iMessage is no error; "whatever" takes the same path as "auto".
  auto result = send(message("m1", "hi", "whatever"));

  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->message_guid, "g-1");
  EXPECT_EQ(result->actual_service, std::nullopt);
  EXPECT_THAT(bb_.sends().back().chat_guid, StartsWith("iMessage;-;"));
  // Both possible writers of the cache stayed silent here: the probe failed, and the reply carried
  // a GUID but no service.
  EXPECT_EQ(state_.cache_lookup(kPhone), std::nullopt);
  bool warned = false;
  // The warning has the probe's error in its middle, so only its two fixed ends are compared, and
  // one matching line among all the logs is enough.
  for (const auto& line : logs_.lines()) {
    warned |= line.level == "WARN" &&
              line.message.starts_with("iMessage availability check failed for +15551234567: ") &&
              line.message.ends_with(" — defaulting to iMessage");
  }
  EXPECT_TRUE(warned);
}

// The gate overrides the asked type in both directions: "sms" is sent as iMessage here, and the
// next test shows "imessage" being skipped when the phone lacks it.
TEST_F(OutboundSender, SendsAGatedMessageAsIMessageWhateverTypeWasAsked) {
  auto m = message("m1", "hi", "sms");
  m.imessage_gated = true;
  auto result = send(m);

  ASSERT_TRUE(result.has_value()) << result.error().display();
  // An explicit type alone would do without a probe; the gate makes one all the same, because it
  // needs an answer about the phone.
  EXPECT_EQ(availability_probes(), 1u);
  EXPECT_THAT(bb_.sends().back().chat_guid, StartsWith("iMessage;-;"));
  EXPECT_EQ(only_ack()["status"], "sent");
  EXPECT_TRUE(logs_.has("INFO", "relay", "iMessage GATE pass for m1: routing as iMessage"));
}

// A skip is an error to the caller but has a status of its own in the acknowledgement, apart from
// "failed".
TEST_F(OutboundSender, SkipsAGatedMessageForALeadWithoutIMessage) {
  bb_.set_imessage_available(std::string(kPhone), false);
  auto m = message("m1", "hi", "imessage");
  m.imessage_gated = true;
  auto result = send(m);

  ASSERT_FALSE(result.has_value());
  // The caller gets this short marker, while the acknowledgement below carries a full sentence for
  // people. Code that recognises a skip depends on the marker's exact text.
  EXPECT_EQ(result.error(), VessaroError::other("imessage_gated_skip"));
  EXPECT_EQ(result.error().display(), "imessage_gated_skip");
  EXPECT_THAT(bb_.sends(), IsEmpty());
  const auto ack = only_ack();
  EXPECT_EQ(ack["status"], "skipped_non_imessage");
  EXPECT_EQ(ack["error"], "Lead is not iMessage-capable; skipped per org policy");
  EXPECT_EQ(ack["actual_service"], "SMS");
  EXPECT_FALSE(ack.contains("bb_message_guid"));
  // A negative answer is worth caching too: later "auto" messages to this phone can go out as SMS
  // without a probe.
  EXPECT_EQ(state_.cache_lookup(kPhone), "SMS");
  EXPECT_TRUE(
      logs_.has("INFO", "relay",
                "iMessage GATE skip for m1: lead is non-iMessage, acked as skipped_non_imessage"));
}

// This is the opposite of an ungated message, which defaults to iMessage when the probe fails. A
// gated one may go only to a phone known to have iMessage, so no answer means no send.
TEST_F(OutboundSender, FailsAGatedMessageWhoseProbeFails) {
  bb_.http().route(std::string(testing::kAvailabilityPath), [](const fakes::RecordedRequest&) {
    return fakes::Reply::json(500, R"({"status":500,"message":"boom"})");
  });
  auto m = message("m1", "hi");
  m.imessage_gated = true;
  auto result = send(m);

  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<errors::BlueBubbles>());
  EXPECT_THAT(bb_.sends(), IsEmpty());
  const auto ack = only_ack();
  EXPECT_EQ(ack["status"], "failed");
  // The cloud sees the same error text the caller gets, behind a prefix that names the gate.
  EXPECT_EQ(ack["error"],
            "iMessage availability check failed for gated send: " + result.error().display());
  EXPECT_FALSE(ack.contains("actual_service"));
  // A failed probe says nothing about the phone, so neither service is cached, unlike the skip
  // above.
  EXPECT_EQ(state_.cache_lookup(kPhone), std::nullopt);
  EXPECT_TRUE(logs_.has("ERROR", "relay",
                        "iMessage GATE probe failed for m1: " + result.error().display() +
                            " — acked as failed (will retry once BB is healthy)"));
}

// Missing settings end the message before any request to BlueBubbles, yet the cloud is still told,
// so the message does not stay open there.
TEST_F(OutboundSender, FailsWithoutBlueBubblesSettings) {
  auto result = runtime_.run(process_outbound_message(std::string(testing::kApiKey), "relay_1",
                                                      message("m1", "hi"), std::nullopt, state_,
                                                      testing::quick_sender_settings()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), VessaroError::bluebubbles("BlueBubbles not configured"));
  const auto ack = only_ack();
  EXPECT_EQ(ack["status"], "failed");
  // The acknowledgement holds the bare text, without the "BlueBubbles error: " that other errors
  // of this kind show in front.
  EXPECT_EQ(ack["error"], "BlueBubbles not configured");
}

TEST_F(OutboundSender, CountsATimedOutTextFoundInTheChatHistoryAsSent) {
  // Four seconds is longer than the quick settings wait for a reply. The copy is kept in the chat
  // history by default, and that is where the sender finds it after giving up.
  bb_.script_sends({.delay = std::chrono::milliseconds(4000)});
  auto result = send(message("m1", "Running late", "imessage"));

  ASSERT_TRUE(result.has_value()) << result.error().display();
  ASSERT_EQ(bb_.sends().size(), 1u);
  EXPECT_EQ(result->message_guid, bb_.sends()[0].guid);
  const auto ack = only_ack();
  EXPECT_EQ(ack["status"], "sent");
  EXPECT_EQ(ack["bb_message_guid"], bb_.sends()[0].guid);
}

TEST_F(OutboundSender, AcknowledgesATimedOutTextThatNothingConfirmsAsUncertainAndSendsNoMore) {
  // The same time-out as before, but with no copy in the history. The sender cannot tell a lost
  // message from a late one, so it may neither call it failed nor try again.
  bb_.script_sends({.delay = std::chrono::milliseconds(4000), .keep_in_history = false});
  auto m = message("m1", "Running late", "imessage");
  m.attachments = std::vector{attachment(cloud_.base_url() + "/files/a.png", "a.png")};
  serve_file("/files/a.png", "PNG");
  auto result = send(m);

  ASSERT_FALSE(result.has_value());
  const auto text = result.error().display();
  EXPECT_TRUE(result.error().is<errors::BlueBubbles>());
  EXPECT_THAT(text, HasSubstr("bb_send_unconfirmed: "));
  EXPECT_THAT(text, HasSubstr("bb_timeout_unverified"));
  ASSERT_EQ(bb_.sends().size(), 1u);  // the text once, no attachment
  // The attachment is not even downloaded: once the text is in doubt, the rest of the message is
  // dropped.
  EXPECT_THAT(cloud_.requests_to("/files/a.png"), IsEmpty());
  const auto ack = only_ack();
  EXPECT_EQ(ack["status"], "uncertain");
  EXPECT_EQ(ack["error"], text);
  // The pending entry stays for a late webhook event to confirm.
  EXPECT_TRUE(state_.has_pending_outbound(bb_.sends()[0].temp_guid));
}

// An error reply does not prove that nothing was sent. Each part below refuses or garbles the
// reply and then varies what the chat history shows, and each time exactly one request goes out
// per message.
TEST_F(OutboundSender, SettlesAFailedTextRequestFromTheChatHistoryOrAsUncertain) {
  // One refusal for several parts, so that what differs between them is the history and not the
  // reply.
  const auto refused = fakes::Reply::json(500, R"({"status":500,"message":"Send failed"})");

  // The copy is there: counted as sent with the copy's GUID, never sent again.
  bb_.script_sends({.reply = refused, .keep_in_history = true});
  auto found = send(message("m1", "First text", "imessage"));
  ASSERT_TRUE(found.has_value()) << found.error().display();
  ASSERT_EQ(bb_.sends().size(), 1u);
  EXPECT_EQ(found->message_guid, bb_.sends()[0].guid);
  EXPECT_EQ(acks().back()["status"], "sent");
  EXPECT_TRUE(logs_.has("INFO", "relay",
                        "POST failed for m1 but the text is already in chat guid=Some(\"" +
                            bb_.sends()[0].guid + "\") — not sending again"));

  // No copy: uncertain, and not a time-out.
  bb_.script_sends({.reply = refused, .keep_in_history = false});
  auto missing = send(message("m2", "Second text", "imessage"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().display(), HasSubstr("bb_send_unconfirmed: "));
  // The time-out marker separates "no answer in time" from "answered with an error"; both are
  // unconfirmed, but only the first may carry it.
  EXPECT_THAT(missing.error().display(), Not(HasSubstr("bb_timeout_unverified")));
  EXPECT_EQ(bb_.sends().size(), 2u);
  EXPECT_EQ(acks().back()["status"], "uncertain");
  EXPECT_EQ(acks().size(), 2u);

  // A reply that is not BlueBubbles' envelope is no acceptance: with no copy, uncertain.
  const std::pair<const char*, fakes::Reply> foreign_replies[] = {
      {"m-html", fakes::Reply::text(200, "<html>Bad Gateway</html>", "text/html")},
      {"m-other-json", fakes::Reply::json(200, R"({"error":"not_found"})")},
  };
  // Status 200 alone is not acceptance. An HTML page, or JSON without BlueBubbles' own fields, is
  // settled through the history exactly as a 500 is.
  for (const auto& [id, foreign] : foreign_replies) {
    bb_.script_sends({.reply = foreign, .keep_in_history = false});
    const auto sends_before = bb_.sends().size();
    // The id is part of the text, so no copy from an earlier part can match by accident.
    auto foreign_reply = send(message(id, std::string("Foreign reply ") + id, "imessage"));
    ASSERT_FALSE(foreign_reply.has_value());
    EXPECT_THAT(foreign_reply.error().display(), HasSubstr("bb_send_unconfirmed: "));
    EXPECT_EQ(bb_.sends().size(), sends_before + 1);
    EXPECT_EQ(acks().back()["status"], "uncertain");
  }

  // The chat cannot be read at all: uncertain, with both failures in the error.
  for (const auto* chat : {"iMessage%3B-%3B%2B15551234567", "any%3B-%3B%2B15551234567"}) {
    // The sender may read the chat under either of two GUIDs, "iMessage;-;+15551234567" or
    // "any;-;+15551234567", here percent-encoded. Both paths have to fail, or it would find the
    // copy through the other one.
    bb_.http().route("/api/v1/chat/" + std::string(chat) + "/message",
                     [](const fakes::RecordedRequest&) {
                       return fakes::Reply::json(500, R"({"status":500,"message":"db locked"})");
                     });
  }
  // The copy does exist this time, but the failing routes above hide it, so a history that cannot
  // be read ends like one without a copy.
  bb_.script_sends({.reply = refused, .keep_in_history = true});
  auto unreadable = send(message("m3", "Third text", "imessage"));
  ASSERT_FALSE(unreadable.has_value());
  const auto text = unreadable.error().display();
  EXPECT_TRUE(unreadable.error().is<errors::BlueBubbles>());
  EXPECT_THAT(text, HasSubstr("bb_send_unconfirmed: "));
  EXPECT_THAT(text, HasSubstr("; lookup: "));
  // Five messages have been sent by now, m1, m2, the two foreign replies and m3, with one request
  // for each.
  EXPECT_EQ(bb_.sends().size(), 5u);
  EXPECT_EQ(acks().back()["status"], "uncertain");
  EXPECT_EQ(acks().back()["error"], text);
  bool warned = false;
  for (const auto& line : logs_.lines()) {
    warned |= line.level == "WARN" && line.message.starts_with(
                                          "POST failed for m3 and chat lookup failed — acking "
                                          "UNCERTAIN, no second send: ");
  }
  EXPECT_TRUE(warned);
}

// A refused "OK" is never settled by an "OK" sent an hour ago, nor by the copy of another send
// still under way: only a copy made since this send began and carrying no other temporary GUID.
TEST_F(OutboundSender, SettlesARefusedTextOnlyWithACopyMadeSinceItsSendAndOfNoOtherSend) {
  const auto refused = fakes::Reply::json(500, R"({"status":500,"message":"Send failed"})");
  const std::string chat = "iMessage;-;+15551234567";
  // BlueBubbles gives `dateCreated` as milliseconds since the epoch, so the test's times are
  // turned into the same unit.
  const auto ms = [](Clock::system_time t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  struct Case {
    std::string name;
    json copy;
    std::string status;
  };
  // The texts end in 1, 2 and 3 because the copies pile up in one chat: a copy planted for an
  // earlier case must not match the text of a later one.
  auto hour_old = fakes::FakeBlueBubbles::message("bb-hour-old", "OK 1", true);
  hour_old["dateCreated"] = ms(clock_->system_now() - std::chrono::hours(1));
  auto other_send = fakes::FakeBlueBubbles::message("bb-other", "OK 2", true, "another-temp");
  auto fresh = fakes::FakeBlueBubbles::message("bb-fresh", "OK 3", true);
  const std::vector<Case> cases{
      {"an hour-old copy of the text", hour_old, "uncertain"},
      {"another send's copy of the text", other_send, "uncertain"},
      {"a copy made since, without a temporary GUID", fresh, "sent"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // The planted copy is the only candidate, since the script below keeps the send's own copy out
    // of the history.
    bb_.add_message(chat, c.copy);
    bb_.script_sends({.reply = refused, .keep_in_history = false});
    // The text is taken from the copy itself, so the text always matches and the outcome rests on
    // the copy's date and temporary GUID.
    auto result = send(message("m" + std::to_string(i + 1), c.copy["text"], "imessage"));
    const auto ack = acks().back();
    EXPECT_EQ(ack["status"], c.status);
    if (c.status == "sent") {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(ack["bb_message_guid"], c.copy["guid"]);
    } else {
      EXPECT_FALSE(ack.contains("bb_message_guid"));
    }
  }
  // One request per case: an unsettled refusal is not followed by a second try.
  EXPECT_EQ(bb_.sends().size(), cases.size());
}

// The webhook path claimed the send while its request ran, and acknowledged it: the sender
// settles it with that claim, so both say "sent" with the copy's GUID.
TEST_F(OutboundSender, TrustsTheWebhookThatClaimedTheSendWhileTheRequestRan) {
  // The route has to stand before the send, because the event is posted while the request is still
  // open.
  confirm_posted_copies_through_the_processor();
  bb_.script_sends({.reply = fakes::Reply::json(500, R"({"status":500,"message":"Send failed"})"),
                    .webhook_url = hook_.base_url() + "/hook",
                    .webhook_timing = fakes::WebhookTiming::BeforeReply,
                    .keep_in_history = false});
  // The order is: BlueBubbles takes the request and posts the event, the processor claims the
  // pending entry and acknowledges "sent", then the 500 arrives. The history is empty, so nothing
  // but the claim can turn that 500 into a success.
  auto result = send(message("m1", "Hello", "imessage"));

  ASSERT_TRUE(result.has_value()) << result.error().display();
  ASSERT_EQ(bb_.sends().size(), 1u);
  const auto guid = bb_.sends()[0].guid;
  EXPECT_EQ(result->message_guid, guid);
  const auto all = acks();
  // Two acknowledgements are expected here, the webhook's and the sender's. That does no harm as
  // long as they agree on status and GUID.
  ASSERT_EQ(all.size(), 2u);
  for (const auto& ack : all) {
    EXPECT_EQ(ack["status"], "sent");
    EXPECT_EQ(ack["bb_message_guid"], guid);
  }
  EXPECT_TRUE(logs_.has("INFO", "relay",
                        "BB POST failed for m1 but the webhook already acked it — not sending "
                        "again"));
  // The record of sends keeps the GUID as well, so the outcome can be looked up by message id
  // after the pending entry is gone.
  EXPECT_EQ(state_.send_record()->find("m1")->outcome->bb_message_guid, guid);
}

// The copy's event arrives while the sender looks for the copy after a failed request, and the
// look misses: the claim wins, and no "uncertain" follows the webhook's "sent".
TEST_F(OutboundSender, AClaimMadeDuringTheFailureLookupWinsOverUncertain) {
  // Held events wait in the fake until the test takes them, which lets the claim fall after the
  // 500 but before the lookup has its answer.
  bb_.script_sends({.reply = fakes::Reply::json(500, R"({"status":500,"message":"Send failed"})"),
                    .webhook_url = hook_.base_url() + "/hook",
                    .webhook_timing = fakes::WebhookTiming::Held,
                    .keep_in_history = false});
  for (const auto* chat : {"iMessage%3B-%3B%2B15551234567", "any%3B-%3B%2B15551234567"}) {
    bb_.http().route("/api/v1/chat/" + std::string(chat) + "/message",
                     [this](const fakes::RecordedRequest& request) {
                       // The look after the failure reads 25; the chat choice before it one.
                       if (request.query_value("limit") == "25") {
                         // The claim is complete before the empty page below is returned. The
                         // sender thus reads "no copy" at a time when the claim already exists,
                         // and has to check for the claim again after the lookup.
                         for (const auto& event : bb_.take_held_events()) {
                           confirm_through_the_processor(event.dump());
                         }
                       }
                       return fakes::Reply::json(200, R"({"status":200,"data":[]})");
                     });
  }
  auto result = send(message("m1", "Hello", "imessage"));

  ASSERT_TRUE(result.has_value()) << result.error().display();
  const auto guid = bb_.sends()[0].guid;
  EXPECT_EQ(result->message_guid, guid);
  // The first acknowledgement is the webhook's, made during the lookup; the second is the
  // sender's, made after it. An "uncertain" in second place would overwrite a truth the cloud
  // already had.
  const auto all = acks();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["status"], "sent");
  EXPECT_EQ(all[1]["status"], "sent");
  EXPECT_EQ(all[1]["bb_message_guid"], guid);
  EXPECT_EQ(bb_.sends().size(), 1u);
  // The claim took the pending entry away, and its absence is how the sender can tell that someone
  // else confirmed the send.
  EXPECT_FALSE(state_.has_pending_outbound(bb_.sends()[0].temp_guid));
  EXPECT_EQ(state_.send_record()->find("m1")->outcome->status, "sent");
}

// A reminder sent twice to one phone: the first is answered 200, the second is held by
// BlueBubbles and never delivered. The first's copy (in a history without temporary GUIDs, made
// within the leeway before the second began) never settles the second: that one is "uncertain".
// A second that was delivered is still found by its own copy.
TEST_F(OutboundSender, NeverSettlesASendWithTheCopyOfAnEarlierSendOfTheSameText) {
  // `second` scripts only the second of two sends of one text; `status` is what the cloud must be
  // told about that one.
  struct Case {
    const char* name;
    fakes::SendScript second;
    std::string status;
  };
  const Case cases[] = {
      {"refused",
       {.reply = fakes::Reply::json(500, R"({"status":500,"message":"Send failed"})"),
        .delivered = false},
       "uncertain"},
      {"timed out", {.delay = std::chrono::milliseconds(4000), .delivered = false}, "uncertain"},
      {"refused but delivered",
       {.reply = fakes::Reply::json(500, R"({"status":500,"message":"Send failed"})")},
       "sent"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // The case number at the end keeps the copies of earlier cases out of the lookup, so within a
    // case only the first send's copy can be mistaken for the second's.
    const std::string text = "Reminder: your visit is tomorrow " + std::to_string(i);
    const auto before = bb_.sends().size();
    // The plan is asked on arrival, before the send is counted. With `before` at 2, the first
    // request still sees 2 and gets the default, accepted script; the next sees 3 and gets the
    // case's. `before` is copied, while `c` is used by reference and must outlive both sends.
    bb_.plan_sends([&, before](const fakes::ReceivedSend&) {
      return bb_.sends().size() == before ? fakes::SendScript{} : c.second;
    });
    const auto first_id = "m-first-" + std::to_string(i);
    const auto second_id = "m-second-" + std::to_string(i);
    auto first = send(message(first_id, text, "imessage"));
    ASSERT_TRUE(first.has_value());
    const auto first_guid = bb_.sends()[before].guid;
    EXPECT_EQ(first->message_guid, first_guid);
    // The result is left aside on purpose: it is a success in one case and an error in the others,
    // and the acknowledgement tells them apart.
    send(message(second_id, text, "imessage"));

    ASSERT_EQ(bb_.sends().size(), before + 2);
    const auto ack = acks().back();
    EXPECT_EQ(ack["message_id"], second_id);
    EXPECT_EQ(ack["status"], c.status);
    if (c.status == "sent") {
      EXPECT_EQ(ack["bb_message_guid"], bb_.sends()[before + 1].guid);
    } else {
      EXPECT_FALSE(ack.contains("bb_message_guid"));
    }
    // An absent GUID reads as an empty string here, so the check holds for "uncertain" as well as
    // for "sent": the first copy's GUID may not turn up in either.
    EXPECT_NE(ack.value("bb_message_guid", ""), first_guid);
  }
}

// A wedged BlueBubbles (accepts the request, never answers) keeps a send under way past the
// reaper's 300 s: the reaper leaves its entry, and an entry that is still there is no claim, so the
// send ends "uncertain", never "sent" without a GUID.
TEST_F(OutboundSender, AWedgedSendOutlastingTheReaperEndsUncertainNotSent) {
  // `on_arrival` runs while the sender still waits, so the five minutes pass on the manual clock
  // within a request that really lasts at most the 4000 ms.
  bb_.script_sends(
      {.delay = std::chrono::milliseconds(4000), .delivered = false, .on_arrival = [this] {
         // While the request hangs, five minutes pass and the reaper sweeps.
         clock_->advance(std::chrono::seconds(301));
         // The lock is held for the sweep and released when the callback ends; the sender needs
         // the same state once its request has timed out.
         auto inner = state_.lock();
         // At 301 seconds the entry is past the limit and still not dropped, because its send is
         // under way. Were it dropped, the sender would find it gone and take that for a webhook's
         // claim.
         EXPECT_EQ(drop_expired_pending_outbound(*inner, clock_->now()), 0u);
       }});
  auto result = send(message("m1", "Running late", "imessage"));

  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().display(), HasSubstr("bb_timeout_unverified"));
  const auto ack = only_ack();
  EXPECT_EQ(ack["status"], "uncertain");
  EXPECT_FALSE(logs_.has("INFO", "relay",
                         "BB POST failed for m1 but the webhook already acked it — not sending "
                         "again"));
  // Given up now, it waits only for a late copy and the reaper may drop it.
  EXPECT_TRUE(state_.has_pending_outbound(bb_.sends()[0].temp_guid));
  // The clock has not moved since the first sweep, so the age is not counted anew from the moment
  // of giving up: the entry that survived at 301 seconds goes now that its send has ended.
  EXPECT_EQ(drop_expired_pending_outbound(*state_.lock(), clock_->now()), 1u);
}

// BlueBubbles' copy of a message from this Mac with the send's text, as its history and its
// webhook event carry it, made now on the fixture's clock.
json own_copy(const std::string& guid, const std::string& text, const ManualClock& clock,
              std::optional<std::string> temp_guid = std::nullopt) {
  // The fourth argument becomes the copy's temporary GUID; without it the copy looks like one that
  // BlueBubbles cannot tie to any request.
  auto copy = fakes::FakeBlueBubbles::message(guid, text, true, std::move(temp_guid));
  // The date must come from the manual clock, as the sender compares it with the start of its send
  // on that same clock. Rounding down to whole milliseconds never dates a copy into the future.
  copy["dateCreated"] =
      std::chrono::floor<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
  copy["chats"] = json::array({{{"guid", "iMessage;-;+15551234567"}}});
  copy["handle"] = {{"address", std::string(kPhone)}, {"service", "iMessage"}};
  return copy;
}

// The same text typed on the Mac (or an older request carried out late) while the chat is looked
// up: its copy comes before the send began, so it claims nothing, and the refused send is not
// reported sent with it.
TEST_F(OutboundSender, ACopyMadeWhileItsChatIsLookedUpNeverSettlesTheSend) {
  // The request is refused and nothing is delivered, so a "sent" could only come from the copy
  // typed during the chat lookup.
  bb_.script_sends({.reply = fakes::Reply::json(500, R"({"status":500,"message":"Send failed"})"),
                    .delivered = false});
  // The fake server's handlers run while the test is blocked in `send`, and both chat paths share
  // one history, so each access takes the lock.
  std::mutex history_mutex;
  std::vector<json> history;
  for (const auto* chat : {"iMessage%3B-%3B%2B15551234567", "any%3B-%3B%2B15551234567"}) {
    bb_.http().route(
        "/api/v1/chat/" + std::string(chat) + "/message",
        [&](const fakes::RecordedRequest& request) {
          std::lock_guard lock(history_mutex);
          // Limit 1 marks the read that chooses the chat, before the send begins. The check for an
          // empty history makes the typed copy appear once, even if both chat paths are read.
          if (request.query_value("limit") == "1" && history.empty()) {
            history.push_back(own_copy("bb-typed", "See you at 5", *clock_));
            // The copy also arrives as a webhook event, so both ways of settling a send are tried:
            // a claim by the processor and a find in the history.
            confirm_through_the_processor(
                json{{"type", "new-message"}, {"data", history.back()}}.dump());
            // These five milliseconds put the start of the send strictly after the copy. On a
            // clock that stood still both would bear the same time, and the order under test would
            // be lost.
            clock_->advance(std::chrono::milliseconds(5));
          }
          // The read after the refusal gets this same history, so the typed copy with the matching
          // text is in plain view and has to be turned down by its date.
          return fakes::Reply::json(200, json{{"status", 200}, {"data", history}}.dump());
        });
  }
  auto result = send(message("m1", "See you at 5", "imessage"));

  ASSERT_FALSE(result.has_value());
  ASSERT_EQ(bb_.sends().size(), 1u);
  // A single acknowledgement also shows that the processor did not confirm m1 when the typed
  // copy's event came in.
  const auto ack = only_ack();
  EXPECT_EQ(ack["status"], "uncertain");
  EXPECT_FALSE(ack.contains("bb_message_guid"));
  EXPECT_EQ(state_.send_record()->find("m1")->outcome->status, "uncertain");
}

// A wedged BlueBubbles took A's request and never answered; A was acknowledged "uncertain". The
// user queues the same text again as B a minute later (or after the reaper dropped A's entry),
// and BlueBubbles refuses B, but carries out A meanwhile: that copy is A's, never B's proof, with
// or without A's temporary GUID on its event.
TEST_F(OutboundSender, TheLateCopyOfAnUncertainSendNeverSettlesALaterSendOfItsText) {
  // `between` is the time from A's end to B's start and decides whether A's pending entry is still
  // there; the flag decides whether the late event names A outright.
  struct Case {
    const char* name;
    std::chrono::seconds between;
    bool event_carries_a_temp_guid;
  };
  const Case cases[] = {
      {"a minute later, the copy's event without a temporary GUID", std::chrono::seconds(60),
       false},
      {"after the reaper, the copy's event with A's temporary GUID", std::chrono::seconds(301),
       true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string text = "Your viewing is at 10 " + std::to_string(i);
    const auto a = "m-a-" + std::to_string(i);
    const auto b = "m-b-" + std::to_string(i);
    std::mutex history_mutex;
    std::vector<json> history;
    for (const auto* chat : {"iMessage%3B-%3B%2B15551234567", "any%3B-%3B%2B15551234567"}) {
      // The routes are set again on each pass because the handler refers to that pass's `history`
      // and mutex, which end with it.
      bb_.http().route(
          "/api/v1/chat/" + std::string(chat) + "/message", [&](const fakes::RecordedRequest&) {
            std::lock_guard lock(history_mutex);
            return fakes::Reply::json(200, json{{"status", 200}, {"data", history}}.dump());
          });
    }
    // A hangs until the sender gives up and no copy is made, which leaves a request that
    // BlueBubbles could still carry out later.
    bb_.script_sends({.delay = std::chrono::milliseconds(4000), .delivered = false});
    ASSERT_FALSE(send(message(a, text, "imessage")).has_value());
    ASSERT_EQ(acks().back()["status"], "uncertain");
    // Taken now, because after B's request the last recorded send is B's.
    const auto a_temp_guid = bb_.sends().back().temp_guid;

    clock_->advance(c.between);
    // With 60 seconds the entry outlives the sweep and can still speak for A; with 301 it is gone,
    // and only the record of sends still knows A's temporary GUID.
    drop_expired_pending_outbound(*state_.lock(), clock_->now());
    const auto late_guid = "bb-late-" + std::to_string(i);
    bb_.script_sends(
        {.reply = fakes::Reply::json(500, R"({"status":500,"message":"Send failed"})"),
         .delivered = false,
         .on_arrival = [&] {
           // The copy is dated after the start of B, so its date and text would both fit B. What
           // rules it out has to be the knowledge that A is still open.
           clock_->advance(std::chrono::milliseconds(5));
           json copy = own_copy(late_guid, text, *clock_);
           {
             // The inner block gives the history back before the processor runs, so a chat read
             // that comes meanwhile does not wait on this callback.
             std::lock_guard lock(history_mutex);
             history.push_back(copy);
           }
           // Only the event gets the temporary GUID. The copy in the history was stored before
           // this and stays without it, so B's lookup cannot recognise A's copy by that field.
           if (c.event_carries_a_temp_guid) {
             copy["tempGuid"] = a_temp_guid;
           }
           confirm_through_the_processor(json{{"type", "new-message"}, {"data", copy}}.dump());
         }});
    auto result = send(message(b, text, "imessage"));

    ASSERT_FALSE(result.has_value());
    const auto all = acks();
    // Two per pass, one for A and one for B: the late copy brings no further acknowledgement for
    // either.
    ASSERT_EQ(all.size(), 2 * (i + 1));
    EXPECT_EQ(all.back()["message_id"], b);
    EXPECT_EQ(all.back()["status"], "uncertain");
    EXPECT_FALSE(all.back().contains("bb_message_guid"));
    // When the event names A, the copy is booked to A in the state and in the record, yet A's
    // outcome stays "uncertain". Ownership keeps the copy from B and does not rewrite what the
    // cloud was told.
    if (c.event_carries_a_temp_guid) {
      EXPECT_EQ(state_.copy_owner(late_guid), a);
      EXPECT_EQ(state_.send_record()->message_with_copy(late_guid), a);
      EXPECT_EQ(state_.send_record()->find(a)->outcome->status, "uncertain");
    }
  }
}

// Attachments travel as separate sends, each with a temporary GUID of its own, so that each can be
// confirmed apart from the others. One acknowledgement still covers the whole message.
TEST_F(OutboundSender, SendsEachAttachmentOfAMessageWithoutTextUnderItsOwnGuid) {
  serve_file("/files/a.png", "AAAA");
  serve_file("/files/b.png", "BBBB");
  auto m = message("m1", "", "imessage");
  m.attachments = std::vector{attachment(cloud_.base_url() + "/files/a.png", "a.png"),
                              attachment(cloud_.base_url() + "/files/b.png", "b.png")};
  auto result = send(m);

  ASSERT_TRUE(result.has_value()) << result.error().display();
  const auto sends = bb_.sends();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].kind, "attachment");
  EXPECT_EQ(sends[0].attachment, "AAAA");
  EXPECT_EQ(sends[0].name, "a.png");
  EXPECT_EQ(sends[1].attachment, "BBBB");
  EXPECT_NE(sends[0].temp_guid, sends[1].temp_guid);
  EXPECT_TRUE(state_.lock()->pending_outbound.empty());
  // The API key goes with calls to the cloud itself, not with the download of a link, even when
  // the link leads to the same host as here.
  EXPECT_FALSE(cloud_.requests_to("/files/a.png")[0].header("Authorization").has_value());
  const auto ack = only_ack();
  EXPECT_EQ(ack["status"], "sent");
  // Of several copies the first one's GUID stands for the message.
  EXPECT_EQ(ack["bb_message_guid"], sends[0].guid);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::temp_directory_path() / "vessaro_a.png"));
}

// A failed download concerns one attachment only, so the ones behind it are still tried, but the
// message as a whole can no longer count as sent.
TEST_F(OutboundSender, GoesOnWithTheNextAttachmentAfterAFailedOneAndReportsFailed) {
  cloud_.set_handler("/files/gone.png",
                     [](const fakes::RecordedRequest&) { return fakes::Reply::text(404, "nope"); });
  serve_file("/files/ok.png", "OK");
  auto m = message("m1", "", "imessage");
  // Three kinds in a row: no link (skipped with a warning), a link that answers 404 (an error),
  // and one that works under a name with a slash.
  m.attachments = std::vector{attachment(std::nullopt, "nourl.png"),
                              attachment(cloud_.base_url() + "/files/gone.png", "gone.png"),
                              attachment(cloud_.base_url() + "/files/ok.png", "dir/ok.png")};
  auto result = send(m);

  ASSERT_FALSE(result.has_value());
  // The error is the 404's. The missing link before it left none, and the success after it did not
  // clear it.
  EXPECT_EQ(result.error(), VessaroError::other("attachment download: HTTP 404 Not Found"));
  const auto sends = bb_.sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].attachment, "OK");
  // A slash in the name never reaches the file system as a folder.
  EXPECT_EQ(sends[0].attachment_filename, "vessaro_dir_ok.png");
  const auto ack = only_ack();
  EXPECT_EQ(ack["status"], "failed");
  EXPECT_EQ(ack["error"], result.error().display());
  // "failed" can come with a GUID: part of the message did reach the chat, and the cloud learns
  // which copy.
  EXPECT_EQ(ack["bb_message_guid"], sends[0].guid);
  EXPECT_TRUE(
      logs_.has("WARN", "relay", "Skipping attachment with no download URL: Some(\"nourl.png\")"));
  EXPECT_TRUE(logs_.has("ERROR", "relay", "Attachment download failed: HTTP 404 Not Found"));
  EXPECT_TRUE(
      logs_.has("INFO", "relay", "Downloading outbound attachment: dir/ok.png (image/png)"));
}

// Each bad link is followed by a good one, so a case shows both that the link is refused with its
// own error and that the refusal does not end the message.
TEST_F(OutboundSender, RefusesALinkIntoThisMachineOrItsNetworkAndGoesOnWithTheNext) {
  serve_file("/files/ok.png", "OK");
  // One byte over the limit of 1000 set below, so the refusal is tested right at its edge.
  serve_file("/files/big.png", std::string(1001, 'x'));
  // The target exists and would download well, so a client that followed the redirect would show
  // no error at all; the 302 itself has to be the failure.
  cloud_.set_handler("/files/moved.png", [](const fakes::RecordedRequest&) {
    auto reply = fakes::Reply::text(302, "");
    reply.headers.emplace_back("Location", "/files/ok.png");
    return reply;
  });
  const std::string plain_http =
      "link refused: plain http is fetched only from a loopback address while the cloud itself "
      "is on one";
  struct Case {
    std::string link;
    VessaroError error;
  };
  const std::string cloud_port = cloud_.base_url().substr(cloud_.base_url().rfind(':') + 1);
  // Several links use the fake cloud's own host and port, so they are turned down for their scheme
  // or their credentials and not for a host that cannot be reached.
  const std::vector<Case> cases = {
      {"http://169.254.169.254/latest/meta-data/", VessaroError::network(plain_http)},
      {"http://192.168.1.1/admin", VessaroError::network(plain_http)},
      {"file:///etc/passwd", VessaroError::network("link refused: not https")},
      {"gopher://127.0.0.1:" + cloud_port + "/_x",
       VessaroError::network("link refused: not https")},
      {"ftp://127.0.0.1:" + cloud_port + "/x", VessaroError::network("link refused: not https")},
      {"http://u:p@127.0.0.1:" + cloud_port + "/files/ok.png",
       VessaroError::network("link refused: it carries a user name or password")},
      {cloud_.base_url() + "/files/big.png",
       VessaroError::network("reply body larger than 1000 bytes")},
      {cloud_.base_url() + "/files/moved.png",
       VessaroError::other("attachment download: HTTP 302 Found")},
  };
  auto settings = testing::quick_sender_settings();
  settings.attachment_download_limit = 1000;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.link);
    // The requests are cleared per case so that the count of downloads below concerns this message
    // alone.
    cloud_.clear_requests();
    auto m = message("m" + std::to_string(i), "", "imessage");
    m.attachments = std::vector{attachment(c.link, "bad.png"),
                                attachment(cloud_.base_url() + "/files/ok.png", "ok.png")};
    auto result = runtime_.run(process_outbound_message(std::string(testing::kApiKey), "relay_1", m,
                                                        bb_.config(), state_, settings));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(bb_.sends().back().attachment, "OK");
    // One fetch belongs to the good attachment. A second would mean that the link with a user
    // name, or the redirect, had been followed to this same file.
    EXPECT_EQ(cloud_.requests_to("/files/ok.png").size(), 1u);
    EXPECT_EQ(acks().back()["status"], "failed");
  }
  EXPECT_EQ(bb_.sends().size(), cases.size());
  EXPECT_TRUE(logs_.has("ERROR", "relay", "Attachment download failed: link refused: not https"));
}

// An empty link counts as a missing one. A skip is not a failure, so the message ends as "sent"
// although BlueBubbles received nothing.
TEST_F(OutboundSender, AcknowledgesSentWhenTheOnlyAttachmentHasNoUrl) {
  auto m = message("m1", "", "imessage");
  m.attachments = std::vector{attachment("", std::nullopt)};
  auto result = send(m);

  ASSERT_TRUE(result.has_value());
  EXPECT_THAT(bb_.sends(), IsEmpty());
  EXPECT_EQ(only_ack()["status"], "sent");
  EXPECT_TRUE(logs_.has("WARN", "relay", "Skipping attachment with no download URL: None"));
}

// Unlike a failed download, a failed write ends the run of attachments: the trouble lies with this
// machine's folder and would meet the next file too.
TEST_F(OutboundSender, StopsTheAttachmentsWhenTheTemporaryFileCannotBeWritten) {
  serve_file("/files/a.png", "AAAA");
  auto m = message("m1", "", "imessage");
  m.attachments = std::vector{attachment(cloud_.base_url() + "/files/a.png", "a.png"),
                              attachment(cloud_.base_url() + "/files/a.png", "a.png")};
  auto settings = testing::quick_sender_settings();
  // The sender makes its own folder inside the parent but not the parent, so a missing one makes
  // the write fail.
  settings.attachment_folder_parent = home_.root() / "no-such-folder";
  auto result = runtime_.run(process_outbound_message(std::string(testing::kApiKey), "relay_1", m,
                                                      bb_.config(), state_, settings));

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), VessaroError::other("temp file write: No such file or directory"));
  EXPECT_TRUE(logs_.has("ERROR", "relay", "Failed to write temp file: No such file or directory"));
  EXPECT_THAT(bb_.sends(), IsEmpty());
  // Both attachments share one link, so a single request proves that the second was never started.
  EXPECT_EQ(cloud_.requests_to("/files/a.png").size(), 1u);
  EXPECT_EQ(only_ack()["status"], "failed");
}

TEST_F(OutboundSender, RemovesATemporaryFileWhoseWriteFailedPartWay) {
  // A file-size limit below the attachment's size stops the write after its first kilobyte, as
  // a disk filling up would.
  const auto parent = home_.root() / "tmp";
  std::filesystem::create_directories(parent);
  serve_file("/files/a.png", std::string(64 * 1024, 'x'));
  auto m = message("m1", "", "imessage");
  m.attachments = std::vector{attachment(cloud_.base_url() + "/files/a.png", "a.png")};
  auto settings = testing::quick_sender_settings();
  settings.attachment_folder_parent = parent;

  // The limit holds for the whole process, so the old value is kept and put back straight after
  // the send, before the first check that could leave the test.
  rlimit previous_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous_limit), 0);
  rlimit small = previous_limit;
  // Only the soft limit is lowered. A process without privileges can raise that again up to the
  // hard limit, but could not undo a lowered hard one.
  small.rlim_cur = 1024;
  // By default SIGXFSZ ends the process. Ignored, it leaves the write to fail with EFBIG, which is
  // the "File too large" expected below.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = runtime_.run(process_outbound_message(std::string(testing::kApiKey), "relay_1", m,
                                                      bb_.config(), state_, settings));
  ::setrlimit(RLIMIT_FSIZE, &previous_limit);
  // The handler comes back after the limit does; in between, any write past the small limit would
  // otherwise kill the test.
  std::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), VessaroError::other("temp file write: File too large"));
  EXPECT_TRUE(logs_.has("ERROR", "relay", "Failed to write temp file: File too large"));
  // Neither the partial file nor the folder made for it may stay behind, as the write had already
  // put bytes on the disk.
  EXPECT_TRUE(std::filesystem::is_empty(parent));
  EXPECT_THAT(bb_.sends(), IsEmpty());
}

// The record's folder cannot be made (a file stands where it should be) while the temporary
// folder works: the first `curl` run of a text or of an attachment never starts.
TEST_F(OutboundSender, SendsAndAcknowledgesNothingThatTheRecordOfSendsCannotNoteFirst) {
  // The record's parent folder is blocked, not the record file itself, so the failure comes at the
  // making of the folder.
  const auto folder = send_record_path()->parent_path();
  std::filesystem::create_directories(folder.parent_path());
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before the record is loaded.
  std::ofstream(folder) << "not a folder";
  state_.load_send_record(send_record_path());
  serve_file("/files/a.png", "AAAA");
  const auto parent = home_.root() / "tmp";
  std::filesystem::create_directories(parent);
  auto settings = testing::quick_sender_settings();
  settings.attachment_folder_parent = parent;

  auto text = message("m-text", "Hello", "imessage");
  auto picture = message("m-picture", "", "imessage");
  picture.attachments = std::vector{attachment(cloud_.base_url() + "/files/a.png", "a.png")};
  for (const auto& m : {text, picture}) {
    SCOPED_TRACE(m.message_id);
    auto result = runtime_.run(process_outbound_message(std::string(testing::kApiKey), "relay_1", m,
                                                        bb_.config(), state_, settings));
    ASSERT_FALSE(result.has_value());
    // Text and attachment meet the same refusal. A send must be noted before it starts; otherwise
    // nothing would tell later that the message may already have gone out.
    EXPECT_EQ(result.error(), VessaroError::other(std::string(kSendNotRecorded)));
  }
  EXPECT_THAT(bb_.sends(), IsEmpty());
  // Other failures are acknowledged, this one is not: the cloud hears nothing rather than a final
  // status for a message that was never tried.
  EXPECT_THAT(acks(), IsEmpty());
  EXPECT_TRUE(state_.lock()->pending_outbound.empty());
  // The attachment's temporary folder is cleaned up on this path as well, and the pending entry
  // above was taken back.
  EXPECT_TRUE(std::filesystem::is_empty(parent));
  // Two refused messages but one line in the log: the cause is reported once, not again for each
  // send that meets it.
  EXPECT_EQ(logs_.count("ERROR", "relay",
                        "The record of sends in " + folder.string() +
                            " cannot be written: its folder cannot be made: Not a directory — no "
                            "message is sent until it can"),
            1u);
}

// The folder can be seen only while the request is open, so the test looks at the disk from
// BlueBubbles' side during each send and compares afterwards.
TEST_F(OutboundSender, KeepsEachAttachmentInAFolderOfItsOwnThatGoesWithTheSend) {
  namespace fs = std::filesystem;
  const auto parent = home_.root() / "tmp";
  fs::create_directories(parent);
  serve_file("/files/a.png", "AAAA");
  // Far over the 255 bytes a file name may have: cut, its extension kept.
  std::string utf8_long_name;
  // 150 two-byte characters make 300 bytes, which with the extension and the 8-byte prefix come to
  // 312.
  for (int i = 0; i < 150; ++i) {
    utf8_long_name += "\u00e9";
  }
  utf8_long_name += ".png";
  auto m = message("m1", "", "imessage");
  m.attachments = std::vector{attachment(cloud_.base_url() + "/files/a.png", "a.png"),
                              attachment(cloud_.base_url() + "/files/a.png", utf8_long_name)};
  auto settings = testing::quick_sender_settings();
  settings.attachment_folder_parent = parent;
  // One look at a temporary folder: its name, its permissions, and the same for each file in it.
  struct Seen {
    std::string folder;
    unsigned folder_mode = 0;
    std::vector<std::pair<std::string, unsigned>> files;
  };
  // `seen` is filled from the fake server's callback and read by the test, so both sides take the
  // mutex.
  std::mutex mutex;
  std::vector<Seen> seen;
  // While BlueBubbles holds the request, `curl` is reading the file.
  bb_.script_sends({.on_arrival = [&] {
    // The script has no reply of its own, so both sends are accepted as usual; the callback runs
    // once for each.
    std::lock_guard lock(mutex);
    for (const auto& folder : fs::directory_iterator(parent)) {
      Seen one{folder.path().filename().string(),
               static_cast<unsigned>(folder.status().permissions()),
               {}};
      for (const auto& file : fs::directory_iterator(folder.path())) {
        one.files.emplace_back(file.path().filename().string(),
                               static_cast<unsigned>(file.status().permissions()));
      }
      seen.push_back(std::move(one));
    }
  }});
  auto result = runtime_.run(process_outbound_message(std::string(testing::kApiKey), "relay_1", m,
                                                      bb_.config(), state_, settings));

  ASSERT_TRUE(result.has_value()) << result.error().display();
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 2u);  // one folder at a time
  for (const auto& one : seen) {
    EXPECT_THAT(one.folder, StartsWith("vessaro-attachments-" + std::to_string(::getpid()) + "-"));
    // Folder and file are open to their owner alone, since an attachment is someone's private
    // content in a temporary directory that others may share.
    EXPECT_EQ(one.folder_mode, 0700u);
    ASSERT_EQ(one.files.size(), 1u);
    EXPECT_EQ(one.files[0].second, 0600u);
  }
  EXPECT_EQ(seen[0].files[0].first, "vessaro_a.png");
  const auto sends = bb_.sends();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].attachment_filename, "vessaro_a.png");
  // The form's file name is the file's: 8 bytes of prefix, 121 whole two-byte
  // characters (254 bytes in all), the extension.
  std::string fitted = "vessaro_";
  // A 122nd character would bring the name to 256 bytes. The cut falls between characters, so one
  // byte of the 255 stays unused rather than half a character being kept.
  for (int i = 0; i < 121; ++i) {
    fitted += "\u00e9";
  }
  fitted += ".png";
  EXPECT_EQ(seen[1].files[0].first, fitted);
  EXPECT_EQ(sends[1].attachment_filename, fitted);
  // Only the file on disk has to fit a file system. The form's `name` still carries the full name.
  EXPECT_EQ(sends[1].name, utf8_long_name);
  EXPECT_TRUE(fs::is_empty(parent));
}

// BlueBubbles names the file it writes on the Mac after the form's `name`: a name from the cloud
// never reaches into another folder there nor breaks a line, and is otherwise what the cloud gave.
TEST_F(OutboundSender, SendsTheCloudsFileNameWithSeparatorsAndControlsReplaced) {
  using std::string_literals::operator""s;
  // One file serves all the cases, as only the name differs between them.
  serve_file("/files/a.png", "AAAA");
  struct Case {
    std::string name;
    std::string form_name;  // the `name` field BlueBubbles received
  };
  // The names with "@", ";type=" and "<" hold signs to which curl gives a meaning in form
  // arguments; they must arrive as plain text. U+202E also passes unchanged, while NUL, tab, line
  // breaks, delete and U+0085 become underscores.
  const std::vector<Case> cases = {
      {"../../x", ".._.._x"},
      {"dir/ok.png", "dir_ok.png"},
      {"dir\\ok.png", "dir_ok.png"},
      {"line\nbreak\r.png", "line_break_.png"},
      {"a\0b.png"s, "a_b.png"},
      {"tab\tdel\x7f esc\x1b.png", "tab_del_ esc_.png"},
      {"next\u0085line.png", "next_line.png"},
      {"@etc-passwd;type=x<y>.png", "@etc-passwd;type=x<y>.png"},
      {"\u00e9t\u00e9: 1;2 \u202e.png", "\u00e9t\u00e9: 1;2 \u202e.png"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.form_name);
    auto m = message("m" + std::to_string(i), "", "imessage");
    m.attachments = std::vector{attachment(cloud_.base_url() + "/files/a.png", c.name)};
    auto result = send(m);

    ASSERT_TRUE(result.has_value()) << result.error().display();
    const auto sent = bb_.sends().back();
    EXPECT_EQ(sent.name, c.form_name);
    EXPECT_EQ(sent.attachment_filename, "vessaro_" + c.form_name);
    // A UUID's text has 36 characters, so the field that ties the send to its event came through
    // whole beside the odd name.
    EXPECT_EQ(sent.temp_guid.size(), 36u);
    EXPECT_EQ(sent.attachment, "AAAA");
    EXPECT_EQ(acks().back()["status"], "sent");
  }
  EXPECT_EQ(bb_.sends().size(), cases.size());
}

// `curl` takes a NUL in its configuration for the end of a line: a value holding one would join
// the next line to its own (a form field or the URL gone). Such a text or attachment is refused
// before its `curl` run and before the record notes it, and fails as a failed download does.
TEST_F(OutboundSender, FailsATextOrAttachmentThatCurlCouldNotBeHandedWholeBeforeItsSend) {
  using std::string_literals::operator""s;
  serve_file("/files/a.png", "AAAA");
  // The record is loaded so that the checks below can show that a refused message left no trace in
  // it.
  state_.load_send_record(send_record_path());
  // BlueBubbles names the chat of this phone with a NUL in its GUID.
  const std::string odd_phone = "+15557654321";
  // The probe would find this phone able to use iMessage, so availability cannot be the reason for
  // the failure below.
  bb_.set_imessage_available(odd_phone, true);
  json newest = fakes::FakeBlueBubbles::message("g-odd", "earlier", true);
  // The sender takes the chat GUID from the chat's newest message, which is how the NUL gets into
  // the attachment's form. The `s` suffix keeps the characters from the NUL on.
  newest["chats"] = json::array({{{"guid", "iMessage;-;+15557654321\0x"s}}});
  bb_.add_message("iMessage;-;+15557654321", newest);
  auto nul_host = bb_.config();
  nul_host.host = "127.0.0.1\0evil"s;

  struct Case {
    std::string why;
    kestrun_api::OutboundMessage message;
    bluebubbles::BlueBubblesConfig config;
    std::optional<std::string> error;  // the acknowledgement's; absent: sent
    std::size_t sends;                 // the requests BlueBubbles received for it
  };
  auto picture = message("m-chat", "", "imessage");
  picture.phone = odd_phone;
  picture.attachments = std::vector{attachment(cloud_.base_url() + "/files/a.png", "a.png")};
  auto text_and_picture = message("m-host", "Hello", "imessage");
  text_and_picture.attachments = picture.attachments;
  // The first case has no text, so its chat GUID is used in a form, not in JSON. The second has
  // both parts, and none of them may go out. The third shows that the refusal is about curl's
  // configuration, not about NUL as such.
  const std::vector<Case> cases = {
      {"a chat GUID with a NUL in the attachment's form", picture, bb_.config(),
       "BlueBubbles error: chat GUID contains a NUL character", 0},
      {"a host with a NUL in the URL line", text_and_picture, nul_host,
       "BlueBubbles error: BlueBubbles host contains a NUL character", 0},
      // JSON writes a NUL as an escape: the text reaches BlueBubbles whole.
      {"a NUL in the text itself", message("m-text", "a\0b"s, "imessage"), bb_.config(),
       std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto sends_before = bb_.sends().size();
    // Acknowledgements are read from the cloud's recorded requests; clearing them lets `only_ack`
    // count this case's alone.
    cloud_.clear_requests();
    auto result =
        runtime_.run(process_outbound_message(std::string(testing::kApiKey), "relay_1", c.message,
                                              c.config, state_, testing::quick_sender_settings()));

    ASSERT_EQ(bb_.sends().size(), sends_before + c.sends);
    const auto ack = only_ack();
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display(), *c.error);
      EXPECT_EQ(ack["status"], "failed");
      EXPECT_EQ(ack["error"], *c.error);
      // No entry may be left: an entry stands for a message that may have gone out, and this one
      // was stopped before its request.
      EXPECT_EQ(state_.send_record()->find(c.message.message_id), std::nullopt);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      EXPECT_EQ(ack["status"], "sent");
      // The fake decoded the body from JSON, so equality here includes the NUL and the letter
      // behind it.
      EXPECT_EQ(bb_.sends().back().message, c.message.body);
    }
  }
  EXPECT_TRUE(state_.lock()->pending_outbound.empty());
  EXPECT_TRUE(logs_.has("ERROR", "relay",
                        "Attachment not sent: BlueBubbles error: chat GUID contains a NUL "
                        "character"));
  EXPECT_TRUE(logs_.has("ERROR", "relay",
                        "Text of m-host not sent: BlueBubbles error: BlueBubbles host contains a "
                        "NUL character"));
}

// Attachments follow the rule for texts: an error reply without a copy in the history is
// "uncertain", not "failed", because BlueBubbles did take the request.
TEST_F(OutboundSender, ReportsAnUnconfirmedAttachmentAsUncertain) {
  serve_file("/files/a.png", "AAAA");
  bb_.script_sends({.reply = fakes::Reply::json(500, R"({"status":500,"message":"no"})"),
                    .keep_in_history = false});
  auto m = message("m1", "", "imessage");
  m.attachments = std::vector{attachment(cloud_.base_url() + "/files/a.png", "a.png")};
  auto result = send(m);

  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().display(), HasSubstr("bb_send_unconfirmed: "));
  EXPECT_EQ(only_ack()["status"], "uncertain");
}

// With nothing to send there is nothing that can fail. The message is still acknowledged, or the
// cloud would go on waiting for it.
TEST_F(OutboundSender, SendsNothingForAMessageWithNeitherTextNorAttachments) {
  auto result = send(message("m1", "", "imessage"));
  ASSERT_TRUE(result.has_value());
  // A default result has no message GUID and no service, which tells the caller that no copy
  // exists despite the success.
  EXPECT_EQ(*result, bluebubbles::SendResult{});
  EXPECT_THAT(bb_.sends(), IsEmpty());
  EXPECT_EQ(only_ack()["status"], "sent");
}

}  // namespace
}  // namespace vessaro::relay
