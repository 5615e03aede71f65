// The real `vessaro` binary driven through its window the way a user does: the test reads the
// page through the accessibility tree that WebKitGTK publishes, presses its buttons and types
// into its inputs, and checks what the fake cloud (on the local emulator's address) and the fake
// BlueBubbles received. Each journey leaves a picture of its end state in the build tree.
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_bluebubbles.hpp"
#include "fakes/fake_cloud.hpp"
#include "keychain.hpp"
#include "platform/data_dir.hpp"
#include "platform/secret_store.hpp"
#include "program/accessible_window.hpp"
#include "program/program_process.hpp"

namespace vessaro::program_testing {
namespace {

using namespace std::chrono_literals;
using fakes::FakeCloud;
using fakes::Reply;
using Json = nlohmann::json;

// The local emulator's address, which the Settings switch points the program at.
constexpr std::uint16_t kEmulatorPort = 8787;
constexpr std::uint16_t kWebhookPort = 7829;
constexpr const char* kEmulatorUrl = "http://127.0.0.1:8787";
// Generous: a launch under the address sanitizer takes a while to show its page.
constexpr auto kWait = 60s;

constexpr const char* kApiKey = "kst_Journey0123456789abcdefghijklmnopqrstuvwxyzABC-_";
constexpr const char* kBbPassword = "fake-bb-password";
constexpr const char* kOrgName = "Harbour Lettings";
constexpr const char* kLeadName = "Ada Lovelace";
constexpr const char* kLeadPhone = "+15551234567";

constexpr const char* kAccounts[] = {"api_key",          "bluebubbles_host",
                                     "bluebubbles_port", "bluebubbles_password",
                                     "relay_id",         "webhook_token"};

Query heading(std::string text) {
  return {ATSPI_ROLE_HEADING, std::move(text)};
}
Query button(std::string text) {
  return {ATSPI_ROLE_PUSH_BUTTON, std::move(text)};
}
Query link(std::string text) {
  return {ATSPI_ROLE_LINK, std::move(text)};
}
Query entry(std::string name) {
  return {ATSPI_ROLE_ENTRY, std::move(name)};
}
Query paragraph(std::string text, bool partial = false) {
  return {ATSPI_ROLE_PARAGRAPH, std::move(text), partial};
}

// A message of the open conversation, by who wrote it and what it says.
Query message(std::string said) {
  return {ATSPI_ROLE_LIST_ITEM, std::move(said), true};
}

std::string describe(const Query& query) {
  gchar* role = atspi_role_get_name(query.role);
  std::string text =
      std::string("a ") + (role != nullptr ? role : "node") + " labelled '" + query.label + "'";
  g_free(role);
  return text;
}

class WindowJourney : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = program_unavailable()) {
      GTEST_SKIP() << *reason;
    }
    // The previous journey's program may take a moment to let go of its port.
    if (!eventually([] { return port_is_free(kEmulatorPort) && port_is_free(kWebhookPort); },
                    10s)) {
      GTEST_SKIP() << "ports 8787 and 7829 are taken (no private network namespace here)";
    }
    store_ = platform::make_libsecret_store();
    keychain::use_store(store_);
    forget_everything();
    // A new user's data folder too: what other tests' runs recorded there (sends, the watch
    // file) is not this user's.
    if (auto folder = platform::data_dir(keychain::kApplicationId)) {
      std::filesystem::remove_all(*folder);
    }
    cloud_ = std::make_unique<FakeCloud>(kEmulatorPort);
    cloud_->set_reply(
        FakeCloud::kPing,
        Reply::json(200,
                    Json{{"org_id", "org_7"},
                         {"org_name", kOrgName},
                         {"flows", {{{"id", "flow_1"}, {"name", "Lettings"}, {"lead_count", 1}}}}}
                        .dump()));
    cloud_->set_reply(FakeCloud::kLeads, Reply::json(200, R"({"leads":[{"id":"lead_1",
        "name":"Ada Lovelace","phone":"+15551234567","flow_id":"flow_1","flow_name":"Lettings",
        "status_name":"Viewing booked","needs_reply":true,"responded_count":1,
        "last_message_preview":"Is the flat still available?","last_message_at":null}],
        "next_cursor":null})"));
    cloud_->set_reply(FakeCloud::kMessageHistory, Reply::json(200, R"({"messages":[
        {"id":"h1","direction":"outbound","body":"Hello Ada, thanks for your enquiry.",
         "phone":"+15551234567","timestamp":"2026-12-24T09:00:00Z","status":"delivered"},
        {"id":"h2","direction":"inbound","body":"Is the flat still available?",
         "phone":"+15551234567","timestamp":"2026-12-24T09:05:00Z","status":"received"}],
        "has_more":false})"));
  }

  void TearDown() override {
    if (HasFailure() && program_) {
      shoot(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
            "-failed");
    }
    program_.reset();
    if (store_) {
      forget_everything();
      keychain::use_store(nullptr);
    }
  }

  // The keyring as a new user's: none of our items.
  void forget_everything() {
    for (const char* account : kAccounts) {
      (void)store_->remove(keychain::kApplicationId, account);
    }
  }

  // What a first run through the window leaves behind.
  void store_settings() {
    ASSERT_TRUE(keychain::store_api_key(kApiKey));
    ASSERT_TRUE(keychain::store_bb_host("127.0.0.1"));
    ASSERT_TRUE(keychain::store_bb_port(bb_.port()));
    ASSERT_TRUE(keychain::store_bb_password(kBbPassword));
  }

  std::optional<std::string> stored(const char* account) {
    auto value = store_->find(keychain::kApplicationId, account);
    return value ? *value : std::nullopt;
  }

  // The cloud setting is never stored, so a relaunch starts at the emulator only when asked.
  bool launch(bool at_emulator) {
#ifndef VESSARO_PROGRAM
    return false;
#else
    program_.reset();
    std::vector<std::string> env;
    if (at_emulator) {
      env.push_back(std::string("VESSARO_TEST_BASE_URL=") + kEmulatorUrl);
    }
    const auto output = std::filesystem::path(::testing::TempDir()) /
                        ("vessaro-journey-" + std::to_string(::getpid()) + "-" +
                         std::to_string(++launches_) + ".txt");
    // The window must publish its page on the accessibility bus.
    program_ = std::make_unique<Program>(VESSARO_PROGRAM, env, output,
                                         std::vector<std::string>{"NO_AT_BRIDGE"});
    return program_->started();
#endif
  }

  Node shown(const Query& query) {
    Node node = window_.wait_for(query, kWait);
    if (!node) {
      ADD_FAILURE() << "the window never showed " << describe(query) << "\n"
                    << window_.dump() << "--- program output ---\n"
                    << (program_ ? program_->output() : "");
    }
    return node;
  }

  bool gone(const Query& query) {
    if (window_.wait_gone(query, kWait)) {
      return true;
    }
    ADD_FAILURE() << "the window still shows " << describe(query) << "\n" << window_.dump();
    return false;
  }

  bool press(const Query& query) {
    Node node = shown(query);
    if (node && node.press()) {
      return true;
    }
    ADD_FAILURE() << "could not press " << describe(query);
    return false;
  }

  // The number on the Dashboard's counter card labelled `label` (the card's description).
  std::optional<int> counter(const std::string& label) {
    Node card = window_.find({ATSPI_ROLE_PANEL, label});
    try {
      return card ? std::optional<int>(std::stoi(card.description())) : std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // The live region named `name` (the header's "Organisation" and "Connection status") comes to
  // say `text`.
  bool status_says(const std::string& name, const std::string& text) {
    if (window_.wait_until(
            [&] {
              return window_.find({ATSPI_ROLE_STATUS_BAR, name}).text() == text;
            },
            kWait)) {
      return true;
    }
    ADD_FAILURE() << "'" << name << "' never said '" << text << "'\n" << window_.dump();
    return false;
  }

  bool counter_shows(const std::string& label, int value) {
    return window_.wait_until([&] { return counter(label) == value; }, kWait);
  }

  void shoot(const std::string& name) {
#ifdef VESSARO_SCREENSHOT_DIR
    const auto path = std::filesystem::path(VESSARO_SCREENSHOT_DIR) / (name + ".png");
    EXPECT_TRUE(window_.screenshot(path)) << path;
#endif
  }

  std::size_t requests_to(std::string_view path) {
    return cloud_->requests_to(path).size();
  }

  std::shared_ptr<platform::SecretStore> store_;
  fakes::FakeBlueBubbles bb_{kBbPassword};
  std::unique_ptr<FakeCloud> cloud_;
  std::unique_ptr<Program> program_;
  AccessibleWindow window_;
  int launches_ = 0;
};

// A new user: Setup, the emulator switch in Settings, an invalid and then a valid key, the
// BlueBubbles details, the Dashboard. Then a relaunch with what the window stored opens on the
// Dashboard with the organisation and its leads, and keeps fetching them.
TEST_F(WindowJourney, FirstRunSetsUpThroughTheWindowAndARelaunchOpensOnTheDashboard) {
  ASSERT_TRUE(launch(/*at_emulator=*/false));
  ASSERT_TRUE(shown(heading("Welcome to Vessaro")));

  ASSERT_TRUE(press(link("Settings")));
  ASSERT_TRUE(shown(heading("Settings")));
  Node emulator = shown({ATSPI_ROLE_TOGGLE_BUTTON, "Local Emulator"});
  ASSERT_TRUE(emulator);
  EXPECT_FALSE(emulator.has_state(ATSPI_STATE_CHECKED));
  ASSERT_TRUE(emulator.press());
  ASSERT_TRUE(window_.wait_until([&] { return emulator.has_state(ATSPI_STATE_CHECKED); }, kWait));
  Node base_url = shown(entry("Base URL"));
  ASSERT_TRUE(window_.wait_until([&] { return base_url.text() == kEmulatorUrl; }, kWait))
      << window_.dump();

  // Still no key: back from Settings is back to Setup.
  ASSERT_TRUE(press(link("← Back")));
  ASSERT_TRUE(shown(heading("Welcome to Vessaro")));
  ASSERT_TRUE(press(button("Get Started")));
  Node key = shown(entry("API key"));
  ASSERT_TRUE(key);
  ASSERT_TRUE(key.type("kst_tooshort"));
  ASSERT_TRUE(shown(paragraph("Key should start with kst_ followed by 48 characters.")));
  Node verify = shown(button("Verify & Connect"));
  EXPECT_FALSE(verify.has_state(ATSPI_STATE_ENABLED));
  EXPECT_EQ(requests_to(FakeCloud::kPing), 0U);

  ASSERT_TRUE(key.replace_text(std::string("  ") + kApiKey + " "));
  ASSERT_TRUE(gone(paragraph("Key should start with", true)));
  ASSERT_TRUE(window_.wait_until([&] { return verify.has_state(ATSPI_STATE_ENABLED); }, kWait));
  ASSERT_TRUE(verify.press());
  ASSERT_TRUE(shown(heading("You're Connected!")));
  ASSERT_TRUE(shown({ATSPI_ROLE_SECTION, kOrgName}));
  EXPECT_TRUE(status_says("Organisation", kOrgName));
  EXPECT_TRUE(status_says("Connection status", "Connected"));
  // Saved trimmed, and checked with the emulator.
  EXPECT_EQ(stored("api_key"), kApiKey);
  const auto pings = cloud_->requests_to(FakeCloud::kPing);
  ASSERT_FALSE(pings.empty());
  EXPECT_EQ(pings.front().header("Authorization"), std::string("Bearer ") + kApiKey);

  ASSERT_TRUE(press(link("Settings")));
  Node port = shown({ATSPI_ROLE_ENTRY, "Port", true});
  ASSERT_TRUE(port);
  ASSERT_TRUE(port.replace_text(std::to_string(bb_.port())));
  Node password = shown({ATSPI_ROLE_PASSWORD_TEXT, "Password", true});
  ASSERT_TRUE(password);
  ASSERT_TRUE(password.type(kBbPassword));
  ASSERT_TRUE(press(button("Connect")));
  ASSERT_TRUE(shown({ATSPI_ROLE_STATUS_BAR, "BlueBubbles connected successfully."}));
  EXPECT_EQ(stored("bluebubbles_host"), "127.0.0.1");
  EXPECT_EQ(stored("bluebubbles_port"), std::to_string(bb_.port()));
  EXPECT_EQ(stored("bluebubbles_password"), kBbPassword);
  const auto infos = bb_.http().requests_to("/api/v1/server/info");
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.front().query_value("password"), kBbPassword);

  ASSERT_TRUE(press(link("← Back")));
  ASSERT_TRUE(shown(button(kLeadName)));
  EXPECT_TRUE(counter_shows("Relayed Today", 0)) << window_.dump();
  shoot("1-first-run");

  // The relaunch: the stored key and BlueBubbles settings, the emulator asked for at start.
  program_->stop();
  cloud_->clear_requests();
  ASSERT_TRUE(launch(/*at_emulator=*/true));
  ASSERT_TRUE(shown(button(kLeadName)));
  EXPECT_FALSE(window_.find(heading("Welcome to Vessaro")));
  EXPECT_TRUE(counter_shows("Relayed Today", 0)) << window_.dump();
  EXPECT_TRUE(counter_shows("Failed", 0)) << window_.dump();
  EXPECT_TRUE(status_says("Organisation", kOrgName));
  EXPECT_TRUE(status_says("Connection status", "Connected"));
  // The Dashboard keeps the list fresh: another fetch comes after the list is shown.
  const std::size_t fetched = requests_to(FakeCloud::kLeads);
  EXPECT_GE(fetched, 1U);
  EXPECT_TRUE(eventually([&] { return requests_to(FakeCloud::kLeads) > fetched; }, kWait));
  shoot("2-relaunch");

  // The Logs tab reads the core's log: start-up's own line is there.
  ASSERT_TRUE(press({ATSPI_ROLE_PAGE_TAB, "Logs"}));
  EXPECT_TRUE(shown({ATSPI_ROLE_LIST_ITEM, "Restored BlueBubbles config from Keychain", true}));
  shoot("2-relaunch-logs");
}

// The first ping comes 2 s after start, often before the page listens for its event (a slow
// launch, a busy machine): the flow filter offers the organisation's flows within a second of the
// Dashboard knowing the organisation, at every launch. A keyboard user picks the first flow, and
// the leads are asked for by that flow.
TEST_F(WindowJourney, TheFlowFilterOffersTheOrganisationsFlowsFromTheFirstSecond) {
  store_settings();
  for (int launch_number = 1; launch_number <= 2; ++launch_number) {
    SCOPED_TRACE(launch_number);
    cloud_->clear_requests();
    ASSERT_TRUE(launch(/*at_emulator=*/true));
    ASSERT_TRUE(shown(button(kLeadName)));
    ASSERT_TRUE(status_says("Organisation", kOrgName));
    Node filter = shown({ATSPI_ROLE_COMBO_BOX, "Flow"});
    ASSERT_TRUE(filter);
    ASSERT_TRUE(filter.press_down());
    const auto by_flow = [&] {
      for (const auto& request : cloud_->requests_to(FakeCloud::kLeads)) {
        if (request.query_value("flow_id") == "flow_1") {
          return true;
        }
      }
      return false;
    };
    EXPECT_TRUE(eventually(by_flow, 1s)) << window_.dump();
    shoot("6-flows-at-launch-" + std::to_string(launch_number));
    program_->stop();
  }
}

// A message queued at the cloud goes out through BlueBubbles, is acknowledged once, and the
// Dashboard's "Relayed Today" goes from 0 to 1.
TEST_F(WindowJourney, AQueuedCloudMessageIsRelayedAndTheDashboardCountsIt) {
  store_settings();
  // Queued once released, and pending until acknowledged, like the cloud's queue: the
  // Dashboard's own look at the queue (its "Pending" counter) takes nothing away.
  std::atomic<bool> release = false;
  cloud_->set_handler(FakeCloud::kOutboundPending, [&](const fakes::RecordedRequest&) {
    if (release && cloud_->requests_to(FakeCloud::kOutboundAck).empty()) {
      return Reply::json(200, R"({"messages":[{"message_id":"m1","phone":"+15551234567",
          "body":"Your viewing is at 3pm","type":"imessage","lead_name":"Ada Lovelace"}],
          "watch_phones":[]})");
    }
    return Reply::json(200, R"({"messages":[],"watch_phones":[]})");
  });
  ASSERT_TRUE(launch(/*at_emulator=*/true));
  ASSERT_TRUE(shown(button(kLeadName)));
  ASSERT_TRUE(counter_shows("Relayed Today", 0)) << window_.dump();

  // Like the real server, BlueBubbles posts its copy of the sent message to our webhook.
  ASSERT_TRUE(eventually([&] { return !bb_.webhooks().empty(); }, kWait)) << program_->output();
  bb_.script_sends({.webhook_url = bb_.webhooks()[0]["url"].get<std::string>(),
                    .webhook_timing = fakes::WebhookTiming::AfterReply});
  release = true;

  EXPECT_TRUE(counter_shows("Relayed Today", 1)) << window_.dump();
  const auto sends = bb_.sends();
  ASSERT_EQ(sends.size(), 1U);
  EXPECT_EQ(sends[0].chat_guid, "iMessage;-;+15551234567");
  EXPECT_EQ(sends[0].message, "Your viewing is at 3pm");
  // BlueBubbles' copy arrives after the send settled: the relay drops it rather than count or
  // acknowledge the message a second time.
  ASSERT_TRUE(eventually(
      [&] { return program_->output().find("no matching pending entry") != std::string::npos; },
      kWait))
      << program_->output();
  const auto acks = cloud_->requests_to(FakeCloud::kOutboundAck);
  ASSERT_EQ(acks.size(), 1U);
  EXPECT_EQ(Json::parse(acks[0].body)["status"], "sent");
  EXPECT_EQ(counter("Relayed Today"), 1);
  EXPECT_EQ(counter("Failed"), 0);
  shoot("3-relayed");
}

// A lead's conversation shows its history; a reply typed and sent goes to BlueBubbles once and
// shows as the latest message of that conversation.
TEST_F(WindowJourney, AReplyFromALeadsConversationReachesBlueBubblesOnceAndShowsItsEcho) {
  store_settings();
  ASSERT_TRUE(launch(/*at_emulator=*/true));
  ASSERT_TRUE(press(button(kLeadName)));
  ASSERT_TRUE(shown(message("Lead: Is the flat still available?")));
  ASSERT_TRUE(shown(message("You: Hello Ada, thanks for your enquiry.")));
  const auto histories = cloud_->requests_to(FakeCloud::kMessageHistory);
  ASSERT_FALSE(histories.empty());
  EXPECT_EQ(histories.back().query_value("lead_id"), "lead_1");
  EXPECT_EQ(histories.back().query_value("flow_id"), "flow_1");

  Node compose = shown(entry("Message"));
  ASSERT_TRUE(compose);
  // BlueBubbles settings are restored by start-up, which may still be running.
  ASSERT_TRUE(eventually([&] { return !bb_.http().requests().empty(); }, kWait));
  ASSERT_TRUE(compose.type("See you at the viewing"));
  ASSERT_TRUE(press(button("Send")));
  ASSERT_TRUE(shown(message("You: See you at the viewing")));
  ASSERT_TRUE(window_.wait_until([&] { return compose.text().empty(); }, kWait)) << window_.dump();

  const auto sends = bb_.sends();
  ASSERT_EQ(sends.size(), 1U);
  EXPECT_EQ(sends[0].message, "See you at the viewing");
  EXPECT_EQ(sends[0].chat_guid, "iMessage;-;+15551234567");
  EXPECT_EQ(window_.find_all(message("You: See you at the viewing")).size(), 1U) << window_.dump();
  shoot("4-conversation");
}

// The cloud refuses the stored key: the Dashboard shows the invalid-key state and offers to
// update the key, which leads to Settings.
TEST_F(WindowJourney, ARefusedKeyShowsTheInvalidKeyStateWithUpdateApiKey) {
  store_settings();
  cloud_->set_reply(FakeCloud::kPing, Reply::json(401, R"({"error":"invalid_api_key"})"));
  ASSERT_TRUE(launch(/*at_emulator=*/true));
  ASSERT_TRUE(shown({ATSPI_ROLE_SECTION, "API key is invalid or expired."}));
  EXPECT_TRUE(status_says("Connection status", "Error"));
  Node update = shown(button("Update API Key"));
  ASSERT_TRUE(update);
  const auto pings = cloud_->requests_to(FakeCloud::kPing);
  ASSERT_FALSE(pings.empty());
  EXPECT_EQ(pings.front().header("Authorization"), std::string("Bearer ") + kApiKey);
  EXPECT_EQ(requests_to(FakeCloud::kOutboundAck), 0U);
  shoot("5-invalid-key");
  ASSERT_TRUE(update.press());
  EXPECT_TRUE(shown(heading("Settings")));
}

// Another program holds the webhook port when the relay starts: the Dashboard says so in its
// problem banner instead of a bare "Offline", and the problem goes once the port is free and the
// relay has bound it.
TEST_F(WindowJourney, AHeldWebhookPortIsShownUntilTheRelayBindsIt) {
  store_settings();
  boost::asio::io_context io;
  auto holder = std::make_unique<boost::asio::ip::tcp::acceptor>(
      io, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), kWebhookPort});
  // Else the program would inherit the listener, and keep the port held after the test let go.
  ASSERT_EQ(::fcntl(holder->native_handle(), F_SETFD, FD_CLOEXEC), 0);
  ASSERT_TRUE(launch(/*at_emulator=*/true));
  ASSERT_TRUE(shown({ATSPI_ROLE_SECTION, "Port 7829 is in use by another program"}));
  EXPECT_TRUE(status_says("Connection status", "Error"));
  shoot("6-webhook-port-held");

  holder.reset();
  EXPECT_TRUE(gone({ATSPI_ROLE_SECTION, "Port 7829 is in use by another program"}));
  EXPECT_TRUE(status_says("Connection status", "Connected"));
}

}  // namespace
}  // namespace vessaro::program_testing
