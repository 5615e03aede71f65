/*
 * Checks the durable record of outgoing messages through its public calls, against real files in a
 * temporary home and a clock that moves only when told. A send is written by `begin` before it
 * goes out, given a result by `settle` and marked by `ack_accepted`; most tests then close the
 * record and open it again, so that what they read comes from disk. Others spoil the file, fill
 * the disk, block the folder or kill the writing process, and compare what remains on disk, what
 * is logged and which lookup window for lost sends the record reports.
 */
#include "relay/outbound/send_record.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/log_recorder.hpp"
#include "relay/relay_test_support.hpp"
#include "time_format.hpp"

namespace vessaro::relay {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Gives an empty string for a file that cannot be opened as well as for an empty one, so a
// comparison with expected content also proves that the file exists.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// With neither outcome nor acknowledgement the entry counts as unsettled. Chat, text hash and
// temporary GUID are the same for every id, so a test that looks sends up by chat or text has to
// overwrite those fields first.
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

// Records are opened inside the test bodies, so they are closed before the temporary home and the
// clock they were given go away.
class SendRecordTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return *send_record_path(); }
  std::filesystem::path folder() const { return path().parent_path(); }
  // Sorted because a directory iterator promises no order, which lets tests compare with an
  // ordered list. The folder must exist, or the iterator throws.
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
  // Runs of spaces and a trailing newline do not change the hash, nor does a curly apostrophe in
  // place of a straight one, but upper and lower case do.
  EXPECT_EQ(sent_text_hash("See you  at 3pm\n"), sent_text_hash("See you at 3pm"));
  EXPECT_EQ(sent_text_hash("It\u2019s on"), sent_text_hash("It's on"));
  EXPECT_NE(sent_text_hash("see you at 3pm"), sent_text_hash("See you at 3pm"));
  // Fixed, so a record written by one build settles under the next.
  EXPECT_EQ(sent_text_hash("See you at 3pm"), 18315566451296159173ull);
}

TEST_F(SendRecordTest, KeepsEveryStepOfASendAcrossReopeningBesideTheWatchFile) {
  EXPECT_EQ(path().filename(), "outbound-sends.sqlite3");
  EXPECT_EQ(path().parent_path(), home_.root() / ".local/share/com.vessaro.relay");
  {
    auto record = SendRecord::open(path(), clock_);
    // The first record is closed with neither send settled; each block here stands for one run of
    // the program.
    record->begin(under_way("m1", clock_));
    record->begin(under_way("m2", clock_));
  }
  // Written before `begin` returned, as a reader sees it after a kill.
  EXPECT_THAT(SendRecord::open(path(), clock_)->unsettled(), SizeIs(2));

  {
    auto record = SendRecord::open(path(), clock_);
    record->settle("m1", RecordedOutcome{"uncertain", "BlueBubbles error: bb_send_unconfirmed: x",
                                         std::nullopt, std::nullopt});
    // Settling an id that was not begun must not create an entry, which the lookup of "unknown"
    // after the reopening confirms.
    record->settle("unknown", RecordedOutcome{"sent", std::nullopt, "g", "SMS"});
    record->ack_accepted("m1");
  }
  auto record = SendRecord::open(path(), clock_);
  const auto m1 = record->find("m1");
  ASSERT_TRUE(m1.has_value());
  // The clock has not moved since `begin`, so a freshly built entry has the same start time, and
  // the acknowledgement time equals the current time.
  auto expected = under_way("m1", clock_);
  expected.outcome = RecordedOutcome{"uncertain", "BlueBubbles error: bb_send_unconfirmed: x",
                                     std::nullopt, std::nullopt};
  expected.acked_at = clock_.system_now();
  EXPECT_EQ(*m1, expected);
  EXPECT_FALSE(record->find("unknown").has_value());
  ASSERT_THAT(record->unsettled(), SizeIs(1));
  EXPECT_EQ(record->unsettled()[0].message_id, "m2");
  // Only its owner may read it, journals included.
  for (const auto& name : beside()) {
    // Checked while the record is still open, since the database's side files are gone once it
    // closes. The mask drops the file type bits and leaves the permissions: 0600 is read and write
    // for the owner alone.
    struct stat status {};
    ASSERT_EQ(::stat((folder() / name).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u) << name;
  }
  record.reset();
  // Closed, it is one file again.
  EXPECT_THAT(beside(), ElementsAre("outbound-sends.sqlite3"));
}

TEST_F(SendRecordTest, ForgetsASettledSendTwoHoursAfterItsAcknowledgementOrAWeekWithoutOne) {
  // Three entries start at the same moment and differ only in how far they got: acknowledged,
  // settled but not acknowledged, and neither.
  auto record = SendRecord::open(path(), clock_);
  record->begin(under_way("acked", clock_));
  record->settle("acked", RecordedOutcome{"sent", std::nullopt, "g", "iMessage"});
  record->ack_accepted("acked");
  record->begin(under_way("never-acked", clock_));
  record->settle("never-acked", RecordedOutcome{"sent", std::nullopt, "g2", "iMessage"});
  record->begin(under_way("cut-short", clock_));

  // The limit itself already counts as expired: at 7199 s the entry is found, at 7200 s it is
  // gone.
  clock_.advance(7199s);
  EXPECT_TRUE(record->find("acked").has_value());
  clock_.advance(1s);
  EXPECT_FALSE(record->find("acked").has_value());
  // Without an accepted acknowledgement an entry stays for a week; without an outcome, until the
  // chat settles it.
  clock_.advance(7 * 24h - 7201s);
  // The clock now stands at 7200 + (604800 - 7201) = 604799 s after the start, one second short of
  // a week; the next step reaches 604800 s and the entry goes.
  EXPECT_TRUE(record->find("never-acked").has_value());
  clock_.advance(1s);
  EXPECT_FALSE(record->find("never-acked").has_value());
  clock_.advance(24h);
  // Eight days on, a send without an outcome is still found, because age alone does not remove it.
  EXPECT_TRUE(record->find("cut-short").has_value());
}

TEST_F(SendRecordTest, KeepsAnUnreadableRecordAsideAndLooksInTheChatsWhileItMakesUpForIt) {
  struct Case {
    std::string name;
    // The database, or the earlier build's JSON file beside it.
    std::string file;
    // Receives the full path of the file to spoil and must leave something there, as its times are
    // set right afterwards.
    std::function<void(const std::filesystem::path&)> spoil;
    // A regular expression, searched for within the logged message; hence the alternatives in one
    // case and the escaped brackets in another.
    std::string reason;
  };
  const std::string db = "outbound-sends.sqlite3";
  const std::string json = "outbound-sends.json";
  const std::vector<Case> cases{
      {"not a database", db, [](const auto& p) { std::ofstream(p) << std::string(8192, 'x'); },
       "file is not a database"},
      {"a database with a spoiled page", db,
       [this](const auto& p) {
         {
           // The inner block closes the record before the bytes are overwritten, so the entries
           // are in the database file itself and no open connection can write over the damage.
           auto record = SendRecord::open(p, clock_);
           for (int i = 0; i < 20; ++i) {
             record->begin(under_way("m" + std::to_string(i), clock_));
           }
         }
         // Opening for both reading and writing keeps the existing content. Bytes 4096 to 8191 are
         // replaced while the first 4096, with the database header, stay intact, so the file still
         // looks like a database and the damage shows only further in.
         std::fstream file(p, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(4096);
         file << std::string(4096, '\xa5');
       },
       "malformed|integrity check"},
      {"a folder in its place", db,
       [](const auto& p) { std::filesystem::create_directories(p / "inside"); }, "Is a directory"},
      {"JSON that does not parse", json,
       [](const auto& p) { std::ofstream(p) << "{\"sends\": [{\"mess"; }, "parse error"},
      {"JSON of a send without its temporary GUID", json,
       [](const auto& p) {
         // One entry lacking a required field makes the whole file unreadable: it is set aside and
         // no send is taken from it.
         std::ofstream(p) << R"({"sends":[{"message_id":"m1","chat_guid":"c","text_hash":"00",)"
                             R"("started_at":"2024-01-01T00:00:00+00:00"}]})";
       },
       "missing field `temp_guid`"},
      {"JSON of a hash that is no hexadecimal number", json,
       [](const auto& p) {
         std::ofstream(p) << R"({"sends":[{"message_id":"m1","chat_guid":"c","text_hash":"xyz",)"
                             R"("temp_guid":"t","started_at":"2024-01-01T00:00:00+00:00"}]})";
       },
       R"(sends\[0\]\.text_hash: not a hexadecimal hash)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder, so the exact listing below sees only its own files.
    // The clock is not reset and is two hours further on in each round.
    std::filesystem::remove_all(folder());
    std::filesystem::create_directories(folder());
    const auto spoilt = folder() / c.file;
    c.spoil(spoilt);
    // A folder has no text to compare, so an empty string stands for it and the content check
    // below is skipped.
    const auto spoiled = std::filesystem::is_directory(spoilt) ? std::string() : read(spoilt);
    // The spoiled file was last written an hour ago.
    const auto written = clock_.system_now() - 1h;
    // The first value is the access time, the second the modification time. They are set after
    // spoiling because writing the file would renew them, and the lookup window is reckoned from
    // the last write.
    const timespec times[2] = {
        {.tv_sec = std::chrono::system_clock::to_time_t(written), .tv_nsec = 0},
        {.tv_sec = std::chrono::system_clock::to_time_t(written), .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, spoilt.c_str(), times, 0), 0);
    // The case with the spoiled page opens a record of its own, and the previous round logged an
    // error; the count of exactly one line must cover only the opening below.
    logs_.clear();

    auto record = SendRecord::open(path(), clock_);

    // The suffix is the clock's time at opening in whole seconds, not the time the file was last
    // written.
    const std::string aside =
        c.file + ".unreadable-" +
        std::to_string(std::chrono::system_clock::to_time_t(clock_.system_now()));
    const auto lines = logs_.lines();
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_EQ(lines[0].level, "ERROR");
    EXPECT_EQ(lines[0].target, "relay");
    EXPECT_THAT(lines[0].message, HasSubstr(c.file + " unreadable ("));
    EXPECT_THAT(lines[0].message, ::testing::ContainsRegex(c.reason));
    EXPECT_THAT(lines[0].message, HasSubstr("kept as " + aside));

    // Copies made since two hours before the lost file's last write count, for two hours, in
    // this run and after a restart within them.
    EXPECT_EQ(record->lost_record_lookup_since(), written - 7200s);
    EXPECT_THAT(record->unsettled(), SizeIs(0));
    // The new record works.
    ASSERT_TRUE(record->begin(under_way("new", clock_)).has_value());
    // Closing first removes the database's side files, leaving just the new database and the file
    // set aside.
    record.reset();
    // Unordered because the two names sort differently by case: a JSON file set aside comes before
    // the database, a database set aside comes after it.
    EXPECT_THAT(beside(), ::testing::UnorderedElementsAre(db, aside));
    if (!spoiled.empty()) {
      EXPECT_EQ(read(folder() / aside), spoiled);
    }
    record = SendRecord::open(path(), clock_);
    // The unreadable file has been renamed by now, so the window must come from what the new
    // database stored.
    EXPECT_EQ(record->lost_record_lookup_since(), written - 7200s);
    EXPECT_TRUE(record->find("new").has_value());
    // The window closes two hours after the loss was found, not after the file's last write: it is
    // open at 7199 s and shut at 7200 s.
    clock_.advance(7199s);
    EXPECT_TRUE(record->lost_record_lookup_since().has_value());
    clock_.advance(1s);
    EXPECT_FALSE(record->lost_record_lookup_since().has_value());
    // Still the one error from the first opening; the reopening logged nothing.
    EXPECT_THAT(logs_.lines(), SizeIs(1));
  }
}

// What an earlier build wrote: one JSON file rewritten whole at every change.
// The disk that spoiled the record is full: the look for the lost sends cannot be noted, so the
// unreadable file stays where it is and nothing is recorded (or sent); a restart with room, or
// one after the look was noted but before the new database held it, still looks.
TEST_F(SendRecordTest, TheLookForALostRecordsSendsSurvivesAFullDiskAndARestart) {
  std::filesystem::create_directories(folder());
  { std::ofstream(path()) << std::string(8192, 'x'); }
  {
    testing::FullDisk full;
    auto record = SendRecord::open(path(), clock_);
    // The window could not be written down, yet the running record still reports it.
    EXPECT_TRUE(record->lost_record_lookup_since().has_value());
    // Refusing here keeps a message from going out with no trace while the old record is still
    // unresolved.
    EXPECT_FALSE(record->begin(under_way("m1", clock_)).has_value());
    full.clear();
    EXPECT_EQ(read(path()), std::string(8192, 'x'));
    // Nothing was renamed and no partial note or new database was left behind, so the next start
    // meets the same unreadable file.
    EXPECT_THAT(beside(), ElementsAre(std::filesystem::path(kSendRecordFileName)));
  }
  EXPECT_THAT(logs_.messages("relay"),
              ::testing::Contains(HasSubstr("cannot be noted (File too large) — it stays in place "
                                            "and no message is sent until it can")));

  // The restart, with room again.
  {
    auto record = SendRecord::open(path(), clock_);
    EXPECT_TRUE(record->lost_record_lookup_since().has_value());
    EXPECT_TRUE(record->begin(under_way("m1", clock_)).has_value());
  }
  // The note only bridges the gap until the new database holds the window, and is removed after
  // that.
  EXPECT_FALSE(std::filesystem::exists(folder() / kLostWindowFileName));
  {
    // With the note gone and the unreadable file set aside, the window can only come from the
    // database.
    auto record = SendRecord::open(path(), clock_);
    EXPECT_TRUE(record->lost_record_lookup_since().has_value());
  }

  // A run that stopped once the look was noted and the file set aside, before the new database
  // was made.
  std::filesystem::remove_all(folder());
  std::filesystem::create_directories(folder());
  // The window ends an hour ahead of the clock, so it is still open when the record is opened
  // below.
  const auto until = clock_.system_now() + std::chrono::hours(1);
  // The stream is a temporary, so the note is flushed and closed at the end of this statement,
  // before the record reads it. The doubled braces are literal ones in the format string.
  std::ofstream(folder() / kLostWindowFileName)
      << fmt::format(R"({{"sends":[],"lookup_from":"{}","lookup_until":"{}"}})",
                     time_format::to_rfc3339(clock_.system_now() - std::chrono::hours(2)),
                     time_format::to_rfc3339(until));
  {
    auto record = SendRecord::open(path(), clock_);
    EXPECT_EQ(record->lost_record_lookup_since(), clock_.system_now() - std::chrono::hours(2));
  }
  EXPECT_FALSE(std::filesystem::exists(folder() / kLostWindowFileName));
  // A second opening after the note is gone shows that the window was copied into the database
  // before the note was removed.
  EXPECT_EQ(SendRecord::open(path(), clock_)->lost_record_lookup_since(),
            clock_.system_now() - std::chrono::hours(2));
}

TEST_F(SendRecordTest, ImportsTheEarlierBuildsFileOnceAndKeepsItAside) {
  std::filesystem::create_directories(folder());
  const auto json = folder() / "outbound-sends.json";
  // One send still open and one settled and acknowledged, with a window that is open at the
  // clock's 22:13:20 and ends 46 min 40 s later.
  const std::string text = R"({
  "sends": [
    {"message_id": "m-open", "chat_guid": "iMessage;-;+15551234567",
     "text_hash": "fe2d1c5eb24c1f05", "temp_guid": "t-open",
     "started_at": "2023-11-14T22:13:10.5+00:00", "attachments": 2,
     "outcome": null, "acked_at": null},
    {"message_id": "m-sent", "chat_guid": "SMS;-;+15557654321",
     "text_hash": "00000000000000ff", "temp_guid": "t-sent",
     "started_at": "2023-11-14T22:13:15+00:00", "attachments": 0,
     "outcome": {"status": "sent", "error": null, "bb_message_guid": "p:0/AB",
                 "actual_service": "SMS"},
     "acked_at": "2023-11-14T22:13:16+00:00"}
  ],
  "lookup_from": "2023-11-14T20:00:00+00:00",
  "lookup_until": "2023-11-14T23:00:00+00:00"
})";
  std::ofstream(json) << text;
  // Cast to the clock's own resolution so that the times compare equal to those the record
  // returns. The text must parse, as the result is dereferenced unchecked.
  const auto at = [](std::string_view rfc3339) {
    return std::chrono::time_point_cast<Clock::system_time::duration>(
        *time_format::parse_rfc3339(rfc3339));
  };

  auto record = SendRecord::open(path(), clock_);

  const std::string kept =
      "outbound-sends.json.imported-" +
      std::to_string(std::chrono::system_clock::to_time_t(clock_.system_now()));
  EXPECT_TRUE(logs_.has("INFO", "relay",
                        "Imported 2 send(s) from outbound-sends.json into outbound-sends.sqlite3 — "
                        "kept as " +
                            kept));
  // The old file is renamed, not rewritten: its text is the same to the last byte.
  EXPECT_EQ(read(folder() / kept), text);
  ASSERT_THAT(record->unsettled(), SizeIs(1));
  EXPECT_EQ(record->unsettled()[0], (RecordedSend{.message_id = "m-open",
                                                  .chat_guid = "iMessage;-;+15551234567",
                                                  .text_hash = 0xfe2d1c5eb24c1f05,
                                                  .temp_guid = "t-open",
                                                  .started_at = at("2023-11-14T22:13:10.5+00:00"),
                                                  .attachments = 2,
                                                  .outcome = std::nullopt,
                                                  .acked_at = std::nullopt}));
  // Acknowledged four seconds before the clock's time, so it is well within the two hours an
  // acknowledged send is kept.
  const auto sent = record->find("m-sent");
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->outcome, (RecordedOutcome{"sent", std::nullopt, "p:0/AB", "SMS"}));
  EXPECT_EQ(sent->acked_at, at("2023-11-14T22:13:16+00:00"));
  // The text form is hexadecimal with leading zeros, so "00000000000000ff" reads as 255.
  EXPECT_EQ(sent->text_hash, 0xffu);
  EXPECT_EQ(record->message_with_copy("p:0/AB"), "m-sent");
  // The file's lost-record window goes on (the clock stands at 22:13:20).
  EXPECT_EQ(record->lost_record_lookup_since(), at("2023-11-14T20:00:00+00:00"));

  // Settled in the database since: a second start imports nothing and changes nothing.
  record->settle("m-open", RecordedOutcome{"uncertain", "x", std::nullopt, std::nullopt});
  record.reset();
  logs_.clear();
  record = SendRecord::open(path(), clock_);
  EXPECT_THAT(logs_.lines(), IsEmpty());
  EXPECT_THAT(record->unsettled(), IsEmpty());
  EXPECT_EQ(record->find("m-open")->outcome->status, "uncertain");
  EXPECT_EQ(record->lost_record_lookup_since(), at("2023-11-14T20:00:00+00:00"));
  record.reset();
  EXPECT_THAT(beside(), ElementsAre(kept, "outbound-sends.sqlite3"));
}

TEST_F(SendRecordTest, NeverReplacesASentOutcomeAndFindsSendsByCopyAndByText) {
  auto record = SendRecord::open(path(), clock_);
  const auto chat = "iMessage;-;+15551234567";
  // The assertion leaves only this lambda, so a failed `begin` is reported but the test goes on to
  // the later calls.
  auto send = [&](std::string id, std::string text, std::string to) {
    auto one = under_way(std::move(id), clock_);
    one.text_hash = sent_text_hash(text);
    one.chat_guid = std::move(to);
    ASSERT_TRUE(record->begin(one).has_value());
  };
  // m1 starts ten seconds before the others. m3 has the same text in another chat and m4 another
  // text in the same chat, so each differs from m2 in one part of the lookup key.
  send("m1", "Reminder: 3pm", chat);
  clock_.advance(10s);
  send("m2", "Reminder: 3pm", chat);
  send("m3", "Reminder: 3pm", "SMS;-;+15551234567");
  send("m4", "Something else", chat);

  const RecordedOutcome sent{"sent", std::nullopt, "p:0/M1", "iMessage"};
  // `settle` returns the outcome that stands afterwards, which need not be the one passed in.
  EXPECT_EQ(record->settle("m1", sent).value(), sent);
  const RecordedOutcome uncertain{"uncertain", "bb_send_unconfirmed: x", std::nullopt,
                                  std::nullopt};
  // Once an outcome is "sent" it is final: neither a later "uncertain" nor a second "sent" with
  // another GUID replaces it.
  EXPECT_EQ(record->settle("m1", uncertain).value(), sent);
  EXPECT_EQ(record->settle("m1", RecordedOutcome{"sent", std::nullopt, "p:0/OTHER", "SMS"}).value(),
            sent);
  // The other direction is allowed: an uncertain send can still turn out to be sent.
  EXPECT_EQ(record->settle("m2", uncertain).value(), uncertain);
  EXPECT_EQ(record->settle("m2", sent).value(), sent);
  // An unknown id is not an error; the call succeeds with no outcome in it.
  EXPECT_EQ(record->settle("unknown", sent).value(), std::nullopt);

  // m2 was settled with this same GUID, so two entries hold it and the earlier send is the one
  // found.
  EXPECT_EQ(record->message_with_copy("p:0/M1"), "m1");
  // The refused second outcome left no GUID behind to be found.
  EXPECT_EQ(record->message_with_copy("p:0/OTHER"), std::nullopt);
  EXPECT_EQ(record->message_with_copy(""), std::nullopt);

  auto ids = [](const std::vector<RecordedSend>& sends) {
    std::vector<std::string> found;
    for (const auto& one : sends) {
      found.push_back(one.message_id);
    }
    return found;
  };
  const auto hash = sent_text_hash("Reminder:  3pm");
  // The start of the range is inclusive: m1 began exactly ten seconds ago and is found. The hash
  // was made from a text with two spaces and still matches.
  EXPECT_THAT(ids(record->sends_of_text(chat, hash, clock_.system_now() - 10s)),
              ElementsAre("m1", "m2"));
  // m2 began at this very moment and counts; one second later the range is empty.
  EXPECT_THAT(ids(record->sends_of_text(chat, hash, clock_.system_now())), ElementsAre("m2"));
  EXPECT_THAT(ids(record->sends_of_text(chat, hash, clock_.system_now() + 1s)), IsEmpty());
  EXPECT_THAT(
      ids(record->sends_of_text(chat, sent_text_hash("Something else"), clock_.system_now() - 1h)),
      ElementsAre("m4"));

  // As a new run reads them.
  record.reset();
  record = SendRecord::open(path(), clock_);
  EXPECT_EQ(record->find("m1")->outcome, sent);
  EXPECT_EQ(record->message_with_copy("p:0/M1"), "m1");
  EXPECT_THAT(ids(record->sends_of_text(chat, hash, clock_.system_now() - 1h)),
              ElementsAre("m1", "m2"));
}

TEST_F(SendRecordTest, ABeginThatCannotBeWrittenRecordsNothingAndIsLoggedOnceUntilWritingWorks) {
  auto record = SendRecord::open(path(), clock_);
  ASSERT_TRUE(record->begin(under_way("before", clock_)).has_value());
  logs_.clear();
  {
    testing::FullDisk full;
    // Both calls fail for the same reason, yet only one error may be logged for the whole outage.
    auto first = record->begin(under_way("m1", clock_));
    auto second = record->begin(under_way("m2", clock_));
    ASSERT_FALSE(first.has_value());
    ASSERT_FALSE(second.has_value());
    EXPECT_THAT(first.error().display(), HasSubstr("the record of sends cannot be written"));
    EXPECT_TRUE(record->write_failure().has_value());
  }
  const auto lines = logs_.lines();
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_EQ(lines[0].level, "ERROR");
  EXPECT_THAT(lines[0].message,
              HasSubstr("The record of sends in " + folder().string() + " cannot be written: "));
  EXPECT_FALSE(record->find("m1").has_value());
  EXPECT_FALSE(record->find("m2").has_value());

  // The same id can be begun again, since the failed attempt left no entry. This success also ends
  // the outage: it clears the stored failure and logs the one line saying so.
  ASSERT_TRUE(record->begin(under_way("m1", clock_)).has_value());
  EXPECT_FALSE(record->write_failure().has_value());
  EXPECT_TRUE(logs_.has(
      "INFO", "relay",
      "The record of sends in " + folder().string() + " can be written again — sending resumes"));
  EXPECT_THAT(logs_.lines(), SizeIs(2));
  record.reset();
  // "before" and the retried "m1"; the refused "m2" is not there.
  EXPECT_THAT(SendRecord::open(path(), clock_)->unsettled(), SizeIs(2));
}

TEST_F(SendRecordTest, AFolderThatCannotBeMadeFailsEveryBeginUntilItCanThenTheRecordOpens) {
  // A file where the data folder should be.
  std::filesystem::create_directories(folder().parent_path());
  std::ofstream(folder()) << "not a folder";
  // Opening still hands back a usable object; the failure shows in `begin`, while lookups simply
  // find nothing.
  auto record = SendRecord::open(path(), clock_);
  EXPECT_FALSE(record->begin(under_way("m1", clock_)).has_value());
  EXPECT_FALSE(record->find("m1").has_value());
  const auto lines = logs_.lines();
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_EQ(lines[0].level, "ERROR");
  EXPECT_THAT(lines[0].message, HasSubstr("cannot be written: its folder cannot be made"));

  std::filesystem::remove(folder());
  // Opened by this call, which may not have seen it: the next one writes.
  EXPECT_THAT(record->unsettled(), IsEmpty());
  // No new `open` is needed: the same object recovers once the obstacle is gone.
  ASSERT_TRUE(record->begin(under_way("m1", clock_)).has_value());
  EXPECT_TRUE(record->find("m1").has_value());
  EXPECT_THAT(logs_.lines(), SizeIs(2));
}

// Killed at any point, the record holds every send whose `begin` had returned.
TEST_F(SendRecordTest, ASendWhoseBeginReturnedSurvivesAKillAtAnyPoint) {
  std::filesystem::create_directories(folder());
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A real process is needed because SIGKILL runs no destructors or flushing, so only what had
  // already reached the file can be read back.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    auto record = SendRecord::open(path(), clock_);
    // The child ends only by `_exit` or the kill, so it cannot run on into the test framework or
    // delete the temporary home the parent still uses.
    for (int i = 0;; ++i) {
      const auto id = "m" + std::to_string(i);
      if (!record->begin(under_way(id, clock_))) {
        ::_exit(1);
      }
      record->settle(id, RecordedOutcome{"sent", std::nullopt, "g" + std::to_string(i), "SMS"});
      // Sent after both `begin` and `settle` have returned, so each byte the parent counts vouches
      // for one complete send.
      const char done = 1;
      if (::write(pipe_fds[1], &done, 1) != 1) {
        ::_exit(1);
      }
    }
  }
  ::close(pipe_fds[1]);
  int returned = 0;
  char done = 0;
  // The parent has closed its own write end, so if the child exits early the read returns 0 and
  // the loop stops instead of waiting forever. The child keeps writing meanwhile, so the kill can
  // land at any point of a later send.
  while (returned < 40 && ::read(pipe_fds[0], &done, 1) == 1) {
    ++returned;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipe_fds[0]);
  // Shows that the child was still writing when killed and had not left through `_exit(1)` after
  // an error.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(returned, 40);

  auto record = SendRecord::open(path(), clock_);
  // Opening after a kill is routine: nothing is reported unreadable or set aside.
  EXPECT_THAT(logs_.lines(), IsEmpty());
  // Checks m0 to m39, the sends known to have returned. Later ones may or may not be there, so
  // nothing is asserted about them.
  for (int i = 0; i < returned; ++i) {
    const auto found = record->find("m" + std::to_string(i));
    ASSERT_TRUE(found.has_value()) << i;
    EXPECT_EQ(found->outcome->bb_message_guid, "g" + std::to_string(i));
  }
}

TEST_F(SendRecordTest, AMissingFileIsAnEmptyRecordAndNoPathKeepsItInMemory) {
  auto in_memory = SendRecord::open(std::nullopt, clock_);
  in_memory->begin(under_way("m1", clock_));
  EXPECT_TRUE(in_memory->find("m1").has_value());
  // A record without a path leaves the disk alone and does not even create the data folder.
  EXPECT_FALSE(std::filesystem::exists(folder()));

  auto record = SendRecord::open(path(), clock_);
  EXPECT_THAT(record->unsettled(), SizeIs(0));
  EXPECT_FALSE(record->lost_record_lookup_since().has_value());
  EXPECT_THAT(logs_.lines(), SizeIs(0));
  // The record in memory is still open and holds m1, yet the one on disk does not see it: the two
  // share nothing.
  EXPECT_FALSE(record->find("m1").has_value());
}

}  // namespace
}  // namespace vessaro::relay
