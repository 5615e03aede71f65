#include "relay/outbound_support.hpp"

namespace vessaro::testing {

std::unique_ptr<fakes::TestRuntime>& outbound_runtime_holder() {
  static std::unique_ptr<fakes::TestRuntime> holder;
  return holder;
}

namespace {

// The shared clients stay bound to the stopped runtime; no test runs after this.
class StopOutboundRuntime : public ::testing::Environment {
 public:
  void TearDown() override {
    bluebubbles::shutdown_client();
    outbound_runtime_holder().reset();
  }
};

[[maybe_unused]] auto* const registered =
    ::testing::AddGlobalTestEnvironment(new StopOutboundRuntime);

}  // namespace

}  // namespace vessaro::testing
