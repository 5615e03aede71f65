#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <curl/curl.h>

#include "app/startup.hpp"
#include "app_fixture.hpp"
#include "keychain.hpp"

namespace vessaro::app::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// Used both where the line must appear and where it must not, so a change of wording fails the
// first kind of test and cannot slip past the second.
constexpr std::string_view kRestored = "Restored BlueBubbles config from Keychain";

// The order is part of the expectation. The first entry is the start-up task itself and the other
// seven are the loops; a test below relies on that when it inserts a further task at the second
// place.
const std::vector<std::string> kEveryTask = {
    "start-up",           "inbound processor",       "cloud ping",      "outbound poll",
    "bluebubbles health", "pending-outbound reaper", "imessage checks", "inbound catch-up",
};

// The status BlueBubbles would get for posting `body` to `url`.
long post_status(const std::string& url, const std::string& body) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  // Other threads run in this process, and libcurl's time-outs must not use signals there.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Claims every byte and drops it: returning less would make curl report a write error, and
  // without a callback the body would go to standard output. The plus sign turns the lambda into
  // the plain function pointer a variadic call needs.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION,
      +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
  // Stays 0 when the transfer itself fails, which matches neither the 200 nor the 403 the tests
  // expect.
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  }
  // curl keeps only a pointer to the header list, so it is freed after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

class StartUp : public AppTest {
 protected:
  // Blocks until the start-up task is done, so checks after it, those for absence included, need
  // no polling.
  void start_up() { runtime().run(startup_task(app())); }

  std::optional<bluebubbles::BlueBubblesConfig> restored() {
    auto config = state().bluebubbles_config();
    return config ? std::optional(*config) : std::nullopt;
  }

  nlohmann::json status() {
    auto reply = call("get_relay_status");
    EXPECT_TRUE(reply.has_value());
    return reply ? nlohmann::json::parse(*reply) : nlohmann::json();
  }
};

TEST(StartUpSettings, DefaultToTheProgramsOwnPortQueueAndFirstDelays) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const AppSettings settings;
  EXPECT_EQ(settings.webhook_port, 7829);
  EXPECT_EQ(settings.event_queue_capacity, 64U);
  const std::pair<milliseconds, milliseconds> first_delays[] = {
      {settings.loops.ping.first_delay, seconds(2)},
      {settings.loops.outbound.first_delay, seconds(4)},
      {settings.loops.health.first_delay, seconds(5)},
      {settings.loops.reaper.first_delay, seconds(15)},
      {settings.loops.imessage_checks.first_delay, seconds(6)},
      {settings.loops.catchup.first_delay, seconds(20)},
  };
  for (const auto& [actual, expected] : first_delays) {
    EXPECT_EQ(actual, expected);
  }
  EXPECT_EQ(settings.sends.text_time_limit, seconds(60));
  EXPECT_EQ(settings.webhook_bind_retry.first_period, seconds(2));
  EXPECT_EQ(settings.webhook_bind_retry.first_for, seconds(30));
  EXPECT_EQ(settings.webhook_bind_retry.period, seconds(30));
}

// The test hook that starts the program at a cloud emulator takes loopback addresses only.
TEST_F(StartUp, TakesAStartBaseUrlOnlyWhenItIsALoopbackEmulator) {
  const std::string before = status()["base_url"];
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false},
      {"", false},
      {"http://127.0.0.1:8787", true},
      {"http://localhost:8787/functions", true},
      {"http://127.0.0.1", false},
      {"https://127.0.0.1:8787", false},
      {"http://127.0.0.1.example.com:8787", false},
      {"http://127.0.0.1:8787@example.com", false},
      {"http://127.0.0.1:8787/x@example.com", false},
      {"https://kestrun.example.com", false},
  };
  for (const auto& [url, taken] : cases) {
    state().set_base_url(before);
    apply_start_base_url(state(), url);
    EXPECT_EQ(status()["base_url"], taken ? std::string(url) : before) << (url ? url : "(unset)");
  }
}

TEST_F(StartUp, WithoutAPasswordRestoresNothingAndSaysNothing) {
  // Host and port are there and only the password is missing, so the password alone decides
  // whether anything is restored.
  store("bluebubbles_host", "10.0.0.5");
  store("bluebubbles_port", "4321");
  start_up();
  EXPECT_EQ(restored(), std::nullopt);
  EXPECT_EQ(logs_.count("INFO", "vessaro_lib", kRestored), 0U);
}

TEST_F(StartUp, AnUnreadablePasswordSkipsTheRestoreSilently) {
  // The first two bytes are not valid UTF-8. The item exists but cannot be read as text, and that
  // has to be as quiet as having no password.
  store("bluebubbles_password", "\xff\xfe not text");
  start_up();
  EXPECT_EQ(restored(), std::nullopt);
  EXPECT_THAT(logs_.messages("vessaro_lib"), IsEmpty());
}

// An empty host or port means that the item is not stored at all. The expected settings are listed
// as host, password, port.
struct RestoreCase {
  std::optional<std::string_view> host;
  std::optional<std::string_view> port;
  bluebubbles::BlueBubblesConfig expected;
};

TEST_F(StartUp, RestoresThePasswordWithTheStoredOrDefaultHostAndPort) {
  // In the last row 99999 is above 65535, so the port falls back to 1234 while the stored host is
  // kept: each item falls back by itself.
  const RestoreCase cases[] = {
      {std::nullopt, std::nullopt, {"127.0.0.1", "pw", 1234}},
      {"bb.local", "4321", {"bb.local", "pw", 4321}},
      // A port that is not a decimal 16-bit number is a Keychain error, which reads as absent.
      {"bb.local", "99999", {"bb.local", "pw", 1234}},
  };
  for (const auto& c : cases) {
    // A new store for each row, so that a host or port from an earlier row cannot stand in for one
    // this row leaves out.
    auto fresh = std::make_shared<platform::MemorySecretStore>();
    keychain::use_store(fresh);
    ASSERT_TRUE(fresh->store(keychain::kApplicationId, "bluebubbles_password", "pw"));
    if (c.host) {
      ASSERT_TRUE(fresh->store(keychain::kApplicationId, "bluebubbles_host", *c.host));
    }
    if (c.port) {
      ASSERT_TRUE(fresh->store(keychain::kApplicationId, "bluebubbles_port", *c.port));
    }
    logs_.clear();
    // A local state for the same reason: the fixture's would still hold the settings of the row
    // before.
    relay::RelayState state;
    restore_bluebubbles_settings(state);
    EXPECT_EQ(state.bluebubbles_config(), c.expected);
    EXPECT_EQ(logs_.count("INFO", "vessaro_lib", kRestored), 1U);
    EXPECT_FALSE(state.lock()->bb_connected);  // the health loop decides that
  }
}

TEST_F(StartUp, StartsTheWebhookServerAndTheSevenLoopsInOrder) {
  store("bluebubbles_password", "pw");
  setup_callback(app());
  ASSERT_TRUE(eventually([&] { return !status()["webhook_port"].is_null(); }));
  const auto port = status()["webhook_port"].get<std::uint16_t>();
  EXPECT_NE(port, 0);
  // Logged once the port is recorded.
  EXPECT_TRUE(eventually([&] {
    return logs_.has("INFO", "vessaro_lib::relay",
                     "Webhook server started on port " + std::to_string(port));
  }));
  // The port is recorded before the loops are spawned.
  EXPECT_TRUE(eventually([&] { return app().tasks->started().size() == kEveryTask.size(); }));
  EXPECT_EQ(app().tasks->started(), kEveryTask);
  EXPECT_TRUE(restored().has_value());
  EXPECT_TRUE(status()["webhook_error"].is_null());
  EXPECT_THAT(sink_->names(), Not(Contains("relay:webhook_error")));
}

// A relaunch while the previous run still holds the port (or another program holds it): start-up
// keeps trying, tells the status and the window why nothing is relayed, logs the failure once,
// and starts the server and every loop the moment the port is free.
TEST_F(StartUp, WithTheWebhookPortTakenTriesAgainAndStartsEverythingOnceItIsFree) {
  settings_.webhook_bind_retry = {.first_period = 20ms, .first_for = 100ms, .period = 40ms};
  boost::asio::io_context io;
  auto taken = std::make_unique<boost::asio::ip::tcp::acceptor>(
      io, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = taken->local_endpoint().port();
  settings_.webhook_port = port;
  const std::string problem = "Port " + std::to_string(port) + " is in use by another program";
  store("api_key", "key-1");
  store("bluebubbles_host", "127.0.0.1");
  store("bluebubbles_port", std::to_string(bb_.port()));
  store("bluebubbles_password", "fake-bb-password");
  cloud_.set_reply(fakes::FakeCloud::kOutboundPending,
                   fakes::Reply::json(200, R"({"messages":[{"message_id":"m1",
                     "phone":"+15551234567","body":"Your viewing is at 3pm","type":"imessage"}]})"));

  setup_callback(app());
  ASSERT_TRUE(eventually([&] { return status()["webhook_error"] == problem; }));
  // Ten tries or so, quick ones and slower ones.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(status()["webhook_port"].is_null());
  EXPECT_EQ(app().tasks->started(), std::vector<std::string>{"start-up"});
  EXPECT_THAT(cloud_.requests(), IsEmpty());
  const std::string failure =
      "Failed to start background services: cannot bind 127.0.0.1:" + std::to_string(port) +
      ": Address already in use";
  EXPECT_THAT(logs_.messages("vessaro_lib"), ElementsAre(kRestored, failure));
  EXPECT_EQ(logs_.count("ERROR", "vessaro_lib", failure), 1U);
  // A window opened before the first try hears it too.
  EXPECT_EQ(sink_->names(), std::vector<std::string>{"relay:webhook_error"});
  EXPECT_EQ(sink_->payload_of("relay:webhook_error"), R"({"error":")" + problem + R"("})");
  // The commands work meanwhile.
  EXPECT_TRUE(call("ping_kestrun").has_value());

  taken.reset();
  ASSERT_TRUE(eventually([&] { return status()["webhook_port"] == port; }));
  EXPECT_TRUE(status()["webhook_error"].is_null());
  EXPECT_TRUE(eventually([&] {
    return logs_.has("INFO", "vessaro_lib::relay",
                     "Webhook server started on port " + std::to_string(port));
  }));
  EXPECT_TRUE(eventually([&] { return app().tasks->started().size() == kEveryTask.size(); }));
  EXPECT_EQ(app().tasks->started(), kEveryTask);
  // The queued message goes out once the loops run.
  ASSERT_TRUE(eventually([&] { return !bb_.sends().empty(); }));
  EXPECT_EQ(bb_.sends()[0].message, "Your viewing is at 3pm");
  const auto events = sink_->events();
  EXPECT_THAT(events, Contains(relay::Event{"relay:webhook_error", R"({"error":null})"}));
  EXPECT_EQ(logs_.count("ERROR", "vessaro_lib", failure), 1U);
}

// A keyring that is locked or not running yet when the program starts must not keep the relay
// down for the whole session.
TEST_F(StartUp, WithTheKeyringUnavailableRunsOnATokenKeptInMemoryAndStoresItOnceItCan) {
  settings_.token_store = {.retry_period = 20ms, .attempts = 1000};
  store_->fail_lookups("Cannot autolaunch D-Bus");
  store_->fail_writes("Cannot autolaunch D-Bus");
  state().set_bb_config(bb_.config());  // as if entered in the window
  setup_callback(app());

  // The server and the loops run, and BlueBubbles is told the token the server asks for.
  ASSERT_TRUE(eventually([&] { return !bb_.webhooks().empty(); }));
  std::vector<std::string> tasks = kEveryTask;
  tasks.insert(tasks.begin() + 1, {"settings restore", "webhook token store"});
  // The health loop may register the webhook before start-up has spawned the loops after it.
  EXPECT_TRUE(eventually([&] { return app().tasks->started().size() == tasks.size(); }));
  EXPECT_EQ(app().tasks->started(), tasks);
  const std::string url = bb_.webhooks()[0]["url"];
  ASSERT_NE(url.find("?token="), std::string::npos) << url;
  const std::string token = url.substr(url.find("?token=") + 7);
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(post_status(url, R"({"type":"typing-indicator","data":{}})"), 200);
  EXPECT_EQ(post_status(url + "x", R"({"type":"typing-indicator","data":{}})"), 403);

  EXPECT_THAT(logs_.messages("vessaro_lib"),
              ElementsAre("Webhook token could not be read or stored (Keychain error: Cannot "
                          "autolaunch D-Bus); using one kept in memory for this run and retrying "
                          "to store it"));
  EXPECT_EQ(logs_.count("WARN", "vessaro_lib", logs_.messages("vessaro_lib")[0]), 1U);

  // Once the keyring answers, the token in force is stored, so the next start uses it too.
  store_->fail_lookups(std::nullopt);
  store_->fail_writes(std::nullopt);
  ASSERT_TRUE(eventually([&] { return stored("webhook_token") == token; }));
  ASSERT_TRUE(eventually(
      [&] { return logs_.has("INFO", "vessaro_lib", "Webhook token stored in the Keychain"); }));
}

// The keyring of the session comes up after the program: the settings are read again until it
// answers, restored the moment it does, and the health loop then connects as usual.
TEST_F(StartUp, RestoresTheSettingsOnceTheKeyringAnswersAndThenConnectsToBluebubbles) {
  store("bluebubbles_host", "127.0.0.1");
  store("bluebubbles_port", std::to_string(bb_.port()));
  store("bluebubbles_password", "fake-bb-password");
  store_->fail_lookups("The name org.freedesktop.secrets was not provided by any .service files");
  setup_callback(app());
  ASSERT_TRUE(eventually([&] { return !status()["webhook_port"].is_null(); }));
  // Past the quick tries and into the slower ones: still nothing taken for a missing item.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(restored(), std::nullopt);
  EXPECT_THAT(bb_.http().requests(), IsEmpty());

  store_->fail_lookups(std::nullopt);
  ASSERT_TRUE(eventually([&] { return restored().has_value(); }));
  EXPECT_EQ(restored(), bb_.config());
  ASSERT_TRUE(eventually([&] { return !bb_.webhooks().empty(); }));
  EXPECT_TRUE(eventually([&] { return status()["bb_connected"] == true; }));
  EXPECT_EQ(logs_.count("INFO", "vessaro_lib", kRestored), 1U);
}

// Settings entered in the window while the keyring was silent are newer than the stored ones.
TEST_F(StartUp, LeavesSettingsEnteredMeanwhileInPlaceOfTheStoredOnes) {
  store("bluebubbles_password", "old");
  store_->fail_lookups("Timeout was reached");
  setup_callback(app());
  ASSERT_TRUE(eventually([&] { return !status()["webhook_port"].is_null(); }));
  state().set_bb_config(bb_.config());
  store_->fail_lookups(std::nullopt);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(restored(), bb_.config());
  EXPECT_EQ(logs_.count("INFO", "vessaro_lib", kRestored), 0U);
}

TEST_F(StartUp, StopsTryingToStoreTheTokenAfterItsTriesAndKeepsServing) {
  settings_.token_store = {.retry_period = 5ms, .attempts = 3};
  // Only writes fail: the lookup works and finds no token, so a new one is made that cannot be
  // saved.
  store_->fail_writes("locked");
  start_up();
  // Serving does not depend on the token being stored; giving up ends only the attempts to save
  // it.
  EXPECT_FALSE(status()["webhook_port"].is_null());
  EXPECT_TRUE(eventually([&] {
    return logs_.has("WARN", "vessaro_lib",
                     "Webhook token still not stored in the Keychain after 3 tries; the next start "
                     "makes a new one");
  }));
  EXPECT_EQ(stored("webhook_token"), std::nullopt);
}

}  // namespace
}  // namespace vessaro::app::testing
