#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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
          direct_log("INFO", "relay", "direct " + std::to_string(i));
        } else {
          facade->debug("facade {}", i);
        }
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  writing = false;
  reader.join();

  // Direct lines wait for the lock, so once the reader has stopped clearing the ring fills up.
  clear_logs();
  for (int i = 0; i < 2100; ++i) {
    direct_log("DEBUG", "relay", "after");
  }
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(get_logs(5000).size(), 2000u);
}

}  // namespace
}  // namespace vessaro::log_capture
