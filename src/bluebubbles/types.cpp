/*
 * Builds the two text pieces of a BlueBubbles address: the server root and the percent-encoded
 * form of a value placed in a URL.
 */
#include "bluebubbles/types.hpp"

#include <fmt/format.h>

namespace vessaro::bluebubbles {

std::string base_url(const BlueBubblesConfig& config) {
  return fmt::format("http://{}:{}", config.host, config.port);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, because a negative char would shift to an index outside kHex; ';' (0x3B) becomes
    // "%3B".
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (kept) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

}  // namespace vessaro::bluebubbles
