#include "platform/durable_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

namespace vessaro::platform {
namespace {

std::string errno_text(int error) {
  return std::system_category().message(error);
}

}  // namespace

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      const std::error_code error(errno, std::system_category());
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) {
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes) {
  static std::atomic<unsigned> sequence{0};
  auto temp = path;
  temp.replace_filename(
      fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(), ++sequence));
  // Only the owner may read what the folder keeps (leads' phone numbers among it).
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(errno_text(errno));
  }
  auto abandon = [&](int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(error));
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return abandon(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    return abandon(errno);
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(error));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(error));
  }
  // Without this the rename may still be lost with the power, leaving the old file in place.
  // The new content is in place already, so a folder that cannot be flushed is no failure.
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace vessaro::platform
