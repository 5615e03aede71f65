// Log capture before init, in a process of its own: once init has run, nothing can undo it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "log_capture.hpp"

namespace vessaro::log_capture {
namespace {

namespace fs = std::filesystem;

TEST(LogCaptureBeforeInit, DirectLogWritesStandardErrorAndTheFileButKeepsNothing) {
  const fs::path file =
      fs::temp_directory_path() / ("vessaro_before_init_" + std::to_string(::getpid()) + ".log");
  fs::remove(file);
  set_debug_file_path(file.string());

  ::testing::internal::CaptureStderr();
  direct_log("INFO", "relay", "early");
  flush();
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::ostringstream written;
  written << std::ifstream(file).rdbuf();
  fs::remove(file);

  EXPECT_TRUE(err.ends_with("Z] INFO [relay] early\n")) << err;
  EXPECT_EQ(written.str(), err);
  EXPECT_TRUE(get_logs(10).empty());
  clear_logs();

  // Nor does init pick the early line up later; a logger made before init reaches the ring.
  const auto early_logger = spdlog::null_logger_mt("vessaro_early");
  set_debug_file_path("/dev/null");
  init();
  EXPECT_TRUE(get_logs(10).empty());
  early_logger->info("after init");
  const auto lines = get_logs(10);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "vessaro_early");
  EXPECT_EQ(lines[0].message, "after init");
}

}  // namespace
}  // namespace vessaro::log_capture
