/*
 * Builds a one-line description of the operating system from an os-release file, with the kernel's
 * name and release as the last resort. os_version takes the first file that opens and hands its
 * text to describe_os_release, which parses it into a key/value map and picks the fields to show.
 * Nothing is cached, so each call reads the system again.
 */
#include "platform/os_info.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace vessaro::os_info {

namespace {

// os-release values are shell-style: bare, or in single or double quotes with backslash
// escapes inside double quotes.
std::string unquote(std::string_view value) {
  // The size test keeps a lone quote character from counting as both the opening and the closing
  // quote.
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    std::string out;
    value = value.substr(1, value.size() - 2);
    for (std::size_t i = 0; i < value.size(); ++i) {
      // The backslash is dropped and the byte after it kept, so \$ gives $; a backslash at the
      // very end stays.
      if (value[i] == '\\' && i + 1 < value.size())
        ++i;
      out += value[i];
    }
    return out;
  }
  return std::string(value);
}

std::map<std::string, std::string, std::less<>> parse(std::string_view text) {
  std::map<std::string, std::string, std::less<>> fields;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a final newline, end is npos and end + 1 would wrap to 0, giving back the same text
    // forever.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
      line.remove_suffix(1);
    if (line.empty() || line.front() == '#')
      continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0)
      continue;
    fields.emplace(std::string(line.substr(0, eq)), unquote(line.substr(eq + 1)));
  }
  return fields;
}

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path);
  if (!in)
    return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string describe_os_release(std::string_view os_release, std::string_view fallback) {
  auto fields = parse(os_release);
  auto get = [&](std::string_view key) -> std::string {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  };
  std::string name = get("NAME");
  std::string version = get("VERSION_ID");
  if (!name.empty() && !version.empty())
    return name + " " + version;
  if (auto pretty = get("PRETTY_NAME"); !pretty.empty())
    return pretty;
  if (!name.empty())
    return name;
  return std::string(fallback);
}

std::string os_version() {
  std::string fallback = "Linux";
  utsname uts{};
  if (::uname(&uts) == 0)
    fallback = std::string(uts.sysname) + " " + uts.release;
  // A file that opens ends the search, even when it holds no usable field and the result is the
  // fallback.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto text = read_file(path))
      return describe_os_release(*text, fallback);
  }
  return fallback;
}

}  // namespace vessaro::os_info
