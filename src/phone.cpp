#include "phone.hpp"

#include <fmt/format.h>

namespace vessaro::phone {

std::expected<std::string, std::string> normalise_to_e164(std::string_view raw) {
  // Nothing is trimmed: a blank before the "+" means the number was not written with a plus.
  const bool leading_plus = !raw.empty() && raw.front() == '+';
  std::string digits;
  for (const char c : raw) {
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
    }
  }
  if (digits.size() < 7) {
    return std::unexpected(
        fmt::format("Phone number too short ({} digits from '{}'): E.164 requires at least 7",
                    digits.size(), raw));
  }
  if (digits.size() == 10 && !leading_plus) {
    return "+1" + digits;
  }
  return "+" + digits;
}

}  // namespace vessaro::phone
