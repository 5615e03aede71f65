#include "app/host_setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bluebubbles/curl_run.hpp"
#include "fakes/log_recorder.hpp"
#include "relay/relay_test_support.hpp"

namespace vessaro::app {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(HostSetup, SaysWhenThereIsNoCurlToSendWith) {
  testing::TemporaryHome home;
  fakes::LogRecorder logs;
  const auto found = bluebubbles::curl_program();
  ASSERT_TRUE(found.has_value());
  prepare_host(home.root());
  EXPECT_THAT(logs.messages("vessaro_lib"), ::testing::IsEmpty());

  bluebubbles::use_curl_program(std::nullopt);
  prepare_host(home.root());
  bluebubbles::use_curl_program(found);
  EXPECT_TRUE(logs.has("ERROR", "vessaro_lib",
                       "No curl program on the search path: every send through BlueBubbles fails "
                       "until the relay is started with one"));
}

TEST(HostSetup, MakesTheDataFolderPrivateAndRemovesAttachmentsLeftBehind) {
  testing::TemporaryHome home;
  const auto data = home.root() / ".local" / "share" / "com.vessaro.relay";
  const auto temp = home.root() / "tmp";
  fs::create_directories(temp);

  // No folder yet: it is made private from the start.
  prepare_host(temp);
  EXPECT_EQ(mode_of(data), 0700u);

  // One that an older version left open to all.
  ::chmod(data.c_str(), 0755);
  std::ofstream(data / "inbound-watch.json") << "{}";
  ::chmod((data / "inbound-watch.json").c_str(), 0644);
  std::ifstream limit("/proc/sys/kernel/pid_max");
  long pid_max = 0;
  limit >> pid_max;
  const auto leftover = temp / ("vessaro-attachments-" + std::to_string(pid_max) + "-a1b2c3");
  fs::create_directories(leftover);
  std::ofstream(leftover / "vessaro_photo.jpg") << "jpg";
  const auto ours = temp / ("vessaro-attachments-" + std::to_string(::getpid()) + "-d4e5f6");
  fs::create_directories(ours);

  prepare_host(temp);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "inbound-watch.json"), 0600u);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(ours));
}

}  // namespace
}  // namespace vessaro::app
