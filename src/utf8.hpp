#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vessaro::utf8 {

inline constexpr std::size_t npos = std::string_view::npos;

// `bytes` as UTF-8 with every ill-formed sequence replaced by U+FFFD, one per maximal ill-formed
// subpart (a valid start of a character cut short is one replacement, not one per byte), ending
// after `max_chars` characters of output.
std::string lossy(std::string_view bytes, std::size_t max_chars = npos);

// The first `max_chars` characters of `text`, cut only between characters; all of it when shorter.
// Characters are counted as `lossy` counts them, an ill-formed subpart as one, but the bytes are
// kept as they are.
std::string_view prefix(std::string_view text, std::size_t max_chars);

// The first fault in `bytes`, worded as "invalid utf-8 sequence of N bytes from index I" (N bytes
// starting at I can never begin a character) or "incomplete utf-8 byte sequence from index I"
// (the data ends inside a character); absent when `bytes` is valid UTF-8.
std::optional<std::string> first_fault(std::string_view bytes);

}  // namespace vessaro::utf8
