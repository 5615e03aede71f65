#include "relay/outbound/send_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/log_recorder.hpp"
#include "relay/relay_test_support.hpp"

namespace vessaro::relay {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

RecordedSend under_way(std::string id, const Clock& clock) {
  return RecordedSend{.message_id = std::move(id),
                      .chat_guid = "iMessage;-;+15551234567",
                      .text_hash = sent_text_hash("Hello"),
                      .temp_guid = "t-1",
                      .started_at = clock.system_now(),
                      .attachments = 1,
                      .outcome = std::nullopt,
                      .acked_at = std::nullopt};
}

class SendRecordTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return *send_record_path(); }
  std::vector<std::filesystem::path> beside() const {
    std::vector<std::filesystem::path> names;
    for (const auto& entry : std::filesystem::directory_iterator(path().parent_path())) {
      names.push_back(entry.path().filename());
    }
    std::ranges::sort(names);
    return names;
  }

  fakes::LogRecorder logs_;
  testing::TemporaryHome home_;
  ManualClock clock_;
};

TEST(SentTextHash, IsTheSameForTextsOfOneMatchFormInEveryRun) {
  EXPECT_EQ(sent_text_hash("See you  at 3pm\n"), sent_text_hash("See you at 3pm"));
  EXPECT_EQ(sent_text_hash("It\u2019s on"), sent_text_hash("It's on"));
  EXPECT_NE(sent_text_hash("see you at 3pm"), sent_text_hash("See you at 3pm"));
  // Fixed, so a record written by one build settles under the next.
  EXPECT_EQ(sent_text_hash("See you at 3pm"), 18315566451296159173ull);
}

TEST_F(SendRecordTest, KeepsEveryStepOfASendAcrossReopeningBesideTheWatchFile) {
  EXPECT_EQ(path().filename(), "outbound-sends.json");
  EXPECT_EQ(path().parent_path(), home_.root() / ".local/share/com.vessaro.relay");
  {
    auto record = SendRecord::open(path(), clock_);
    record->begin(under_way("m1", clock_));
    record->begin(under_way("m2", clock_));
  }
  // Written before `begin` returned, as a reader sees it after a kill.
  EXPECT_THAT(SendRecord::open(path(), clock_)->unsettled(), SizeIs(2));

  {
    auto record = SendRecord::open(path(), clock_);
    record->settle("m1", RecordedOutcome{"uncertain", "BlueBubbles error: bb_send_unconfirmed: x",
                                         std::nullopt, std::nullopt});
    record->settle("unknown", RecordedOutcome{"sent", std::nullopt, "g", "SMS"});
    record->ack_accepted("m1");
  }
  auto record = SendRecord::open(path(), clock_);
  const auto m1 = record->find("m1");
  ASSERT_TRUE(m1.has_value());
  auto expected = under_way("m1", clock_);
  expected.outcome = RecordedOutcome{"uncertain", "BlueBubbles error: bb_send_unconfirmed: x",
                                     std::nullopt, std::nullopt};
  expected.acked_at = clock_.system_now();
  EXPECT_EQ(*m1, expected);
  EXPECT_FALSE(record->find("unknown").has_value());
  ASSERT_THAT(record->unsettled(), SizeIs(1));
  EXPECT_EQ(record->unsettled()[0].message_id, "m2");
  // No temporary file is left beside it.
  EXPECT_THAT(beside(), ElementsAre("outbound-sends.json"));
}

TEST_F(SendRecordTest, ForgetsASettledSendTwoHoursAfterItsAcknowledgementOrAWeekWithoutOne) {
  auto record = SendRecord::open(path(), clock_);
  record->begin(under_way("acked", clock_));
  record->settle("acked", RecordedOutcome{"sent", std::nullopt, "g", "iMessage"});
  record->ack_accepted("acked");
  record->begin(under_way("never-acked", clock_));
  record->settle("never-acked", RecordedOutcome{"sent", std::nullopt, "g2", "iMessage"});
  record->begin(under_way("cut-short", clock_));

  clock_.advance(7199s);
  EXPECT_TRUE(record->find("acked").has_value());
  clock_.advance(1s);
  EXPECT_FALSE(record->find("acked").has_value());
  // Without an accepted acknowledgement an entry stays for a week; without an outcome, until the
  // chat settles it.
  clock_.advance(7 * 24h - 7201s);
  EXPECT_TRUE(record->find("never-acked").has_value());
  clock_.advance(1s);
  EXPECT_FALSE(record->find("never-acked").has_value());
  clock_.advance(24h);
  EXPECT_TRUE(record->find("cut-short").has_value());
}

TEST_F(SendRecordTest, KeepsAnUnreadableRecordAsideAndLooksInTheChatsWhileItMakesUpForIt) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> spoil;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"not JSON", [](const auto& p) { std::ofstream(p) << "{\"sends\": [{\"mess"; },
       "parse error"},
      {"a send without its temporary GUID",
       [](const auto& p) {
         std::ofstream(p) << R"({"sends":[{"message_id":"m1","chat_guid":"c","text_hash":"00",)"
                             R"("started_at":"2024-01-01T00:00:00+00:00"}]})";
       },
       "missing field `temp_guid`"},
      {"a hash that is no hexadecimal number",
       [](const auto& p) {
         std::ofstream(p) << R"({"sends":[{"message_id":"m1","chat_guid":"c","text_hash":"xyz",)"
                             R"("temp_guid":"t","started_at":"2024-01-01T00:00:00+00:00"}]})";
       },
       "sends[0].text_hash: not a hexadecimal hash"},
      {"a folder in its place",
       [](const auto& p) { std::filesystem::create_directories(p / "inside"); }, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path().parent_path());
    std::filesystem::create_directories(path().parent_path());
    c.spoil(path());
    const auto spoiled = std::filesystem::is_directory(path()) ? std::string() : read(path());
    // The spoiled file was last written an hour ago.
    const auto written = clock_.system_now() - 1h;
    const timespec times[2] = {
        {.tv_sec = std::chrono::system_clock::to_time_t(written), .tv_nsec = 0},
        {.tv_sec = std::chrono::system_clock::to_time_t(written), .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path().c_str(), times, 0), 0);
    logs_.clear();

    auto record = SendRecord::open(path(), clock_);

    const std::string aside =
        "outbound-sends.json.unreadable-" +
        std::to_string(std::chrono::system_clock::to_time_t(clock_.system_now()));
    EXPECT_THAT(beside(), ElementsAre("outbound-sends.json", aside));
    if (!spoiled.empty()) {
      EXPECT_EQ(read(path().parent_path() / aside), spoiled);
    }
    const auto lines = logs_.lines();
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_EQ(lines[0].level, "ERROR");
    EXPECT_EQ(lines[0].target, "relay");
    EXPECT_THAT(lines[0].message, HasSubstr("outbound-sends.json unreadable ("));
    EXPECT_THAT(lines[0].message, HasSubstr(c.reason));
    EXPECT_THAT(lines[0].message, HasSubstr("kept as " + aside));

    // Copies made since two hours before the lost file's last write count, for two hours, in
    // this run and after a restart within them.
    EXPECT_EQ(record->lost_record_lookup_since(), written - 7200s);
    EXPECT_EQ(SendRecord::open(path(), clock_)->lost_record_lookup_since(), written - 7200s);
    clock_.advance(7199s);
    EXPECT_TRUE(record->lost_record_lookup_since().has_value());
    clock_.advance(1s);
    EXPECT_FALSE(record->lost_record_lookup_since().has_value());
    EXPECT_THAT(record->unsettled(), SizeIs(0));
  }
}

TEST_F(SendRecordTest, AMissingFileIsAnEmptyRecordAndNoPathKeepsItInMemory) {
  auto record = SendRecord::open(path(), clock_);
  EXPECT_THAT(record->unsettled(), SizeIs(0));
  EXPECT_FALSE(record->lost_record_lookup_since().has_value());
  EXPECT_THAT(logs_.lines(), SizeIs(0));

  auto in_memory = SendRecord::open(std::nullopt, clock_);
  in_memory->begin(under_way("m1", clock_));
  EXPECT_TRUE(in_memory->find("m1").has_value());
  EXPECT_FALSE(std::filesystem::exists(path()));
}

}  // namespace
}  // namespace vessaro::relay
