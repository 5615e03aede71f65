/*
 * Checks the table of compiled-in web files against the build output folder on disk, which serves
 * as the reference for names, bytes and hashes. The lookup tests go from a request path to a table
 * entry, and the table tests decompress each entry and compare it with its file. The serving tests
 * run the whole way from request to body and content type, including the failure when an entry
 * does not decompress.
 */
#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "shell/assets.hpp"

namespace {

using vessaro::shell::AssetTable;
using vessaro::shell::embedded_assets;

// Built from a path fixed at compile time, so the tests do not depend on the working directory.
const std::filesystem::path kFixture =
    std::filesystem::path(VESSARO_TEST_SOURCE_DIR) / "shell/dist";

std::string read_fixture(std::string_view key) {
  // Drops the leading slash, since joining an absolute path would replace the folder instead of
  // extending it. The key must not be empty. A missing file gives an empty string.
  std::ifstream in(kFixture / std::string(key.substr(1)), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AssetLookup, FindsAFileByItsPathThenWithHtmlThenAsAFolderIndexElseTheEntryDocument) {
  struct Case {
    std::string_view request;
    std::string_view answer;
  };
  // "/guide" finds its folder index but "/guide/" does not, as the slash is not trimmed. Letter
  // case counts and ".." is not resolved, so both of those requests end at the entry document too.
  const Case cases[] = {
      {"/index.html", "/index.html"},
      {"/assets/index-Fx7test1.js", "/assets/index-Fx7test1.js"},
      {"/about", "/about.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/settings", "/index.html"},
      {"/conversation/lead_42", "/index.html"},
      {"/assets/missing-00000000.js", "/index.html"},
      {"/ASSETS/INDEX-FX7TEST1.JS", "/index.html"},
      {"/../index.html", "/index.html"},
  };
  for (const auto& c : cases) {
    const auto* asset = vessaro::shell::find_asset(embedded_assets(), c.request);
    ASSERT_NE(asset, nullptr) << c.request;
    EXPECT_EQ(asset->path, c.answer) << c.request;
  }
}

TEST(AssetLookup, HasNothingToServeWhenTheTableLacksAnEntryDocument) {
  const AssetTable table = embedded_assets();
  // Keeps only the entries before the entry document. If it came first the table would be empty,
  // and the expectations would still hold.
  const auto without_index = table.subspan(
      0,
      static_cast<std::size_t>(
          std::ranges::find(table, "/index.html", &vessaro::shell::Asset::path) - table.begin()));
  EXPECT_EQ(vessaro::shell::find_asset(without_index, "/settings"), nullptr);
  EXPECT_FALSE(vessaro::shell::serve(without_index, "/settings").has_value());
}

TEST(AssetContentType, FollowsTheFileExtension) {
  struct Case {
    std::string_view path;
    std::string_view type;
  };
  // Only the last extension counts, in either letter case, and a dot in a folder name is not one.
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-eN01hS2M.js", "text/javascript"},
      {"/assets/index-CS6JhNPb.css", "text/css"},
      {"/icon.svg", "image/svg+xml"},
      {"/logo.PNG", "image/png"},
      {"/favicon.ico", "image/x-icon"},
      {"/fonts/inter.woff2", "font/woff2"},
      {"/data.json", "application/json"},
      {"/README", "application/octet-stream"},
      {"/archive.tar.zst", "application/octet-stream"},
      {"/dotted.dir/file", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vessaro::shell::content_type_for(c.path), c.type) << c.path;
  }
}

TEST(EmbeddedAssets, HoldEveryFileOfTheBuildOutputCompressedAndDecompressToTheSameBytes) {
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kFixture)) {
    files += entry.is_regular_file() ? 1 : 0;
  }
  // Equal counts, together with the check that each key has a file, rule out both missing and
  // surplus entries.
  ASSERT_EQ(embedded_assets().size(), files);
  for (const auto& asset : embedded_assets()) {
    const std::string original = read_fixture(asset.path);
    // Also catches a key without a file, because that reads as empty.
    ASSERT_FALSE(original.empty()) << asset.path;
    // Brotli's stream starts with no fixed magic, so check it really is not the plain file.
    EXPECT_NE(std::string(asset.brotli.begin(), asset.brotli.end()), original) << asset.path;
    const auto decompressed = vessaro::shell::decompress(asset);
    ASSERT_TRUE(decompressed.has_value()) << asset.path;
    EXPECT_EQ(*decompressed, original) << asset.path;
  }
}

TEST(EmbeddedAssets, RecordTheSha256OfEachScriptInContentSecurityPolicyForm) {
  for (const auto& asset : embedded_assets()) {
    if (!asset.path.ends_with(".js")) {
      EXPECT_TRUE(asset.csp_hash.empty()) << asset.path;
      continue;
    }
    // The hash covers the script as the page receives it, not its compressed form.
    const std::string script = read_fixture(asset.path);
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(script.data()),
                      static_cast<gssize>(script.size()));
    guint8 digest[32];
    // Goes in as the size of the buffer and comes back as the number of bytes written, 32 for
    // SHA-256.
    gsize length = sizeof digest;
    g_checksum_get_digest(checksum, digest, &length);
    g_checksum_free(checksum);
    gchar* base64 = g_base64_encode(digest, length);
    // EXPECT and not ASSERT, so that a mismatch still reaches the g_free below.
    EXPECT_EQ(asset.csp_hash, std::string("sha256-") + base64) << asset.path;
    g_free(base64);
  }
}

TEST(AssetServing, AnswersARouteWithTheEntryDocumentAsHtml) {
  const auto served = vessaro::shell::serve(embedded_assets(), "/settings");
  ASSERT_TRUE(served.has_value()) << served.error();
  // The answer carries the path of the entry found, not the one requested.
  EXPECT_EQ(served->path, "/index.html");
  EXPECT_EQ(served->content_type, "text/html");
  EXPECT_EQ(served->body, read_fixture("/index.html"));
}

TEST(AssetServing, ReportsACorruptEntryInsteadOfServingGarbage) {
  const std::uint8_t junk[] = {0xff, 0xfe, 0xfd, 0x00, 0x01};
  const vessaro::shell::Asset broken{"/index.html", junk, 100, ""};
  // A table of one entry whose path matches exactly, so the lookup succeeds and only the
  // decompression can fail.
  const auto served = vessaro::shell::serve(AssetTable(&broken, 1), "/index.html");
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error(), "cannot decompress /index.html");
}

}  // namespace
