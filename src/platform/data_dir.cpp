#include "platform/data_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace vessaro::platform {
namespace {

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or code points
// beyond U+10FFFF.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t code_point = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code_point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code_point = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      code_point = (code_point << 6) | (next & 0x3F);
    }
    if ((length == 3 && code_point < 0x800) || (length == 4 && code_point < 0x10000) ||
        (code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) {
      return false;
    }
    i += length;
  }
  return true;
}

// A variable that is unset, empty or not text counts as absent: the folder's path must be text.
std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !is_utf8(value)) {
    return std::nullopt;
  }
  return std::string_view(value);
}

std::string errno_text(int error) {
  return std::system_category().message(error);
}

// Only the permission bits; the file stays what it is.
bool set_mode(int fd, mode_t mode) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return false;
  }
  return (info.st_mode & 07777) == mode || ::fchmod(fd, mode) == 0;
}

}  // namespace

std::optional<std::filesystem::path> data_dir(std::string_view application_id) {
  // Without a home the user has no place of their own, whatever else the environment says.
  auto home = env("HOME");
  if (!home) {
    return std::nullopt;
  }
  // A relative XDG_DATA_HOME is to be ignored, so it falls back to the default like an unset one.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && xdg->starts_with('/')) {
    return std::filesystem::path(*xdg) / application_id;
  }
  return std::filesystem::path(*home) / ".local" / "share" / application_id;
}

}  // namespace vessaro::platform

namespace vessaro::platform {
namespace {

// The missing folders on the way to `dir`, made 0700 as the XDG base directory rules ask of a
// data folder's parents ("~/.local" and "~/.local/share" included); existing ones are left as
// they are.
std::expected<void, std::string> make_parents(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (auto parent = dir.parent_path(); !parent.empty() && parent != parent.root_path();
       parent = parent.parent_path()) {
    struct stat info {};
    if (::stat(parent.c_str(), &info) == 0 || errno != ENOENT) {
      break;
    }
    missing.push_back(parent);
  }
  for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
    // Another process may make the same folder meanwhile: one that exists is as good.
    if (::mkdir(at->c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(errno_text(errno));
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir) {
  if (auto made = make_parents(dir); !made) {
    return made;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) {
    return {};
  }
  if (errno != EEXIST) {
    return std::unexpected(errno_text(errno));
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(errno_text(errno));
  }
  const bool done = set_mode(fd, 0700);
  const int reason = errno;
  ::close(fd);
  if (!done) {
    return std::unexpected(errno_text(reason));
  }
  return {};
}

std::expected<void, std::string> tighten_private_dir(const std::filesystem::path& dir) {
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    return std::unexpected(errno_text(errno));
  }
  std::expected<void, std::string> outcome;
  auto note = [&](std::string_view name, int error) {
    if (outcome) {
      outcome = std::unexpected(fmt::format("{}: {}", name, errno_text(error)));
    }
  };
  if (!set_mode(dir_fd, 0700)) {
    note(dir.filename().native(), errno);
  }
  // Read through a second descriptor: closedir closes the one it was given.
  DIR* listing = ::fdopendir(::dup(dir_fd));
  if (listing == nullptr) {
    note(dir.filename().native(), errno);
  }
  while (listing != nullptr) {
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    // O_NOFOLLOW: a link is never followed to a file elsewhere; O_NONBLOCK: a FIFO does not wait.
    const int fd =
        ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      if (errno != ELOOP && errno != ENOENT) {
        note(name, errno);
      }
      continue;
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0) {
      const bool folder = S_ISDIR(info.st_mode);
      if ((folder || S_ISREG(info.st_mode)) && !set_mode(fd, folder ? 0700 : 0600)) {
        note(name, errno);
      }
    }
    ::close(fd);
  }
  if (listing != nullptr) {
    ::closedir(listing);
  }
  ::close(dir_fd);
  return outcome;
}

}  // namespace vessaro::platform
