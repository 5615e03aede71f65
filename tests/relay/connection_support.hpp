#pragma once

// What the tests of the connection loops and the availability checks share: one runtime for the
// whole test binary (the cloud client, as in the product, is built once and bound to it), and a
// driver that passes over a loop's waits at once, records them and ends the loop at a chosen
// wait.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bluebubbles/rest_client.hpp"
#include "clock.hpp"
#include "fakes/fake_bluebubbles.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/log_recorder.hpp"
#include "fakes/recording_sink.hpp"
#include "fakes/test_runtime.hpp"
#include "kestrun_api/client.hpp"
#include "kestrun_api/wire_types.hpp"
#include "keychain.hpp"
#include "platform/secret_store_memory.hpp"
#include "relay/state.hpp"

namespace vessaro::testing {

class LoopsRuntime : public ::testing::Environment {
 public:
  static fakes::TestRuntime& get() {
    std::call_once(once_, [] {
      runtime_ = std::make_unique<fakes::TestRuntime>();
      kestrun_api::init_client(runtime_->executor());
    });
    return *runtime_;
  }

  // The shared clients stay bound to the stopped runtime; no test runs after this.
  void TearDown() override {
    if (runtime_) {
      bluebubbles::shutdown_client();
      runtime_.reset();
    }
  }

 private:
  static inline std::once_flag once_;
  static inline std::unique_ptr<fakes::TestRuntime> runtime_;
};

[[maybe_unused]] inline auto* const loops_runtime_registered =
    ::testing::AddGlobalTestEnvironment(new LoopsRuntime);

// Thrown by the wait hook to end a loop.
struct StopLoop {};

// Hands a loop a wait hook that records every wait and passes over it in a millisecond (so the
// fakes and other tasks get to run). The `stop_at`-th wait (counting from 1) ends the loop
// instead. With a clock, each wait moves it on by the wait's length, so expiries see the time
// the loop believes has passed.
class LoopDriver {
 public:
  using Hook = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
  // Runs before a wait returns: the index of the wait (from 1) and its length.
  using OnWait = std::function<void(std::size_t, std::chrono::milliseconds)>;

  explicit LoopDriver(std::size_t stop_at, std::shared_ptr<ManualClock> clock = nullptr)
      : stop_at_(stop_at), clock_(std::move(clock)) {}

  void on_wait(OnWait hook) { on_wait_ = std::move(hook); }

  Hook hook() {
    return [this](std::chrono::milliseconds wait) -> boost::asio::awaitable<void> {
      std::size_t index = 0;
      {
        std::lock_guard lock(mutex_);
        waits_.push_back(wait);
        index = waits_.size();
      }
      if (index >= stop_at_) {
        throw StopLoop{};
      }
      if (clock_) {
        clock_->advance(wait);
      }
      if (on_wait_) {
        on_wait_(index, wait);
      }
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                      std::chrono::milliseconds(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    };
  }

  // Runs the loop on the binary's runtime until it reaches its last wait.
  void run(boost::asio::awaitable<void> loop) {
    LoopsRuntime::get().run(until_stopped(std::move(loop)));
  }

  // Every wait asked for so far, the last (stopping) one included.
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  static boost::asio::awaitable<void> until_stopped(boost::asio::awaitable<void> loop) {
    try {
      co_await std::move(loop);
    } catch (const StopLoop&) {
    }
  }

  std::size_t stop_at_;
  std::shared_ptr<ManualClock> clock_;
  OnWait on_wait_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> waits_;
};

inline constexpr std::string_view kApiKey = "key-1";

// A relay with an API key in an in-memory credential store, a manual clock, the fake cloud and
// the fake BlueBubbles on loopback, and recorders for events and log lines. Nothing is marked
// ready: each test sets what it is about.
class LoopsTest : public ::testing::Test {
 protected:
  LoopsTest() : clock_(std::make_shared<ManualClock>()), state_(clock_) {
    LoopsRuntime::get();
    keychain::use_store(store_);
    EXPECT_TRUE(keychain::store_api_key(kApiKey).has_value());
    kestrun_api::set_base_url(cloud_.base_url());
    bluebubbles::init_client(LoopsRuntime::get().executor());
  }

  // The relay as the ping and health loops leave it when both links are up.
  void make_ready() {
    state_.update_org_info(organisation());
    state_.set_bb_config(bb_.config());
    state_.set_bb_connected(true);
  }

  static kestrun_api::PingResponse organisation() {
    kestrun_api::PingResponse org;
    org.org_id = "org-1";
    org.org_name = "Acme";
    return org;
  }

  fakes::LogRecorder logs_;
  std::shared_ptr<platform::MemorySecretStore> store_ =
      std::make_shared<platform::MemorySecretStore>();
  std::shared_ptr<ManualClock> clock_;
  relay::RelayState state_;
  fakes::FakeCloud cloud_;
  fakes::FakeBlueBubbles bb_;
  RecordingSink sink_;
};

}  // namespace vessaro::testing
