#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vessaro::bluebubbles {

// How a text is written inside a log line: in double quotes, with backslash escapes for the quote,
// the backslash and control characters (`"a\"b\n"`).
std::string debug_quoted(std::string_view text);

// How an optional text is written inside a log line: None, or Some("…") with the text quoted as
// `debug_quoted` does.
std::string debug_form(const std::optional<std::string>& value);

}  // namespace vessaro::bluebubbles
