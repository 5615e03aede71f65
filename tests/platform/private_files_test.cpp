/*
 * Checks, on real files, the permission bits and clean-up that the data folder, file replacement
 * and temporary folder functions leave behind, and the byte limit on file names. Each PrivateFiles
 * test works inside its own fresh root_, which the fixture makes before the test body and deletes
 * after it. Small helpers set exact modes and read them back, so a test arranges loose
 * permissions, calls the platform function and compares what is on disk. The file name test needs
 * no disk and runs from a table.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/data_dir.hpp"
#include "platform/durable_file.hpp"
#include "platform/private_temp.hpp"

namespace vessaro::platform {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask keeps the
// permission, set-id and sticky bits and drops the file type. When lstat fails, the failure is
// recorded and 0 comes back, since info starts zeroed.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The chmod is needed because the umask cuts the mode a new file gets: under 022 a file asked for
// as 0666 would end up 0644. The stream is a temporary, so it is flushed and closed before chmod
// runs.
void write(const fs::path& path, const std::string& bytes, mode_t mode) {
  std::ofstream(path, std::ios::binary) << bytes;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// A pid no process can have: pids stay below the kernel's pid_max.
pid_t pid_never_running() {
  // When the limit cannot be read, pid_max stays 0 and the fixed value is returned.
  std::ifstream limit("/proc/sys/kernel/pid_max");
  pid_t pid_max = 0;
  limit >> pid_max;
  return pid_max > 0 ? pid_max : 4194304;
}

class PrivateFiles : public ::testing::Test {
 protected:
  // mkdtemp overwrites the six X characters in place, which is why the pattern is a mutable string
  // and not a literal.
  fs::path root_ = [] {
    std::string pattern = (fs::temp_directory_path() / "private-files-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
  }();
  ~PrivateFiles() override { fs::remove_all(root_); }
};

TEST_F(PrivateFiles, MakesTheDataFolderPrivateAndTightensWhatIsInIt) {
  const auto fresh = root_ / "share" / "com.vessaro.relay";
  ASSERT_TRUE(make_private_dir(fresh).has_value());
  EXPECT_EQ(mode_of(fresh), 0700);
  EXPECT_EQ(mode_of(fresh.parent_path()) & 0700, 0700);

  const auto old = root_ / "old";
  fs::create_directories(old / "inner");
  ASSERT_EQ(::chmod(old.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((old / "inner").c_str(), 0777), 0);
  write(old / "inbound-watch.json", "{}", 0644);
  write(old / "send-record.sqlite-wal", "", 0666);
  write(old / "already.json", "", 0600);
  write(root_ / "elsewhere", "", 0644);
  fs::create_symlink(root_ / "elsewhere", old / "link");
  ASSERT_TRUE(make_private_dir(old).has_value());
  EXPECT_EQ(mode_of(old), 0700);

  ::chmod(old.c_str(), 0755);
  // The folder has just been loosened to 0755 again, so the 0700 checked next is this call's doing
  // and not left over from make_private_dir.
  ASSERT_TRUE(tighten_private_dir(old).has_value());
  EXPECT_EQ(mode_of(old), 0700);
  EXPECT_EQ(mode_of(old / "inner"), 0700);
  EXPECT_EQ(mode_of(old / "inbound-watch.json"), 0600);
  EXPECT_EQ(mode_of(old / "send-record.sqlite-wal"), 0600);
  EXPECT_EQ(mode_of(old / "already.json"), 0600);
  // A link is not followed to a file outside.
  EXPECT_EQ(mode_of(root_ / "elsewhere"), 0644);

  // A folder that is not there is reported as an error, not passed over as nothing to do.
  EXPECT_FALSE(tighten_private_dir(root_ / "missing").has_value());
}

// The folders made on the way to the data folder are the user's alone whatever the umask (the
// XDG base directory rules ask 0700 of them); folders that were there keep their modes.
TEST_F(PrivateFiles, MakesTheMissingParentsOfTheDataFolder0700AndLeavesExistingOnesAlone) {
  struct Case {
    std::string why;
    std::vector<std::string> existing;  // made 0755 before, from the root down
    std::string data_folder;
    std::vector<std::pair<std::string, mode_t>> modes;  // after
  };
  const std::vector<Case> cases = {
      {"a home without ~/.local",
       {"home"},
       "home/.local/share/com.vessaro.relay",
       {{"home", 0755},
        {"home/.local", 0700},
        {"home/.local/share", 0700},
        {"home/.local/share/com.vessaro.relay", 0700}}},
      {"~/.local there, its share missing",
       {"h2", "h2/.local"},
       "h2/.local/share/com.vessaro.relay",
       {{"h2/.local", 0755},
        {"h2/.local/share", 0700},
        {"h2/.local/share/com.vessaro.relay", 0700}}},
      {"every parent there",
       {"h3", "h3/share"},
       "h3/share/com.vessaro.relay",
       {{"h3", 0755}, {"h3/share", 0755}, {"h3/share/com.vessaro.relay", 0700}}},
  };
  // With no umask, modes land on disk as requested. A umask of 077 would turn a parent made 0777
  // into 0700 and hide the mistake from the checks.
  const mode_t previous = ::umask(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    for (const auto& folder : c.existing) {
      // mkdir makes one level only, so a case must list a parent before its child.
      ASSERT_EQ(::mkdir((root_ / folder).c_str(), 0755), 0);
    }
    const auto made = make_private_dir(root_ / c.data_folder);
    EXPECT_TRUE(made.has_value()) << made.error();
    for (const auto& [folder, mode] : c.modes) {
      EXPECT_EQ(mode_of(root_ / folder), mode) << folder;
    }
  }
  ::umask(previous);
}

TEST_F(PrivateFiles, ReplacesAFileWithOneOnlyItsOwnerCanRead) {
  const auto path = root_ / "inbound-watch.json";
  write(path, "old", 0644);
  ASSERT_TRUE(replace_file(path, "new").has_value());
  EXPECT_EQ(mode_of(path), 0600);
  ASSERT_TRUE(replace_file(root_ / "fresh.json", "x").has_value());
  EXPECT_EQ(mode_of(root_ / "fresh.json"), 0600);
}

TEST_F(PrivateFiles, APrivateTempFolderIsItsOwnersAndGoesWithItsGuard) {
  // Declared outside the block so that the path can still be checked once the guards are
  // destroyed.
  fs::path made;
  {
    auto folder = PrivateTempDir::create(root_, "vessaro-attachments-");
    ASSERT_TRUE(folder.has_value()) << folder.error();
    made = folder->path();
    EXPECT_EQ(made.parent_path(), root_);
    EXPECT_THAT(made.filename().string(),
                ::testing::MatchesRegex("vessaro-attachments-" + std::to_string(::getpid()) +
                                        "-[A-Za-z0-9]{6}"));
    EXPECT_EQ(mode_of(made), 0700);
    write(made / "vessaro_a.png", "png", 0600);
    // From here to the end of the block there are two guard objects, and the moved-to one is
    // destroyed first. The move must pass on ownership without deleting the folder.
    auto moved = std::move(*folder);
    EXPECT_TRUE(fs::exists(made));
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_FALSE(PrivateTempDir::create(root_ / "missing", "vessaro-attachments-").has_value());
}

TEST_F(PrivateFiles, RemovesOnlyTheLeftoversOfRunsThatAreGone) {
  const std::string prefix = "vessaro-attachments-";
  const std::string gone = std::to_string(pid_never_running());
  // Puts a file in the folder, so removing it has to be recursive.
  const auto make = [&](const std::string& name) {
    fs::create_directories(root_ / name);
    write(root_ / name / "vessaro_photo.jpg", "jpg", 0600);
  };
  make(prefix + gone + "-aaaaaa");
  make(prefix + gone + "-bbbbbb");
  make(prefix + std::to_string(::getpid()) + "-cccccc");   // this run's own
  make(prefix + std::to_string(::getppid()) + "-dddddd");  // a run still going
  // What follows the prefix is not a number, so it names no run and the folder stays.
  make(prefix + "x-eeeeee");
  make("other-" + gone + "-ffffff");
  write(root_ / (prefix + gone + "-file"), "", 0600);
  fs::create_directories(root_ / "target");
  write(root_ / "target" / "keep", "", 0600);
  // The name matches and the pid is dead, but this is a link: neither it nor the folder it points
  // to may go.
  fs::create_directory_symlink(root_ / "target", root_ / (prefix + gone + "-link"));
  std::vector<std::string> kept = {prefix + std::to_string(::getpid()) + "-cccccc",
                                   prefix + std::to_string(::getppid()) + "-dddddd",
                                   prefix + "x-eeeeee",
                                   "other-" + gone + "-ffffff",
                                   prefix + gone + "-file",
                                   prefix + gone + "-link",
                                   "target"};
  // Giving a folder to another user takes root, so this case is added only when the tests run as
  // root.
  if (::geteuid() == 0) {
    // Another user's folder of that name is theirs to remove.
    make(prefix + gone + "-others");
    ASSERT_EQ(::chown((root_ / (prefix + gone + "-others")).c_str(), 12345, 12345), 0);
    kept.push_back(prefix + gone + "-others");
  }

  // The two are the folders ending in aaaaaa and bbbbbb.
  EXPECT_EQ(remove_leftover_temp_dirs(root_, prefix), 2u);
  EXPECT_THAT(names_in(root_), ::testing::UnorderedElementsAreArray(kept));
  EXPECT_TRUE(fs::exists(root_ / "target" / "keep"));
}

TEST(FileNameFit, ShortensALongNameKeepingItsExtensionAndWholeCharacters) {
  struct Case {
    std::string name;
    std::size_t limit;
    std::string fitted;
  };
  const std::string e_acute = "\u00e9";    // two bytes
  const std::string emoji = "\U0001F600";  // four bytes
  // Limits count bytes, extension included. In the case with limit 8, the name takes 1 + 2 + 2 + 4
  // = 9 bytes; ".png" leaves 4 for the stem, "a" and one accented letter take 3, and a second
  // letter would make 5, so the result has 7 bytes.
  const std::vector<Case> cases = {
      {"photo.png", 255, "photo.png"},
      {std::string(255, 'a'), 255, std::string(255, 'a')},
      {std::string(300, 'a') + ".png", 255, std::string(251, 'a') + ".png"},
      {std::string(300, 'a'), 255, std::string(255, 'a')},
      // Cut between characters: a two-byte one that would straddle the limit goes whole.
      {"a" + e_acute + e_acute + ".png", 8, "a" + e_acute + ".png"},
      {emoji + emoji + ".jpeg", 10, emoji + ".jpeg"},
      {e_acute + e_acute + e_acute, 5, e_acute + e_acute},
      // No extension to keep: a dot that starts the name, or one with too much behind it.
      {"." + std::string(20, 'b'), 10, "." + std::string(9, 'b')},
      {"a." + std::string(40, 'c'), 10, "a." + std::string(8, 'c')},
      {"report-final.pdf", 10, "report.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fitted = fit_file_name(c.name, c.limit);
    EXPECT_EQ(fitted, c.fitted);
    EXPECT_LE(fitted.size(), c.limit);
  }
}

}  // namespace
}  // namespace vessaro::platform
