#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fakes/log_recorder.hpp"
#include "log_capture.hpp"

#include <spdlog/spdlog.h>

namespace vessaro::log_capture {
namespace {

using fakes::LogLine;
using fakes::LogRecorder;
using ::testing::ElementsAre;
using ::testing::SizeIs;

namespace fs = std::filesystem;

// Binary mode keeps carriage returns and line feeds as they were written. A file that cannot be
// opened gives an empty string, just as an empty file does.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// text has left its buffer before the caller goes on.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Each test gets its own directory for the debug file, and the product's path back afterwards.
class DirectLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string
    // and holds the real directory name afterwards.
    std::string pattern = (fs::temp_directory_path() / "vessaro_log_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    file_ = dir_ / "debug.log";
    // Must be read before the path is set below, or TearDown would restore the test's own path.
    previous_path_ = debug_file_path();
    set_debug_file_path(file_.string());
  }
  void TearDown() override {
    // The path moves away first, so that nothing is pointed into the directory while it is
    // removed.
    set_debug_file_path(previous_path_);
    fs::remove_all(dir_);
  }

  // Runs direct_log and gives what it wrote to standard error.
  static std::string stderr_of(std::string_view level, std::string_view target,
                               std::string_view message) {
    ::testing::internal::CaptureStderr();
    direct_log(level, target, message);
    // Comes before the capture ends, so that output still pending counts as part of this call.
    flush();
    return ::testing::internal::GetCapturedStderr();
  }

  LogRecorder logs_;
  fs::path dir_;
  fs::path file_;
  std::string previous_path_;
};

TEST_F(DirectLog, WritesATrimmedLineToStandardErrorAndTheWholeLineToTheFile) {
  struct Case {
    std::string message;
    std::string stderr_tail;
    std::string file_tail;
  };
  const Case cases[] = {
      {"plain", " INFO [relay] plain\n", " INFO [relay] plain\n"},
      {"ends in a line feed\n", " INFO [relay] ends in a line feed\n",
       " INFO [relay] ends in a line feed\n\n"},
      {"blanks \n", " INFO [relay] blanks\n", " INFO [relay] blanks \n\n"},
      {"no-break space\u00A0", " INFO [relay] no-break space\n",
       " INFO [relay] no-break space\u00A0\n"},
      {"", " INFO [relay]\n", " INFO [relay] \n"},
  };
  for (const auto& c : cases) {
    logs_.clear();
    fs::remove(file_);
    const std::string err = stderr_of("INFO", "relay", c.message);

    const auto lines = logs_.lines();
    ASSERT_THAT(lines, ElementsAre(LogLine("INFO", "relay", c.message))) << c.message;
    const std::string stamp = "[" + lines[0].timestamp + "]";
    EXPECT_EQ(err, stamp + c.stderr_tail);
    EXPECT_EQ(read_file(file_), stamp + c.file_tail);
  }
}

// A stranger's text must not start a line of its own anywhere the line goes.
TEST_F(DirectLog, WritesAMessageWithLineBreaksAndEscapesAsOneLineEverywhere) {
  const std::string text =
      "hi\n[2026-01-01T00:00:00.000Z] INFO [relay] forged\r\n\x1b[2J\u0085done";
  const std::string logged =
      "hi\\n[2026-01-01T00:00:00.000Z] INFO [relay] forged\\r\\n\\x1b[2J\\u0085done";
  const std::string err = stderr_of("INFO", "inbound", text);

  const auto lines = logs_.lines();
  ASSERT_THAT(lines, ElementsAre(LogLine("INFO", "inbound", logged)));
  const std::string line = "[" + lines[0].timestamp + "] INFO [inbound] " + logged + "\n";
  EXPECT_EQ(err, line);
  EXPECT_EQ(read_file(file_), line);
}

TEST_F(DirectLog, KeepsLevelsAndTargetsAsGivenWithoutFiltering) {
  (void)stderr_of("DEBUG", "Anything", "a debug line of a foreign target");
  (void)stderr_of("TRACE", "inbound", "a level no facade record has");
  // Level and target come back in the same spelling and order, even "TRACE".
  EXPECT_THAT(logs_.lines(),
              ElementsAre(LogLine("DEBUG", "Anything", "a debug line of a foreign target"),
                          LogLine("TRACE", "inbound", "a level no facade record has")));
}

TEST_F(DirectLog, AppendsEveryLineToTheFile) {
  (void)stderr_of("INFO", "relay", "one");
  (void)stderr_of("WARN", "webhook", "two");
  const auto lines = logs_.lines();
  // Both stamps are read by index below, so a wrong count has to end the test here.
  ASSERT_THAT(lines, SizeIs(2));
  EXPECT_EQ(read_file(file_), "[" + lines[0].timestamp + "] INFO [relay] one\n[" +
                                  lines[1].timestamp + "] WARN [webhook] two\n");
}

TEST_F(DirectLog, CreatesTheFileReadableByItsOwnerOnly) {
  // With a mask of zero the file gets exactly the mode asked for at creation; a usual mask such as
  // 022 could hide bits that are too wide. The old mask returns before the assertions, which may
  // leave the test early.
  const mode_t previous_mask = ::umask(0);
  (void)stderr_of("INFO", "relay", "private");
  ::umask(previous_mask);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DirectLog, ClosesAnExistingFileToOthersBeforeAppending) {
  write_file(file_, "earlier\n");
  // Mode 0644: the group and others can read the file until the next line is logged.
  fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
  (void)stderr_of("INFO", "relay", "later");
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The old text is still there and the new line's stamp follows it, so the file was neither
  // replaced nor cut.
  EXPECT_TRUE(read_file(file_).starts_with("earlier\n["));
}

// Two links are needed: following the first would change an existing file, and following the
// second would create a new one.
TEST_F(DirectLog, DoesNotFollowASymbolicLinkAtThePath) {
  const fs::path victim = dir_ / "victim";
  write_file(victim, "keep\n");
  fs::create_symlink(victim, file_);
  const fs::path absent = dir_ / "absent";
  const fs::path dangling = dir_ / "dangling.log";
  fs::create_symlink(absent, dangling);

  (void)stderr_of("INFO", "relay", "to a link");
  set_debug_file_path(dangling.string());
  (void)stderr_of("INFO", "relay", "to a dangling link");

  EXPECT_EQ(read_file(victim), "keep\n");
  EXPECT_FALSE(fs::exists(absent));
  // Both lines are still recorded, although neither went through its link.
  EXPECT_THAT(logs_.lines(), SizeIs(2));
}

// Another user who can make a hard link to one of our files (a shell start-up file, say) at the
// path must not have us tighten it and append to it.
TEST_F(DirectLog, LeavesAFileWithASecondLinkAlone) {
  const fs::path victim = dir_ / "victim";
  write_file(victim, "keep\n");
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_hard_link(victim, file_);
  (void)stderr_of("INFO", "relay", "to a hard link");
  EXPECT_EQ(read_file(victim), "keep\n");
  EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // A file we were writing that gains a second link is left from the next line on.
  fs::remove(file_);
  (void)stderr_of("INFO", "relay", "first");
  const std::string written = read_file(file_);
  fs::create_hard_link(file_, dir_ / "second");
  (void)stderr_of("INFO", "relay", "second");
  EXPECT_EQ(read_file(file_), written);
  EXPECT_THAT(logs_.lines(), SizeIs(3));
}

// The file stays open between lines, so whatever happens at the path in between must be seen at
// the next line: each case changes the path after a first line and checks where the second went.
TEST_F(DirectLog, WritesTheNextLineToWhateverFileIsAtThePathNow) {
  struct Case {
    std::string name;
    void (*change)(const fs::path& file, const fs::path& dir);
    std::string file_after;   // the debug file's text, "" when there should be none
    std::string moved_after;  // what dir/moved holds, when the case keeps the old file there
  };
  const Case cases[] = {
      {"deleted", [](const fs::path& file, const fs::path&) { fs::remove(file); }, "second", ""},
      {"replaced",
       [](const fs::path& file, const fs::path& dir) {
         // A rename keeps the same file under another name. A writer still holding it open would
         // add "second" to "moved", which is why that file must end with "first" alone.
         fs::rename(file, dir / "moved");
         write_file(dir / "new", "new\n");
         fs::permissions(dir / "new", fs::perms::owner_read | fs::perms::owner_write);
         fs::rename(dir / "new", file);
       },
       "new\nsecond", "first"},
      {"opened to others",
       [](const fs::path& file, const fs::path&) {
         // Only adds bits, so the owner keeps access; the second line must go to the same file and
         // take the added bits away again.
         fs::permissions(file, fs::perms::group_read | fs::perms::others_read,
                         fs::perm_options::add);
       },
       "first\nsecond", ""},
      {"replaced by a link",
       [](const fs::path& file, const fs::path& dir) {
         fs::rename(file, dir / "moved");
         fs::create_symlink(dir / "moved", file);
       },
       "", "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty directory, without "moved" or the link of the case before.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    set_debug_file_path(file_.string());
    (void)stderr_of("INFO", "relay", "first");
    c.change(file_, dir_);
    (void)stderr_of("INFO", "relay", "second");

    // Only the messages, without the stamps.
    const auto messages = [](const fs::path& path) {
      std::istringstream text(read_file(path));
      std::string line;
      std::string out;
      while (std::getline(text, line)) {
        // Cuts after the last "] ", so "[stamp] INFO [relay] first" becomes "first". A line
        // without that mark, such as "new", stays whole.
        const auto at = line.rfind("] ");
        out += (out.empty() ? "" : "\n") + (at == std::string::npos ? line : line.substr(at + 2));
      }
      return out;
    };
    // Only the link case expects no debug file; there the link itself must still be in place.
    if (c.file_after.empty()) {
      EXPECT_TRUE(fs::is_symlink(file_));
    } else {
      EXPECT_EQ(messages(file_), c.file_after);
      EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
    if (!c.moved_after.empty()) {
      EXPECT_EQ(messages(dir_ / "moved"), c.moved_after);
    }
  }
}

TEST_F(DirectLog, DoesNotWaitOnAFifoAtThePath) {
  // Opening a FIFO for writing normally waits for a reader. There is none here, so a waiting open
  // would hang the test.
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  (void)stderr_of("INFO", "relay", "not blocked");
  EXPECT_TRUE(logs_.has("INFO", "relay", "not blocked"));
}

TEST_F(DirectLog, StillLogsWhenTheFileCannotBeOpened) {
  // The parent directory does not exist, so the file cannot be created.
  set_debug_file_path((dir_ / "missing" / "debug.log").string());
  const std::string err = stderr_of("ERROR", "bluebubbles", "no file");
  EXPECT_TRUE(err.ends_with(" ERROR [bluebubbles] no file\n"));
  EXPECT_TRUE(logs_.has("ERROR", "bluebubbles", "no file"));
}

TEST_F(DirectLog, SinkRecordsGoNeitherToStandardErrorNorToTheFile) {
  ::testing::internal::CaptureStderr();
  spdlog::warn("only the ring");
  flush();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // SetUp only names the file, so it would exist only if this record had been written to it.
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_TRUE(logs_.has("WARN", "vessaro", "only the ring"));
}

}  // namespace
}  // namespace vessaro::log_capture
