/*
 * Runs four writers against a reader that keeps emptying the ring, then refills the ring alone and
 * checks its size and the captured standard error. Direct lines must all reach standard error in
 * each writer's order, while facade lines must not appear there, since the parser fails on a line
 * it does not know.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fakes/log_recorder.hpp"
#include "log_capture.hpp"
#include "log_capture_sink.hpp"

namespace vessaro::log_capture {
namespace {

TEST(LogCaptureConcurrency, ThreadsLogReadAndClearAtOnceWithoutLosingTheRingsShape) {
  fakes::LogRecorder logs;
  constexpr int kWriters = 4;
  constexpr int kLinesPerWriter = 1500;
  std::atomic<bool> writing{true};

  ::testing::internal::CaptureStderr();
  std::thread reader([&] {
    while (writing.load()) {
      for (const auto& entry : get_logs(100)) {
        ASSERT_FALSE(entry.timestamp.empty());
        ASSERT_FALSE(entry.target.empty());
      }
      clear_logs();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      const auto facade = logger("vessaro_test::writer_" + std::to_string(w));
      for (int i = 0; i < kLinesPerWriter; ++i) {
        if (i % 2 == 0) {
          direct_log("INFO", "relay", fmt::format("direct {} {}", w, i));
        } else {
          facade->debug("facade {}", i);
        }
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  // Cleared only after the writers are joined, so the reader overlaps them to the end; joining it
  // next keeps it from clearing the final lines.
  writing = false;
  reader.join();

  // Direct lines wait for the lock, so once the reader has stopped clearing the ring fills up.
  clear_logs();
  // This is 100 more than the ring keeps, while standard error must show all 2100.
  for (int i = 0; i < 2100; ++i) {
    direct_log("DEBUG", "relay", "after");
  }
  flush();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(get_logs(5000).size(), 2000u);

  // Standard error is written in batches by another thread: every direct line still reaches it
  // once, and each writer's lines keep their order.
  std::vector<int> next(kWriters, 0);
  std::size_t after_lines = 0;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with(" DEBUG [relay] after")) {
      ++after_lines;
      continue;
    }
    const auto at = line.find(" INFO [relay] direct ");
    ASSERT_NE(at, std::string::npos) << line;
    int w = -1;
    int i = -1;
    // 21 is the length of " INFO [relay] direct ", so what is left is the writer and its index.
    std::istringstream(line.substr(at + 21)) >> w >> i;
    ASSERT_TRUE(w >= 0 && w < kWriters) << line;
    EXPECT_EQ(i, next[w]) << line;
    // Only even i are direct, so the last is 1498 and next ends at 1500, which equals
    // kLinesPerWriter.
    next[w] = i + 2;
  }
  EXPECT_THAT(next, ::testing::Each(kLinesPerWriter));
  EXPECT_EQ(after_lines, 2100u);
}

}  // namespace
}  // namespace vessaro::log_capture
