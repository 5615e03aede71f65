#include "webhook_server/facade_log.hpp"

#include <string>

#include <spdlog/spdlog.h>

namespace vessaro::webhook_server::detail {

void facade_log(spdlog::level::level_enum level, std::string_view message) {
  // The sinks are looked up on every record rather than captured once, so a record logged before
  // log capture is set up cannot pin the process to the wrong sink.
  auto default_logger = spdlog::default_logger();
  if (!default_logger || !default_logger->should_log(level)) {
    return;
  }
  const auto& sinks = default_logger->sinks();
  spdlog::logger logger(std::string(kFacadeTarget), sinks.begin(), sinks.end());
  logger.set_level(default_logger->level());
  logger.log(level, message);
}

}  // namespace vessaro::webhook_server::detail
