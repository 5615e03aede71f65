#pragma once

#include <string_view>

#include <spdlog/common.h>

namespace vessaro::webhook_server::detail {

inline constexpr std::string_view kFacadeTarget = "vessaro_lib::webhook_server";

// A record through the logging facade under this module's target, to whatever sink the process
// has registered by then.
void facade_log(spdlog::level::level_enum level, std::string_view message);

}  // namespace vessaro::webhook_server::detail
