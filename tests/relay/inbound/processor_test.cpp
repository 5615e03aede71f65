/*
 * Drives the inbound processor with webhook events and checks what reaches the fake cloud, the
 * event sink, the log and the shared relay state. Inbound messages are checked for repeats, held
 * while the relay is not ready, forwarded, and retried in the background when the failure may
 * pass. Outbound confirmations settle pending sends and are acknowledged, which leaves a GUID
 * mapping that a later delivery or read receipt uses up. Deduplication windows, give-up bounds and
 * the hourly sweep follow the fixture's manual clock, while retry and polling waits run in real
 * milliseconds. Hence tests advance the clock for the former and poll for the latter.
 */
#include "relay/inbound/processor.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <unordered_map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

#include "fakes/eventually.hpp"
#include "relay/inbound/support.hpp"
#include "webhook_server/dispatch.hpp"

namespace vessaro::testing::inbound {
namespace {

using fakes::FakeCloud;
using nlohmann::json;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using webhook_server::DeliveryUpdate;
using webhook_server::IncomingAttachment;
using webhook_server::IncomingSms;
using webhook_server::OutboundConfirmation;

// Sets no inbound record, so a processor built from these settings has nowhere to leave a message
// for a later run: stopping it ends a waiting retry as a failure.
relay::InboundProcessorSettings quick_settings() {
  relay::InboundProcessorSettings settings;
  settings.ack.wait = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
  // Waits of milliseconds; the 600 s bound is read on the fixture's manual clock.
  settings.waiting.ready_poll = std::chrono::milliseconds(2);
  // Waits grow from 1 ms to at most 4 ms, so several attempts fit in a few real milliseconds while
  // the manual clock stands still and the 600 s bound stays out of reach.
  settings.forward_retry = {.first_wait = std::chrono::milliseconds(1),
                            .longest_wait = std::chrono::milliseconds(4),
                            .give_up_after = seconds(600)};
  return settings;
}

// Builds a message without a GUID, which the processor can recognise as a repeat only by phone,
// text and attachment GUIDs, for five seconds. Tests that handle several such messages therefore
// vary the text or phone unless a repeat is meant.
IncomingSms sms(std::string body, std::string phone = std::string(kPhone),
                std::vector<std::string> attachment_guids = {}) {
  IncomingSms message{
      .phone = std::move(phone), .body = std::move(body), .timestamp = "2024-05-01T10:00:00+00:00"};
  for (auto& guid : attachment_guids) {
    message.attachments.push_back(IncomingAttachment{.guid = std::move(guid),
                                                     .mime_type = "audio/x-caf",
                                                     .filename = "memo.caf",
                                                     .media_category = "voice_memo",
                                                     .size_bytes = 3});
  }
  return message;
}

// The phone is in national notation while chats and events carry +15551234567, so each match by
// phone also exercises the normalising of numbers.
kestrun_api::OutboundMessage outbound(std::string id, std::string body) {
  kestrun_api::OutboundMessage message;
  message.message_id = std::move(id);
  message.phone = "(555) 123-4567";
  message.body = std::move(body);
  message.type = "auto";
  return message;
}

// A message with a GUID is recognised by that GUID and not by its content. The arrival time is
// passed in so that a test can place a second post later without moving the clock.
IncomingSms sms_with_guid(std::string body, std::string guid, Clock::steady_time arrived_at) {
  auto message = sms(std::move(body));
  message.bb_guid = std::move(guid);
  message.arrived_at = arrived_at;
  return message;
}

class InboundProcessorTest : public InboundFixture {
 protected:
  // Stops the retries and waiting messages while the cloud, sink and state they use are still
  // there: those belong to the base class, which is destroyed after this body has run.
  ~InboundProcessorTest() override { run(processor_.stop()); }

  // Returns when the processor has finished with the event itself. For a forward that fails and is
  // to be retried this is after the first attempt, so later attempts must be awaited with
  // eventually.
  void handle(webhook_server::WebhookEvent event) { run(processor_.handle(std::move(event))); }

  // Counts the posts that reached the cloud, failed attempts included, so a retried message counts
  // more than once; relayed counts the messages announced as taken.
  std::size_t forwarded() const { return cloud_.requests_to(FakeCloud::kInboundMessage).size(); }
  std::size_t relayed() const {
    return static_cast<std::size_t>(std::ranges::count(sink_.names(), "relay:inbound_relayed"));
  }
  // Counts final failures only. The warning that a forward will be retried has another level and
  // text and is not included.
  std::size_t failure_lines() const {
    std::size_t found = 0;
    for (const auto& line : logs_.lines()) {
      found += line.level == "ERROR" && line.message.starts_with("✗ Failed for") ? 1 : 0;
    }
    return found;
  }
  // Polls in real time for up to ten seconds and returns at the first success, so a passing test
  // waits only as long as the background work takes.
  static bool eventually(const std::function<bool()>& done) {
    return fakes::eventually(done, std::chrono::seconds(10), std::chrono::milliseconds(2));
  }

  // As the sender does: the send is in the record before its copy can claim it.
  void begin_send(const kestrun_api::OutboundMessage& message, std::string temp_guid) {
    // The assertion ends only this helper and not the calling test, as googletest assertions
    // return from the function they stand in.
    ASSERT_TRUE(state_.send_record()
                    ->begin(relay::RecordedSend{.message_id = message.message_id,
                                                .chat_guid = "iMessage;-;+15551234567",
                                                .text_hash = relay::sent_text_hash(message.body),
                                                .temp_guid = temp_guid,
                                                .started_at = clock_->system_now(),
                                                .attachments = 0,
                                                .outcome = std::nullopt,
                                                .acked_at = std::nullopt})
                    .has_value());
    state_.register_pending_outbound(message, temp_guid);
  }

  // Built anew for each test, so its memory of repeats starts empty and its first sweep is counted
  // from the start of the test.
  relay::InboundProcessor processor_{sink_, state_, quick_settings()};
};

// ---- inbound messages ------------------------------------------------------------------------

TEST_F(InboundProcessorTest, ForwardsAnInboundTextAndAnnouncesTheLead) {
  cloud_.set_reply(FakeCloud::kInboundMessage,
                   fakes::Reply::json(200, R"({"status":"ok","matched":true,)"
                                           R"("lead_id":"lead-7","lead_name":"Ann \"A\""})"));

  handle(sms("Hello there"));

  ASSERT_EQ(forwarded(), 1u);
  EXPECT_EQ(inbound_posts()[0]["body"], "Hello there");
  EXPECT_THAT(sink_.names(), ElementsAre("relay:inbound_relayed"));
  // The payload is compared as text, so the order of its keys and the escaping of the quotes in
  // the lead's name are part of what is checked.
  EXPECT_EQ(sink_.payload_of("relay:inbound_relayed"),
            R"({"lead_id":"lead-7","lead_name":"Ann \"A\"","phone":"+15551234567",)"
            R"("status":"ok"})");
  EXPECT_TRUE(
      logs_.has("INFO", "inbound", "⬇ SMS from +15551234567: \"Hello there\" attachments=0"));
  EXPECT_TRUE(
      logs_.has("INFO", "inbound", R"(✓ Relayed to Kestrun: status=ok, lead=Some("Ann \"A\""))"));
}

// The window runs from the last copy that was forwarded, and a dropped copy does not extend it.
// Copies of the first message come at 0, 2, 6 and 10 s: those at 0 and 6 are forwarded and those
// at 2 and 10 are dropped.
TEST_F(InboundProcessorTest, DropsARepeatOfTheSameContentFromTheSamePhoneWithinFiveSeconds) {
  handle(sms("Same", std::string(kPhone), {"att-1"}));
  clock_->advance(seconds(2));
  handle(sms("Same", std::string(kPhone), {"att-1"}));
  // The attachment GUIDs are part of the content: this text is the first one's content text.
  handle(sms("Sameatt-1"));
  // The text "Same" followed by the GUID "att-1" gives the same content as the bare text
  // "Sameatt-1", so both later messages count as repeats.
  EXPECT_EQ(forwarded(), 1u);
  EXPECT_EQ(logs_.count("DEBUG", "vessaro_lib::relay",
                        "Dedup: skipping duplicate from +15551234567 within 5s window"),
            2u);

  // Different attachments, or another phone, are other content.
  handle(sms("Same", std::string(kPhone), {"att-2"}));
  handle(sms("Same", "+15550000000", {"att-1"}));
  EXPECT_EQ(forwarded(), 3u);

  // 6 s after the first copy it is forwarded again, and its window starts over.
  clock_->advance(seconds(4));
  handle(sms("Same", std::string(kPhone), {"att-1"}));
  EXPECT_EQ(forwarded(), 4u);
  // Now 10 s after the first copy but 4 s after the one forwarded at 6 s. It is dropped, which
  // shows that the window started over.
  clock_->advance(seconds(4));
  handle(sms("Same", std::string(kPhone), {"att-1"}));
  EXPECT_EQ(forwarded(), 4u);
}

// Either condition alone makes a message wait: the first is held by the refused key, the second by
// the unknown organisation. Waiting is not failing, so nothing is announced meanwhile and no
// failure line appears at the end.
TEST_F(InboundProcessorTest, MessagesWaitWhileTheKeyIsRefusedOrNoOrganisationIsKnown) {
  const auto organisation = state_.lock()->org_info;
  state_.lock()->auth_error = true;
  handle(sms_with_guid("one", "in-w1", clock_->now()));
  handle(sms_with_guid("one", "in-w1", clock_->now()));
  state_.lock()->auth_error = false;
  state_.lock()->org_info.reset();
  handle(sms("two"));
  EXPECT_EQ(forwarded(), 0u);
  EXPECT_THAT(sink_.names(), IsEmpty());
  // Two lines for three posts: one for "in-w1" and one for "two". The second post of "in-w1" is
  // dropped as a repeat before it could join the queue.
  EXPECT_EQ(logs_.count("DEBUG", "vessaro_lib::relay",
                        "Inbound SMS received but relay not authenticated, waiting until it is"),
            2u);
  // BlueBubbles' second post of a waiting message is a repeat.
  EXPECT_EQ(logs_.count("DEBUG", "vessaro_lib::relay",
                        "Dedup: skipping duplicate from +15551234567 within 5s window"),
            1u);

  // A ping succeeds: each is forwarded once, in the order they came.
  state_.lock()->org_info = organisation;
  // No further event is handled here. The processor's own polling notices that the relay is ready
  // and forwards what waits.
  ASSERT_TRUE(eventually([&] { return relayed() == 2; }));
  const auto posts = inbound_posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]["bb_guid"], "in-w1");
  EXPECT_EQ(posts[1]["body"], "two");
  EXPECT_EQ(failure_lines(), 0u);
}

// Arrivals are at 0, 1 and 2 s, with room for two. The third pushes out "in-b1", the oldest, and
// leaves "in-b2" and "in-b3" to the age limit.
TEST_F(InboundProcessorTest, WhatWaitsIsBoundedByAgeAndCountOldestDroppedFirst) {
  auto settings = quick_settings();
  settings.waiting.most = 2;
  relay::InboundProcessor processor(sink_, state_, settings);
  const auto organisation = state_.lock()->org_info;
  state_.lock()->org_info.reset();
  for (const char* guid : {"in-b1", "in-b2", "in-b3"}) {
    run(processor.handle(sms_with_guid(std::string("text ") + guid, guid, clock_->now())));
    clock_->advance(seconds(1));
  }
  EXPECT_TRUE(logs_.has("WARN", "inbound",
                        "Dropped the inbound message from +15551234567 guid=in-b1 waiting for the "
                        "relay to be ready: more than 2 messages wait"));
  // Seven days after it came, the second goes too, with nothing new arriving; the third came a
  // second later.
  clock_->advance(seconds(604800 - 2));
  ASSERT_TRUE(eventually([&] {
    return logs_.has("WARN", "inbound",
                     "Dropped the inbound message from +15551234567 guid=in-b2 waiting for the "
                     "relay to be ready: it waited 604800s");
  }));

  state_.lock()->org_info = organisation;
  // Arrives when the relay is ready again, while "in-b3" may still be waiting for the next poll.
  // Either can be posted first, so the GUIDs are compared without regard to order.
  run(processor.handle(sms_with_guid("text in-b4", "in-b4", clock_->now())));
  ASSERT_TRUE(eventually([&] { return relayed() == 2; }));
  // Stopped before the posts are read, so that no background work can add to them during the
  // comparison.
  run(processor.stop());
  std::vector<std::string> guids;
  for (const auto& post : inbound_posts()) {
    guids.push_back(post["bb_guid"]);
  }
  EXPECT_THAT(guids, ::testing::UnorderedElementsAre("in-b3", "in-b4"));
  EXPECT_EQ(logs_.count_prefix("WARN", "inbound", "Dropped the inbound message"), 2u);
}

// A 2xx is the cloud's acceptance: a body the relay cannot read must not make it send the message
// again (each resend is another copy in the cloud) nor report it failed.
TEST_F(InboundProcessorTest, A2xxWhoseReplyDoesNotReadIsAcceptedOnceWithOneWarning) {
  // Bodies that are not JSON, JSON without a status, and JSON with a negative count where a count
  // is expected: each fails to read in its own way, and each comes with a 2xx.
  const std::pair<unsigned, const char*> replies[] = {
      {200, "not json"},
      {200, ""},
      {201, R"({"matched":true})"},
      {200, R"({"status":"ok","flows_searched":-1})"},
      {200, "<html><body>Gateway says hi</body></html>"},
  };
  int n = 0;
  for (const auto& [status, body] : replies) {
    SCOPED_TRACE(body);
    const auto before = forwarded();
    auto reply = fakes::Reply::json(status, body);
    cloud_.set_reply(FakeCloud::kInboundMessage, reply);
    // A GUID of its own for each case keeps a case from being dropped as a repeat of the one
    // before.
    const std::string guid = "in-u" + std::to_string(n++);
    handle(sms_with_guid("unread " + guid, guid, clock_->now()));
    // However long the retries would have run.
    clock_->advance(seconds(601));
    handle(sms_with_guid("unread " + guid, guid, clock_->now()));
    // One more post than before, although the message was handled twice: the first post counted as
    // accepted, so its GUID marks the second as a repeat even 601 s later.
    EXPECT_EQ(forwarded(), before + 1);
  }
  run(processor_.stop());
  EXPECT_EQ(failure_lines(), 0u);
  // An unreadable answer does not say whether a lead matched, so neither a relayed nor an
  // unmatched event is announced, and no failure either.
  EXPECT_THAT(sink_.names(), IsEmpty());
  EXPECT_EQ(logs_.count_prefix("WARN", "inbound", "Forward for +15551234567 taken by the cloud"),
            5u);
  // The warning carries the HTTP status, the reason and the body as received. The reason's wording
  // is left open by checking only the start and the end of the line.
  const auto lines = logs_.messages("inbound");
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
    return line.starts_with(
               "Forward for +15551234567 taken by the cloud (HTTP 201) but its reply "
               "does not read (") &&
           line.ends_with(R"(, so it is not sent again: {"matched":true})");
  }));
  EXPECT_EQ(logs_.count_prefix("WARN", "inbound", "Forwarding for"), 0u);
}

// Seven days count from the acceptance at 0 s, and repeats in between do not extend them. The
// posts at 4, 6, 60 and 604799 s are dropped; the one at 604801 s is forwarded as new.
TEST_F(InboundProcessorTest, AnAcceptedGuidIsARepeatForSevenDaysAContentKeyForFiveSeconds) {
  auto at = seconds(0);
  for (const auto next : {seconds(0), seconds(4), seconds(6), seconds(60), seconds(604799)}) {
    // The listed times are counted from the start of the test, so the clock moves by the
    // difference: from 6 to 60 s it advances by 54.
    clock_->advance(next - at);
    at = next;
    handle(sms_with_guid("Hi", "in-g1", clock_->now()));
  }
  EXPECT_EQ(forwarded(), 1u);
  EXPECT_EQ(logs_.count("DEBUG", "vessaro_lib::relay",
                        "Dedup: skipping duplicate from +15551234567 within 5s window"),
            4u);
  // Advances by the remaining 2 s, from 604799 to 604801 s, just beyond the 604800 s for which an
  // accepted GUID is remembered.
  clock_->advance(seconds(604801) - at);
  handle(sms_with_guid("Hi", "in-g1", clock_->now()));
  EXPECT_EQ(forwarded(), 2u);

  // Two messages without GUID that say the same 6 s apart may be two messages.
  handle(sms("Same words"));
  clock_->advance(seconds(6));
  handle(sms("Same words"));
  EXPECT_EQ(forwarded(), 4u);
}

// The cut is made by characters, not bytes. The last text starts with nine two-byte letters and a
// digit, ten characters in 19 bytes, so 40 of its 50 x's remain; a cut at 50 bytes would have left
// 31.
TEST_F(InboundProcessorTest, PreviewsTheFirstFiftyCharactersOrCountsTheAttachments) {
  handle(sms("", std::string(kPhone), {"a", "b"}));
  handle(sms(std::string(50, 'x') + "ééééééééé0"));

  EXPECT_TRUE(
      logs_.has("INFO", "inbound", "⬇ SMS from +15551234567: \"[2 attachment(s)]\" attachments=2"));
  EXPECT_TRUE(logs_.has("INFO", "inbound",
                        "⬇ SMS from +15551234567: \"" + std::string(50, 'x') + "\" attachments=0"));
  handle(sms("ééééééééé0" + std::string(50, 'x')));
  EXPECT_TRUE(logs_.has(
      "INFO", "inbound",
      "⬇ SMS from +15551234567: \"ééééééééé0" + std::string(40, 'x') + "\" attachments=0"));
}

// A stranger's text can neither forge a line of the log nor drive the terminal, while the cloud
// gets it as it was sent.
TEST_F(InboundProcessorTest, LogsAnInboundTextWithLineBreaksAndEscapesAsOneLine) {
  // Holds an escape that would clear a terminal, a line break followed by what looks like a log
  // line, a Unicode line separator and a right-to-left override.
  const std::string text = "\x1b[2J\n[2026-01-01] INFO [relay] forged\u2028\u202eevil";
  // A raw string: the backslash sequences here are the visible characters expected in the log, not
  // the control characters they stand for.
  const std::string message =
      R"(⬇ SMS from +15551234567: "\x1b[2J\n[2026-01-01] INFO [relay] forged\u2028\u202eevil" )"
      R"(attachments=0)";
  const std::string line = "INFO [inbound] " + message + "\n";
  // The process id in the name keeps test processes that run at the same time from writing to each
  // other's file.
  const std::string debug_file =
      ::testing::TempDir() + "processor_escape_" + std::to_string(::getpid()) + ".log";
  std::filesystem::remove(debug_file);
  log_capture::set_debug_file_path(debug_file);
  ::testing::internal::CaptureStderr();
  handle(sms(text));
  // Both outputs are read right after this, so the lines must have been written by then; it also
  // has to come before the capture of stderr ends.
  log_capture::flush();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Points the log away from the file before it is read and removed, so that later lines do not go
  // there.
  log_capture::set_debug_file_path("/dev/null");
  std::ifstream in(debug_file);
  const std::string file{std::istreambuf_iterator<char>(in), {}};
  std::filesystem::remove(debug_file);

  ASSERT_EQ(forwarded(), 1u);
  EXPECT_EQ(inbound_posts()[0]["body"], text);
  EXPECT_TRUE(logs_.has("INFO", "inbound", message));
  // The lines of the text's arrival, whatever else the processor logged around it.
  const auto lines_about = [](const std::string& output) {
    // Splits the output at real line breaks and keeps the lines that contain "forged". Had the
    // break in the text come through unescaped, the line found would start in the middle of the
    // message and not end as expected.
    std::vector<std::string> found;
    std::istringstream lines(output);
    for (std::string one; std::getline(lines, one);) {
      if (one.find("forged") != std::string::npos) {
        found.push_back(one + "\n");
      }
    }
    return found;
  };
  // Only the end of the line is compared, from the level on, because what stands before it varies
  // from run to run.
  EXPECT_THAT(lines_about(err), ElementsAre(::testing::EndsWith("] " + line)));
  EXPECT_THAT(lines_about(file), ElementsAre(::testing::EndsWith("] " + line)));
}

// A message counts as unmatched when either the status says so or "matched" is false, even if the
// other field says the opposite. An answer without "matched", as for a duplicate, counts as
// relayed.
TEST_F(InboundProcessorTest, ReportsTheCloudsAnswerAsRelayedOrUnmatched) {
  struct Case {
    const char* reply;
    const char* event;
  };
  const Case cases[] = {
      {R"({"status":"duplicate"})", "relay:inbound_relayed"},
      {R"({"status":"ok","matched":false})", "relay:inbound_unmatched"},
      {R"({"status":"unmatched","matched":true})", "relay:inbound_unmatched"},
      {R"({"status":"ok","matched":true})", "relay:inbound_relayed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    sink_.clear();
    cloud_.set_reply(FakeCloud::kInboundMessage, fakes::Reply::json(200, c.reply));
    // The number makes each text different. With the same text, the second case would be dropped
    // as a repeat and announce nothing.
    handle(sms("message " + std::to_string(n++)));
    EXPECT_THAT(sink_.names(), ElementsAre(c.event));
  }

  sink_.clear();
  cloud_.set_reply(FakeCloud::kInboundMessage,
                   fakes::Reply::json(200, R"({"status":"unmatched","flows_searched":3})"));
  handle(sms("nobody knows me"));
  // A count that the cloud left out is null in the event, so the receiver can tell it from zero,
  // while the log line shows it as 0.
  EXPECT_EQ(sink_.payload_of("relay:inbound_unmatched"),
            R"({"flows_searched":3,"leads_checked":null,"message":null,)"
            R"("phone":"+15551234567"})");
  EXPECT_TRUE(
      logs_.has("WARN", "inbound", "Unmatched from +15551234567 — searched 3 flows, 0 leads"));
}

// Without a key no request can be made, and waiting would not change that, so the failure is
// announced at once and no retry is started.
TEST_F(InboundProcessorTest, AnnouncesAFailedForwardingWithTheErrorText) {
  remove_api_key();

  handle(sms("Hello"));

  EXPECT_THAT(sink_.names(), ElementsAre("relay:inbound_failed"));
  EXPECT_EQ(sink_.payload_of("relay:inbound_failed"),
            R"({"error":"No API key configured","phone":"+15551234567"})");
  EXPECT_TRUE(logs_.has("ERROR", "inbound", "✗ Failed for +15551234567: No API key configured"));
}

// ---- inbound forwards that are slow or fail --------------------------------------------------

TEST_F(InboundProcessorTest,
       ASecondPostOfAMessageWhoseForwardOutlastedTheWindowIsNotForwardedAgain) {
  // BlueBubbles posts a new message twice, 1 s apart; the first forward (a photo, say) takes 7 s
  // while the second post waits in the queue.
  cloud_.set_handler(FakeCloud::kInboundMessage, [this](const fakes::RecordedRequest&) {
    // The clock moves while the request is being answered. By the time the second post is taken
    // from the queue, more than five seconds have passed since the first, so only its GUID can
    // mark it as a repeat.
    clock_->advance(seconds(7));
    return fakes::Reply::json(200, R"({"status":"ok"})");
  });
  const auto post = [](std::string_view guid) {
    return R"({"type":"new-message","data":{"guid":")" + std::string(guid) +
           R"(","text":"Look","handle":{"address":"+15551234567"}}})";
  };
  const std::string first = post("in-1");
  const std::string other = post("in-2");
  // Eight places hold the three posts and the end marker, so all the sends below complete before
  // anything reads from the queue.
  auto queue = webhook_server::make_event_queue(runtime().executor(), 8);
  auto task = [&]() -> boost::asio::awaitable<void> {
    co_await webhook_server::handle_webhook_bytes(first, queue, *clock_);
    clock_->advance(seconds(1));
    co_await webhook_server::handle_webhook_bytes(first, queue, *clock_);
    // The same text under another GUID is another message.
    co_await webhook_server::handle_webhook_bytes(other, queue, *clock_);
    webhook_server::WebhookEvent marker;
    // The end-of-file code tells the processor that the queue is finished. Without it the
    // processor would wait for another event and the test would not end.
    co_await queue->async_send(boost::asio::error::eof, std::move(marker),
                               boost::asio::use_awaitable);
    // Reads the queue only now, so the second post has certainly been waiting since before the
    // first forward began.
    co_await relay::inbound_processor(sink_, queue, state_, quick_settings());
  };

  run(task());

  const auto posts = inbound_posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]["bb_guid"], "in-1");
  EXPECT_EQ(posts[1]["bb_guid"], "in-2");
  EXPECT_EQ(logs_.count("DEBUG", "vessaro_lib::relay",
                        "Dedup: skipping duplicate from +15551234567 within 5s window"),
            1u);
}

TEST_F(InboundProcessorTest, AForwardThatFailsInTransportOrWithA5xxIsRetriedUntilTheCloudTakesIt) {
  // A 5xx: the second attempt is taken.
  cloud_.push_reply(FakeCloud::kInboundMessage,
                    fakes::Reply::json(503, R"({"message":"down for a moment"})"));
  handle(sms_with_guid("Hello", "in-5", clock_->now()));
  // The warning is there as soon as handle returns, which is after the first attempt; the attempts
  // that follow run in the background.
  EXPECT_TRUE(logs_.has("WARN", "inbound",
                        "Forwarding for +15551234567 failed, retrying for up to 600s: API error "
                        "(503): down for a moment"));
  ASSERT_TRUE(eventually([&] { return relayed() == 1; }));
  EXPECT_EQ(forwarded(), 2u);

  // A refused connection: retried until the cloud can be reached again.
  fakes::RefusingPort refusing;
  // Requests to this port are refused before they reach the fake cloud, so they add nothing to its
  // count of posts.
  kestrun_api::set_base_url("http://127.0.0.1:" + std::to_string(refusing.port()));
  handle(sms_with_guid("Hello again", "in-6", clock_->now()));
  const auto retrying = logs_.messages("inbound");
  EXPECT_TRUE(std::ranges::any_of(retrying, [](const std::string& line) {
    return line.starts_with("Forwarding for +15551234567 failed, retrying for up to 600s: Network");
  }));
  // The waiting retry picks up the restored address at its next attempt, so the message goes
  // through without being handled again.
  kestrun_api::set_base_url(cloud_.base_url());
  ASSERT_TRUE(eventually([&] { return relayed() == 2; }));

  // A rate limit: the cloud asks to come back later, so the message is not lost to it.
  cloud_.push_reply(FakeCloud::kInboundMessage,
                    fakes::Reply::json(429, R"({"error":"rate_limited","retry_after":1})"));
  // A 429 is the 4xx that is retried: it asks for patience and does not refuse the message, unlike
  // a 400, which ends the forward at once.
  handle(sms_with_guid("Hello at last", "in-7", clock_->now()));
  ASSERT_TRUE(eventually([&] { return relayed() == 3; }));
  const auto posts = inbound_posts();
  // Two posts for "in-5", one for "in-6", whose refused attempts never arrived, and two for
  // "in-7".
  ASSERT_EQ(posts.size(), 5u);
  EXPECT_EQ(posts[2]["bb_guid"], "in-6");
  EXPECT_EQ(posts[3]["bb_guid"], "in-7");
  EXPECT_EQ(posts[4]["bb_guid"], "in-7");

  EXPECT_EQ(failure_lines(), 0u);
  EXPECT_THAT(sink_.names(), ElementsAre("relay:inbound_relayed", "relay:inbound_relayed",
                                         "relay:inbound_relayed"));
}

TEST_F(InboundProcessorTest, ARepeatOfAForwardStillUnderWayIsDroppedButARepeatOfARefusedOneIsNot) {
  // The first attempt fails; the retry is held by the cloud while BlueBubbles posts again.
  cloud_.push_reply(FakeCloud::kInboundMessage, fakes::Reply::json(502, R"({})"));
  auto held = fakes::Reply::json(200, R"({"status":"ok"})");
  held.delay = std::chrono::milliseconds(300);
  cloud_.push_reply(FakeCloud::kInboundMessage, held);
  const auto arrived = clock_->now();
  handle(sms_with_guid("Photo", "in-7", arrived));
  // The retry has reached the cloud, but its answer is held for 300 ms, so the forward is under
  // way while the next two posts are handled.
  ASSERT_TRUE(eventually([&] { return forwarded() == 2; }));
  handle(sms_with_guid("Photo", "in-7", arrived + seconds(1)));
  // However late: the same GUID is the same message, and its forward is still under way.
  handle(sms_with_guid("Photo", "in-7", arrived + seconds(30)));
  ASSERT_TRUE(eventually([&] { return relayed() == 1; }));
  EXPECT_EQ(forwarded(), 2u);
  EXPECT_EQ(logs_.count("DEBUG", "vessaro_lib::relay",
                        "Dedup: skipping duplicate from +15551234567 within 5s window"),
            2u);

  // A 4xx is not retried; its failure is logged at once, and a repeat is forwarded again.
  cloud_.set_reply(FakeCloud::kInboundMessage,
                   fakes::Reply::json(400, R"({"message":"bad phone"})"));
  // The GUID of a refused message is released, so the user's or the server's next post of it gets
  // a new attempt. Each of the two posts makes one request and one failure line.
  handle(sms_with_guid("Refused", "in-8", arrived + seconds(40)));
  EXPECT_EQ(forwarded(), 3u);
  EXPECT_TRUE(
      logs_.has("ERROR", "inbound", "✗ Failed for +15551234567: API error (400): bad phone"));
  EXPECT_EQ(logs_.count("WARN", "inbound",
                        "Forwarding for +15551234567 failed, retrying for up to 600s: API error "
                        "(400): bad phone"),
            0u);
  handle(sms_with_guid("Refused", "in-8", arrived + seconds(41)));
  EXPECT_EQ(forwarded(), 4u);
  EXPECT_EQ(failure_lines(), 2u);
}

// The manual clock stands still during the first attempts, so the 600 s bound cannot be reached
// however many there are. Once the clock is moved by 600 s, the forward gives up with the last
// error it saw.
TEST_F(InboundProcessorTest, RetriesEndWithOneFailureLineOnceTenMinutesHavePassed) {
  cloud_.set_reply(FakeCloud::kInboundMessage, fakes::Reply::json(500, R"({"message":"down"})"));
  handle(sms_with_guid("Hello", "in-9", clock_->now()));
  ASSERT_TRUE(eventually([&] { return forwarded() >= 4; }));
  EXPECT_EQ(failure_lines(), 0u);

  clock_->advance(seconds(600));
  ASSERT_TRUE(eventually([&] { return failure_lines() == 1; }));
  EXPECT_TRUE(logs_.has("ERROR", "inbound", "✗ Failed for +15551234567: API error (500): down"));
  EXPECT_THAT(sink_.names(), ElementsAre("relay:inbound_failed"));
  const auto attempts = forwarded();
  run(processor_.stop());
  // The forward had ended before the stop, so stopping neither posts again nor writes a second
  // failure line.
  EXPECT_EQ(forwarded(), attempts);
  EXPECT_EQ(failure_lines(), 1u);
}

TEST_F(InboundProcessorTest, MessagesBehindARetriedForwardGoThroughMeanwhile) {
  cloud_.push_reply(FakeCloud::kInboundMessage, fakes::Reply::json(503, R"({})"));
  auto held = fakes::Reply::json(200, R"({"status":"ok"})");
  held.delay = std::chrono::milliseconds(2000);
  cloud_.push_reply(FakeCloud::kInboundMessage, held);
  handle(sms_with_guid("Slow", "in-10", clock_->now()));
  // Waits until the retry is at the cloud, whose answer is held for two seconds. From here on the
  // slow message occupies its own background work and not the path that handles new events.
  ASSERT_TRUE(eventually([&] { return forwarded() == 2; }));

  const auto started = std::chrono::steady_clock::now();
  handle(sms("Quick", "+15550000000"));
  // Well below the two seconds for which the other answer is held, so this cannot pass if the
  // message has to wait for the retry.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  // Read while the slow message is still held, so the only relayed event so far belongs to the
  // other phone.
  EXPECT_EQ(sink_.payload_of("relay:inbound_relayed"),
            R"({"lead_id":null,"lead_name":null,"phone":"+15550000000","status":"ok"})");

  ASSERT_TRUE(eventually([&] { return relayed() == 2; }));
}

// An hour of real waiting lies ahead of the retry, so the stop has to cut that wait short. With no
// inbound record to keep the message, the forward ends as failed, with the error of its single
// attempt.
TEST_F(InboundProcessorTest, StoppingTheProcessorEndsItsRetriesWithTheirFailureLine) {
  cloud_.set_reply(FakeCloud::kInboundMessage, fakes::Reply::json(503, R"({"message":"down"})"));
  auto settings = quick_settings();
  settings.forward_retry.first_wait = std::chrono::hours(1);
  relay::InboundProcessor processor(sink_, state_, settings);
  run(processor.handle(sms_with_guid("Hello", "in-11", clock_->now())));

  const auto started = std::chrono::steady_clock::now();
  run(processor.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(forwarded(), 1u);
  EXPECT_TRUE(logs_.has("ERROR", "inbound", "✗ Failed for +15551234567: API error (503): down"));
  EXPECT_THAT(sink_.names(), ElementsAre("relay:inbound_failed"));
}

// ---- outbound confirmations ------------------------------------------------------------------

TEST_F(InboundProcessorTest, AConfirmationCarryingTheTempGuidSettlesThePendingSendAsSent) {
  // Registered first and left pending on purpose: a match that simply took the oldest entry would
  // settle this one.
  begin_send(outbound("m-other", "Other text"), "temp-0");
  begin_send(outbound("m-1", "Hi there"), "temp-1");

  // Phone and text belong to neither pending send, so only the temporary GUID can lead to "m-1".
  // The event and acknowledgement below use the pending entry's data, not the phone given here.
  handle(OutboundConfirmation{.date_created = 1714557600250,
                              .guid = "bb-1",
                              .phone = "+15559999999",
                              .body = "something else",
                              .temp_guid = "temp-1",
                              .chat_guid = "SMS;-;+15551234567",
                              .chat_service = "SMS"});

  ASSERT_EQ(acks().size(), 1u);
  // The creation time is in milliseconds: 1714557600250 becomes 10:00:00.250 on 2024-05-01, with
  // the fraction kept. The service comes from the confirmation.
  EXPECT_EQ(cloud_.requests_to(FakeCloud::kOutboundAck)[0].body,
            R"({"message_id":"m-1","relay_id":")" + relay_id_ +
                R"(","status":"sent","error":null,"sent_at":"2024-05-01T10:00:00.250+00:00",)"
                R"("bb_message_guid":"bb-1","actual_service":"SMS"})");
  {
    auto inner = state_.lock();
    ASSERT_EQ(inner->pending_outbound.size(), 1u);
    EXPECT_EQ(inner->pending_outbound[0].temp_guid, "temp-0");
    EXPECT_EQ(inner->relayed_today, 1u);
    // This mapping lets a later receipt, which carries only the copy's GUID, find the message it
    // belongs to.
    EXPECT_EQ(inner->sent_guid_map.at("bb-1"), "m-1");
    ASSERT_EQ(inner->recent_sends.size(), 1u);
    EXPECT_EQ(inner->recent_sends[0].guid, "bb-1");
  }
  // The claim outlives the pending entry, so the sender can still learn by its temporary GUID that
  // the copy was made, and under which GUID.
  EXPECT_EQ(state_.pending_outbound_claim("temp-1"), (relay::SendClaim{"bb-1", "SMS"}));
  EXPECT_EQ(sink_.payload_of("relay:message_sent"),
            R"({"bb_guid":"bb-1","message_id":"m-1","phone":"+15551234567","via":"webhook"})");
  EXPECT_TRUE(logs_.has("INFO", "relay",
                        R"(✓ WEBHOOK_ACK_SENT m-1 (tempGuid=temp-1, bb_guid=Some("bb-1")))"));
}

TEST_F(InboundProcessorTest, AConfirmationWithoutTempGuidMatchesByPhoneAndTextWithinFiveMinutes) {
  begin_send(outbound("m-old", "Café – “hi”"), "temp-old");
  // Settled with its own copy long ago: it makes no copy that may be taken for the later send's.
  ASSERT_TRUE(state_.send_record()
                  ->settle("m-old", relay::RecordedOutcome{"sent", std::nullopt, "bb-old", "SMS"})
                  .has_value());
  state_.end_text_send("m-old", "bb-old");
  // Exactly five minutes: an entry of this age is already too old for a match by text.
  clock_->advance(seconds(300));
  begin_send(outbound("m-new", "Café – “hi”"), "temp-new");

  // The 300 s old entry is passed over for the text match; the fresh one is taken.
  handle(OutboundConfirmation{.guid = "",
                              .phone = "555-123-4567",
                              .body = "  Café - \"hi\"\n",
                              .temp_guid = "",
                              .chat_guid = "iMessage;-;+15551234567"});

  // The phone's notation, the spaces around the text, the long dash and the curly quotes all
  // differ from the registered send; both sides are brought to one form before they are compared.
  const auto sent = acks();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["message_id"], "m-new");
  EXPECT_FALSE(sent[0].contains("bb_message_guid"));
  EXPECT_EQ(sent[0]["actual_service"], "iMessage");
  // No creation time: stamped with the current time.
  EXPECT_EQ(sent[0]["sent_at"], "2023-11-14T22:18:20+00:00");
  {
    auto inner = state_.lock();
    EXPECT_EQ(inner->relayed_today, 1u);
    EXPECT_TRUE(inner->sent_guid_map.empty());
    ASSERT_EQ(inner->pending_outbound.size(), 1u);
    EXPECT_EQ(inner->pending_outbound[0].message_id, "m-old");
  }
  EXPECT_EQ(sink_.payload_of("relay:message_sent"),
            R"({"bb_guid":null,"message_id":"m-new","phone":"+15551234567","via":"webhook"})");
  EXPECT_TRUE(
      logs_.has("INFO", "relay", "✓ WEBHOOK_ACK_SENT m-new (tempGuid=temp-new, bb_guid=None)"));

  // The old entry can still be claimed by its temporary GUID.
  handle(
      OutboundConfirmation{.guid = "bb-old", .phone = "x", .body = "y", .temp_guid = "temp-old"});
  // The age limit holds for the match by text only, so an older entry is still found by its
  // temporary GUID and acknowledged.
  EXPECT_EQ(acks().size(), 2u);
  EXPECT_TRUE(state_.lock()->pending_outbound.empty());
}

TEST_F(InboundProcessorTest, AConfirmationAfterThePendingEntryIsGoneIsDroppedUnacknowledged) {
  // No send was registered, so there is nothing to acknowledge: the confirmation is logged and
  // ends there, without a request, an event or a change to the day's count.
  handle(OutboundConfirmation{
      .guid = "bb-9", .phone = "+15551234567", .body = "Hello \"you\"", .temp_guid = std::nullopt});
  EXPECT_TRUE(logs_.has("DEBUG", "relay",
                        "Outbound webhook for guid=bb-9 chat= service= (tempGuid=None) "
                        "phone=+15551234567 \"Hello \"you\"\" — no matching pending entry, "
                        "dropping"));

  // The same text already sent under another GUID: BlueBubbles' duplicate copy.
  state_.remember_recent_send(kPhone, "Hello \"you\"", "bb-1");
  handle(OutboundConfirmation{.guid = "bb-9",
                              .phone = "+15551234567",
                              .body = "Hello \"you\"",
                              .temp_guid = "t-9",
                              .chat_guid = "iMessage;-;+15551234567",
                              .chat_service = "iMessage"});
  EXPECT_TRUE(logs_.has("WARN", "relay",
                        "duplicate-suppressed guid=bb-9 chat=iMessage;-;+15551234567 "
                        "service=iMessage tempGuid=Some(\"t-9\") phone=+15551234567 "
                        "\"Hello \"you\"\""));

  EXPECT_THAT(cloud_.requests(), IsEmpty());
  EXPECT_THAT(sink_.names(), IsEmpty());
  EXPECT_EQ(state_.lock()->relayed_today, 0u);
}

// The claim comes before the look for a key. The sender can therefore still see that its message
// was made, though nothing is acknowledged, announced or counted from here.
TEST_F(InboundProcessorTest, AMatchedConfirmationWithoutApiKeyClaimsTheEntryButAcksNothing) {
  begin_send(outbound("m-1", "Hi"), "temp-1");
  remove_api_key();

  handle(OutboundConfirmation{
      .guid = "bb-1", .phone = "+15551234567", .body = "Hi", .temp_guid = "temp-1"});

  EXPECT_EQ(state_.pending_outbound_claim("temp-1"), (relay::SendClaim{"bb-1", std::nullopt}));
  EXPECT_FALSE(state_.has_pending_outbound("temp-1"));
  EXPECT_THAT(cloud_.requests(), IsEmpty());
  EXPECT_THAT(sink_.names(), IsEmpty());
  EXPECT_EQ(state_.lock()->relayed_today, 0u);
  EXPECT_TRUE(logs_.has("WARN", "relay",
                        "Outbound webhook matched pending m-1 but no API key available — can't "
                        "ack"));
}

// A temporary GUID decides alone, for or against a match. Without one, phone, text and time must
// point to a single send; when two sends could have made the copy none is claimed, because a wrong
// acknowledgement would report one message with another's copy.
TEST_F(InboundProcessorTest, AConfirmationClaimsItsOwnSendByTemporaryGuidElseTheOldestOfItsText) {
  // Registered at the fixture's current time on both clocks: the steady one gives the entry's age,
  // the system one is compared with the copy's creation time.
  auto entry = [this](std::string id, std::string phone, std::string body, std::string temp) {
    return relay::PendingOutbound{.message_id = std::move(id),
                                  .temp_guid = std::move(temp),
                                  .body = std::move(body),
                                  .phone = std::move(phone),
                                  .created = clock_->now(),
                                  .registered_at = clock_->system_now()};
  };
  // Given up as uncertain by its sender a minute ago.
  auto given_up = [this](relay::PendingOutbound pending) {
    pending.given_up = true;
    pending.created = clock_->now() - seconds(60);
    pending.registered_at = clock_->system_now() - seconds(60);
    return pending;
  };
  // The fixture's clock reads 1 700 000 000 s.
  constexpr std::int64_t kRegisteredMs = 1'700'000'000'000;
  struct Case {
    const char* name;
    std::vector<relay::PendingOutbound> pending;
    OutboundConfirmation confirmation;
    std::optional<std::string> acked;  // the message id acknowledged, if any
    std::unordered_map<std::string, std::string> settled_guids = {};
    // The given-up send that the copy turns out to be, without a second acknowledgement.
    std::optional<std::string> late_copy_of = std::nullopt;
  };
  // Two open sends alike in phone and text, which only the temporary GUID can tell apart.
  const std::vector<relay::PendingOutbound> same_text_twice = {
      entry("m-first", std::string(kPhone), "Hi", "t-a"),
      entry("m-second", std::string(kPhone), "Hi", "t-b")};
  const Case cases[] = {
      {"a copy with a temporary GUID claims that send, not an older one of the same text",
       same_text_twice,
       {.guid = "bb-1", .phone = "+1 555 123 4567", .body = "Hi", .temp_guid = "t-b"},
       "m-second"},
      {"a copy without one claims none while another send of its text is open",
       same_text_twice,
       {.date_created = kRegisteredMs, .guid = "bb-1", .phone = std::string(kPhone), .body = "Hi"},
       std::nullopt},
      {"a copy without one claims the one send of its phone and text",
       {entry("m-first", std::string(kPhone), "Hi", "t-a"),
        entry("m-other", std::string(kPhone), "Bye", "t-b")},
       {.date_created = kRegisteredMs, .guid = "bb-1", .phone = std::string(kPhone), .body = "Hi"},
       "m-first"},
      {"a copy without one claims no send under way while one given up as uncertain may still "
       "make it",
       {given_up(entry("m-first", std::string(kPhone), "Hi", "t-a")),
        entry("m-second", std::string(kPhone), "Hi", "t-b")},
       {.date_created = kRegisteredMs, .guid = "bb-1", .phone = std::string(kPhone), .body = "Hi"},
       std::nullopt},
      {"a late copy of a send given up as uncertain is its own, and not acknowledged again",
       {given_up(entry("m-first", std::string(kPhone), "Hi", "t-a"))},
       {.date_created = kRegisteredMs, .guid = "bb-1", .phone = std::string(kPhone), .body = "Hi"},
       std::nullopt,
       {},
       "m-first"},
      {"a copy with a temporary GUID that no pending send has claims none",
       same_text_twice,
       {.guid = "bb-1", .phone = std::string(kPhone), .body = "Hi", .temp_guid = "t-unknown"},
       std::nullopt},
      {"a copy whose GUID already settled a send claims no other",
       same_text_twice,
       {.guid = "bb-0", .phone = std::string(kPhone), .body = "Hi", .temp_guid = ""},
       std::nullopt,
       {{"bb-0", "m-earlier"}}},
      {"a copy made before the send was registered claims none",
       same_text_twice,
       {.date_created = kRegisteredMs - 60'000,
        .guid = "bb-1",
        .phone = std::string(kPhone),
        .body = "Hi"},
       std::nullopt},
      {"a phone that does not normalise is compared exactly as received",
       {entry("m-mail", "ann@example.com", "Hi", "t-c")},
       {.guid = "bb-2", .phone = "ann@example.com", .body = "Hi", .temp_guid = std::nullopt},
       "m-mail"},
      {"the same text for another phone is not a match",
       {entry("m-other", "+15550000000", "Hi", "t-d")},
       {.guid = "bb-3", .phone = std::string(kPhone), .body = "Hi", .temp_guid = ""},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.clear_requests();
    {
      // The cases share one state, so everything a match looks at is set again for each. The lock
      // is released at the end of this block, before the processor needs the same state.
      auto inner = state_.lock();
      inner->pending_outbound = c.pending;
      // As `register_pending_outbound` notes them.
      inner->text_sends.clear();
      for (const auto& pending : c.pending) {
        inner->text_sends.push_back(
            relay::TextSendInRun{.owner = pending.message_id,
                                 .phone = pending.phone,
                                 .text_hash = relay::sent_text_hash(pending.body),
                                 .began = pending.registered_at,
                                 .noted = pending.created,
                                 .under_way = !pending.given_up,
                                 .may_copy_late = pending.given_up});
      }
      inner->copy_owners.clear();
      for (const auto& [copy, owner] : c.settled_guids) {
        // Says that this copy already belongs to a send, which rules it out for every pending one.
        inner->copy_owners.insert_or_assign(copy, relay::CopyOwner{owner, clock_->now()});
      }
      inner->recent_sends.clear();
      inner->send_claims.clear();
    }
    // As the sender records them: begun, and given up as "uncertain".
    for (const auto& pending : c.pending) {
      // The send record is not emptied between cases, so ids such as "m-first" are begun more than
      // once, and begin has to accept that.
      auto record = state_.send_record();
      ASSERT_TRUE(record
                      ->begin(relay::RecordedSend{.message_id = pending.message_id,
                                                  .chat_guid = "iMessage;-;" + pending.phone,
                                                  .text_hash = relay::sent_text_hash(pending.body),
                                                  .temp_guid = pending.temp_guid,
                                                  .started_at = pending.registered_at,
                                                  .attachments = 0,
                                                  .outcome = std::nullopt,
                                                  .acked_at = std::nullopt})
                      .has_value());
      if (pending.given_up) {
        ASSERT_TRUE(
            record
                ->settle(pending.message_id,
                         relay::RecordedOutcome{"uncertain", "x", std::nullopt, std::nullopt})
                .has_value());
      }
    }

    handle(c.confirmation);

    const auto sent = acks();
    // The copy is recognised as belonging to the send that was given up: its entry goes and the
    // ownership is noted, but no acknowledgement is posted.
    if (c.late_copy_of) {
      EXPECT_THAT(sent, IsEmpty());
      EXPECT_EQ(state_.lock()->pending_outbound.size(), c.pending.size() - 1);
      EXPECT_EQ(state_.copy_owner(c.confirmation.guid), c.late_copy_of);
      continue;
    }
    // Nothing claimed means nothing changed: all the entries are still pending, open to the copy
    // that is really theirs.
    if (!c.acked) {
      EXPECT_THAT(sent, IsEmpty());
      EXPECT_EQ(state_.lock()->pending_outbound.size(), c.pending.size());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["message_id"], *c.acked);
    EXPECT_EQ(state_.lock()->pending_outbound.size(), c.pending.size() - 1);
  }
}

// The real server posts two events per send, one without the temporary GUID. Once a copy was
// settled for a send, that event settles no later send of the same text: not after the first
// receipt, not after the GUID map was emptied, and not after a restart (the record knows).
TEST_F(InboundProcessorTest, ACopySettledForOneSendNeverSettlesAnotherSendOfItsText) {
  begin_send(outbound("m-1", "Hi"), "temp-1");
  const OutboundConfirmation with_temp_guid{
      .guid = "bb-1", .phone = std::string(kPhone), .body = "Hi", .temp_guid = "temp-1"};
  handle(with_temp_guid);
  ASSERT_EQ(acks().size(), 1u);
  // The receipt uses up the GUID mapping, so from here on that map can no longer tell that "bb-1"
  // belongs to "m-1".
  handle(DeliveryUpdate{.guid = "bb-1", .delivered_at = "2024-05-01T10:00:01+00:00"});
  ASSERT_EQ(acks().size(), 2u);
  {
    auto inner = state_.lock();
    EXPECT_FALSE(inner->sent_guid_map.contains("bb-1"));
    // Puts in 501 entries, enough for the sweep to empty the map; the sweep runs before the next
    // event once more than an hour has passed.
    for (int i = 0; i <= 500; ++i) {
      inner->sent_guid_map.insert_or_assign("bb-x" + std::to_string(i), "m-x");
    }
  }
  // An hour later: the recent sends are long gone and the housekeeping empties the GUID map.
  clock_->advance(seconds(3601));
  begin_send(outbound("m-2", "Hi"), "temp-2");
  OutboundConfirmation without_temp_guid = with_temp_guid;
  without_temp_guid.temp_guid.reset();
  // The late second event of "m-1". By phone and text it would fit "m-2", the only pending send,
  // so it is held back only by the knowledge of whose copy it is.
  handle(without_temp_guid);
  EXPECT_TRUE(state_.lock()->sent_guid_map.empty());

  // After a restart only the record knows whose copy bb-9 is.
  auto record = state_.send_record();
  // Written straight to the record and never registered in the state, which is how things stand
  // when a new process opens an old record.
  record->begin(relay::RecordedSend{.message_id = "m-9",
                                    .chat_guid = "iMessage;-;+15551234567",
                                    .text_hash = relay::sent_text_hash("Hi"),
                                    .temp_guid = "temp-9",
                                    .started_at = clock_->system_now() - seconds(7000),
                                    .attachments = 0,
                                    .outcome = std::nullopt,
                                    .acked_at = std::nullopt});
  record->settle("m-9", relay::RecordedOutcome{"sent", std::nullopt, "bb-9", "iMessage"});
  handle(OutboundConfirmation{.guid = "bb-9",
                              .phone = std::string(kPhone),
                              .body = "Hi",
                              .temp_guid = "",
                              .chat_guid = "iMessage;-;+15551234567"});

  // Both acknowledgements belong to "m-1", one for sent and one for delivered.
  EXPECT_EQ(acks().size(), 2u) << "m-2 is never acknowledged with another message's copy";
  EXPECT_TRUE(state_.has_pending_outbound("temp-2"));
  EXPECT_EQ(state_.pending_outbound_claim("temp-2"), std::nullopt);
}

// A claim is recorded before it is acknowledged, so the sender, and a later offer of the same
// message, find it settled "sent" with the copy's GUID; a recorded "sent" is never replaced.
TEST_F(InboundProcessorTest, AClaimRecordsSentWithItsGuidBeforeItAcknowledges) {
  auto record = state_.send_record();
  record->begin(relay::RecordedSend{.message_id = "m-1",
                                    .chat_guid = "iMessage;-;+15551234567",
                                    .text_hash = relay::sent_text_hash("Hi"),
                                    .temp_guid = "temp-1",
                                    .started_at = clock_->system_now(),
                                    .attachments = 0,
                                    .outcome = std::nullopt,
                                    .acked_at = std::nullopt});
  begin_send(outbound("m-1", "Hi"), "temp-1");
  std::optional<relay::RecordedSend> seen_by_the_cloud;
  // Looks into the record while the acknowledgement is being answered, which shows the order of
  // the two steps: the outcome must be there by then.
  cloud_.set_handler(std::string(FakeCloud::kOutboundAck), [&](const fakes::RecordedRequest&) {
    seen_by_the_cloud = record->find("m-1");
    return fakes::Reply::json(200, R"({"ok":true})");
  });
  handle(OutboundConfirmation{.guid = "bb-1",
                              .phone = std::string(kPhone),
                              .body = "Hi",
                              .temp_guid = "temp-1",
                              .chat_guid = "iMessage;-;+15551234567"});

  ASSERT_TRUE(seen_by_the_cloud && seen_by_the_cloud->outcome);
  EXPECT_EQ(*seen_by_the_cloud->outcome,
            (relay::RecordedOutcome{"sent", std::nullopt, "bb-1", "iMessage"}));
  // Settling again returns the outcome that stands. The late "uncertain" does not replace "sent",
  // so a sender that gave up too early cannot undo the claim.
  EXPECT_EQ(
      record->settle("m-1", relay::RecordedOutcome{"uncertain", "x", std::nullopt, std::nullopt})
          .value()
          ->status,
      "sent");
}

// The largest 64-bit number of milliseconds lies beyond any date that can be written out. The
// acknowledgement still goes out, with the fixture's current time in place of the creation time.
TEST_F(InboundProcessorTest, AConfirmationWithAnUnrepresentableCreationTimeIsStampedNow) {
  begin_send(outbound("m-1", "Hi"), "temp-1");
  handle(OutboundConfirmation{.date_created = std::numeric_limits<std::int64_t>::max(),
                              .guid = "bb-1",
                              .phone = std::string(kPhone),
                              .body = "Hi",
                              .temp_guid = "temp-1"});
  ASSERT_EQ(acks().size(), 1u);
  EXPECT_EQ(acks()[0]["sent_at"], "2023-11-14T22:13:20+00:00");
}

TEST_F(InboundProcessorTest, PostsNothingForAConfirmationOrReceiptWhileTheRelayIdCannotBeRead) {
  // With the stored id gone and writes refused, the relay can neither read its id nor store a new
  // one.
  ASSERT_TRUE(store_->remove(keychain::kApplicationId, "relay_id").has_value());
  store_->fail_writes("keyring locked");
  begin_send(outbound("m-1", "Hi"), "temp-1");
  state_.lock()->sent_guid_map = {{"bb-0", "m-0"}};

  handle(OutboundConfirmation{
      .guid = "bb-1", .phone = std::string(kPhone), .body = "Hi", .temp_guid = "temp-1"});
  handle(DeliveryUpdate{.guid = "bb-0", .delivered_at = "2024-05-01T10:00:01+00:00"});

  EXPECT_THAT(cloud_.requests(), IsEmpty());
  EXPECT_THAT(sink_.names(), IsEmpty());
  {
    auto inner = state_.lock();
    // The two events leave different traces: the confirmation has used up its pending entry, while
    // the receipt's mapping stays, so a later receipt can still be reported.
    EXPECT_TRUE(inner->pending_outbound.empty());
    EXPECT_EQ(inner->relayed_today, 0u);
    EXPECT_EQ(inner->sent_guid_map.size(), 1u);
  }
  EXPECT_TRUE(logs_.has("WARN", "relay",
                        "Outbound webhook matched pending m-1 but no relay_id available — can't "
                        "ack"));
  EXPECT_TRUE(logs_.has("WARN", "delivery", "No relay_id, can't report delivery status"));
}

// ---- delivery and read receipts --------------------------------------------------------------

TEST_F(InboundProcessorTest, ReportsOnlyTheFirstReceiptOfASentMessage) {
  state_.lock()->sent_guid_map = {{"bb-1", "m-1"}, {"bb-2", "m-2"}};

  handle(DeliveryUpdate{.guid = "bb-1",
                        .delivered_at = "2024-05-01T10:00:01+00:00",
                        .read_at = "2024-05-01T10:00:09+00:00"});
  handle(DeliveryUpdate{.guid = "bb-1", .read_at = "2024-05-01T10:00:20+00:00"});
  handle(DeliveryUpdate{.guid = "bb-2", .delivered_at = "2024-05-01T10:00:02+00:00"});
  handle(DeliveryUpdate{.guid = "bb-unknown", .delivered_at = "2024-05-01T10:00:02+00:00"});

  const auto bodies = cloud_.requests_to(FakeCloud::kOutboundAck);
  ASSERT_EQ(bodies.size(), 2u);
  // A receipt with both times is reported once, as "read", the further of the two states, but
  // stamped with the delivery time.
  EXPECT_EQ(bodies[0].body,
            R"({"message_id":"m-1","relay_id":")" + relay_id_ +
                R"(","status":"read","error":null,)"
                R"("sent_at":"2024-05-01T10:00:01+00:00","bb_message_guid":"bb-1"})");
  const auto second = json::parse(bodies[1].body);
  EXPECT_EQ(second["status"], "delivered");
  EXPECT_EQ(second["message_id"], "m-2");
  EXPECT_THAT(sink_.names(),
              ElementsAre("relay:message_status_update", "relay:message_status_update"));
  EXPECT_EQ(sink_.payload_of("relay:message_status_update"),
            R"({"bb_guid":"bb-1","message_id":"m-1","status":"read"})");
  EXPECT_TRUE(state_.lock()->sent_guid_map.empty());
  EXPECT_TRUE(logs_.has("INFO", "delivery", "📬 read for message m-1 (bb_guid=bb-1)"));
  EXPECT_TRUE(logs_.has("INFO", "delivery", "✓ Reported delivered for m-2"));
}

// The mapping is removed only when a report can be made. The first receipt comes to nothing for
// want of a key, yet the same receipt is reported once the key is back.
TEST_F(InboundProcessorTest, KeepsTheMappingOfAReceiptThatArrivesWithoutApiKey) {
  state_.lock()->sent_guid_map = {{"bb-1", "m-1"}};
  remove_api_key();
  handle(DeliveryUpdate{.guid = "bb-1", .delivered_at = "2024-05-01T10:00:01+00:00"});
  EXPECT_THAT(cloud_.requests(), IsEmpty());
  EXPECT_TRUE(logs_.has("WARN", "delivery", "No API key, can't report delivery status"));

  ASSERT_TRUE(keychain::store_api_key(kApiKey).has_value());
  handle(DeliveryUpdate{.guid = "bb-1", .delivered_at = "2024-05-01T10:00:01+00:00"});
  ASSERT_EQ(acks().size(), 1u);
  EXPECT_EQ(acks()[0]["status"], "delivered");
}

// ---- the task --------------------------------------------------------------------------------

TEST_F(InboundProcessorTest, SweepsTheCachesBeforeAnEventOnceMoreThanAnHourHasPassed) {
  // Refills the map to 501 entries, a size that the sweep clears, so whether the map is empty
  // afterwards tells whether a sweep has run.
  auto fill = [this] {
    auto inner = state_.lock();
    inner->sent_guid_map.clear();
    for (int i = 0; i < 501; ++i) {
      inner->sent_guid_map.emplace("g" + std::to_string(i), "m");
    }
  };
  fill();
  clock_->advance(seconds(3600));
  // A receipt for an unmapped GUID does nothing itself; it only gives the processor an event
  // before which it may sweep. At exactly 3600 s it does not yet.
  handle(DeliveryUpdate{.guid = "none"});
  EXPECT_EQ(state_.lock()->sent_guid_map.size(), 501u);

  clock_->advance(std::chrono::milliseconds(1));
  handle(DeliveryUpdate{.guid = "none"});
  EXPECT_TRUE(state_.lock()->sent_guid_map.empty());

  // The next sweep is an hour after this one, not after the processor started.
  fill();
  // Exactly an hour after the last sweep and more than two after the start. A sweep timed from the
  // start would have emptied the map here.
  clock_->advance(seconds(3600));
  handle(DeliveryUpdate{.guid = "none"});
  EXPECT_EQ(state_.lock()->sent_guid_map.size(), 501u);
}

TEST_F(InboundProcessorTest, HandlesQueuedEventsInOrderAndEndsAtTheStopMarker) {
  auto queue = webhook_server::make_event_queue(runtime().executor(), 8);
  state_.lock()->sent_guid_map = {{"bb-1", "m-1"}};
  std::vector<webhook_server::WebhookEvent> events{
      sms("first"), DeliveryUpdate{.guid = "bb-1", .delivered_at = "x"}, sms("second")};
  auto task = [&]() -> boost::asio::awaitable<void> {
    using boost::asio::use_awaitable;
    for (auto& event : events) {
      // An event is sent with an empty error code; a code that is set, as with the marker below,
      // ends the processing.
      co_await queue->async_send(boost::system::error_code{}, std::move(event), use_awaitable);
    }
    // Everything queued before the marker is still handled.
    webhook_server::WebhookEvent marker;
    co_await queue->async_send(boost::asio::error::eof, std::move(marker), use_awaitable);
    co_await relay::inbound_processor(sink_, queue, state_, quick_settings());
  };

  run(task());

  // The receipt stays between the two messages: each event is finished, its requests included,
  // before the next is taken from the queue.
  EXPECT_THAT(sink_.names(), ElementsAre("relay:inbound_relayed", "relay:message_status_update",
                                         "relay:inbound_relayed"));
  const auto posts = inbound_posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]["body"], "first");
  EXPECT_EQ(posts[1]["body"], "second");
}

// A closed queue is an ordinary end, like the marker: the processor returns without writing a log
// line.
TEST_F(InboundProcessorTest, EndsWhenTheQueueIsClosed) {
  auto queue = webhook_server::make_event_queue(runtime().executor(), 8);
  queue->close();
  run(relay::inbound_processor(sink_, queue, state_, quick_settings()));
  EXPECT_THAT(logs_.lines(), IsEmpty());
}

}  // namespace
}  // namespace vessaro::testing::inbound
