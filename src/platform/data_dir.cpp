#include "platform/data_dir.hpp"

#include <cstdlib>

namespace vessaro::platform {
namespace {

std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string_view(value);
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
