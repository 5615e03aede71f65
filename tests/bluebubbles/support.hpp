#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bluebubbles/rest_client.hpp"
#include "fakes/fake_bluebubbles.hpp"
#include "fakes/log_recorder.hpp"

namespace vessaro::bluebubbles::testing {

// A fake BlueBubbles, a captured log and the shared client on this test's own runtime.
class ConnectorTest : public ::testing::Test {
 protected:
  ConnectorTest() { init_client(io_.get_executor(), client_settings()); }
  ~ConnectorTest() override { shutdown_client(); }

  // The shared client's settings for this test; the 60 s request limit, kept short here.
  virtual http::ClientSettings client_settings() {
    http::ClientSettings settings = shared_client_settings();
    settings.total_timeout = std::chrono::seconds(5);
    return settings;
  }

  // Runs a coroutine of the connector to its end on this test's runtime.
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    io_.restart();
    io_.run();
    return future.get();
  }

  fakes::LogRecorder logs_;
  boost::asio::io_context io_;
  fakes::FakeBlueBubbles bb_{"fake-bb-password"};
};

}  // namespace vessaro::bluebubbles::testing
