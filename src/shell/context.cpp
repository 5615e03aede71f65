/*
 * Assembles the fixed description of the application and runs that assembly on a separate thread.
 * build_context_on_dedicated_thread hands the caller's function to the new thread through a
 * ContextJob on its own stack and takes the result from that same object after the join.
 * build_app_context fits as such a function once its asset table is bound; a version constant that
 * does not parse surfaces there as an exception.
 */
#include "shell/context.hpp"

#include <pthread.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "kestrun_api/operations.hpp"
#include "keychain.hpp"
#include "shell/icons.hpp"

namespace vessaro::shell {

namespace {

// The ping reports the same version to the cloud, so both read the one constant.
constexpr std::string_view kVersion = kestrun_api::kAppVersion;
constexpr std::size_t kContextStackSize = 8388608;

// std::from_chars takes bare digits, so a sign, a space or a value too large for unsigned is
// refused. "1.4.12" gives 1, 4 and 12; "1.4" fails at the second dot and "1.4.0-rc" at the
// trailing text.
Version parse_version(std::string_view text) {
  Version version;
  unsigned* parts[] = {&version.major, &version.minor, &version.patch};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at == end || *at != '.')
        throw std::invalid_argument("version needs three parts");
      ++at;
    }
    const auto [next, ec] = std::from_chars(at, end, *parts[i]);
    if (ec != std::errc{} || next == at)
      throw std::invalid_argument("version part is no number");
    at = next;
  }
  if (at != end)
    throw std::invalid_argument("version has trailing text");
  return version;
}

struct ContextJob {
  std::function<AppContext()> build;
  std::optional<AppContext> context;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // Named after its job, so it reads well in a debugger or in top.
  pthread_setname_np(pthread_self(), "context-create");
  try {
    job->context = job->build();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the generated context panicked during creation: %s\n", e.what());
    std::fflush(stderr);
    // _exit runs no exit handlers or static destructors and flushes no stdio, hence the fflush
    // before it.
    _exit(101);
  } catch (...) {
    std::fputs("the generated context panicked during creation\n", stderr);
    std::fflush(stderr);
    _exit(101);
  }
  return nullptr;
}

}  // namespace

void panic(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

// The asset table and the icons are held as spans, not copied, so their bytes must outlive the
// context.
AppContext build_app_context(AssetTable assets) {
  const Icons icons = embedded_icons();
  return AppContext{
      .identity = {.product_name = "Vessaro",
                   .version = kVersion,
                   .identifier = keychain::kApplicationId,
                   .description = "SMS relay for Kestrun — macOS tray app"},
      .version = parse_version(kVersion),
      .window = {.label = "main",
                 .entry = "index.html",
                 .title = "Vessaro",
                 .width = 900,
                 .height = 640,
                 .min_width = 600,
                 .min_height = 480,
                 .centred = true},
      .tray = {.image = icons.tray, .template_image = true, .tooltip = "Vessaro — SMS Relay"},
      .window_icon = icons.window,
      .assets = assets,
  };
}

AppContext build_context_on_dedicated_thread(std::function<AppContext()> build) {
  ContextJob job{std::move(build), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread{};
  if (rc == 0)
    rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  // pthread calls return the error number instead of setting errno, so rc is what strerror needs.
  if (rc != 0)
    panic(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  // The thread works on `job` in this frame, so the join must come before the return. A build that
  // throws ends the process, so past this line the context is filled.
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

}  // namespace vessaro::shell
