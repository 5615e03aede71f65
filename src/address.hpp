#pragma once

// What a host typed into the window may be. The host is pasted into URLs ("http://{host}:{port}",
// a base URL's authority), so anything that ends or reshapes an authority ("/", "?", "#", "@",
// ":", spaces) would send the request, and the password or key it carries, somewhere else.

#include <optional>
#include <string_view>

namespace vessaro::address {

// Absent when `host` is a host name (labels of letters, digits, "-" and "_" joined by single
// dots, at most 253 characters), an IPv4 address, or an IPv6 address in brackets ("[::1]");
// otherwise why not, in words the window can show.
std::optional<std::string_view> host_fault(std::string_view host);

// True for a host that names this computer: localhost (any case), 127.0.0.0/8 written as four
// decimal numbers, or [::1].
bool is_loopback_host(std::string_view host);

}  // namespace vessaro::address
