#pragma once

// What the outbound tests share: the runtime, a fake cloud and a fake BlueBubbles on loopback,
// a relay state that is ready to relay, and readers for what reached the cloud.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bluebubbles/rest_client.hpp"
#include "fakes/fake_bluebubbles.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/http_server.hpp"
#include "fakes/log_recorder.hpp"
#include "fakes/recording_sink.hpp"
#include "kestrun_api/client.hpp"
#include "keychain.hpp"
#include "platform/secret_store_memory.hpp"
#include "relay/outbound/sender.hpp"
#include "relay/relay_runtime.hpp"
#include "relay/relay_test_support.hpp"
#include "relay/state.hpp"

namespace vessaro::testing {

inline constexpr std::string_view kPendingPath = "/vessaroOutboundPending";
inline constexpr std::string_view kAckPath = "/vessaroOutboundAck";
inline constexpr std::string_view kAvailabilityPath = "/api/v1/handle/availability/imessage";
inline constexpr std::string_view kApiKey = "key-1";
inline constexpr std::string_view kPhone = "+15551234567";

// Settings that keep a test to milliseconds: `curl` gives up after 1.5 s and the chat-history
// looks after a timed-out send follow at once.
inline relay::OutboundSenderSettings quick_sender_settings() {
  relay::OutboundSenderSettings settings;
  settings.sends.text_time_limit = std::chrono::milliseconds(1500);
  settings.sends.attachment_time_limit = std::chrono::milliseconds(1500);
  settings.sends.verify.first_wait = std::chrono::milliseconds(10);
  settings.sends.verify.second_wait = std::chrono::milliseconds(10);
  settings.attachment_download_timeout = std::chrono::seconds(5);
  settings.ack.wait = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
  return settings;
}

class OutboundFixture : public ::testing::Test {
 protected:
  OutboundFixture() : clock_(std::make_shared<ManualClock>()), state_(clock_) {
    keychain::use_store(store_);
    EXPECT_TRUE(keychain::store_api_key(kApiKey).has_value());
    kestrun_api::set_base_url(cloud_.base_url());
    // Other suites of the binary drop the BlueBubbles client after each of their tests.
    bluebubbles::init_client(runtime_.executor());
    cloud_.set_handler(std::string(kAckPath), [](const fakes::RecordedRequest&) {
      return fakes::Reply::json(200, R"({"ok":true,"already_acked":false})");
    });
    state_.set_bb_config(bb_.config());
    bb_.set_imessage_available(std::string(kPhone), true);
  }

  ~OutboundFixture() override { kestrun_api::set_base_url(std::nullopt); }

  // The acknowledgements the cloud received, in order, as JSON.
  std::vector<nlohmann::json> acks() const {
    std::vector<nlohmann::json> found;
    for (const auto& request : cloud_.requests_to(kAckPath)) {
      found.push_back(nlohmann::json::parse(request.body));
    }
    return found;
  }

  std::size_t availability_probes() { return bb_.http().requests_to(kAvailabilityPath).size(); }

  static kestrun_api::OutboundMessage message(std::string id, std::string body,
                                              std::string type = "") {
    kestrun_api::OutboundMessage m;
    m.message_id = std::move(id);
    m.phone = std::string(kPhone);
    m.body = std::move(body);
    m.type = std::move(type);
    return m;
  }

  static kestrun_api::OutboundAttachment attachment(std::optional<std::string> url,
                                                    std::optional<std::string> filename,
                                                    std::optional<std::string> mime = "image/png") {
    kestrun_api::OutboundAttachment a;
    a.download_url = std::move(url);
    a.filename = std::move(filename);
    a.mime_type = std::move(mime);
    return a;
  }

  fakes::LogRecorder logs_;
  TemporaryHome home_;
  std::shared_ptr<platform::MemorySecretStore> store_ =
      std::make_shared<platform::MemorySecretStore>();
  std::shared_ptr<ManualClock> clock_;
  relay::RelayState state_;
  fakes::FakeCloud cloud_;
  fakes::FakeBlueBubbles bb_;
  fakes::TestRuntime& runtime_ = relay_runtime();
};

}  // namespace vessaro::testing
