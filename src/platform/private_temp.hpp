#pragma once

// Folders of our own in the shared temporary directory, for files that another user must neither
// read nor replace, and that must not outlive the run that made them.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vessaro::platform {

// The system's temporary directory: TMPDIR when it names a folder, else /tmp.
std::filesystem::path temp_dir();

// A folder made by `mkdtemp` in `parent`, named `{prefix}{pid}-XXXXXX` and open to its owner
// only (0700). It goes, with all it holds, when the guard goes.
class PrivateTempDir {
 public:
  // The error is the system's description.
  static std::expected<PrivateTempDir, std::string> create(const std::filesystem::path& parent,
                                                           std::string_view prefix);

  PrivateTempDir(PrivateTempDir&& other) noexcept;
  PrivateTempDir& operator=(PrivateTempDir&& other) noexcept;
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  ~PrivateTempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateTempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Removes the folders that `PrivateTempDir` made in `parent` with `prefix` for a process that is
// gone (a run that crashed or was killed): only folders (never a link), only this user's, never
// one of a process still running. Gives how many went.
std::size_t remove_leftover_temp_dirs(const std::filesystem::path& parent, std::string_view prefix);

// `name` as the name of one file: "/", "\", NUL and the other control characters (C0, DEL and C1)
// each replaced by "_", so that it can neither reach into another folder nor break the line or
// the field it is written in. Everything else stays as it is; the length too.
std::string safe_file_name(std::string_view name);

// `name` cut to at most `limit` bytes (a file system's longest name): its extension, when it has
// a short one, kept, and never a UTF-8 character cut in two.
std::string fit_file_name(std::string_view name, std::size_t limit = 255);

}  // namespace vessaro::platform
