/*
 * Quotes text for log lines, so that a value with line breaks or control characters stays on one
 * line and a missing value can be told from an empty one: `None` against `Some("")`.
 */
#include "bluebubbles/debug_form.hpp"

#include <fmt/format.h>

namespace vessaro::bluebubbles {

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\0':
        out.append("\\0");
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out.append(fmt::format("\\u{{{:x}}}", byte));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_form(const std::optional<std::string>& value) {
  if (!value) {
    return "None";
  }
  return "Some(" + debug_quoted(*value) + ")";
}

}  // namespace vessaro::bluebubbles
