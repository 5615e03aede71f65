#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vessaro::shell {

// One file of the web UI, stored Brotli-compressed under its absolute path in the page's address
// space ("/index.html", "/assets/index-….js").
struct Asset {
  std::string_view path;
  std::span<const std::uint8_t> brotli;
  std::size_t size = 0;  // decompressed
  // Scripts only: their SHA-256 as a content security policy names them ("sha256-…"). The UI's
  // scripts are all files of its own origin, which the policy allows as such, so nothing reads
  // these; they are kept with the files they describe.
  std::string_view csp_hash;
};

using AssetTable = std::span<const Asset>;

// Sent with every file of the window's app:// scheme. The built UI is module scripts and style
// sheets of its own origin and nothing else (no inline script or style element, no frame, no
// plugin, nothing fetched from elsewhere), so its own origin is all it is allowed.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; frame-src 'none'; object-src 'none'";

// The UI build output compiled into the program (a generated source linked into the executable).
AssetTable embedded_assets();

// The path itself, then path + ".html", then path + "/index.html", and else the entry document,
// so that every route of the UI's history-mode router loads the UI. Null only when the table has
// no "/index.html" either.
const Asset* find_asset(AssetTable table, std::string_view path);

// By the file's extension; "application/octet-stream" when it names nothing known.
std::string_view content_type_for(std::string_view path);

std::expected<std::string, std::string> decompress(const Asset& asset);

struct ServedAsset {
  std::string_view path;  // the file that answered
  std::string_view content_type;
  std::string body;
};

// What the window's app:// scheme answers for a request path (already percent-decoded).
std::expected<ServedAsset, std::string> serve(AssetTable table, std::string_view path);

}  // namespace vessaro::shell
