#pragma once

#include <cstdint>
#include <string_view>

namespace vessaro::relay {

// SipHash with a 128-bit key given as two little-endian 64-bit halves. The dedup hash uses the
// 1-3 variant; 2-4 exists so the shared rounds can be checked against the reference vectors.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);
std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

}  // namespace vessaro::relay
