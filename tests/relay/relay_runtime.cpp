/*
 * Builds the runtime and starts both process-wide clients on its executor at the first call of
 * relay_runtime, hands out that same object from then on, and takes it all down through a global
 * test environment.
 */
#include "relay/relay_runtime.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "bluebubbles/rest_client.hpp"
#include "kestrun_api/client.hpp"

namespace vessaro::testing {
namespace {

std::unique_ptr<fakes::TestRuntime>& holder() {
  static std::unique_ptr<fakes::TestRuntime> runtime;
  return runtime;
}

// The shared clients stay bound to the stopped runtime; no test runs after this.
class StopRelayRuntime : public ::testing::Environment {
 public:
  void TearDown() override {
    // The client goes first, while the executor it was given still exists.
    bluebubbles::shutdown_client();
    holder().reset();
  }
};

[[maybe_unused]] auto* const registered = ::testing::AddGlobalTestEnvironment(new StopRelayRuntime);

}  // namespace

fakes::TestRuntime& relay_runtime() {
  static fakes::TestRuntime* runtime = [] {
    holder() = std::make_unique<fakes::TestRuntime>();
    kestrun_api::init_client(holder()->executor());
    bluebubbles::init_client(holder()->executor());
    return holder().get();
  }();
  return *runtime;
}

}  // namespace vessaro::testing
