#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/app_handle.hpp"
#include "app/commands.hpp"
#include "fakes/fake_bluebubbles.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/log_recorder.hpp"
#include "fakes/recording_sink.hpp"
#include "fakes/test_runtime.hpp"
#include "platform/secret_store_memory.hpp"

namespace vessaro::app::testing {

// A command's reply as tests compare and print it.
struct Answer {
  bool ok = false;
  std::string text;  // the JSON result, or the error text

  bool has_value() const { return ok; }
  explicit operator bool() const { return ok; }
  const std::string& operator*() const { return text; }
  const std::string& error() const { return text; }

  friend bool operator==(const Answer&, const Answer&) = default;
  friend void PrintTo(const Answer& answer, std::ostream* os) {
    *os << (answer.ok ? "ok: " : "error: ") << answer.text;
  }
};

inline Answer ok(std::string json) {
  return {true, std::move(json)};
}
inline Answer err(std::string text) {
  return {false, std::move(text)};
}

// The runtime of the whole test binary: the process-wide HTTP clients, like the product's, are
// built once on it. It stops when the binary's tests are done (app_fixture.cpp).
fakes::TestRuntime& runtime();

// Waits short enough that a test sees a loop's first cycles within milliseconds.
AppSettings short_settings();

// A fresh program core per test: its own relay state, credential store, fakes of both peers,
// event recorder and background tasks, which are stopped when the test ends.
class AppTest : public ::testing::Test {
 protected:
  AppTest();
  ~AppTest() override;

  // Builds the handle; a test that changes `settings_` does so before the first call.
  const AppHandle& app();

  // The relay state of `app()`; copies share the record.
  relay::RelayState state() { return app().state; }

  // One command call through the dispatcher, waited for.
  Answer call(std::string_view name, std::string_view args_json = "{}");

  // A stored credential as the store holds it.
  std::optional<std::string> stored(std::string_view account);
  void store(std::string_view account, std::string_view value);

  // Polls `done` every few milliseconds for up to `limit`.
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

  fakes::LogRecorder logs_;
  std::shared_ptr<platform::MemorySecretStore> store_ =
      std::make_shared<platform::MemorySecretStore>();
  fakes::FakeCloud cloud_;
  fakes::FakeBlueBubbles bb_;
  std::shared_ptr<vessaro::testing::RecordingSink> sink_ =
      std::make_shared<vessaro::testing::RecordingSink>();
  AppSettings settings_ = short_settings();

 private:
  std::optional<AppHandle> app_;
};

}  // namespace vessaro::app::testing
