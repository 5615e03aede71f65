#pragma once

#include <cstdint>
#include <span>

namespace vessaro::shell {

// PNG files from icons/, compiled in at build time.
struct Icons {
  std::span<const std::uint8_t> tray;    // icons/icon.png, 512×512 RGBA
  std::span<const std::uint8_t> window;  // icons/32x32.png
};

Icons embedded_icons();

}  // namespace vessaro::shell
