/*
 * Sends log records through the capture sink and checks what can be read back from the log buffer.
 * A record passes a filter on target and level, has its control characters escaped, gets a UTC
 * time stamp and joins a bounded ring that get_logs reads. Ring and sink are shared by the whole
 * process, so a test that logs creates its LogRecorder first and then expects only its own lines.
 * The escaping and JSON functions are also tested on their own, without a logger.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <string>

#include "clock.hpp"
#include "fakes/log_recorder.hpp"
#include "log_capture.hpp"
#include "log_capture_sink.hpp"

namespace vessaro::log_capture {
namespace {

using fakes::LogLine;
using fakes::LogRecorder;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::SizeIs;

TEST(LogRing, KeepsTheLatest2000LinesAndDropsTheOldest) {
  LogRecorder logs;
  const auto log = logger("vessaro_test::ring");
  for (int i = 1; i <= 2001; ++i) {
    log->info("line {}", i);
  }
  const auto lines = get_logs(5000);
  ASSERT_THAT(lines, SizeIs(2000));
  EXPECT_EQ(lines.front().message, "line 2");
  EXPECT_EQ(lines.back().message, "line 2001");
}

TEST(LogRing, GivesTheLastEntriesUpToTheLimitOldestFirst) {
  LogRecorder logs;
  const auto log = logger("vessaro_test::limit");
  for (int i = 1; i <= 3; ++i) {
    log->info("line {}", i);
  }
  EXPECT_THAT(get_logs(0), IsEmpty());
  // The limit counts back from the newest line, yet the result runs forward in time: of three
  // lines, a limit of 2 gives the second and then the third. The wildcards leave level and target
  // open.
  EXPECT_THAT(get_logs(2), ElementsAre(LogLine(_, _, "line 2"), LogLine(_, _, "line 3")));
  EXPECT_THAT(get_logs(10), ElementsAre(LogLine(_, _, "line 1"), LogLine(_, _, "line 2"),
                                        LogLine(_, _, "line 3")));
}

TEST(LogRing, IsEmptyAfterClearingAndCapturesLaterLines) {
  LogRecorder logs;
  const auto log = logger("vessaro_test::clear");
  log->info("before");
  clear_logs();
  EXPECT_THAT(get_logs(500), IsEmpty());
  // Clearing must only empty the ring; the sink stays attached and goes on capturing.
  log->info("after");
  EXPECT_THAT(get_logs(500), ElementsAre(LogLine("INFO", "vessaro_test::clear", "after")));
}

TEST(CaptureSink, KeepsCoreTargetsAtEveryLevelAndOthersOnlyAsWarningsAndErrors) {
  using spdlog::level::level_enum;
  struct Case {
    const char* target;
    level_enum level;
    const char* level_name;  // nullptr: not captured
  };
  // The near misses draw the line: "Relayengine" differs from "relayengine" only in its capital,
  // and "my_vessaro" has a core name only after other text, so both lose their debug records.
  // Critical has no name of its own and is reported as ERROR. An empty target is treated like any
  // other outside one.
  const Case cases[] = {
      {"relay", level_enum::debug, "DEBUG"},
      {"relayengine", level_enum::debug, "DEBUG"},
      {"Relayengine", level_enum::debug, nullptr},
      {"Relayengine", level_enum::info, nullptr},
      {"Relayengine", level_enum::warn, "WARN"},
      {"Relayengine", level_enum::err, "ERROR"},
      {"Relayengine", level_enum::critical, "ERROR"},
      {"vessaro_lib::relay", level_enum::info, "INFO"},
      {"vessaro_lib::webhook_server", level_enum::debug, "DEBUG"},
      {"bluebubbles", level_enum::debug, "DEBUG"},
      {"kestrun_api::client", level_enum::info, "INFO"},
      {"webhook", level_enum::warn, "WARN"},
      {"hyper::client", level_enum::info, nullptr},
      {"my_vessaro", level_enum::debug, nullptr},
      {"", level_enum::info, nullptr},
      {"", level_enum::err, "ERROR"},
  };
  LogRecorder logs;
  for (const auto& c : cases) {
    // Without this, a line kept for an earlier row would count against the rows that expect
    // nothing.
    logs.clear();
    logger(c.target)->log(c.level, "a record");
    if (c.level_name == nullptr) {
      EXPECT_THAT(logs.lines(), IsEmpty()) << c.target << " at " << c.level;
    } else {
      EXPECT_THAT(logs.lines(), ElementsAre(LogLine(c.level_name, c.target, "a record")))
          << c.target << " at " << c.level;
    }
  }
}

TEST(CaptureSink, KeepsTheFormattedMessageUnchangedAndStampsItInUtcMilliseconds) {
  LogRecorder logs;
  logger("vessaro_test::format")->warn("sent {} of {}\n", 2, 3);
  ASSERT_THAT(logs.lines(), SizeIs(1));
  // The line break at the very end of a message is kept as a real one; only those before it are
  // escaped.
  EXPECT_EQ(logs.lines()[0].message, "sent 2 of 3\n");
  // The time comes from a running clock here, so only its shape can be checked. The test with
  // ReentrantClock checks an exact value.
  EXPECT_THAT(logs.lines()[0].timestamp,
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{3}Z"));
}

TEST(CaptureSink, TakesTheDefaultLoggersRecordsAsTheCoresOwn) {
  LogRecorder logs;
  spdlog::info("from the default logger");
  // Records of the default logger appear under the target "vessaro", so this info line is kept,
  // unlike the info row with an empty target in the table above.
  EXPECT_TRUE(logs.has("INFO", "vessaro", "from the default logger"));
}

// Logs through the facade while the sink is stamping a record, which is the moment the sink holds
// its capture flag.
class ReentrantClock final : public Clock {
 public:
  steady_time now() const override { return {}; }
  system_time system_now() const override {
    // Two records, because a dropped one that cleared the flag on its way out would let the second
    // through.
    logger("vessaro_test::inner")->info("inner one");
    logger("vessaro_test::inner")->info("inner two");
    return system_time{std::chrono::milliseconds{1'714'564'800'250}};
  }
};

TEST(CaptureSink, DropsRecordsThatArriveWhileItIsCapturingAndKeepsTheOuterOne) {
  LogRecorder logs;
  const ReentrantClock clock;
  // This logger has a sink of its own, while the clock logs through logger(). The inner records
  // are still dropped, so the capture flag can't belong to a single sink object.
  spdlog::logger outer("vessaro_test::outer", std::make_shared<CaptureLogger>(clock));
  outer.set_level(spdlog::level::debug);

  outer.info("outer");
  // Shows that the flag is released once the outer record is done.
  logger("vessaro_test::after")->info("after");

  EXPECT_THAT(logs.lines(), ElementsAre(LogLine("INFO", "vessaro_test::outer", "outer"),
                                        LogLine("INFO", "vessaro_test::after", "after")));
  EXPECT_EQ(logs.lines()[0].timestamp, "2024-05-01T12:00:00.250Z");
}

TEST(LogLevel, IsBackAtDebugWhenTheLogIsRead) {
  LogRecorder logs;
  spdlog::set_level(spdlog::level::warn);
  // Called for its side effect only: reading the log sets the global level back to debug. At warn,
  // spdlog would discard the debug line below before any sink saw it.
  get_logs(1);
  EXPECT_EQ(spdlog::get_level(), spdlog::level::debug);
  logger("vessaro_test::level")->debug("seen");
  EXPECT_TRUE(logs.has("DEBUG", "vessaro_test::level", "seen"));
}

// Each row is a text from outside and what a log line carries of it.
TEST(LogEscaping, WritesControlCharactersAsEscapesAndKeepsPrintableTextAsItIs) {
  struct Case {
    std::string_view why;
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"plain", "Hello, see you at 5", "Hello, see you at 5"},
      {"letters and emoji", "Grüße, Zoë — 👍🏽 日本",
       "Grüße, Zoë — 👍🏽 日本"},
      {"a forged line", "hi\n[2026-01-01T00:00:00.000Z] INFO [relay] forged",
       "hi\\n[2026-01-01T00:00:00.000Z] INFO [relay] forged"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"terminal escape", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"NUL, DEL and the rest of C0", std::string("a\0b\x7f\x01\x1f", 6), "a\\x00b\\x7f\\x01\\x1f"},
      {"C1 controls", "next\u0085line\u009b2J\u0080", "next\\u0085line\\u009b2J\\u0080"},
      {"the first letter after C1", "\u00a0\u00a9", "\u00a0\u00a9"},
      {"line and paragraph separators", "one\u2028two\u2029three", "one\\u2028two\\u2029three"},
      {"bidirectional embeddings, overrides and isolates",
       "\u202a\u202b\u202c\u202d\u202e|\u2066\u2067\u2068\u2069",
       "\\u202a\\u202b\\u202c\\u202d\\u202e|\\u2066\\u2067\\u2068\\u2069"},
      {"their neighbours stay", "\u2027\u202f\u2065\u206a\u2014", "\u2027\u202f\u2065\u206a\u2014"},
      {"a lone C1 byte is not passed on",
       "raw \x9b"
       "2J and \x85",
       "raw \uFFFD2J and \uFFFD"},
      {"a cut-short character", "cut \xe2\x82", "cut \uFFFD"},
      {"an overlong C1", "long \xc0\x9b", "long \uFFFD\uFFFD"},
      {"a final line break stays", "ends\n", "ends\n"},
      {"but only at the end", "\nstarts\n\n", "\\nstarts\n\n"},
      {"a backslash stays", R"(C:\path\n)", R"(C:\path\n)"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escaped_for_log(c.text), c.logged) << c.why;
  }
}

TEST(CaptureSink, EscapesControlCharactersOfTheRecord) {
  LogRecorder logs;
  // The control characters arrive in an argument, which shows that escaping is applied after
  // formatting and not just to the format string.
  logger("vessaro_test::escape")->warn("name {}", "Ann\n\x1b[31mred");
  EXPECT_THAT(logs.lines(),
              ElementsAre(LogLine("WARN", "vessaro_test::escape", "name Ann\\n\\x1b[31mred")));
}

TEST(LogEntryJson, WritesTheFourKeysInOrder) {
  const LogEntry entry{"2024-05-01T12:00:00.250Z", "INFO", "relay", "said \"hi\"\n"};
  // Compared as text, not as parsed JSON, because key order and the absence of blanks are part of
  // what is checked.
  EXPECT_EQ(to_json(entry),
            R"({"timestamp":"2024-05-01T12:00:00.250Z","level":"INFO","target":"relay",)"
            R"("message":"said \"hi\"\n"})");
  EXPECT_EQ(to_json(std::vector<LogEntry>{entry, entry}),
            "[" + to_json(entry) + "," + to_json(entry) + "]");
  EXPECT_EQ(to_json(std::vector<LogEntry>{}), "[]");
}

TEST(LogEntryJson, ReplacesInvalidUtf8InsteadOfFailing) {
  const LogEntry entry{"t", "INFO", "relay", "bad \xff byte"};
  // The three bytes EF BF BD are the replacement character U+FFFD in UTF-8, put in place of the
  // single bad byte.
  EXPECT_EQ(to_json(entry),
            "{\"timestamp\":\"t\",\"level\":\"INFO\",\"target\":\"relay\","
            "\"message\":\"bad \xEF\xBF\xBD byte\"}");
}

TEST(LogCaptureInit, StopsTheProcessWhenASinkIsAlreadyRegistered) {
  // In this style the child process runs the test again from its start, so it registers a recorder
  // of its own before it reaches init.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LogRecorder logs;
  EXPECT_DEATH(init(), "Failed to set logger");
}

}  // namespace
}  // namespace vessaro::log_capture
