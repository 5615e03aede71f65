#pragma once

#include <cstddef>

namespace vessaro::json {

// The sizes a Boost.JSON parser handler declares it accepts: any, like nlohmann's reader, whose
// results and errors the handlers deriving from this must match.
struct UnlimitedSax {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
};

}  // namespace vessaro::json
