#include "app/log.hpp"

#include <string>

#include <spdlog/spdlog.h>

namespace vessaro::app {

namespace {

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return spdlog::level::err;
    case LogLevel::Warn:
      return spdlog::level::warn;
    case LogLevel::Info:
      return spdlog::level::info;
    case LogLevel::Debug:
      return spdlog::level::debug;
  }
  return spdlog::level::info;
}

}  // namespace

void facade_log(LogLevel level, std::string_view target, std::string_view message) {
  // A logger named after the target over the process's sinks, looked up per record so that a
  // record logged before log capture is set up cannot pin the process to the wrong sink.
  const auto default_logger = spdlog::default_logger();
  const auto spd_level = to_spdlog(level);
  if (!default_logger || !default_logger->should_log(spd_level)) {
    return;
  }
  const auto& sinks = default_logger->sinks();
  spdlog::logger logger(std::string(target), sinks.begin(), sinks.end());
  logger.set_level(default_logger->level());
  logger.log(spd_level, "{}", message);
}

}  // namespace vessaro::app
