/*
 * Computes the keyed 64-bit SipHash of a byte string, with one shared routine that takes the
 * numbers of rounds per word and at the end, wrapped as the 1-3 and 2-4 variants.
 */
#include "relay/siphash.hpp"

#include <bit>
#include <cstddef>

namespace vessaro::relay {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  SipState(std::uint64_t k0, std::uint64_t k1)
      : v0(k0 ^ 0x736f6d6570736575ULL),
        v1(k1 ^ 0x646f72616e646f6dULL),
        v2(k0 ^ 0x6c7967656e657261ULL),
        v3(k1 ^ 0x7465646279746573ULL) {}

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(std::uint64_t m, int c_rounds) {
    v3 ^= m;
    for (int i = 0; i < c_rounds; ++i) {
      round();
    }
    v0 ^= m;
  }
};

// Puts the first byte lowest, so the hash is the same on every byte order. `n` is at most 8; 0
// gives 0.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  }
  return value;
}

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::string_view bytes) {
  SipState s(k0, k1);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t len = bytes.size();
  const std::size_t whole = len - len % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    s.absorb(load_le(data + i, 8), c_rounds);
  }
  // The top byte carries the length modulo 256, and the 0 to 7 left-over bytes sit below it. For
  // 10 bytes, one whole word is absorbed first, then bytes 8 and 9 with 10 on top.
  const std::uint64_t last =
      (static_cast<std::uint64_t>(len & 0xff) << 56) | load_le(data + whole, len - whole);
  s.absorb(last, c_rounds);
  s.v2 ^= 0xff;
  for (int i = 0; i < d_rounds; ++i) {
    s.round();
  }
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  return siphash(1, 3, k0, k1, bytes);
}

std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  return siphash(2, 4, k0, k1, bytes);
}

}  // namespace vessaro::relay
