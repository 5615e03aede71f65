#include "app/host_setup.hpp"

#include "app/log.hpp"
#include "bluebubbles/curl_run.hpp"
#include "log_capture.hpp"

namespace vessaro::app {
namespace {

// Looked up once, here: a `curl` put into a folder of the search path later is never run.
void find_curl() {
  if (!bluebubbles::curl_program()) {
    log_capture::direct_log("ERROR", kLogTarget,
                            "No curl program on the search path: every send through BlueBubbles "
                            "fails until the relay is started with one");
  }
}

}  // namespace

void prepare_host() {
  find_curl();
}

}  // namespace vessaro::app
