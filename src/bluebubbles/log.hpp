#pragma once

#include <string_view>

namespace vessaro::bluebubbles::detail {

inline constexpr std::string_view kLogTarget = "bluebubbles";
inline constexpr std::string_view kFacadeTarget = "vessaro_lib::bluebubbles";

// A record through the logging facade under `kFacadeTarget` ("info", "debug", "error").
void facade_log(std::string_view level, std::string_view message);

// A line through the direct logger under `kLogTarget` ("INFO", "WARN", "DEBUG", "ERROR").
void log_line(std::string_view level, std::string_view message);

}  // namespace vessaro::bluebubbles::detail
