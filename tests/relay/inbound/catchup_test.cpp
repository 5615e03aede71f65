#include "relay/inbound/catchup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay/inbound/support.hpp"
#include "relay/inbound/watch_file.hpp"

namespace vessaro::testing::inbound {
namespace {

using fakes::FakeCloud;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr std::string_view kImessageChat = "iMessage;-;+15551234567";

json inbound_message(std::optional<std::string> guid, std::string text,
                     std::int64_t date_created = 1714557600000) {
  json message = {{"text", std::move(text)},
                  {"isFromMe", false},
                  {"dateCreated", date_created},
                  {"handle", {{"address", std::string(kPhone)}}}};
  if (guid) {
    message["guid"] = *guid;
  }
  return message;
}

std::string watched_phone(int i) {
  return fmt::format("+1555000{:04}", i);
}

class InboundCatchup : public InboundFixture {
 protected:
  InboundCatchup() { watch_phones_reply({}); }

  Result<void> pass() { return run(relay::inbound_catchup_once(state_)); }

  void watch_phones_reply(std::vector<std::string> phones) {
    cloud_.set_reply(FakeCloud::kOutboundPending,
                     fakes::Reply::json(200, json{{"watch_phones", phones}}.dump()));
  }

  void seed_watch(int phones, std::uint64_t cursor) {
    relay::InboundWatch watch;
    for (int i = 0; i < phones; ++i) {
      relay::upsert_watched_phone(watch, watched_phone(i), *clock_);
    }
    watch.cursor = cursor;
    relay::save_watch(watch);
  }

  // The phones of the pass's INFO lines, in the order they were scanned.
  std::vector<std::string> scanned_phones() const {
    std::vector<std::string> phones;
    for (const auto& line : logs_.messages("inbound")) {
      if (line.starts_with("catch-up +") && line.find(": forwarded ") != std::string::npos) {
        phones.push_back(line.substr(9, line.find(':') - 9));
      }
    }
    return phones;
  }
};

TEST_F(InboundCatchup, ForwardsAnUnseenInboundMessageOnceAndRecordsItsKey) {
  watch_phones_reply({"(555) 123-4567", "not a phone"});
  bb_.add_message(std::string(kImessageChat), inbound_message(std::nullopt, "No guid here"));
  bb_.add_message(std::string(kImessageChat),
                  fakes::FakeBlueBubbles::message("out-1", "From this Mac", true));
  bb_.add_message(std::string(kImessageChat), inbound_message("in-1", "Hi from lead"));

  ASSERT_TRUE(pass().has_value());

  const auto posts = inbound_posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]["bb_guid"], "in-1");
  EXPECT_EQ(posts[0]["phone"], "+15551234567");
  EXPECT_EQ(posts[1]["body"], "No guid here");
  const auto watch = relay::load_watch();
  ASSERT_EQ(watch.phones.size(), 1u);
  EXPECT_EQ(watch.phones[0].phone, "+15551234567");
  EXPECT_EQ(watch.phones[0].seen_at, "2023-11-14T22:13:20+00:00");
  EXPECT_THAT(watch.guids,
              ElementsAre("in-1", "body:+15551234567:2024-05-01T10:00:00+00:00:No guid here"));
  EXPECT_EQ(watch.cursor, 1u);
  // The SMS chat does not exist: scanned without a warning.
  EXPECT_THAT(logs_.messages("inbound"),
              ElementsAre("catch-up +15551234567: forwarded 2, skipped 1"));

  // The watched-phones request asks for the watch list of this relay.
  const auto seeds = cloud_.requests_to(FakeCloud::kOutboundPending);
  ASSERT_EQ(seeds.size(), 1u);
  EXPECT_EQ(seeds[0].query_value("watch"), "1");
  EXPECT_EQ(seeds[0].query_value("relay_id"), relay_id_);

  logs_.clear();
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(inbound_posts().size(), 2u);
  EXPECT_THAT(logs_.messages("inbound"),
              ElementsAre("catch-up +15551234567: forwarded 0, skipped 3"));
}

TEST_F(InboundCatchup, RotatesAWindowOfTenPhonesOverMoreWatchedPhones) {
  seed_watch(25, 0);
  const std::vector<std::vector<int>> windows = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
      {10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
      {20, 21, 22, 23, 24, 0, 1, 2, 3, 4},
      {5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
  };
  // The cursor is where the window started plus its length, not reduced to the list.
  const std::uint64_t cursors[] = {10, 20, 30, 15};
  for (std::size_t pass_index = 0; pass_index < windows.size(); ++pass_index) {
    const auto& window = windows[pass_index];
    logs_.clear();
    ASSERT_TRUE(pass().has_value());
    std::vector<std::string> expected;
    for (int i : window) {
      expected.push_back(watched_phone(i));
    }
    EXPECT_THAT(scanned_phones(), ElementsAreArray(expected));
    EXPECT_EQ(relay::load_watch().cursor, cursors[pass_index]);
  }
}

TEST_F(InboundCatchup, MovesTheWindowOnEvenWhenTheWatchListAndEveryChatQueryFail) {
  seed_watch(3, 7);
  cloud_.set_reply(FakeCloud::kOutboundPending, fakes::Reply::json(500, "{}"));
  auto wrong = bb_.config();
  wrong.password = "wrong";
  state_.set_bb_config(wrong);

  ASSERT_TRUE(pass().has_value());

  EXPECT_THAT(scanned_phones(), ElementsAre(watched_phone(1), watched_phone(2), watched_phone(0)));
  EXPECT_EQ(relay::load_watch().cursor, 4u);
  const auto lines = logs_.messages("inbound");
  EXPECT_THAT(lines, ::testing::Contains(StartsWith("watch phone seed failed: ")));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find(" query failed: ") != std::string::npos;
                          }),
            6);
  EXPECT_THAT(lines, ::testing::Contains(
                         StartsWith("catch-up " + watched_phone(1) + " SMS query failed: ")));
  EXPECT_THAT(inbound_posts(), IsEmpty());
}

TEST_F(InboundCatchup, RecordsAMessageOnlyOnceTheCloudHasIt) {
  watch_phones_reply({std::string(kPhone)});
  bb_.add_message(std::string(kImessageChat), inbound_message("in-1", "Hello"));
  cloud_.push_reply(FakeCloud::kInboundMessage, fakes::Reply::json(500, "{}"));
  cloud_.push_reply(FakeCloud::kInboundMessage, fakes::Reply::json(200, R"({"status":"held"})"));
  cloud_.push_reply(FakeCloud::kInboundMessage,
                    fakes::Reply::json(200, R"({"status":"duplicate"})"));

  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pass().has_value());
  }

  // A failure and an unknown status are tried again; "duplicate" is recorded, so the fourth pass
  // leaves the message alone.
  EXPECT_EQ(inbound_posts().size(), 3u);
  EXPECT_THAT(relay::load_watch().guids, ElementsAre("in-1"));
  const auto lines = logs_.messages("inbound");
  EXPECT_THAT(lines,
              ::testing::Contains(StartsWith("catch-up relay failed +15551234567 guid=in-1: ")));
  EXPECT_THAT(lines, ::testing::Contains("catch-up +15551234567 guid=in-1 unexpected status=held"));
  EXPECT_THAT(lines, ElementsAre(StartsWith("catch-up relay failed"),
                                 "catch-up +15551234567: forwarded 0, skipped 0",
                                 "catch-up +15551234567 guid=in-1 unexpected status=held",
                                 "catch-up +15551234567: forwarded 0, skipped 0",
                                 "catch-up +15551234567: forwarded 1, skipped 0",
                                 "catch-up +15551234567: forwarded 0, skipped 1"));
}

TEST_F(InboundCatchup, CountsAnUnreadableOrSenderlessMessageAsSkippedAndGoesOn) {
  watch_phones_reply({std::string(kPhone)});
  bb_.add_message(std::string(kImessageChat), inbound_message("in-1", "Readable"));
  bb_.add_message(std::string(kImessageChat), json{{"guid", 5}, {"text", "bad guid"}});
  bb_.add_message(std::string(kImessageChat),
                  json{{"guid", "in-2"}, {"text", "nobody sent this"}, {"isFromMe", false}},
                  /*name_chat=*/false);

  ASSERT_TRUE(pass().has_value());

  const auto posts = inbound_posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["bb_guid"], "in-1");
  const auto lines = logs_.messages("inbound");
  EXPECT_THAT(lines, ElementsAre(StartsWith("catch-up +15551234567 message parse failed: "),
                                 "catch-up +15551234567: forwarded 1, skipped 2"));
  EXPECT_THAT(relay::load_watch().guids, ElementsAre("in-1"));
}

TEST_F(InboundCatchup, DoesNothingAndLogsNothingWhileTheRelayIsNotReady) {
  const std::function<void(relay::Inner&)> not_ready[] = {
      [](relay::Inner& inner) { inner.auth_error = true; },
      [](relay::Inner& inner) { inner.org_info.reset(); },
      [](relay::Inner& inner) { inner.bb_config.reset(); },
      [](relay::Inner& inner) { inner.bb_connected = false; },
  };
  watch_phones_reply({std::string(kPhone)});
  for (const auto& change : not_ready) {
    relay::RelayState state(clock_);
    state.update_org_info(state_.lock()->org_info.value());
    state.set_bb_config(bb_.config());
    state.set_bb_connected(true);
    change(*state.lock());

    EXPECT_TRUE(run(relay::inbound_catchup_once(state)).has_value());
  }
  EXPECT_THAT(cloud_.requests(), IsEmpty());
  EXPECT_THAT(bb_.http().requests(), IsEmpty());
  EXPECT_THAT(logs_.lines(), IsEmpty());
  EXPECT_FALSE(relay::watch_file_path().has_value() &&
               std::filesystem::exists(*relay::watch_file_path()));
}

// Ends the loop from inside its wait: the loop itself never returns.
struct StopLoop {};

TEST_F(InboundCatchup, LoopWaitsTwentySecondsThenTwoMinutesAfterEachPassAndLogsAFailedPass) {
  remove_api_key();
  std::vector<std::chrono::milliseconds> waits;
  relay::CatchupSettings settings;
  settings.wait = [&waits](std::chrono::milliseconds wait) -> boost::asio::awaitable<void> {
    waits.push_back(wait);
    if (waits.size() == 3) {
      throw StopLoop{};
    }
    co_return;
  };
  auto loop = [&]() -> boost::asio::awaitable<bool> {
    try {
      co_await relay::inbound_catchup_loop(state_, settings);
    } catch (const StopLoop&) {
      co_return true;
    }
    co_return false;
  };

  EXPECT_TRUE(run(loop()));

  using std::chrono::seconds;
  EXPECT_THAT(waits, ElementsAre(seconds(20), seconds(120), seconds(120)));
  EXPECT_EQ(logs_.count("WARN", "inbound", "catch-up pass failed: No API key configured"), 2u);
  EXPECT_THAT(cloud_.requests(), IsEmpty());
}

}  // namespace
}  // namespace vessaro::testing::inbound
