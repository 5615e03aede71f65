/*
 * Checks the on-disk record of inbound messages: a message stays there as a row until the cloud
 * has taken it, and the GUID of a taken message is remembered for seven days. The tests drive the
 * record directly, through an inbound processor or through a catch-up pass, then count its rows or
 * open it again as a later run would. Cloud, BlueBubbles and clock are the fixture's fakes, so
 * days pass at once. Writes reach the disk after the call that makes them, so rows are counted
 * only after a flush or a close.
 */
#include "relay/inbound/inbound_record.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/eventually.hpp"
#include "fakes/held_inbound_rows.hpp"
#include "relay/inbound/catchup.hpp"
#include "relay/inbound/processor.hpp"
#include "relay/inbound/support.hpp"
#include "relay/inbound/watch_file.hpp"

namespace vessaro::testing::inbound {
namespace {

using fakes::FakeCloud;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using webhook_server::IncomingAttachment;
using webhook_server::IncomingSms;

IncomingSms message(std::string body, std::optional<std::string> guid) {
  return IncomingSms{.phone = std::string(kPhone),
                     .body = std::move(body),
                     .timestamp = "2024-05-01T10:00:00+00:00",
                     .attachments = {},
                     .bb_guid = std::move(guid)};
}

// Reads the file itself, not the open record, so it sees only what has been written. No count at
// all reads as zero rows.
std::size_t held_rows(const std::filesystem::path& path) {
  return fakes::held_inbound_rows(path).value_or(0);
}

class InboundRecordTest : public InboundFixture {
 protected:
  std::filesystem::path path() const { return home_.root() / "outbound-sends.sqlite3"; }

  // Opens the same path at every call, so a second call plays the part of the next run and finds
  // what an earlier one wrote.
  std::shared_ptr<relay::InboundRecord> open() {
    return relay::InboundRecord::open(path(), *clock_);
  }

  // A null record is not what these tests want: the caller passes the one it opened and keeps a
  // share of it, so it can still flush or close it after the processor has stopped.
  relay::InboundProcessorSettings settings(std::shared_ptr<relay::InboundRecord> record) {
    relay::InboundProcessorSettings settings;
    settings.ack.wait = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> {
      co_return;
    };
    // The first retry is an hour of real time away, so one handled message makes exactly one post
    // before the processor is stopped.
    settings.forward_retry = {.first_wait = std::chrono::hours(1),
                              .longest_wait = std::chrono::hours(1),
                              .give_up_after = seconds(600)};
    settings.waiting.ready_poll = std::chrono::milliseconds(2);
    settings.inbound_record = std::move(record);
    return settings;
  }

  std::size_t forwarded() const { return cloud_.requests_to(FakeCloud::kInboundMessage).size(); }
  std::size_t relayed() const {
    return static_cast<std::size_t>(std::ranges::count(sink_.names(), "relay:inbound_relayed"));
  }
  // Waits in real time, up to ten seconds, because the processor works in the background; the
  // manual clock plays no part here.
  static bool eventually(const std::function<bool()>& done) {
    return fakes::eventually(done, std::chrono::seconds(10), std::chrono::milliseconds(2));
  }
};

// A run that ends while the cloud keeps failing leaves the message to the next run, which
// forwards it once the relay is ready, with the photo the first run already stored.
TEST_F(InboundRecordTest, AMessageTheCloudDidNotTakeIsForwardedByTheNextRunWithoutItsMediaAgain) {
  bb_.set_attachment("att-photo", "JPEG", "image/jpeg");
  cloud_.set_reply(FakeCloud::kMediaUpload,
                   fakes::Reply::json(200, R"({"storage_path":"media/p.jpg"})"));
  cloud_.set_reply(FakeCloud::kInboundMessage, fakes::Reply::json(503, R"({"message":"down"})"));
  auto held = message("Look", "in-r1");
  held.attachments = {IncomingAttachment{.guid = "att-photo",
                                         .mime_type = "image/jpeg",
                                         .filename = "p.jpg",
                                         .media_category = "photo",
                                         .size_bytes = 4}};
  {
    auto record = open();
    relay::InboundProcessor processor(sink_, state_, settings(record));
    // Stores the photo, posts once, gets the 503 and leaves its retry waiting for the hour set
    // above.
    run(processor.handle(held));
    run(processor.stop());
    // Closed before the row count and before the second open, so that both see the finished state
    // of the first run.
    record->close();
  }
  EXPECT_EQ(held_rows(path()), 1u);
  EXPECT_EQ(forwarded(), 1u);

  // The next run starts before the cloud knows the organisation, and the cloud is back.
  cloud_.set_reply(FakeCloud::kInboundMessage, fakes::Reply::json(200, R"({"status":"ok"})"));
  const auto organisation = state_.lock()->org_info;
  // Without an organisation the relay is not ready, so starting the processor may not forward the
  // leftover yet: the count below stays at the first run's one post.
  state_.lock()->org_info.reset();
  auto record = open();
  relay::InboundProcessor processor(sink_, state_, settings(record));
  run(processor.start());
  EXPECT_EQ(forwarded(), 1u);
  state_.lock()->org_info = organisation;
  ASSERT_TRUE(eventually([&] { return relayed() == 1; }));
  run(processor.stop());
  // The row's removal is written later than the relayed event is emitted; the flush makes the
  // count of zero below reliable.
  record->flush();

  const auto posts = inbound_posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1]["bb_guid"], "in-r1");
  EXPECT_EQ(posts[1]["attachments"][0]["storage_path"], "media/p.jpg");
  EXPECT_EQ(cloud_.requests_to(FakeCloud::kMediaUpload).size(), 1u);
  // The photo was fetched from BlueBubbles once, in the first run; the second used the stored
  // path.
  EXPECT_EQ(bb_.http().requests().size(), 1u);
  EXPECT_EQ(held_rows(path()), 0u);
  // And its GUID is remembered by the run after.
  EXPECT_TRUE(open()->accepted("in-r1"));
}

// What was kept reaches the disk within milliseconds, and a process killed then loses nothing;
// what the cloud took is not there any more.
TEST_F(InboundRecordTest, AKeptMessageIsOnTheDiskSoonAfterAndSurvivesAKill) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot follow a forked child that starts a thread; the other "
                  "builds run this";
#endif
  // The child opens its own record after the fork, since a fork carries over only the calling
  // thread and not a writer thread started earlier.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto record = relay::InboundRecord::open(path(), *clock_);
    const auto taken = record->keep(message("Taken", "in-k0"));
    record->keep(message("Kept", "in-k1"));
    record->keep(message("Kept too", std::nullopt));
    record->forget(taken);
    // SIGKILL runs no destructors or exit handlers, so what survives is what this flush wrote. The
    // kill also keeps the child from running the rest of the test.
    record->flush();
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto record = open();
  const auto left = record->take_leftovers();
  // Three were kept and one forgotten, which leaves two, in the order they were kept.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].message.bb_guid, "in-k1");
  EXPECT_EQ(left[1].message.body, "Kept too");
  EXPECT_EQ(left[1].message.bb_guid, std::nullopt);
  // Leftovers are handed out once per opening, so no message is forwarded twice by one run.
  EXPECT_THAT(record->take_leftovers(), IsEmpty());

  // How long a burst of arrivals sits in memory before it is on the disk.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    record->keep(message("burst " + std::to_string(i), "in-burst-" + std::to_string(i)));
  }
  record->flush();
  const auto took = std::chrono::steady_clock::now() - started;
  RecordProperty(
      "burst_of_100_durable_us",
      static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  // 100 from the burst plus the two leftovers: taking leftovers does not delete their rows, only
  // forgetting them does.
  EXPECT_EQ(held_rows(path()), 102u);

  // And one message at a time, the longest of twenty.
  std::chrono::nanoseconds longest{};
  for (int i = 0; i < 20; ++i) {
    const auto kept = std::chrono::steady_clock::now();
    record->keep(message("one " + std::to_string(i), "in-one-" + std::to_string(i)));
    record->flush();
    longest = std::max<std::chrono::nanoseconds>(longest, std::chrono::steady_clock::now() - kept);
  }
  RecordProperty(
      "one_message_durable_longest_us",
      static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(longest).count()));
}

// Seven days are 604800 s. At 604799 s the GUID still counts, and one second later it does not.
// Each check opens the record anew, so the answer has to come from the file.
TEST_F(InboundRecordTest, AcceptedGuidsAreForgottenAfterSevenDays) {
  open()->remember_accepted("in-a1");
  EXPECT_TRUE(open()->accepted("in-a1"));
  clock_->advance(seconds(604799));
  EXPECT_TRUE(open()->accepted("in-a1"));
  clock_->advance(seconds(1));
  EXPECT_FALSE(open()->accepted("in-a1"));
}

// The catch-up holds what it forwards too, and a 2xx it cannot read counts as taken: its key is
// remembered, so later passes leave the message alone.
TEST_F(InboundRecordTest, TheCatchupTakesAnUnreadable2xxAsForwarded) {
  cloud_.set_reply(FakeCloud::kOutboundPending,
                   fakes::Reply::json(200, R"({"watch_phones":["+15551234567"]})"));
  bb_.add_message("iMessage;-;+15551234567",
                  nlohmann::json{{"guid", "in-c1"},
                                 {"text", "Hi"},
                                 {"isFromMe", false},
                                 {"dateCreated", 1714557600000},
                                 {"handle", {{"address", std::string(kPhone)}}}});
  cloud_.set_reply(FakeCloud::kInboundMessage, fakes::Reply::json(200, "<html>ok</html>"));
  auto record = open();
  // Three passes over the same message: the first forwards it, and the other two must find its key
  // and leave it alone.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(run(relay::inbound_catchup_once(state_, record.get())).has_value());
  }
  EXPECT_EQ(forwarded(), 1u);
  EXPECT_THAT(relay::load_watch().guids, ElementsAre("in-c1"));
  EXPECT_TRUE(record->accepted("in-c1"));
  record->flush();
  EXPECT_EQ(held_rows(path()), 0u);
  const auto lines = logs_.messages("inbound");
  EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith(
                         "catch-up +15551234567 guid=in-c1 taken by the cloud (HTTP 200) but its "
                         "reply does not read (")));
  EXPECT_THAT(lines, ::testing::Not(::testing::Contains(::testing::StartsWith("catch-up relay "
                                                                              "failed"))));
}

}  // namespace
}  // namespace vessaro::testing::inbound
