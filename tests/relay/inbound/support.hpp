#pragma once

// What the inbound and catch-up tests share: a fake cloud and a fake BlueBubbles on loopback,
// an in-memory credential store holding an API key, a relay state on a manual clock that is
// ready to relay, and readers for what reached the cloud.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bluebubbles/rest_client.hpp"
#include "fakes/fake_bluebubbles.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/log_recorder.hpp"
#include "fakes/recording_sink.hpp"
#include "kestrun_api/client.hpp"
#include "keychain.hpp"
#include "platform/secret_store_memory.hpp"
#include "relay/relay_runtime.hpp"
#include "relay/relay_test_support.hpp"
#include "relay/state.hpp"

namespace vessaro::testing::inbound {

inline constexpr std::string_view kApiKey = "key-1";
inline constexpr std::string_view kPhone = "+15551234567";

// The cloud client is process-wide and can be built only once, so these tests share the relay
// test binary's one runtime.
inline fakes::TestRuntime& runtime() {
  return relay_runtime();
}

class InboundFixture : public ::testing::Test {
 protected:
  InboundFixture() : clock_(std::make_shared<ManualClock>()), state_(clock_) {
    keychain::use_store(store_);
    EXPECT_TRUE(keychain::store_api_key(kApiKey).has_value());
    relay_id_ = keychain::get_relay_id().value();
    kestrun_api::set_base_url(cloud_.base_url());
    bluebubbles::init_client(runtime().executor());
    state_.update_org_info(kestrun_api::PingResponse{
        .org_id = "org_1", .org_name = "Test Org", .flows = {}, .relay_phone = std::nullopt});
    state_.set_bb_config(bb_.config());
    state_.set_bb_connected(true);
  }
  ~InboundFixture() override { bluebubbles::shutdown_client(); }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return runtime().run(std::move(task));
  }

  // The bodies the cloud received on `path`, in order, as JSON.
  std::vector<nlohmann::json> bodies(std::string_view path) const {
    std::vector<nlohmann::json> found;
    for (const auto& request : cloud_.requests_to(path)) {
      found.push_back(nlohmann::json::parse(request.body));
    }
    return found;
  }
  std::vector<nlohmann::json> inbound_posts() const {
    return bodies(fakes::FakeCloud::kInboundMessage);
  }
  std::vector<nlohmann::json> acks() const { return bodies(fakes::FakeCloud::kOutboundAck); }

  void remove_api_key() { ASSERT_TRUE(keychain::delete_api_key().has_value()); }

  fakes::LogRecorder logs_;
  TemporaryHome home_;
  std::shared_ptr<platform::MemorySecretStore> store_ =
      std::make_shared<platform::MemorySecretStore>();
  std::shared_ptr<ManualClock> clock_;
  relay::RelayState state_;
  std::string relay_id_;
  RecordingSink sink_;
  fakes::FakeCloud cloud_;
  fakes::FakeBlueBubbles bb_;
};

}  // namespace vessaro::testing::inbound
