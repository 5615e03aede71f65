// The escaping of logged texts, apart from the rest of log capture so that the fuzz targets,
// which replace the direct logger, can still put a line together as the log would.
#include <cstdint>

#include <fmt/format.h>

#include "log_capture.hpp"
#include "utf8.hpp"

namespace vessaro::log_capture {
namespace {

bool is_plain_ascii(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) {
      return false;
    }
  }
  return true;
}

// U+2028 and U+2029 break a line in the window's log viewer; U+202A to U+202E and U+2066 to
// U+2069 reorder what a line shows. In UTF-8: E2 80 A8 to E2 80 AE, E2 81 A6 to E2 81 A9. Gives
// the code point, or 0 when `at` starts none of them.
char32_t invisible_control_at(std::string_view valid, std::size_t at) {
  if (static_cast<unsigned char>(valid[at]) != 0xE2 || valid.size() - at < 3) {
    return 0;
  }
  const auto second = static_cast<unsigned char>(valid[at + 1]);
  const auto third = static_cast<unsigned char>(valid[at + 2]);
  if ((second == 0x80 && third >= 0xA8 && third <= 0xAE) ||
      (second == 0x81 && third >= 0xA6 && third <= 0xA9)) {
    return 0x2000 + ((second & 0x3F) << 6) + (third & 0x3F);
  }
  return 0;
}

// `valid` is well-formed UTF-8, so a C1 control can only be the two bytes C2 80 to C2 9F.
void append_escaped(std::string& out, std::string_view valid) {
  for (std::size_t at = 0; at < valid.size(); ++at) {
    const auto byte = static_cast<unsigned char>(valid[at]);
    if (const char32_t invisible = invisible_control_at(valid, at); invisible != 0) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(invisible));
      at += 2;
      continue;
    }
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\x{:02x}", byte);
    } else if (byte == 0xC2 && at + 1 < valid.size() &&
               static_cast<unsigned char>(valid[at + 1]) <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(valid[++at]));
    } else {
      out.push_back(valid[at]);
    }
  }
}

}  // namespace

// Texts from outside (a stranger's message, a name, an error body) end up in these lines: a line
// feed in one would forge a line of ours in the file, an escape sequence would drive the
// terminal that shows standard error. An invalid byte is replaced before escaping, so a lone
// 0x9B cannot reach an 8-bit terminal as a control either.
std::string escaped_for_log(std::string_view text) {
  if (is_plain_ascii(text)) {
    return std::string(text);
  }
  // A message's own final line break only ends its line, so it stays, as the line's readers
  // expect.
  const std::size_t body_end = text.find_last_not_of('\n') + 1;
  std::string out;
  out.reserve(text.size() + 8);
  append_escaped(out, utf8::lossy(text.substr(0, body_end)));
  out.append(text.size() - body_end, '\n');
  return out;
}

}  // namespace vessaro::log_capture
