#pragma once

// Asserting on log lines in tests. Log capture is process-wide and can be set up only once, so
// every test binary shares one ring; a LogRecorder sets it up on first use and starts each test
// with an empty ring:
//
//   vessaro::fakes::LogRecorder logs;
//   ... code under test ...
//   EXPECT_TRUE(logs.has("INFO", "relay", "Restored BlueBubbles config from Keychain"));
//   EXPECT_THAT(logs.lines(), Contains(LogLine("WARN", "relay", HasSubstr("back-off"))));

#include <gmock/gmock.h>

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "log_capture.hpp"

namespace vessaro::log_capture {

// Failing expectations print entries as their JSON form instead of raw bytes.
inline void PrintTo(const LogEntry& entry, std::ostream* os) {
  *os << to_json(entry);
}

}  // namespace vessaro::log_capture

namespace vessaro::fakes {

// Initialises log capture once per process. The debug file goes to /dev/null (which the direct
// logger refuses to write, not being a regular file), so tests never grow the user's file.
inline void ensure_log_capture() {
  static std::once_flag once;
  std::call_once(once, [] {
    log_capture::set_debug_file_path("/dev/null");
    log_capture::init();
  });
}

// Matches a captured line; each argument is a value or a matcher (HasSubstr, StartsWith, _).
template <class Level, class Target, class Message>
auto LogLine(Level level, Target target, Message message) {
  return ::testing::AllOf(::testing::Field("level", &log_capture::LogEntry::level, level),
                          ::testing::Field("target", &log_capture::LogEntry::target, target),
                          ::testing::Field("message", &log_capture::LogEntry::message, message));
}

class LogRecorder {
 public:
  LogRecorder() {
    ensure_log_capture();
    log_capture::clear_logs();
  }

  // Every line in the ring, oldest first.
  std::vector<log_capture::LogEntry> lines() const { return log_capture::get_logs(kRingSize); }

  // Whether the exact line was logged.
  bool has(std::string_view level, std::string_view target, std::string_view message) const {
    return count(level, target, message) > 0;
  }

  std::size_t count(std::string_view level, std::string_view target,
                    std::string_view message) const {
    std::size_t found = 0;
    for (const auto& entry : lines()) {
      if (entry.level == level && entry.target == target && entry.message == message) {
        ++found;
      }
    }
    return found;
  }

  // How many lines of that level and target begin with `prefix`.
  std::size_t count_prefix(std::string_view level, std::string_view target,
                           std::string_view prefix) const {
    std::size_t found = 0;
    for (const auto& entry : lines()) {
      if (entry.level == level && entry.target == target && entry.message.starts_with(prefix)) {
        ++found;
      }
    }
    return found;
  }

  // The messages logged under `target`, oldest first.
  std::vector<std::string> messages(std::string_view target) const {
    std::vector<std::string> found;
    for (const auto& entry : lines()) {
      if (entry.target == target) {
        found.push_back(entry.message);
      }
    }
    return found;
  }

  void clear() const { log_capture::clear_logs(); }

 private:
  static constexpr std::size_t kRingSize = 2000;
};

}  // namespace vessaro::fakes
