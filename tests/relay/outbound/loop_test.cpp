#include "relay/outbound/loop.hpp"

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fakes/eventually.hpp"
#include "relay/connection_loops.hpp"
#include "relay/inbound/processor.hpp"
#include "relay/inbound/watch_file.hpp"
#include "relay/outbound/send_record.hpp"
#include "relay/outbound/support.hpp"

namespace vessaro::relay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::string batch(std::vector<kestrun_api::OutboundMessage> messages) {
  return R"({"messages":)" + kestrun_api::to_json(messages) + "}";
}

class OutboundLoop : public testing::OutboundFixture {
 protected:
  OutboundLoop() {
    make_ready();
    cloud_.set_handler(std::string(testing::kPendingPath), [this](const fakes::RecordedRequest&) {
      std::function<fakes::Reply()> next;
      {
        std::lock_guard lock(mutex_);
        if (!polls_.empty()) {
          next = std::move(polls_.front());
          polls_.pop_front();
        }
      }
      return next ? next() : fakes::Reply::json(200, R"({"messages":[]})");
    });
  }

  ~OutboundLoop() override { stop(); }

  void make_ready() {
    kestrun_api::PingResponse org;
    org.org_id = "org-1";
    org.org_name = "Acme";
    state_.update_org_info(org);
    state_.set_bb_connected(true);
    ASSERT_TRUE(keychain::store_api_key(testing::kApiKey).has_value());
    sink_.clear();
    std::lock_guard lock(mutex_);
    waits_.clear();
  }

  // The replies to the next polls, in turn; after them every poll finds the queue empty.
  void then_poll(std::function<fakes::Reply()> reply) {
    std::lock_guard lock(mutex_);
    polls_.push_back(std::move(reply));
  }
  void then_poll(fakes::Reply reply) {
    then_poll([reply] { return reply; });
  }
  void then_poll_messages(std::vector<kestrun_api::OutboundMessage> messages) {
    then_poll(fakes::Reply::json(200, batch(std::move(messages))));
  }

  // Runs the loop with its waits recorded and passed over in a millisecond. The loop stops at
  // its next wait once `stop` asks it to.
  void start() {
    OutboundLoopSettings settings;
    settings.poll_timeout = 300ms;
    settings.sender = testing::quick_sender_settings();
    settings.wait = [this](milliseconds wait) -> boost::asio::awaitable<void> {
      {
        std::lock_guard lock(mutex_);
        waits_.push_back(wait);
      }
      if (stopping_) {
        throw Stopped{};
      }
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    };
    stopping_ = false;
    running_ = true;
    done_ = std::promise<void>();
    finished_ = done_.get_future();
    boost::asio::co_spawn(runtime_.executor(), outbound_loop(state_, sink_, std::move(settings)),
                          [this](std::exception_ptr) { done_.set_value(); });
  }

  void stop() {
    if (!running_) {
      return;
    }
    stopping_ = true;
    ASSERT_EQ(finished_.wait_for(30s), std::future_status::ready) << "the loop did not stop";
    running_ = false;
  }

  bool eventually(const std::function<bool()>& done) { return fakes::eventually(done, 20s, 2ms); }

  std::size_t polls() const { return cloud_.requests_to(testing::kPendingPath).size(); }

  // What a restart leaves: a new relay state over the same data folder, whose record of sends is
  // the one the last run wrote; nothing else of the last run survives.
  void restart_over_the_data_folder(SendRecordSettings record = {}) {
    stop();
    state_ = RelayState(clock_);
    state_.load_send_record(send_record_path(), record);
    state_.set_bb_config(bb_.config());
    make_ready();
  }

  std::vector<milliseconds> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }

  std::vector<std::string> event_names() const { return sink_.names(); }

  testing::RecordingSink sink_;
  std::mutex mutex_;
  std::deque<std::function<fakes::Reply()>> polls_;
  std::vector<milliseconds> waits_;
  struct Stopped {};
  std::atomic<bool> stopping_ = false;
  bool running_ = false;
  std::promise<void> done_;
  std::future<void> finished_;
};

TEST_F(OutboundLoop, SendsAQueuedMessageOnceAndOnlyReacknowledgesItWhenOfferedAgain) {
  then_poll_messages({message("m1", "Hello from Acme", "imessage")});
  then_poll_messages({message("m1", "Hello from Acme", "imessage")});
  start();
  ASSERT_TRUE(eventually([&] { return acks().size() >= 2 && polls() >= 3; }));
  stop();

  ASSERT_EQ(bb_.sends().size(), 1u);
  const auto guid = bb_.sends()[0].guid;
  const auto all = acks();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["status"], "sent");
  EXPECT_EQ(all[0]["bb_message_guid"], guid);
  EXPECT_EQ(all[1]["message_id"], "m1");
  EXPECT_EQ(all[1]["status"], "sent");
  EXPECT_FALSE(all[1].contains("bb_message_guid"));
  EXPECT_FALSE(all[1].contains("actual_service"));

  {
    auto inner = state_.lock();
    EXPECT_EQ(inner->relayed_today, 1u);
    EXPECT_EQ(inner->failed_today, 0u);
    EXPECT_EQ(inner->sent_guid_map.at(guid), "m1");
  }
  EXPECT_THAT(event_names(), ElementsAre("relay:outbound_pending", "relay:message_sent",
                                         "relay:outbound_pending"));
  EXPECT_EQ(sink_.payload_of("relay:message_sent"),
            R"({"actual_service":"iMessage","bb_guid":")" + guid +
                R"(","message_id":"m1","phone":"+15551234567","type":"imessage"})");
  EXPECT_EQ(sink_.payload_of("relay:outbound_pending"), R"({"count":1})");
  EXPECT_TRUE(logs_.has("INFO", "relay", "Outbound poll → 1 pending message(s)"));
  EXPECT_TRUE(
      logs_.has("INFO", "relay", "⬆ Sending m1 → +15551234567 [imessage] \"Hello from Acme\""));
  EXPECT_TRUE(logs_.has("INFO", "relay",
                        "✓ Sent m1 to +15551234567 [imessage] bb_guid=Some(\"" + guid +
                            "\") service=Some(\"iMessage\")"));
  EXPECT_TRUE(logs_.has("INFO", "relay", "Skipping duplicate m1 (already sent), re-acking"));
  // The first wait is the start-up delay; a batch with messages is followed by 3 s.
  const auto w = waits();
  ASSERT_GE(w.size(), 3u);
  EXPECT_EQ(w[0], 4s);
  EXPECT_EQ(w[1], 3s);
  EXPECT_EQ(w[2], 3s);
  // The phone of a sent message is watched from now on.
  ASSERT_EQ(load_watch().phones.size(), 1u);
  EXPECT_EQ(load_watch().phones[0].phone, "+15551234567");
}

TEST_F(OutboundLoop, HandsASecondCopyInTheBatchToTheSenderOnlyWhenNothingOfTheFirstWentOut) {
  enum class First { Sent, Refused, NothingWentOut };
  struct Case {
    std::string name;
    First first;
    std::size_t sends;
    std::string second_status;
  };
  cloud_.set_reply("/missing.png", fakes::Reply::json(404, "{}"));
  for (const auto& c : {Case{"first sent", First::Sent, 1, "sent"},
                        Case{"first refused, no copy", First::Refused, 1, "uncertain"},
                        Case{"first failed before any send", First::NothingWentOut, 0, "failed"}}) {
    SCOPED_TRACE(c.name);
    if (c.first == First::Refused) {
      // Refused and no copy in the chat: it may still have gone out, so it is never sent again.
      bb_.script_sends({.reply = fakes::Reply::json(500, R"({"status":500,"message":"no"})"),
                        .keep_in_history = false});
    } else {
      bb_.script_sends({});
    }
    const auto sends_before = bb_.sends().size();
    const auto acks_before = acks().size();
    const auto failed_before = state_.lock()->failed_today;
    const std::string id = "m-" + std::to_string(static_cast<int>(c.first));
    // A text of its own: an earlier case's copy in the chat would settle a refused send as sent.
    auto m = message(id, "Text of " + id, "sms");
    if (c.first == First::NothingWentOut) {
      m.body.clear();
      m.attachments = {{attachment(cloud_.base_url() + "/missing.png", "a.png")}};
    }
    then_poll_messages({m, m});
    start();
    ASSERT_TRUE(eventually([&] { return acks().size() >= acks_before + 2; }));
    stop();

    const auto all = acks();
    EXPECT_EQ(bb_.sends().size() - sends_before, c.sends);
    EXPECT_EQ(all.back()["status"], c.second_status);
    if (c.first == First::Sent) {
      EXPECT_FALSE(all.back().contains("bb_message_guid"));
      EXPECT_EQ(state_.lock()->relayed_today, 1u);
      EXPECT_THAT(event_names(), ElementsAre("relay:outbound_pending", "relay:message_sent"));
    } else if (c.first == First::Refused) {
      // The second is acknowledged with the first one's outcome, word for word.
      EXPECT_EQ(all.back()["error"], all[all.size() - 2]["error"]);
      EXPECT_EQ(state_.lock()->failed_today - failed_before, 1u);
      EXPECT_THAT(event_names(), ElementsAre("relay:outbound_pending", "relay:message_failed"));
    } else {
      EXPECT_EQ(state_.lock()->failed_today - failed_before, 2u);
      EXPECT_THAT(event_names(), ElementsAre("relay:outbound_pending", "relay:message_failed",
                                             "relay:message_failed"));
    }
    make_ready();
  }
}

TEST_F(OutboundLoop, ANewRelayOverTheSameDataFolderNeverSendsAMessageTheLastRunSent) {
  state_.load_send_record(send_record_path());
  // The cloud takes no acknowledgement in the first run, so it offers the messages again.
  cloud_.set_handler(std::string(testing::kAckPath), [](const fakes::RecordedRequest&) {
    return fakes::Reply::json(503, R"({"error":"down"})");
  });
  then_poll_messages({message("m-sent", "Sent before the restart", "imessage")});
  start();
  ASSERT_TRUE(eventually([&] { return acks().size() >= 3; }));
  ASSERT_EQ(bb_.sends().size(), 1u);
  const auto guid = bb_.sends()[0].guid;

  restart_over_the_data_folder();
  cloud_.set_handler(std::string(testing::kAckPath), [](const fakes::RecordedRequest&) {
    return fakes::Reply::json(200, R"({"ok":true,"already_acked":false})");
  });
  cloud_.clear_requests();
  then_poll_messages({message("m-sent", "Sent before the restart", "imessage")});
  start();
  ASSERT_TRUE(eventually([&] { return acks().size() >= 1; }));
  stop();

  EXPECT_EQ(bb_.sends().size(), 1u);
  const auto ack = acks()[0];
  EXPECT_EQ(ack["status"], "sent");
  EXPECT_EQ(ack["bb_message_guid"], guid);
  EXPECT_EQ(ack["actual_service"], "iMessage");
  // Already counted by the run that sent it.
  EXPECT_EQ(state_.lock()->relayed_today, 0u);
  EXPECT_TRUE(
      logs_.has("INFO", "relay", "Skipping m-sent (already sent, never sent twice), re-acking"));
}

// The last run died after it recorded the send and before it knew the outcome: the chat tells
// what happened, and the new relay tells the cloud without being asked and without sending.
TEST_F(OutboundLoop, ANewRelaySettlesASendCutShortByTheLastRunFromItsChatAndSendsNothing) {
  const std::string chat = "iMessage;-;+15551234567";
  struct Case {
    std::string name;
    // The copy BlueBubbles has of the cut-short send, if any.
    std::optional<nlohmann::json> copy;
    std::string status;
    std::optional<std::string> guid;
    std::size_t attachments = 0;
  };
  const auto began = clock_->system_now();
  const auto ms = [&](std::chrono::seconds after) {
    return std::chrono::duration_cast<milliseconds>((began + after).time_since_epoch()).count();
  };
  auto copy_by_temp_guid =
      fakes::FakeBlueBubbles::message("bb-cut-1", "Cut short 1", true, "t-cut-1");
  auto copy_by_text = fakes::FakeBlueBubbles::message("bb-cut-2", "Cut  short 2", true);
  copy_by_text["dateCreated"] = ms(1s);
  auto older_copy = fakes::FakeBlueBubbles::message("bb-old", "Cut short 3", true);
  older_copy["dateCreated"] = ms(-3600s);
  std::vector<Case> cases{
      {"a copy with the send's temporary GUID", copy_by_temp_guid, "sent", "bb-cut-1"},
      {"a copy of the text made after the send began", copy_by_text, "sent", "bb-cut-2"},
      {"only an older copy of the text", older_copy, "uncertain", std::nullopt},
      {"no copy", std::nullopt, "uncertain", std::nullopt},
      {"the text of a message whose attachment may not have gone",
       fakes::FakeBlueBubbles::message("bb-cut-5", "Cut short 5", true, "t-cut-5"), "uncertain",
       "bb-cut-5", 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = "m-cut-" + std::to_string(i + 1);
    // Each case has a text of its own: the copies of the earlier cases stay in the chat.
    const std::string text = "Cut short " + std::to_string(i + 1);
    {
      auto record = SendRecord::open(send_record_path(), *clock_);
      record->begin(RecordedSend{.message_id = id,
                                 .chat_guid = chat,
                                 .text_hash = sent_text_hash(text),
                                 .temp_guid = "t-cut-" + std::to_string(i + 1),
                                 .started_at = began,
                                 .attachments = c.attachments,
                                 .outcome = std::nullopt,
                                 .acked_at = std::nullopt});
    }
    if (c.copy) {
      bb_.add_message(chat, *c.copy);
    }
    restart_over_the_data_folder();
    cloud_.clear_requests();
    const auto sends_before = bb_.sends().size();
    start();
    ASSERT_TRUE(eventually([&] { return acks().size() >= 1 && polls() >= 1; }));
    // The cloud offers it too; it is acknowledged again, still not sent.
    then_poll_messages({message(id, text, "imessage")});
    ASSERT_TRUE(eventually([&] { return acks().size() >= 2; }));
    stop();

    EXPECT_EQ(bb_.sends().size(), sends_before);
    for (const auto& ack : acks()) {
      EXPECT_EQ(ack["message_id"], id);
      EXPECT_EQ(ack["status"], c.status);
      EXPECT_EQ(ack.contains("bb_message_guid") ? std::optional<std::string>(ack["bb_message_guid"])
                                                : std::nullopt,
                c.guid);
    }
    if (c.status == "uncertain") {
      EXPECT_THAT(acks()[0]["error"].get<std::string>(),
                  ::testing::HasSubstr("bb_send_unconfirmed"));
    }
    // Whatever the chat showed, the next run knows the outcome without reading it again.
    EXPECT_EQ(SendRecord::open(send_record_path(), *clock_)->find(id)->outcome->status, c.status);
  }
}

// Two sends of one reminder to one phone, cut short together or one after the other: the one
// copy in the chat (the history carries no temporary GUID) settles at most the send whose copy
// the record knows it is, and never another; while another send of the text is open or began
// within the leeway with its copy unknown, the copy proves nothing.
TEST_F(OutboundLoop, ANewRelayNeverSettlesACutShortSendWithAnotherSendsCopyOfItsText) {
  const std::string chat = "iMessage;-;+15551234567";
  const auto began = clock_->system_now();
  const auto ms = [&](std::chrono::seconds after) {
    return std::chrono::duration_cast<milliseconds>((began + after).time_since_epoch()).count();
  };
  struct Case {
    const char* name;
    // The first send's outcome in the record; absent: cut short too.
    std::optional<RecordedOutcome> first;
    std::string second_status;
  };
  const Case cases[] = {
      {"the copy is the first's, settled", RecordedOutcome{"sent", std::nullopt, "", "iMessage"},
       "uncertain"},
      {"both cut short", std::nullopt, "uncertain"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string text = "See you at 10 " + std::to_string(i);
    const std::string copy_guid = "bb-reminder-" + std::to_string(i);
    auto copy = fakes::FakeBlueBubbles::message(copy_guid, text, true);
    copy["dateCreated"] = ms(1s);
    bb_.add_message(chat, copy);
    {
      auto record = SendRecord::open(send_record_path(), *clock_);
      for (const auto* which : {"first", "second"}) {
        record->begin(RecordedSend{.message_id = "m-" + std::string(which) + std::to_string(i),
                                   .chat_guid = chat,
                                   .text_hash = sent_text_hash(text),
                                   .temp_guid = "t-" + std::string(which) + std::to_string(i),
                                   .started_at = began,
                                   .attachments = 0,
                                   .outcome = std::nullopt,
                                   .acked_at = std::nullopt});
      }
      if (c.first) {
        auto first = *c.first;
        first.bb_message_guid = copy_guid;
        record->settle("m-first" + std::to_string(i), first);
        record->ack_accepted("m-first" + std::to_string(i));
      }
    }
    restart_over_the_data_folder();
    cloud_.clear_requests();
    const auto sends_before = bb_.sends().size();
    start();
    ASSERT_TRUE(eventually([&] { return acks().size() >= (c.first ? 1u : 2u) && polls() >= 1; }));
    stop();

    EXPECT_EQ(bb_.sends().size(), sends_before);
    for (const auto& ack : acks()) {
      EXPECT_EQ(ack["status"], c.second_status) << ack.dump();
      EXPECT_FALSE(ack.contains("bb_message_guid")) << ack.dump();
    }
    EXPECT_EQ(acks().back()["message_id"], "m-second" + std::to_string(i));
  }
}

// After the record was lost, two messages of the same text: the one copy in the chat is taken for
// the first only, and the second, of which no copy is there, is sent.
TEST_F(OutboundLoop, AfterTheRecordWasLostOneCopyInTheChatIsTakenForOneMessageOnly) {
  const auto path = *send_record_path();
  std::filesystem::create_directories(path.parent_path());
  { std::ofstream(path) << "{\"sends\": [tru"; }
  bb_.add_message("iMessage;-;+15551234567",
                  fakes::FakeBlueBubbles::message("bb-earlier", "Your code is ready", true));
  state_.load_send_record(path);

  then_poll_messages({message("m-went", "Your code is ready", "imessage"),
                      message("m-again", "Your code is ready", "imessage")});
  start();
  ASSERT_TRUE(eventually([&] { return acks().size() >= 2; }));
  stop();

  ASSERT_EQ(bb_.sends().size(), 1u);
  const auto all = acks();
  EXPECT_EQ(all[0]["message_id"], "m-went");
  EXPECT_EQ(all[0]["bb_message_guid"], "bb-earlier");
  EXPECT_EQ(all[1]["message_id"], "m-again");
  EXPECT_EQ(all[1]["status"], "sent");
  EXPECT_EQ(all[1]["bb_message_guid"], bb_.sends()[0].guid);
}

TEST_F(OutboundLoop, AfterTheRecordWasLostAMessageWhoseTextIsAlreadyInItsChatIsNotSentAgain) {
  const auto path = *send_record_path();
  std::filesystem::create_directories(path.parent_path());
  { std::ofstream(path) << std::string(4096, 'x'); }
  // Sent by the run whose record was lost, as the chat shows; the other one never went out.
  bb_.add_message("iMessage;-;+15551234567",
                  fakes::FakeBlueBubbles::message("bb-earlier", "Went out before", true, "t-lost"));
  state_.load_send_record(path);
  EXPECT_TRUE(std::ranges::any_of(logs_.lines(), [](const auto& line) {
    return line.level == "ERROR" && line.message.starts_with("outbound-sends.sqlite3 unreadable (");
  }));

  then_poll_messages({message("m-went", "Went out before", "imessage"),
                      message("m-new", "Never went out", "imessage")});
  start();
  ASSERT_TRUE(eventually([&] { return acks().size() >= 2; }));
  stop();

  ASSERT_EQ(bb_.sends().size(), 1u);
  EXPECT_EQ(bb_.sends()[0].message, "Never went out");
  const auto all = acks();
  EXPECT_EQ(all[0]["message_id"], "m-went");
  EXPECT_EQ(all[0]["status"], "sent");
  EXPECT_EQ(all[0]["bb_message_guid"], "bb-earlier");
  EXPECT_EQ(all[1]["message_id"], "m-new");
  EXPECT_EQ(all[1]["status"], "sent");
}

// The disk fills while the relay runs: nothing may go out that the record does not hold, and
// nothing is acknowledged, so the cloud offers the messages again once there is room.
TEST_F(OutboundLoop, SendsNothingWhileTheRecordCannotBeWrittenAndResumesOnceItCan) {
  state_.load_send_record(send_record_path());
  const auto folder = send_record_path()->parent_path().string();
  auto full = std::make_unique<testing::FullDisk>();
  then_poll_messages({message("m-1", "First while full", "imessage"),
                      message("m-2", "Second while full", "imessage")});
  then_poll([&] {
    full->clear();
    return fakes::Reply::json(200, batch({message("m-1", "First while full", "imessage"),
                                          message("m-2", "Second while full", "imessage")}));
  });
  start();
  ASSERT_TRUE(eventually([&] { return acks().size() >= 2; }));
  stop();

  // Offered twice, sent once, each in its turn.
  const auto sends = bb_.sends();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].message, "First while full");
  EXPECT_EQ(sends[1].message, "Second while full");
  const auto all = acks();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["message_id"], "m-1");
  EXPECT_EQ(all[0]["status"], "sent");
  EXPECT_EQ(all[1]["message_id"], "m-2");
  EXPECT_EQ(all[1]["status"], "sent");
  // The second message of the full cycle was not even tried.
  EXPECT_EQ(logs_.count("INFO", "relay",
                        "m-1 not sent for now: the record of sends cannot be written — it is "
                        "offered again at the next poll"),
            1u);
  EXPECT_EQ(logs_.count("INFO", "relay",
                        "m-2 not sent for now: the record of sends cannot be written — it is "
                        "offered again at the next poll"),
            0u);
  std::size_t errors = 0;
  for (const auto& line : logs_.lines()) {
    if (line.level == "ERROR") {
      ++errors;
      EXPECT_THAT(line.message, ::testing::StartsWith("The record of sends in " + folder +
                                                      " cannot be written: "));
    }
  }
  EXPECT_EQ(errors, 1u);
  EXPECT_EQ(
      logs_.count("INFO", "relay",
                  "The record of sends in " + folder + " can be written again — sending resumes"),
      1u);
  // The window is told why nothing goes out; the counters know only the real sends.
  EXPECT_THAT(event_names(), ::testing::Contains(std::string(events::kConnectionError)));
  EXPECT_EQ(state_.lock()->relayed_today, 2u);
  EXPECT_EQ(state_.lock()->failed_today, 0u);
  EXPECT_EQ(SendRecord::open(send_record_path(), *clock_)->find("m-1")->outcome->status, "sent");
}

// The record fails at one step of a send: it cannot note the send (`begin`), its outcome, or
// that the cloud took the acknowledgement; the disk is full, or another program holds the
// database. The cloud offers the message again at every poll until it hears of it. Whatever
// fails, and whether the relay restarts while it does, the message reaches BlueBubbles at most
// once, and the cloud hears exactly one final status, only once the record holds it.
TEST_F(OutboundLoop, AFailingRecordAtAnyStepOfASendNeverGivesAMessageTwoStatusesOrTwoSends) {
  enum class Fault { FullDisk, Locked };
  enum class Step { Begin, Outcome, AckMark };
  SendRecordSettings quick_busy;
  quick_busy.busy_timeout = 20ms;
  int number = 0;
  for (const auto fault : {Fault::FullDisk, Fault::Locked}) {
    for (const auto step : {Step::Begin, Step::Outcome, Step::AckMark}) {
      for (const bool restart : {false, true}) {
        const auto id = fmt::format("m-{}", ++number);
        SCOPED_TRACE(fmt::format("{} at {}{}", fault == Fault::FullDisk ? "full disk" : "locked",
                                 step == Step::Begin     ? "begin"
                                 : step == Step::Outcome ? "the outcome"
                                                         : "the acknowledgement mark",
                                 restart ? ", restart while it fails" : ""));
        restart_over_the_data_folder(quick_busy);
        cloud_.clear_requests();
        const auto text = "Record fault " + id;
        std::mutex faults_mutex;
        std::unique_ptr<testing::FullDisk> full;
        std::unique_ptr<testing::LockedDatabase> locked;
        std::atomic<bool> failing = false;
        const auto fail_now = [&] {
          std::lock_guard lock(faults_mutex);
          if (fault == Fault::FullDisk) {
            full = std::make_unique<testing::FullDisk>();
          } else {
            locked = std::make_unique<testing::LockedDatabase>(*send_record_path());
            ASSERT_TRUE(locked->locked());
          }
          failing = true;
        };
        const auto room_again = [&] {
          std::lock_guard lock(faults_mutex);
          if (full) {
            full->clear();
          }
          if (locked) {
            locked->clear();
          }
          failing = false;
        };
        std::atomic<int> polls_while_failing = 0;
        std::atomic<bool> acked = false;
        cloud_.set_handler(std::string(testing::kPendingPath), [&](const fakes::RecordedRequest&) {
          if (failing && !restart && ++polls_while_failing >= 2) {
            room_again();
          }
          return fakes::Reply::json(
              200, acked ? R"({"messages":[]})" : batch({message(id, text, "imessage")}));
        });
        cloud_.set_handler(std::string(testing::kAckPath), [&](const fakes::RecordedRequest&) {
          if (step == Step::AckMark && !acked) {
            fail_now();
          }
          acked = true;
          return fakes::Reply::json(200, R"({"ok":true,"already_acked":false})");
        });
        bb_.script_sends({.on_arrival = [&] {
          if (step == Step::Outcome) {
            fail_now();
          }
        }});
        if (step == Step::Begin) {
          fail_now();
        }

        start();
        if (restart) {
          // Two cycles while it fails, then a new run with room again.
          ASSERT_TRUE(eventually([&] { return failing && polls() >= 2; }));
          stop();
          room_again();
          restart_over_the_data_folder(quick_busy);
          start();
        }
        ASSERT_TRUE(eventually([&] { return acked && !failing; }));
        // Cycles enough for a second status to show.
        const auto seen = polls();
        ASSERT_TRUE(eventually([&] { return polls() >= seen + 3; }));
        stop();
        room_again();

        std::size_t sends = 0;
        for (const auto& send : bb_.sends()) {
          sends += send.message == text ? 1 : 0;
        }
        EXPECT_LE(sends, 1u);
        const auto statuses = acks();
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0]["message_id"], id);
        EXPECT_EQ(statuses[0]["status"], "sent");
        const auto recorded = SendRecord::open(send_record_path(), *clock_)->find(id);
        ASSERT_TRUE(recorded && recorded->outcome);
        EXPECT_EQ(recorded->outcome->status, "sent");
      }
    }
  }
}

// Once a send was acknowledged "uncertain" the cloud holds it for review and hears no second,
// different status: its late copy is known to be its own from then on, so no other send of the
// text is settled with it, and an offer again is acknowledged "uncertain" again, never sent.
TEST_F(OutboundLoop, AnUncertainSendWhoseCopyArrivesLateKeepsItsOneFinalStatus) {
  bb_.script_sends({.reply = fakes::Reply::json(500, R"({"status":500,"message":"no"})"),
                    .keep_in_history = false});
  then_poll_messages({message("m-late", "Late copy", "imessage")});
  start();
  ASSERT_TRUE(eventually([&] { return acks().size() >= 1; }));
  stop();
  ASSERT_EQ(acks()[0]["status"], "uncertain");

  InboundProcessorSettings inbound;
  inbound.ack = testing::quick_sender_settings().ack;
  InboundProcessor processor(sink_, state_, inbound);
  runtime_.run(processor.handle(
      webhook_server::OutboundConfirmation{.guid = "bb-late",
                                           .phone = std::string(testing::kPhone),
                                           .body = "Late copy",
                                           .temp_guid = bb_.sends()[0].temp_guid,
                                           .chat_guid = "iMessage;-;+15551234567"}));
  EXPECT_EQ(acks().size(), 1u);
  EXPECT_EQ(state_.copy_owner("bb-late"), "m-late");
  EXPECT_FALSE(state_.has_pending_outbound(bb_.sends()[0].temp_guid));

  then_poll_messages({message("m-late", "Late copy", "imessage")});
  start();
  ASSERT_TRUE(eventually([&] { return acks().size() >= 2; }));
  stop();
  EXPECT_EQ(bb_.sends().size(), 1u);
  EXPECT_EQ(acks()[1]["status"], "uncertain");
}

TEST_F(OutboundLoop, BooksSkippedUncertainAndFailedSendsApart) {
  bb_.set_imessage_available("+15550000001", false);
  auto gated = message("gated", "hi", "imessage");
  gated.phone = "+15550000001";
  gated.imessage_gated = true;
  auto alert =
      message("alert", "Ünïcödé alert: the office is closed today, reopening Monday", "imessage");
  alert.alert = true;
  then_poll_messages({gated, alert});
  start();
  ASSERT_TRUE(eventually([&] { return acks().size() >= 2; }));
  stop();

  EXPECT_THAT(event_names(),
              ElementsAre("relay:outbound_pending", "relay:message_skipped", "relay:message_sent"));
  EXPECT_EQ(sink_.payload_of("relay:message_skipped"),
            R"({"message_id":"gated","phone":"+15550000001","reason":"non_imessage"})");
  EXPECT_TRUE(logs_.has("INFO", "relay",
                        "⊘ Skipped gated (lead is non-iMessage, org has iMessage-only mode)"));
  // The line shows the first 40 characters of the text, not 40 bytes.
  EXPECT_TRUE(logs_.has("INFO", "relay",
                        "⬆ Sending alert → +15551234567 [imessage] \"Ünïcödé alert: the office "
                        "is closed toda\""));
  EXPECT_EQ(state_.lock()->relayed_today, 1u);
  EXPECT_EQ(state_.lock()->failed_today, 0u);
  // An alert is sent but its phone is not watched.
  EXPECT_TRUE(load_watch().phones.empty());
}

TEST_F(OutboundLoop, AnnouncesATimedOutUnconfirmedSendAsUncertainWithoutCountingIt) {
  bb_.script_sends({.delay = 4000ms, .keep_in_history = false});
  then_poll_messages({message("m1", "Slow", "imessage")});
  start();
  ASSERT_TRUE(eventually([&] { return acks().size() >= 1; }));
  stop();

  EXPECT_EQ(acks()[0]["status"], "uncertain");
  EXPECT_THAT(event_names(), ElementsAre("relay:outbound_pending", "relay:message_uncertain"));
  EXPECT_EQ(sink_.payload_of("relay:message_uncertain"),
            R"({"message_id":"m1","phone":"+15551234567","reason":"bb_timeout_unverified"})");
  EXPECT_TRUE(logs_.has("WARN", "relay",
                        "? Uncertain m1 — BB POST timed out, no webhook, no chat-history match "
                        "(kestrun holds for manual review)"));
  EXPECT_EQ(state_.lock()->failed_today, 0u);
  EXPECT_EQ(state_.lock()->relayed_today, 0u);
}

TEST_F(OutboundLoop, StopsPollingAfterTheCloudRefusesTheKey) {
  for (const auto* body : {R"({"error":"whatever"})", R"({"error":"key_expired"})"}) {
    SCOPED_TRACE(body);
    sink_.clear();
    state_.clear_auth_error();
    cloud_.clear_requests();
    then_poll(fakes::Reply::json(
        std::string_view(body).find("expired") != std::string_view::npos ? 403 : 401, body));
    start();
    ASSERT_TRUE(eventually([&] { return state_.lock()->auth_error; }));
    // Idle from now on: only the not-ready waits follow.
    ASSERT_TRUE(eventually([&] { return waits().size() >= 6; }));
    stop();
    EXPECT_EQ(polls(), 1u);
    EXPECT_THAT(event_names(), ElementsAre("relay:auth_error"));
    EXPECT_EQ(sink_.payload_of("relay:auth_error"), R"({"error":"auth"})");
    const auto* refused = std::string_view(body).find("expired") != std::string_view::npos
                              ? "Expired API key"
                              : "Invalid API key";
    EXPECT_EQ(logs_.count("WARN", "relay",
                          fmt::format("Outbound poll auth error ({}) — stopping relay until key "
                                      "is updated",
                                      refused)),
              1u);
    EXPECT_EQ(state_.lock()->poll_backoff, 0ms);
    const auto w = waits();
    EXPECT_EQ(w[1], 5s);
    EXPECT_EQ(w[2], 3s);
    {
      std::lock_guard lock(mutex_);
      waits_.clear();
    }
  }
}

TEST_F(OutboundLoop, WaitsTheSecondsARateLimitedPollNames) {
  then_poll(fakes::Reply::json(429, R"({"error":"rate_limited","retry_after":7})"));
  then_poll(fakes::Reply::json(429, R"({"error":"rate_limited"})"));
  // A figure too large to count in milliseconds waits as long as can be counted.
  then_poll(fakes::Reply::json(429, R"({"retry_after":18446744073709551615})"));
  // A figure of 0 still waits a second rather than polling again at once.
  then_poll(fakes::Reply::json(429, R"({"retry_after":0})"));
  start();
  ASSERT_TRUE(eventually([&] { return polls() >= 5; }));
  stop();

  const auto w = waits();
  ASSERT_GE(w.size(), 5u);
  EXPECT_EQ(w[1], 7s);
  EXPECT_EQ(w[2], 5s);
  EXPECT_EQ(w[3], rate_limit_wait(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_GT(w[3], std::chrono::hours(24 * 365 * 1000));
  EXPECT_EQ(w[4], 1s);
  EXPECT_EQ(state_.lock()->poll_backoff, 0ms);
  const auto events = sink_.events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[2], (Event{"relay:rate_limited", R"({"retry_after":18446744073709551615})"}));
  EXPECT_EQ(events[0], (Event{"relay:rate_limited", R"({"retry_after":7})"}));
  EXPECT_EQ(events[1], (Event{"relay:rate_limited", R"({"retry_after":5})"}));
  EXPECT_EQ(events[3], (Event{"relay:rate_limited", R"({"retry_after":1})"}));
  EXPECT_TRUE(logs_.has("WARN", "vessaro_lib::relay", "Outbound poll rate limited, waiting 7s"));
  EXPECT_TRUE(logs_.has("WARN", "vessaro_lib::relay", "Outbound poll rate limited, waiting 1s"));
}

TEST_F(OutboundLoop, KeepsWaitingOnItsOwnTimerAfterARateLimitTooLongToCount) {
  // The loop's own timer, not the recorder: a figure the timer's clock cannot hold must still
  // keep the loop waiting instead of ending the wait at once and polling again.
  then_poll(fakes::Reply::json(429, R"({"retry_after":18446744073709551615})"));
  OutboundLoopSettings settings;
  settings.first_delay = 1ms;
  const auto strand = boost::asio::make_strand(runtime_.executor());
  boost::asio::cancellation_signal cancel;
  std::promise<void> ended;
  boost::asio::co_spawn(strand, outbound_loop(state_, sink_, settings),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&](std::exception_ptr) { ended.set_value(); }));
  ASSERT_TRUE(eventually([&] { return !sink_.events().empty(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(polls(), 1u);

  boost::asio::post(strand, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
}

TEST_F(OutboundLoop, BacksOffTwiceTheLastWaitUpToAMinuteAndResetsOnSuccess) {
  for (int i = 0; i < 7; ++i) {
    then_poll(fakes::Reply::json(500, "<html>oops</html>"));
  }
  then_poll(fakes::Reply::json(403, R"({"error":"plan_restricted"})"));
  start();
  ASSERT_TRUE(eventually([&] { return polls() >= 9; }));
  stop();

  // After each failure the new back-off is waited, and again before the next poll.
  const auto w = waits();
  ASSERT_GE(w.size(), 17u);
  EXPECT_THAT(std::vector(w.begin(), w.begin() + 17),
              ElementsAreArray(std::vector<milliseconds>{4s, 2s, 2s, 4s, 4s, 8s, 8s, 16s, 16s, 32s,
                                                         32s, 60s, 60s, 60s, 60s, 60s, 60s}));
  EXPECT_TRUE(
      logs_.has("ERROR", "relay",
                "Outbound poll failed: " + VessaroError::api(500, "Unknown error").display() +
                    ", backing off 2s"));
  // A plan restriction backs off like any failure and sets no flag; the next success resets.
  EXPECT_FALSE(state_.lock()->auth_error);
  EXPECT_EQ(state_.lock()->poll_backoff, 0ms);
  EXPECT_THAT(event_names(), IsEmpty());
}

TEST_F(OutboundLoop, CutsOffAPollThatTakesTooLongAndWaitsFiveSeconds) {
  then_poll([] {
    auto slow = fakes::Reply::json(200, R"({"messages":[]})");
    slow.delay = 3s;
    return slow;
  });
  start();
  ASSERT_TRUE(eventually([&] { return polls() >= 2; }));
  stop();

  EXPECT_EQ(waits()[1], 5s);
  EXPECT_TRUE(logs_.has("ERROR", "relay",
                        "Outbound poll TIMED OUT after 30s — Kestrun may be unreachable"));
  EXPECT_EQ(state_.lock()->poll_backoff, 0ms);
  EXPECT_THAT(event_names(), IsEmpty());
  EXPECT_TRUE(
      cloud_.server().wait_until([&] { return cloud_.server().abandoned_requests() >= 1; }));
}

TEST_F(OutboundLoop, WaitsWithoutPollingWhileNotReadyOrWithoutAKey) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases{
      {"BlueBubbles down", [&] { state_.set_bb_connected(false); }},
      {"auth error", [&] { state_.lock()->auth_error = true; }},
      {"no organisation", [&] { state_.lock()->org_info.reset(); }},
      {"no API key", [&] { ASSERT_TRUE(keychain::delete_api_key().has_value()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_ready();
    c.arrange();
    start();
    ASSERT_TRUE(eventually([&] { return waits().size() >= 4; }));
    stop();
    EXPECT_EQ(polls(), 0u);
    const auto w = waits();
    EXPECT_EQ(w[1], 3s);
    EXPECT_EQ(w[2], 3s);
    EXPECT_THAT(event_names(), IsEmpty());
  }
}

TEST_F(OutboundLoop, LogsAKeyOrRelayIdThatCannotBeReadAndWaits) {
  struct Case {
    std::string account;
    std::string line_start;
  };
  for (const auto& c :
       {Case{"api_key", "Keychain error: "}, Case{"relay_id", "Relay ID error: "}}) {
    SCOPED_TRACE(c.account);
    make_ready();
    logs_.clear();
    // Stored data that is not UTF-8 is a Keychain error, not a missing item.
    ASSERT_TRUE(store_->store(keychain::kApplicationId, c.account, "\xff\xfe").has_value());
    start();
    ASSERT_TRUE(eventually([&] { return waits().size() >= 3; }));
    stop();
    EXPECT_EQ(polls(), 0u);
    EXPECT_EQ(waits()[1], 3s);
    bool logged = false;
    for (const auto& line : logs_.lines()) {
      logged |=
          line.level == "ERROR" && line.target == "relay" && line.message.starts_with(c.line_start);
    }
    EXPECT_TRUE(logged);
  }
}

TEST_F(OutboundLoop, ForgetsASentIdOnlyOnceItIsTwoHoursOld) {
  struct Case {
    std::chrono::seconds age;
    std::size_t sends;
  };
  for (const auto& c : {Case{7199s, 1}, Case{7200s, 2}}) {
    SCOPED_TRACE(c.age.count());
    logs_.clear();
    bb_.script_sends({});
    const auto before = bb_.sends().size();
    const std::string id = "m-" + std::to_string(c.age.count());
    then_poll_messages({message(id, "hi", "imessage")});
    // The next poll finds the queue empty, more than an hour after the start: the prune runs.
    then_poll([this, c] {
      clock_->advance(c.age);
      return fakes::Reply::json(200, R"({"messages":[]})");
    });
    then_poll_messages({message(id, "hi", "imessage")});
    start();
    ASSERT_TRUE(eventually([&] { return polls() >= 4 && acks().size() >= 2; }));
    stop();
    cloud_.clear_requests();
    EXPECT_EQ(bb_.sends().size() - before, c.sends);
    EXPECT_EQ(logs_.has("INFO", "relay", "Pruned 1 stale sent_ids (0 remaining)"), c.sends == 2);
  }
}

TEST(OutboundSendFailure, IsASkipOnlyForThePolicyTextExactlyAndUncertainOnlyForATimeOut) {
  struct Case {
    VessaroError error;
    SendFailureKind kind;
  };
  const auto timed_out = VessaroError::bluebubbles("bb_timeout_unverified: no copy after 25s");
  const std::vector<Case> cases{
      {VessaroError::other("imessage_gated_skip"), SendFailureKind::Skipped},
      {VessaroError::bluebubbles("imessage_gated_skip"), SendFailureKind::Failed},
      {VessaroError::other("imessage_gated_skip "), SendFailureKind::Failed},
      {VessaroError::other("Imessage_gated_skip"), SendFailureKind::Failed},
      {timed_out, SendFailureKind::Uncertain},
      {VessaroError::bluebubbles("bb_send_unconfirmed: " + timed_out.display()),
       SendFailureKind::Uncertain},
      // Acknowledged "uncertain" by the sender, yet booked as a failure.
      {VessaroError::bluebubbles("bb_send_unconfirmed: BlueBubbles error: refused"),
       SendFailureKind::Failed},
      {VessaroError::other("attachment download: HTTP 404 Not Found"), SendFailureKind::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.display());
    EXPECT_EQ(classify_send_failure(c.error), c.kind);
  }
}

TEST_F(OutboundLoop, EndsWhenItsCoroutineIsCancelled) {
  state_.set_bb_connected(false);
  OutboundLoopSettings settings;
  settings.first_delay = 1ms;
  settings.not_ready_wait = 1ms;
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  bool ended = false;
  boost::asio::co_spawn(io, outbound_loop(state_, sink_, settings),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  io.run_for(50ms);
  EXPECT_FALSE(ended);
  boost::asio::post(io, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  io.run_for(5s);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace vessaro::relay
