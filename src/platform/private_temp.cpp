/*
 * Makes temporary folders whose names carry the pid of their process, and removes them again. A
 * guard object owns one folder and deletes it on destruction. If a run dies first, a later call to
 * the sweep reads the pid back out of the name and deletes the folder once that process is gone,
 * so the name format in the two functions must stay in step. Two independent helpers turn
 * arbitrary text into a usable file name.
 */
#include "platform/private_temp.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace vessaro::platform {
namespace {

// Longer than this it is no extension a program would know the file by.
constexpr std::size_t kLongestExtension = 32;

bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The longest start of `text` of at most `limit` bytes that ends between two characters.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  // Past this check text[limit] is in range: it is the first byte to be dropped, and a
  // continuation byte there means the cut would split a character.
  if (text.size() <= limit) {
    return text;
  }
  while (limit > 0 && is_continuation_byte(text[limit])) {
    --limit;
  }
  return text.substr(0, limit);
}

// Signal 0 delivers nothing and only tests for the process; EPERM means it exists but belongs to
// another user. The pid must be positive, as kill takes zero and negative values for process
// groups.
bool process_is_running(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

std::filesystem::path temp_dir() {
  std::error_code error;
  auto dir = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : dir;
}

std::expected<PrivateTempDir, std::string> PrivateTempDir::create(
    const std::filesystem::path& parent, std::string_view prefix) {
  // The pid in the name tells a later start whether the run that made it is still going.
  std::string pattern = (parent / fmt::format("{}{}-XXXXXX", prefix, ::getpid())).native();
  // mkdtemp overwrites the X's in place, so afterwards the pattern holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(std::system_category().message(errno));
  }
  return PrivateTempDir(std::filesystem::path(std::move(pattern)));
}

// An empty path marks a guard that owns nothing, so the source must be emptied or both would
// delete the folder.
PrivateTempDir::PrivateTempDir(PrivateTempDir&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

PrivateTempDir& PrivateTempDir::operator=(PrivateTempDir&& other) noexcept {
  if (this != &other) {
    std::error_code ignored;
    if (!path_.empty()) {
      std::filesystem::remove_all(path_, ignored);
    }
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

PrivateTempDir::~PrivateTempDir() {
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
}

std::size_t remove_leftover_temp_dirs(const std::filesystem::path& parent,
                                      std::string_view prefix) {
  std::size_t removed = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
    const std::string name = entry.path().filename().native();
    if (!name.starts_with(prefix)) {
      continue;
    }
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    pid_t pid = 0;
    const auto [end, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // With prefix "app-", "app-4711-a1B2c3" gives pid 4711 and stops at the "-". The end test must
    // precede the read of *end.
    if (parsed != std::errc() || end == rest.data() + rest.size() || *end != '-' || pid <= 0) {
      continue;
    }
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid() || pid == ::getpid() || process_is_running(pid)) {
      continue;
    }
    std::error_code ignored;
    if (std::filesystem::remove_all(entry.path(), ignored) > 0) {
      ++removed;
    }
  }
  return removed;
}

std::string safe_file_name(std::string_view name) {
  std::string safe;
  safe.reserve(name.size());
  for (std::size_t at = 0; at < name.size(); ++at) {
    const auto byte = static_cast<unsigned char>(name[at]);
    // A C1 control is the two bytes C2 80 to C2 9F in UTF-8: one character, one "_".
    const bool c1 = byte == 0xC2 && at + 1 < name.size() &&
                    static_cast<unsigned char>(name[at + 1]) >= 0x80 &&
                    static_cast<unsigned char>(name[at + 1]) <= 0x9F;
    if (c1) {
      ++at;
    }
    const bool replaced = byte == '/' || byte == '\\' || byte < 0x20 || byte == 0x7F || c1;
    safe.push_back(replaced ? '_' : name[at]);
  }
  return safe;
}

std::string fit_file_name(std::string_view name, std::size_t limit) {
  if (name.size() <= limit) {
    return std::string(name);
  }
  std::string_view extension;
  // For "holiday-photo.jpg" and limit 10, ".jpg" leaves 6 bytes of stem: "holida.jpg". A leading
  // dot starts no extension, and one that would fill the limit is not kept, so the subtraction
  // below cannot wrap.
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0 &&
                                        name.size() - dot <= kLongestExtension &&
                                        name.size() - dot < limit) {
    extension = name.substr(dot);
  }
  const auto stem = name.substr(0, name.size() - extension.size());
  std::string fitted(utf8_prefix(stem, limit - extension.size()));
  fitted += extension;
  return fitted;
}

}  // namespace vessaro::platform
