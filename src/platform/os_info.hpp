#pragma once

#include <string>
#include <string_view>

namespace vessaro::os_info {

// The operating system's name and version as this machine reports it, for the cloud ping:
// "Debian GNU/Linux 12". The cloud is told the truth; this never claims to be macOS.
std::string os_version();

// The same text from the contents of an os-release file: NAME and VERSION_ID joined by a
// blank, else PRETTY_NAME, else NAME alone; `fallback` when none of them is given.
std::string describe_os_release(std::string_view os_release, std::string_view fallback);

}  // namespace vessaro::os_info
