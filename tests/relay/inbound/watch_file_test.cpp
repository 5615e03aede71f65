#include "relay/inbound/watch_file.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/log_recorder.hpp"
#include "relay/relay_test_support.hpp"
#include "time_format.hpp"

namespace vessaro::relay {
namespace {

using std::chrono::seconds;

constexpr std::string_view kUnreadablePrefix = "inbound-watch.json unreadable (";

class WatchFile : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return *watch_file_path(); }

  void write_file(std::string_view text) const {
    std::filesystem::create_directories(path().parent_path());
    std::ofstream(path(), std::ios::binary) << text;
  }

  std::string read_file() const {
    std::ifstream in(path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::size_t unreadable_warnings() const {
    std::size_t n = 0;
    for (const auto& entry : logs_.lines()) {
      n += entry.level == "WARN" && entry.target == "inbound" &&
           entry.message.starts_with(kUnreadablePrefix) &&
           entry.message.ends_with(") — starting empty");
    }
    return n;
  }

  // A stored-time text `age` before the clock's wall time.
  std::string seen(seconds age) const {
    return time_format::to_rfc3339(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.system_now() - age));
  }

  testing::TemporaryHome home_;
  fakes::LogRecorder logs_;
  ManualClock clock_;
};

TEST_F(WatchFile, LivesInTheApplicationsDataFolder) {
  EXPECT_EQ(path(), home_.root() / ".local/share/com.vessaro.relay/inbound-watch.json");
  ::setenv("XDG_DATA_HOME", (home_.root() / "data").c_str(), 1);
  EXPECT_EQ(path(), home_.root() / "data/com.vessaro.relay/inbound-watch.json");
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(path(), home_.root() / ".local/share/com.vessaro.relay/inbound-watch.json");
}

TEST_F(WatchFile, HasNoPathWithoutAHomeThatIsText) {
  const std::optional<std::string> homes[] = {std::nullopt, "", (home_.root() / "caf\xe9").string(),
                                              (home_.root() / "\xed\xa0\x80").string()};
  for (const auto& home : homes) {
    if (home) {
      ::setenv("HOME", home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    const auto shown = home.value_or("(unset)");
    EXPECT_EQ(watch_file_path(), std::nullopt) << shown;
    save_watch(InboundWatch{{}, {"key"}, 3});
    EXPECT_EQ(load_watch(), InboundWatch{}) << shown;
  }
  EXPECT_TRUE(logs_.lines().empty());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.root()), {}), 0)
      << "nothing was written anywhere";
  // A data folder setting that is not text is passed over for the default one.
  ::setenv("HOME", home_.root().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home_.root() / "d\xff").c_str(), 1);
  EXPECT_EQ(path(), home_.root() / ".local/share/com.vessaro.relay/inbound-watch.json");
}

TEST_F(WatchFile, LoadsAsEmptyWithoutALineWhenTheFileIsMissingOrADirectory) {
  EXPECT_EQ(load_watch(), InboundWatch{});
  std::filesystem::create_directories(path());
  EXPECT_EQ(load_watch(), InboundWatch{});
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(WatchFile, WritesTheExactPrettyPrintedForm) {
  InboundWatch watch{{{"+15551234567", "2024-05-01T12:00:00+00:00"},
                      {"+447700900123", "2024-05-02T08:30:00.250+00:00"}},
                     {"GUID-1", "body:+15551234567:1714564800000:hi"},
                     42};
  save_watch(watch);
  EXPECT_EQ(read_file(),
            "{\n"
            "  \"phones\": [\n"
            "    {\n"
            "      \"phone\": \"+15551234567\",\n"
            "      \"seen_at\": \"2024-05-01T12:00:00+00:00\"\n"
            "    },\n"
            "    {\n"
            "      \"phone\": \"+447700900123\",\n"
            "      \"seen_at\": \"2024-05-02T08:30:00.250+00:00\"\n"
            "    }\n"
            "  ],\n"
            "  \"guids\": [\n"
            "    \"GUID-1\",\n"
            "    \"body:+15551234567:1714564800000:hi\"\n"
            "  ],\n"
            "  \"cursor\": 42\n"
            "}");
  EXPECT_EQ(load_watch(), watch);

  save_watch(InboundWatch{});
  EXPECT_EQ(read_file(), "{\n  \"phones\": [],\n  \"guids\": [],\n  \"cursor\": 0\n}");
}

TEST_F(WatchFile, ReadsMissingMembersAsTheirDefaultsAndIgnoresUnknownOnes) {
  struct Case {
    std::string_view text;
    InboundWatch expected;
  };
  const Case cases[] = {
      {"{}", {}},
      {"{\"cursor\": 17}", {{}, {}, 17}},
      {"  {\"guids\": [\"a\"], \"extra\": {\"x\": [1, 2]}}\n\n", {{}, {"a"}, 0}},
      {"{\"phones\": [{\"seen_at\": \"t\", \"phone\": \"+1\", \"note\": 1}], \"cursor\": "
       "18446744073709551615}",
       {{{"+1", "t"}}, {}, 18446744073709551615ULL}},
  };
  for (const auto& c : cases) {
    write_file(c.text);
    EXPECT_EQ(load_watch(), c.expected) << c.text;
  }
  EXPECT_EQ(unreadable_warnings(), 0u);
}

TEST_F(WatchFile, StartsEmptyWithAWarningWhenTheFileIsUnreadable) {
  const std::string_view cases[] = {
      "",
      "{\"phones\": [{\"phone\": \"+15551234567\"}]}",
      "{\"phones\": [], \"phones\": []}",
      "{\"cursor\": -1}",
      "{\"cursor\": 1.5}",
      "{\"guids\": null}",
      "[]",
      "{} trailing",
  };
  for (auto text : cases) {
    logs_.clear();
    write_file(text);
    EXPECT_EQ(load_watch(), InboundWatch{}) << text;
    EXPECT_EQ(unreadable_warnings(), 1u) << text;
    EXPECT_EQ(read_file(), text) << "the file is left for the next save to replace";
  }
}

TEST_F(WatchFile, NamesTheMissingFieldOfAWatchPhone) {
  write_file("{\"phones\": [{\"phone\": \"+15551234567\"}]}");
  load_watch();
  auto lines = logs_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0].message, ::testing::HasSubstr("missing field `seen_at`"));
}

TEST_F(WatchFile, CreatesTheMissingFoldersOnSaveForItsOwnerOnly) {
  namespace fs = std::filesystem;
  ASSERT_FALSE(fs::exists(path().parent_path()));
  save_watch(InboundWatch{{}, {}, 5});
  EXPECT_EQ(load_watch().cursor, 5u);
  // Leads' phone numbers are no other user's to read.
  EXPECT_EQ(fs::status(path().parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(WatchFile, WarnsWhenTheFolderCannotBeCreated) {
  std::filesystem::create_directories(home_.root() / ".local");
  std::ofstream(home_.root() / ".local/share") << "a file where a folder should be";
  save_watch(InboundWatch{});
  auto lines = logs_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "WARN");
  EXPECT_EQ(lines[0].target, "inbound");
  EXPECT_THAT(lines[0].message, ::testing::StartsWith("Could not create watch dir: "));
}

TEST_F(WatchFile, WarnsWhenTheFileCannotBeWritten) {
  std::filesystem::create_directories(path() / "in-the-way");
  save_watch(InboundWatch{});
  auto lines = logs_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "WARN");
  EXPECT_THAT(lines[0].message, ::testing::StartsWith("Could not write inbound-watch.json: "));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path().parent_path()), {}), 1);
}

TEST_F(WatchFile, PruneDropsUnreadableAndWeekOldPhones) {
  InboundWatch watch{{{"+1000", seen(seconds{604800})},
                      {"+1001", seen(seconds{604799})},
                      {"+1002", "yesterday"},
                      {"+1003", "2023-05-01T14:00:00+02:00"},
                      {"+1004", seen(seconds{0})},
                      // Any offset, compared as an instant: 604000 s and 604900 s old.
                      {"+1005", "2023-11-07T17:26:40-05:00"},
                      {"+1006", "2023-11-08T03:41:40+05:30"}},
                     {},
                     9};
  ASSERT_EQ(clock_.system_now(), std::chrono::system_clock::time_point{seconds{1'700'000'000}});
  prune_watch(watch, clock_);
  std::vector<std::string> kept;
  for (const auto& entry : watch.phones) {
    kept.push_back(entry.phone);
  }
  EXPECT_THAT(kept, ::testing::ElementsAre("+1001", "+1004", "+1005"));
  EXPECT_EQ(watch.cursor, 9u);
}

TEST_F(WatchFile, PruneKeepsTheFortyGreatestSeenTextsOnlyWhenThereAreMore) {
  InboundWatch watch;
  for (int i = 0; i < 40; ++i) {
    // Alternating ages, so the file order is not the order of the texts.
    watch.phones.push_back({fmt::format("+1{:09}", i), seen(seconds{(i % 2) * 1000 + i})});
  }
  const auto forty = watch.phones;
  prune_watch(watch, clock_);
  EXPECT_EQ(watch.phones, forty) << "forty phones are never reordered";

  watch.phones.push_back({"+19999999999", seen(seconds{5000})});
  prune_watch(watch, clock_);
  ASSERT_EQ(watch.phones.size(), 40u);
  for (std::size_t i = 1; i < watch.phones.size(); ++i) {
    EXPECT_GE(watch.phones[i - 1].seen_at, watch.phones[i].seen_at);
  }
  EXPECT_EQ(std::ranges::count(watch.phones, std::string("+19999999999"), &WatchPhone::phone), 0);
}

TEST_F(WatchFile, PruneSortsEqualTextsStably) {
  InboundWatch watch;
  for (int i = 0; i < 41; ++i) {
    watch.phones.push_back({fmt::format("+1{:09}", i), seen(seconds{i == 40 ? 60 : 0})});
  }
  prune_watch(watch, clock_);
  ASSERT_EQ(watch.phones.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(watch.phones[static_cast<std::size_t>(i)].phone, fmt::format("+1{:09}", i));
  }
}

TEST_F(WatchFile, PruneDropsTheOldestKeysBeyondTwoThousand) {
  InboundWatch watch;
  for (int i = 0; i < 2001; ++i) {
    watch.guids.push_back(fmt::format("key-{}", i));
  }
  prune_watch(watch, clock_);
  ASSERT_EQ(watch.guids.size(), 2000u);
  EXPECT_EQ(watch.guids.front(), "key-1");
  EXPECT_EQ(watch.guids.back(), "key-2000");
}

TEST_F(WatchFile, RememberGuidAddsEachNewKeyOnceAndOnlyThenPrunes) {
  InboundWatch watch{{{"+1002", "not a time"}}, {"known"}, 0};
  remember_guid(watch, "", clock_);
  remember_guid(watch, "known", clock_);
  EXPECT_EQ(watch, (InboundWatch{{{"+1002", "not a time"}}, {"known"}, 0}));

  remember_guid(watch, "new", clock_);
  EXPECT_EQ(watch, (InboundWatch{{}, {"known", "new"}, 0}));
}

TEST_F(WatchFile, UpsertRefreshesAKnownPhoneInPlaceAndAppendsANewOne) {
  InboundWatch watch{{{"+1001", seen(seconds{3600})}, {"+1002", seen(seconds{60})}}, {}, 0};
  upsert_watched_phone(watch, "+1001", clock_);
  upsert_watched_phone(watch, "+1003", clock_);
  ASSERT_EQ(watch.phones.size(), 3u);
  EXPECT_EQ(watch.phones[0], (WatchPhone{"+1001", seen(seconds{0})}));
  EXPECT_EQ(watch.phones[1].phone, "+1002");
  EXPECT_EQ(watch.phones[2], (WatchPhone{"+1003", seen(seconds{0})}));
  EXPECT_THAT(watch.phones[0].seen_at, ::testing::EndsWith("+00:00"));
}

TEST_F(WatchFile, RememberWatchedPhoneNormalisesAndSavesAndIgnoresWhatDoesNotNormalise) {
  remember_watched_phone("(555) 123-4567", clock_);
  auto watch = load_watch();
  ASSERT_EQ(watch.phones.size(), 1u);
  EXPECT_EQ(watch.phones[0].phone, "+15551234567");

  const auto before = read_file();
  remember_watched_phone("12345", clock_);
  EXPECT_EQ(read_file(), before);
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(WatchFile, ConcurrentWritersNeverLeaveATornOrUnreadableFile) {
  // One writer saves large copies over and over (the catch-up pass), the other adds phones
  // through load-change-save (the outbound loop); a reader keeps checking the file in between.
  InboundWatch big;
  for (int i = 0; i < 2000; ++i) {
    big.guids.push_back(fmt::format("GUID-{:04}-{}", i, std::string(40, 'x')));
  }
  save_watch(big);
  std::atomic<bool> done{false};
  std::thread catch_up([&] {
    for (int i = 0; i < 60; ++i) {
      big.cursor = static_cast<std::uint64_t>(i);
      save_watch(big);
    }
  });
  std::thread outbound([&] {
    for (int i = 0; i < 60; ++i) {
      remember_watched_phone(fmt::format("+1555{:07}", i), clock_);
    }
  });
  std::size_t bad_reads = 0;
  std::thread reader([&] {
    while (!done.load()) {
      auto text = read_file();
      bad_reads += !decode_watch(text).has_value();
    }
  });
  catch_up.join();
  outbound.join();
  done = true;
  reader.join();

  EXPECT_EQ(bad_reads, 0u);
  EXPECT_EQ(unreadable_warnings(), 0u);
  EXPECT_TRUE(decode_watch(read_file()).has_value());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path().parent_path()), {}), 1)
      << "only the watch file itself remains in the folder";
}

}  // namespace
}  // namespace vessaro::relay
