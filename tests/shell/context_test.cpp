/*
 * Checks the application context: its identity and version, the header of each embedded image, and
 * the thread it is built on. The first tests build it directly; the last two go through the
 * dedicated thread, once with success and once with an exception that must end the process.
 */
#include <pthread.h>

#include <cstdint>
#include <stdexcept>

#include <gtest/gtest.h>

#include "shell/context.hpp"

namespace {

using vessaro::shell::AppContext;

// Widens each byte before shifting, as a plain int could overflow at 24 bits. Bytes 00 00 02 00
// give 512. The caller makes sure four bytes are there.
std::uint32_t big_endian(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
         std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

struct Png {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t colour_type = 0;  // 6: RGBA
};

Png read_png_header(std::span<const std::uint8_t> png) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // 33 bytes are the 8-byte signature and the whole first chunk: 4 length, 4 type, 13 data, 4
  // checksum. Anything else gives zeros, which fail the size checks.
  if (png.size() < 33 || !std::equal(std::begin(kSignature), std::end(kSignature), png.begin())) {
    return {};
  }
  return {big_endian(png, 16), big_endian(png, 20), png[25]};
}

TEST(AppContext, CarriesTheIdentityAndAParsedVersion) {
  const AppContext context = vessaro::shell::build_app_context({});
  EXPECT_EQ(context.identity.product_name, "Vessaro");
  EXPECT_EQ(context.identity.version, "1.0.7");
  EXPECT_EQ(context.identity.identifier, "com.vessaro.relay");
  EXPECT_EQ(context.identity.description, "SMS relay for Kestrun — macOS tray app");
  EXPECT_EQ(context.version, (vessaro::shell::Version{1, 0, 7}));
}

TEST(AppContext, EmbedsA512PixelRgbaMenuBarImageAndA32PixelWindowIcon) {
  const AppContext context = vessaro::shell::build_app_context({});
  const Png tray = read_png_header(context.tray.image);
  EXPECT_EQ(tray.width, 512u);
  EXPECT_EQ(tray.height, 512u);
  EXPECT_EQ(tray.colour_type, 6);
  EXPECT_TRUE(context.tray.template_image);
  const Png window = read_png_header(context.window_icon);
  EXPECT_EQ(window.width, 32u);
  EXPECT_EQ(window.height, 32u);
  EXPECT_EQ(window.colour_type, 6);
}

TEST(ContextThread, BuildsTheContextOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  const pthread_t caller = pthread_self();
  bool on_other_thread = false;
  // The callback writes to locals of this test, which is sound because the call returns only once
  // the context is built.
  const AppContext context = vessaro::shell::build_context_on_dedicated_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    on_other_thread = !pthread_equal(pthread_self(), caller);
    return vessaro::shell::build_app_context({});
  });
  EXPECT_TRUE(on_other_thread);
  // 8 x 1024 x 1024 bytes; a larger stack also passes.
  EXPECT_GE(stack, 8388608u);
  EXPECT_EQ(context.window.title, "Vessaro");
}

TEST(ContextThreadDeathTest, ExitsWithStatus101AndOneLineWhenBuildingTheContextFails) {
  // Runs the dying part in a freshly started process, not a bare fork, which matters because it
  // creates a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(vessaro::shell::build_context_on_dedicated_thread(
                  []() -> AppContext { throw std::runtime_error("bad version"); }),
              testing::ExitedWithCode(101),
              "^the generated context panicked during creation: bad version\n$");
}

}  // namespace
