#include "bluebubbles/log.hpp"

#include <spdlog/spdlog.h>

#include "log_capture.hpp"

namespace vessaro::bluebubbles::detail {

void facade_log(std::string_view level, std::string_view message) {
  // A logger named after the target over the process's sinks, so the record carries the target
  // whatever sinks the log capture has installed by now.
  const auto& process = spdlog::default_logger();
  spdlog::logger logger(std::string(kFacadeTarget), process->sinks().begin(),
                        process->sinks().end());
  logger.set_level(process->level());
  logger.log(spdlog::level::from_str(std::string(level)), "{}", message);
}

void log_line(std::string_view level, std::string_view message) {
  log_capture::direct_log(level, kLogTarget, message);
}

}  // namespace vessaro::bluebubbles::detail
