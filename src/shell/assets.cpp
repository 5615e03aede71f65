/*
 * Answers a UI path with a file from a table of Brotli-compressed assets. `serve` finds the asset,
 * unpacks it into a new string and returns it with its content type, or gives an error text.
 * Nothing is cached, so each request decompresses again.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <brotli/decode.h>
#include <fmt/format.h>

namespace vessaro::shell {

namespace {

const Asset* exact(AssetTable table, std::string_view path) {
  const auto it = std::ranges::find(table, path, &Asset::path);
  return it == table.end() ? nullptr : &*it;
}

}  // namespace

// Tries the likeliest names in turn: "/settings", "/settings.html", "/settings/index.html", then
// the start page. The result is null only when the table lacks "/index.html" as well.
const Asset* find_asset(AssetTable table, std::string_view path) {
  if (const Asset* asset = exact(table, path))
    return asset;
  if (const Asset* asset = exact(table, std::string(path) + ".html"))
    return asset;
  if (const Asset* asset = exact(table, std::string(path) + "/index.html"))
    return asset;
  return exact(table, "/index.html");
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes{{
      {".html", "text/html"},        {".htm", "text/html"},     {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},      {".json", "application/json"},
      {".map", "application/json"},  {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},   {".gif", "image/gif"},
      {".webp", "image/webp"},       {".ico", "image/x-icon"},  {".woff", "font/woff"},
      {".woff2", "font/woff2"},      {".ttf", "font/ttf"},      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  const auto slash = path.rfind('/');
  // Only the last path segment counts, so "/v1.2/readme" has no extension, while "app.min.js"
  // yields ".js".
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos)
    return "application/octet-stream";
  std::string extension(name.substr(dot));
  // Goes through unsigned char because `std::tolower` is undefined for negative values.
  std::ranges::transform(extension, extension.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [suffix, type] : kTypes) {
    if (suffix == extension)
      return type;
  }
  return "application/octet-stream";
}

std::expected<std::string, std::string> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  // Passes the buffer's capacity in and brings the decoded length back, so output shorter than the
  // declared size is refused below.
  std::size_t size = out.size();
  const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) {
    return std::unexpected(fmt::format("cannot decompress {}", asset.path));
  }
  return out;
}

std::expected<ServedAsset, std::string> serve(AssetTable table, std::string_view path) {
  const Asset* asset = find_asset(table, path);
  if (asset == nullptr)
    return std::unexpected(std::string("the UI has no index.html"));
  auto body = decompress(*asset);
  if (!body)
    return std::unexpected(std::move(body.error()));
  // The type comes from the asset's path, since a request such as "/settings" has no extension.
  return ServedAsset{asset->path, content_type_for(asset->path), std::move(*body)};
}

}  // namespace vessaro::shell
