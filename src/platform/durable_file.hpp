#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vessaro::platform {

// The whole file as bytes, or the reason it could not be read (`no_such_file_or_directory` when
// it is not there).
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

// Replaces the file whole so that a reader, or a crash at any point, sees the old file or the new
// one and never a mix: the bytes go to a fresh file beside it, are flushed to the disk, and the
// fresh file is renamed over the old one; the folder is flushed too, so the rename itself lasts.
// The new file is readable by its owner only (0600), whatever the old one was.
// The error is the system's description.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes);

}  // namespace vessaro::platform
