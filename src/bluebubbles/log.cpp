#include "bluebubbles/log.hpp"

#include <fmt/format.h>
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

std::string reply_excerpt(std::string_view text) {
  if (text.size() <= kReplyExcerptBytes) {
    return std::string(text);
  }
  // The raw text rather than the parsed value written out again: a reply is logged whatever its
  // shape, and writing out a deeply nested value would take a stack frame per level.
  std::size_t end = kReplyExcerptBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return fmt::format("{}… ({} bytes)", text.substr(0, end), text.size());
}

void log_line(std::string_view level, std::string_view message) {
  log_capture::direct_log(level, kLogTarget, message);
}

}  // namespace vessaro::bluebubbles::detail
