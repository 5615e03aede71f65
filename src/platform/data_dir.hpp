#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vessaro::platform {

// The per-user folder where the application keeps its files: `$XDG_DATA_HOME/<id>/` when that
// variable holds an absolute path, else `$HOME/.local/share/<id>/`. Without `HOME` (unset, empty
// or not valid UTF-8) there is no folder, and callers keep nothing on disk.
std::optional<std::filesystem::path> data_dir(std::string_view application_id);

}  // namespace vessaro::platform
