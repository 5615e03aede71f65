#pragma once

// The logging facade's side of log capture: the sink and the loggers that feed it.

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "clock.hpp"

namespace vessaro::log_capture {

// The facade's one sink. It keeps records of the core's own targets at every level and warnings
// and errors of any other target in the ring, and writes nothing else anywhere. It never waits:
// a record that finds the ring busy, or arrives while another record is being captured, is dropped.
class CaptureLogger final : public spdlog::sinks::sink {
 public:
  // The clock only stamps the entries; tests inject one.
  explicit CaptureLogger(const Clock& clock = SystemClock::instance()) : clock_(clock) {}

  static bool enabled(std::string_view target, spdlog::level::level_enum level);

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  const Clock& clock_;
};

// The facade logger whose name is `target` (a module path such as "vessaro_lib::relay"), created
// on first use with the capture sink as its only sink and shared afterwards.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace vessaro::log_capture
