/*
 * Decides whether a typed host may go into a URL and whether it names this computer. Both checks
 * share the helpers that strip brackets and hand text to inet_pton, and neither resolves a name.
 */
#include "address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace vessaro::address {

namespace {

constexpr std::size_t kLongestHost = 253;
constexpr std::size_t kLongestLabel = 63;

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// `label` counts the characters since the last dot. A dot at zero refuses ".a" and "a..b", and the
// final test refuses "a." and an empty host. An IPv4 address passes here too, as labels of digits.
bool is_host_name(std::string_view host) {
  std::size_t label = 0;
  for (const char c : host) {
    if (c == '.') {
      if (label == 0)
        return false;
      label = 0;
    } else if (is_name_char(c) && ++label <= kLongestLabel) {
      continue;
    } else {
      return false;
    }
  }
  return label > 0;
}

// inet_pton wants a terminated string; a host of a few dozen bytes fits on the stack.
bool parses_as(int family, std::string_view text, void* out) {
  // Text of 64 bytes or more is refused, so a zero byte is left to end the string.
  std::array<char, 64> terminated{};
  if (text.size() >= terminated.size())
    return false;
  std::ranges::copy(text, terminated.begin());
  return inet_pton(family, terminated.data(), out) == 1;
}

std::optional<std::string_view> bracketed_inside(std::string_view host) {
  if (host.size() < 2 || host.front() != '[' || host.back() != ']')
    return std::nullopt;
  return host.substr(1, host.size() - 2);
}

}  // namespace

std::optional<std::string_view> host_fault(std::string_view host) {
  if (host.empty())
    return "the host is empty";
  if (host.size() > kLongestHost)
    return "the host is longer than 253 characters";
  in6_addr v6{};
  if (const auto inside = bracketed_inside(host)) {
    if (parses_as(AF_INET6, *inside, &v6))
      return std::nullopt;
  } else if (parses_as(AF_INET6, host, &v6)) {
    // A bare IPv6 address gets its own message, because its colons would be read as the start of a
    // port.
    return "write an IPv6 address in brackets, like [::1]";
  } else if (is_host_name(host)) {
    return std::nullopt;
  }
  return "the host must be a host name or an IP address, with no /, ?, #, @, :, spaces or port";
}

bool is_loopback_host(std::string_view host) {
  constexpr std::string_view kLocalhost = "localhost";
  if (std::ranges::equal(host, kLocalhost, [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      })) {
    return true;
  }
  in_addr v4{};
  if (parses_as(AF_INET, host, &v4))
    return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  const auto inside = bracketed_inside(host);
  return inside && parses_as(AF_INET6, *inside, &v6) && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace vessaro::address
