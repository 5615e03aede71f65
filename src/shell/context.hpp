#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "shell/assets.hpp"

namespace vessaro::shell {

struct Identity {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view description;
};

struct Version {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  friend bool operator==(const Version&, const Version&) = default;
};

struct WindowConfig {
  std::string_view label;
  std::string_view entry;  // the document of the asset set the window opens
  std::string_view title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool centred = false;
};

struct TrayConfig {
  std::span<const std::uint8_t> image;  // PNG
  // The image is drawn in the menu bar's own colours where the desktop supports that.
  bool template_image = false;
  std::string_view tooltip;
};

// Everything the shell builds the window and the menu-bar icon from; fixed at build time.
struct AppContext {
  Identity identity;
  Version version;
  WindowConfig window;
  TrayConfig tray;
  std::span<const std::uint8_t> window_icon;  // PNG
  AssetTable assets;
};

// Throws only on a broken build (a constant that does not parse).
AppContext build_app_context(AssetTable assets);

// Runs `build` on a thread of its own with an 8 MiB stack and waits for it. The process stops if
// the thread cannot be created (abort) or if `build` throws (status 101): without a context there
// is no window to report anything in.
AppContext build_context_on_dedicated_thread(std::function<AppContext()> build);

// One line to standard error, then abort.
[[noreturn]] void panic(std::string_view message);

}  // namespace vessaro::shell
