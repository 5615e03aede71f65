#pragma once

#include <string_view>

namespace vessaro::app {

// The targets of start-up's own records.
inline constexpr std::string_view kLogTarget = "vessaro_lib";
inline constexpr std::string_view kRelayLogTarget = "vessaro_lib::relay";

enum class LogLevel { Error, Warn, Info, Debug };

// A record through the logging facade under `target`, to whatever sink the process has
// registered by then.
void facade_log(LogLevel level, std::string_view target, std::string_view message);

}  // namespace vessaro::app
