#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vessaro::platform {

// The per-user folder where the application keeps its files: `$XDG_DATA_HOME/<id>/` when that
// variable holds an absolute path, else `$HOME/.local/share/<id>/`. Without `HOME` (unset, empty
// or not valid UTF-8) there is no folder, and callers keep nothing on disk.
std::optional<std::filesystem::path> data_dir(std::string_view application_id);

// Makes `dir` (with any missing parents, made 0700) a folder only its owner can enter: a new
// one is made 0700, an existing one of ours brought to 0700. The error is the system's
// description.
std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir);

// Brings `dir` to 0700 and every file in it to 0600, and each folder in it to 0700, for a folder
// made before its files held anything private (or by an older version that left them readable to
// all). Links are left alone, and so is whatever they point at. The error names the first entry
// that could not be changed; the others are changed all the same.
std::expected<void, std::string> tighten_private_dir(const std::filesystem::path& dir);

}  // namespace vessaro::platform
