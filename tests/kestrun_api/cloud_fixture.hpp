#pragma once

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "fakes/fake_cloud.hpp"
#include "fakes/test_runtime.hpp"
#include "kestrun_api/client.hpp"

namespace vessaro::kestrun_api::testing {

// The shared client, like the product's, lives on one runtime for the whole test binary; its
// time-outs are short so the time-out tests take milliseconds. The runtime stops when the
// binary's tests are done (cloud_fixture.cpp); the shared client is never destroyed.
std::unique_ptr<fakes::TestRuntime>& runtime_holder();

inline fakes::TestRuntime& runtime() {
  static fakes::TestRuntime* runtime = [] {
    auto& holder = runtime_holder();
    holder = std::make_unique<fakes::TestRuntime>();
    init_client(holder->executor(),
                CloudSettings{.connect_timeout = std::chrono::milliseconds(300),
                              .total_timeout = std::chrono::milliseconds(800),
                              .max_idle_connections = 2,
                              .upload_connect_timeout = std::chrono::milliseconds(300),
                              .upload_total_timeout = std::chrono::milliseconds(800)});
    return holder.get();
  }();
  return *runtime;
}

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime();
    set_base_url(cloud_.base_url());
  }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return runtime().run(std::move(task));
  }

  fakes::FakeCloud cloud_;
};

}  // namespace vessaro::kestrun_api::testing
