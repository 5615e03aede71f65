#include "utf8.hpp"

#include <fmt/format.h>

namespace vessaro::utf8 {
namespace {

enum class Kind { valid, invalid, incomplete };

// One step of the decoder at `i`: a whole character, or the maximal subpart that cannot be
// completed (`taken` bytes, at least one).
struct Step {
  Kind kind;
  std::size_t taken;
};

Step step(std::string_view bytes, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = at(i);
  if (lead < 0x80) {
    return {Kind::valid, 1};
  }
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range allowed for the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) {
      low = 0xA0;  // overlong
    } else if (lead == 0xED) {
      high = 0x9F;  // surrogates
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) {
      low = 0x90;  // overlong
    } else if (lead == 0xF4) {
      high = 0x8F;  // above U+10FFFF
    }
  } else {
    return {Kind::invalid, 1};
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= bytes.size()) {
      return {Kind::incomplete, k};
    }
    const unsigned char next = at(i + k);
    const bool fits = k == 1 ? next >= low && next <= high : (next & 0xC0) == 0x80;
    if (!fits) {
      return {Kind::invalid, k};
    }
  }
  return {Kind::valid, length};
}

}  // namespace

std::string lossy(std::string_view bytes, std::size_t max_chars) {
  std::string out;
  // Only a hint; a short cut of a long body should not reserve the whole body.
  out.reserve(max_chars <= bytes.size() / 4 ? max_chars * 4 : bytes.size());
  std::size_t i = 0;
  for (std::size_t characters = 0; i < bytes.size() && characters < max_chars; ++characters) {
    const Step s = step(bytes, i);
    if (s.kind == Kind::valid) {
      out.append(bytes.substr(i, s.taken));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += s.taken;
  }
  return out;
}

std::string_view prefix(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t characters = 0; i < text.size() && characters < max_chars; ++characters) {
    i += step(text, i).taken;
  }
  return text.substr(0, i);
}

std::optional<std::string> first_fault(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step s = step(bytes, i);
    switch (s.kind) {
      case Kind::valid:
        i += s.taken;
        break;
      case Kind::invalid:
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", s.taken, i);
      case Kind::incomplete:
        return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    }
  }
  return std::nullopt;
}

}  // namespace vessaro::utf8
