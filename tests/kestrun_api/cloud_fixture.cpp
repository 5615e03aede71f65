/*
 * Keeps the test runtime in a function-local static and destroys it from a global test environment
 * after the last test has run.
 */
#include "cloud_fixture.hpp"

namespace vessaro::kestrun_api::testing {

std::unique_ptr<fakes::TestRuntime>& runtime_holder() {
  static std::unique_ptr<fakes::TestRuntime> holder;
  return holder;
}

namespace {

class StopRuntime : public ::testing::Environment {
 public:
  void TearDown() override { runtime_holder().reset(); }
};

[[maybe_unused]] auto* const registered = ::testing::AddGlobalTestEnvironment(new StopRuntime);

}  // namespace

}  // namespace vessaro::kestrun_api::testing
