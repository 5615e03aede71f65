#include "platform/data_dir.hpp"

#include <cstdlib>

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
