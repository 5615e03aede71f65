#pragma once

#include <cstddef>

namespace vessaro::json {

// How deeply arrays and objects may nest in a document we read. Replies and webhook bodies nest a
// handful of levels; a document nested a hundred thousand deep would overflow the stack of
// whatever copies, compares or writes the value, which nlohmann does by recursion, so such a
// document is refused by every reader as unreadable.
inline constexpr std::size_t kMaxNesting = 128;

// The sizes a Boost.JSON parser handler declares it accepts: any, like nlohmann's reader, whose
// results and errors the handlers deriving from this must match.
struct UnlimitedSax {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
};

}  // namespace vessaro::json
