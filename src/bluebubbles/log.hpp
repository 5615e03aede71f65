#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vessaro::bluebubbles::detail {

inline constexpr std::string_view kLogTarget = "bluebubbles";
inline constexpr std::string_view kFacadeTarget = "vessaro_lib::bluebubbles";

// A record through the logging facade under `kFacadeTarget` ("info", "debug", "error").
void facade_log(std::string_view level, std::string_view message);

// How much of a reply a log line shows.
inline constexpr std::size_t kReplyExcerptBytes = 500;

// A reply's text as a log line shows it: its first kReplyExcerptBytes bytes, ending on a whole
// character, and "… (N bytes)" when there was more. `text` is UTF-8.
std::string reply_excerpt(std::string_view text);

// A line through the direct logger under `kLogTarget` ("INFO", "WARN", "DEBUG", "ERROR").
void log_line(std::string_view level, std::string_view message);

}  // namespace vessaro::bluebubbles::detail
