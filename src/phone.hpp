#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vessaro::phone {

// The one phone normaliser: "+" and the ASCII digits of `raw`, with "+1" for a bare ten-digit
// North-American number. The error is plain text; each caller words it in its own way.
std::expected<std::string, std::string> normalise_to_e164(std::string_view raw);

}  // namespace vessaro::phone
