#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vessaro::json {

// One JSON value followed only by white space, nested at most kMaxNesting deep; a key repeated
// within an object is an error naming it ("duplicate field `guid`"). The error is the reader's own
// description.
std::expected<nlohmann::json, std::string> parse_strict(std::string_view text);

// The same, but a key repeated within an object keeps its last value, as nlohmann's own reader
// has it: how the replies of a peer that is not ours are read.
std::expected<nlohmann::json, std::string> parse_lenient(std::string_view text);

}  // namespace vessaro::json
