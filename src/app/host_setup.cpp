#include "app/host_setup.hpp"

#include <fmt/format.h>

#include "app/log.hpp"
#include "bluebubbles/curl_run.hpp"
#include "keychain.hpp"
#include "log_capture.hpp"
#include "platform/data_dir.hpp"
#include "platform/private_temp.hpp"
#include "relay/outbound/sender.hpp"

namespace vessaro::app {
namespace {

void log(std::string_view level, std::string_view message) {
  log_capture::direct_log(level, kLogTarget, message);
}

// Looked up once, here: a `curl` put into a folder of the search path later is never run.
void find_curl() {
  if (!bluebubbles::curl_program()) {
    log("ERROR",
        "No curl program on the search path: every send through BlueBubbles fails until the "
        "relay is started with one");
  }
}

// Made here, before anything writes in it, so no writer ever makes it readable to all.
void make_data_folder_private() {
  const auto dir = platform::data_dir(keychain::kApplicationId);
  if (!dir) {
    return;
  }
  auto made = platform::make_private_dir(*dir);
  if (made) {
    made = platform::tighten_private_dir(*dir);
  }
  if (!made) {
    log("WARN", fmt::format("Could not make the data folder private: {}", made.error()));
  }
}

void remove_leftover_attachments(const std::optional<std::filesystem::path>& temp_parent) {
  platform::remove_leftover_temp_dirs(temp_parent.value_or(platform::temp_dir()),
                                      relay::kAttachmentFolderPrefix);
}

}  // namespace

void prepare_host(std::optional<std::filesystem::path> temp_parent) {
  find_curl();
  make_data_folder_private();
  remove_leftover_attachments(temp_parent);
}

}  // namespace vessaro::app
