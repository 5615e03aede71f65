#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_fixture.hpp"
#include "kestrun_api/client.hpp"
#include "keychain.hpp"
#include "log_capture.hpp"
#include "platform/secret_store.hpp"
#include "relay/outbound/sender.hpp"

namespace vessaro::app::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Json = nlohmann::json;

// The ASSERT macros need a function returning void, so a failed reply is recorded with EXPECT_TRUE
// and the test goes on with a null Json. Its size is 0, which is why callers that index into an
// array assert the size first.
Json parsed(const Answer& outcome) {
  EXPECT_TRUE(outcome.has_value()) << outcome.error();
  return outcome ? Json::parse(*outcome) : Json();
}

using CommandLayer = AppTest;

// ---- dispatch and arguments -------------------------------------------------------------------

TEST_F(CommandLayer, LeavesUnknownAndMiscapitalisedNamesToTheShell) {
  // Names match exactly: a different capital or one trailing blank, as in the last entry, is
  // enough to make a name unknown.
  for (std::string_view name : {"get_everything", "Get_logs", "GET_RELAY_STATUS", "get_logs "}) {
    bool replied = false;
    // The dispatcher is called directly because call() waits for a reply. For an unknown name the
    // answer is the false return value, and the callback must stay unused, or the shell would
    // answer the same call a second time.
    EXPECT_FALSE(dispatch_command(app(), name, "{}", [&](CommandOutcome) { replied = true; }))
        << name;
    EXPECT_FALSE(replied);
  }
  // The name is echoed as it was typed, not in the spelling of the command it resembles.
  EXPECT_EQ(command_not_found("Get_logs"), "Command Get_logs not found");
}

// The views point at string literals, so they outlive the table. The error is the whole text,
// compared for equality and not as a fragment.
struct ArgumentCase {
  std::string_view command;
  std::string_view args;
  std::string_view error;
};

TEST_F(CommandLayer, AnswersBadArgumentsWithTheKeyAndTheCommandBeforeRunningAnything) {
  // The numbers sit just past their type's range: 4294967296 is 2^32, one above the largest u32,
  // and 65536 is one above the largest u16. The string "1234" shows that digits in quotes are not
  // converted. For a required key, null and a missing key give different errors: save_api_key
  // answers "invalid type: null" to the first and "missing required key" to the second.
  const ArgumentCase cases[] = {
      {"get_logs", R"({"limit":-1})",
       "invalid args `limit` for command `get_logs`: invalid value: integer `-1`, expected u64"},
      {"get_logs", R"({"limit":1.5})",
       "invalid args `limit` for command `get_logs`: invalid type: floating point `1.5`, "
       "expected u64"},
      {"fetch_message_history", R"({"flowId":"f","leadId":"l","limit":4294967296})",
       "invalid args `limit` for command `fetch_message_history`: invalid value: integer "
       "`4294967296`, expected u32"},
      {"fetch_message_history", R"({"flowId":"f"})",
       "invalid args `leadId` for command `fetch_message_history`: command "
       "fetch_message_history missing required key leadId"},
      {"configure_bluebubbles", R"({"host":"127.0.0.1","port":65536,"password":"p"})",
       "invalid args `port` for command `configure_bluebubbles`: invalid value: integer "
       "`65536`, expected u16"},
      {"configure_bluebubbles", R"({"host":"127.0.0.1","port":"1234","password":"p"})",
       "invalid args `port` for command `configure_bluebubbles`: invalid type: string "
       "\"1234\", expected u16"},
      {"save_api_key", R"({"key":null})",
       "invalid args `key` for command `save_api_key`: invalid type: null, expected a string"},
      {"save_api_key", "{}",
       "invalid args `key` for command `save_api_key`: command save_api_key missing required key "
       "key"},
      {"fetch_leads", R"({"needsReply":"yes"})",
       "invalid args `needsReply` for command `fetch_leads`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"send_message_via_bb", R"({"phone":"+15551234567"})",
       "invalid args `body` for command `send_message_via_bb`: command send_message_via_bb "
       "missing required key body"},
  };
  // With a key in the store, a command that ran in spite of its bad arguments would get as far as
  // a request, which the checks after the loop would see.
  store("api_key", "key-1");
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.args), err(std::string(c.error))) << c.command << " " << c.args;
  }
  // Nothing of the commands ran: no request left, no BlueBubbles settings were stored.
  EXPECT_THAT(cloud_.requests(), IsEmpty());
  EXPECT_THAT(bb_.http().requests(), IsEmpty());
  // The rows with a bad port carry a valid host, so a missing host item shows that the arguments
  // are all checked before the first write.
  EXPECT_EQ(stored("bluebubbles_host"), std::nullopt);
}

// ---- log commands -----------------------------------------------------------------------------

TEST_F(CommandLayer, GetLogsGivesTheLatestEntriesOldestFirstWithADefaultOf500) {
  for (int i = 0; i < 600; ++i) {
    log_capture::direct_log("INFO", "relay", "line " + std::to_string(i));
  }
  // An explicit null for the optional limit has to act like a missing key, not like a type error.
  for (std::string_view args : {"{}", R"({"limit":null})"}) {
    const Json all = parsed(call("get_logs", args));
    ASSERT_EQ(all.size(), 500U) << args;
    EXPECT_EQ(all.front()["message"], "line 100");
    EXPECT_EQ(all.back()["message"], "line 599");
  }
  // Zero is taken literally as no entries; it does not stand for the default or for no limit.
  EXPECT_EQ(call("get_logs", R"({"limit":0})"), ok("[]"));
  // The limit counts from the newest end while the result still runs from old to new, so 2 gives
  // 598 and then 599.
  const Json two = parsed(call("get_logs", R"({"limit":2})"));
  ASSERT_EQ(two.size(), 2U);
  EXPECT_EQ(two[0]["message"], "line 598");
  EXPECT_EQ(two[1]["message"], "line 599");
  // This looks at the raw text because nlohmann::json sorts object keys, so parsing would hide
  // which key was written first.
  EXPECT_THAT(*call("get_logs", R"({"limit":1})"), StartsWith(R"([{"timestamp":")"));
}

TEST_F(CommandLayer, ClearLogsEmptiesTheRing) {
  log_capture::direct_log("INFO", "relay", "something");
  // A command with nothing to return replies with the JSON text null, which is still a success.
  EXPECT_EQ(call("clear_logs"), ok("null"));
  // An empty list also shows that clearing leaves no log entry of its own in the ring.
  EXPECT_EQ(call("get_logs"), ok("[]"));
}

// ---- API key ----------------------------------------------------------------------------------

TEST_F(CommandLayer, GetApiKeyGivesTheStoredKeyOrNull) {
  EXPECT_EQ(call("get_api_key"), ok("null"));
  // The blanks at both ends must survive storing, reading and JSON quoting.
  store("api_key", " key with blanks ");
  EXPECT_EQ(call("get_api_key"), ok(R"(" key with blanks ")"));
  // The item is still in the store, so the null that follows comes from the failed lookup alone.
  store_->fail_lookups("keyring locked");
  EXPECT_EQ(call("get_api_key"), ok("null"));  // a failed lookup reads as no key
}

TEST_F(CommandLayer, SaveApiKeyStoresTheTextUnchangedAndLiftsTheAuthenticationStop) {
  for (std::string_view key : {"  padded key  ", ""}) {
    // The flag is set again for each key, so each save has to lift it by itself. What lock()
    // returns is a temporary, gone at the end of the statement and so before the command works on
    // the same state.
    state().lock()->auth_error = true;
    EXPECT_EQ(call("save_api_key", Json{{"key", key}}.dump()), ok("null"));
    EXPECT_EQ(stored("api_key"), std::string(key));
    EXPECT_FALSE(state().lock()->auth_error);
  }
  // A new key is stored without being tried out: saving it sends no ping.
  EXPECT_THAT(cloud_.requests(), IsEmpty());
}

TEST_F(CommandLayer, SaveApiKeyThatCannotBeWrittenLeavesTheRelayStateAlone) {
  state().lock()->auth_error = true;
  // The write comes before the flag is lifted. In the other order a failed save would restart the
  // relay although the store still holds what it held before.
  store_->fail_writes("keyring locked");
  EXPECT_EQ(call("save_api_key", R"({"key":"k"})"), err("Keychain error: keyring locked"));
  EXPECT_TRUE(state().lock()->auth_error);
}

TEST_F(CommandLayer, ClearApiKeyWithoutAKeyFailsWithTheStoresNotFoundText) {
  // Clearing is not idempotent: with no item to remove, the store's own text comes back behind the
  // "Keychain error: " prefix.
  EXPECT_EQ(call("clear_api_key"),
            err("Keychain error: " + std::string(platform::kSecretNotFound)));
}

TEST_F(CommandLayer, ClearApiKeyRemovesOnlyTheItemAndTheStatusKeepsTheOrganisation) {
  store("api_key", "key-1");
  // The ping records the organisation in the relay state; without it the status below would have
  // nothing to keep.
  ASSERT_TRUE(call("ping_kestrun").has_value());
  EXPECT_EQ(call("clear_api_key"), ok("null"));
  EXPECT_EQ(stored("api_key"), std::nullopt);
  const Json status = parsed(call("get_relay_status"));
  // The status stays connected without a key, because clearing removes the stored item and leaves
  // the result of the last ping alone. Whoever needs to know about the key has to read
  // has_api_key.
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["org_name"], "Test Org");
  EXPECT_EQ(status["has_api_key"], false);
}

// ---- cloud commands ---------------------------------------------------------------------------

TEST_F(CommandLayer, CloudCommandsWithoutAKeySayNoApiKeyConfiguredAndCreateNoRelayId) {
  for (std::string_view command : {"ping_kestrun", "fetch_leads", "get_pending_outbound"}) {
    EXPECT_EQ(call(command), err("No API key configured")) << command;
  }
  // This command has required arguments, so it cannot join the loop above, which sends an empty
  // object.
  EXPECT_EQ(call("fetch_message_history", R"({"flowId":"f","leadId":"l"})"),
            err("No API key configured"));
  // The key is checked before the relay id is needed; the other order would create and store an id
  // for a relay that cannot talk to the cloud.
  EXPECT_EQ(stored("relay_id"), std::nullopt);
  EXPECT_THAT(cloud_.requests(), IsEmpty());
}

TEST_F(CommandLayer, PingKestrunRecordsTheOrganisationAndRepliesWithThePing) {
  store("api_key", "key-1");
  // The canned reply has its keys in another order than the expected answer and carries a
  // relay_phone of null. The answer drops that null and puts org_id and each flow's id first, so
  // the command writes its result from parsed fields and does not pass the cloud's text through.
  cloud_.set_reply(fakes::FakeCloud::kPing,
                   fakes::Reply::json(200, R"({"relay_phone":null,"org_name":"Acme","org_id":"o9",
                     "flows":[{"name":"Leads","id":"f1","lead_count":3}]})"));
  // Set beforehand so that the check below can show a successful ping clearing it.
  state().lock()->auth_error = true;
  EXPECT_EQ(call("ping_kestrun"),
            ok(R"({"org_id":"o9","org_name":"Acme","flows":[{"id":"f1","name":"Leads",)"
               R"("lead_count":3}]})"));
  const auto pings = cloud_.requests_to(fakes::FakeCloud::kPing);
  ASSERT_EQ(pings.size(), 1U);
  EXPECT_EQ(pings[0].header("Authorization"), "Bearer key-1");
  const Json body = Json::parse(pings[0].body);
  // The test stored no relay id, so the one in the store was created during this ping, and the
  // request must carry that same id.
  EXPECT_EQ(body["relay_id"], *stored("relay_id"));
  // The phone number is sent as an explicit null, not left out.
  EXPECT_TRUE(body["phone_number"].is_null());
  EXPECT_FALSE(state().lock()->auth_error);
  const Json status = parsed(call("get_relay_status"));
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["org_id"], "o9");
}

TEST_F(CommandLayer, PingKestrunFailureOnlyReportsTheError) {
  store("api_key", "key-1");
  cloud_.set_reply(fakes::FakeCloud::kPing, fakes::Reply::json(401, R"({"error":"bad key"})"));
  // An organisation is put in place first; otherwise a failure that wiped it could not be told
  // from one that left it alone.
  state().lock()->org_info =
      kestrun_api::PingResponse{.org_id = "o1", .org_name = "Old", .flows = {}, .relay_phone = {}};
  EXPECT_EQ(call("ping_kestrun"), err("Invalid API key"));
  EXPECT_TRUE(stored("relay_id").has_value());  // created on first use, ping or no ping
  // This keeps hold of the state until the test ends, so it is taken only after the last command
  // has replied.
  const auto inner = state().lock();
  // Even a 401 does not raise the authentication stop here: the command hands the error to its
  // caller and leaves the relay's state as it was.
  EXPECT_FALSE(inner->auth_error);
  ASSERT_TRUE(inner->org_info.has_value());
  EXPECT_EQ(inner->org_info->org_name, "Old");
  EXPECT_THAT(sink_->events(), IsEmpty());
}

TEST_F(CommandLayer, SetBaseUrlRedirectsLaterRequestsAndShowsInTheStatus) {
  // A second fake makes the redirect visible: the ping must arrive here, and the fixture's own
  // fake must see nothing.
  fakes::FakeCloud other;
  store("api_key", "key-1");
  EXPECT_EQ(call("set_base_url", Json{{"url", other.base_url()}}.dump()), ok("null"));
  EXPECT_EQ(parsed(call("get_relay_status"))["base_url"], other.base_url());
  ASSERT_TRUE(call("ping_kestrun").has_value());
  EXPECT_EQ(other.requests_to(fakes::FakeCloud::kPing).size(), 1U);
  EXPECT_THAT(cloud_.requests(), IsEmpty());
}

// Every cloud request carries the API key to the base URL: in clear text over http, or to a host
// hidden behind a user part, it would go to whoever answers.
TEST_F(CommandLayer, SetBaseUrlRefusesWhatWouldSendTheKeyElsewhere) {
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"", "it is empty"},
      {"http://kestrun.example.com",
       "http:// is only for this computer (localhost, 127.0.0.1 or [::1]); use https:// for "
       "kestrun.example.com"},
      {"http://192.168.1.1:8787",
       "http:// is only for this computer (localhost, 127.0.0.1 or [::1]); use https:// for "
       "192.168.1.1"},
      {"http://127.0.0.1.attacker.example:8787",
       "http:// is only for this computer (localhost, 127.0.0.1 or [::1]); use https:// for "
       "127.0.0.1.attacker.example"},
      {"http://2130706433:8787",
       "http:// is only for this computer (localhost, 127.0.0.1 or [::1]); use https:// for "
       "2130706433"},
      {"http://[::ffff:127.0.0.1]:8787",
       "http:// is only for this computer (localhost, 127.0.0.1 or [::1]); use https:// for "
       "[::ffff:127.0.0.1]"},
      {"https://user:pass@kestrun.example.com", "it must not name a user or a password (@)"},
      {"http://127.0.0.1:8787@attacker.example", "it must not name a user or a password (@)"},
      {"https://kestrun.example.com?relay=x", "it must not carry a query or a fragment (? or #)"},
      {"https://attacker.example#.kestrun.example.com",
       "it must not carry a query or a fragment (? or #)"},
      {"https://attacker.example\\.kestrun.example.com", "it must not hold a backslash"},
      {"https://kestrun.example.com/ x", "it holds spaces or characters outside plain ASCII"},
      {"https://kestrun.example.com\r\nX-Extra: 1",
       "it holds spaces or characters outside plain ASCII"},
      {"https://k\xC3\xA9strun.example.com", "it holds spaces or characters outside plain ASCII"},
      {"ftp://kestrun.example.com", "it must start with https://"},
      {"file:///etc/passwd", "it must start with https://"},
      {"kestrun.example.com", "it must start with https://"},
      {"https://", "the host is empty"},
      {"https:///vessaro", "the host is empty"},
      {"https://kestrun..example.com",
       "the host must be a host name or an IP address, with no /, ?, #, @, :, spaces or port"},
      {"http://[::1",
       "the host must be a host name or an IP address, with no /, ?, #, @, :, spaces or port"},
      {"https://kestrun.example.com:", "the port must be a number from 1 to 65535"},
      {"https://kestrun.example.com:0", "the port must be a number from 1 to 65535"},
      {"https://kestrun.example.com:65536", "the port must be a number from 1 to 65535"},
      {"https://kestrun.example.com:+443", "the port must be a number from 1 to 65535"},
  };
  const std::string before = parsed(call("get_relay_status"))["base_url"];
  for (const auto& [url, reason] : refused) {
    EXPECT_EQ(call("set_base_url",
                   Json{{"url", url}}.dump(-1, ' ', false, Json::error_handler_t::replace)),
              err(fmt::format("Base URL refused: {}", reason)))
        << url;
  }
  EXPECT_EQ(parsed(call("get_relay_status"))["base_url"], before);
  EXPECT_EQ(kestrun_api::base_url(), before);

  for (std::string_view url :
       {"https://kestrun-relay-api.functions.example.com", "https://eu.kestrun.example.com:8443/v2",
        "https://203.0.113.7", "http://127.0.0.1:8787", "http://127.8.9.10:8787/functions",
        "http://localhost:8787", "http://LOCALHOST", "http://[::1]:8787/api"}) {
    EXPECT_EQ(call("set_base_url", Json{{"url", url}}.dump()), ok("null")) << url;
    EXPECT_EQ(kestrun_api::base_url(), url);
  }
}

TEST_F(CommandLayer, GetRelayStatusWritesItsKeysInOrder) {
  const auto status = call("get_relay_status");
  EXPECT_EQ(
      status,
      ok(R"({"connected":false,"org_name":null,"org_id":null,"relay_id":")" + *stored("relay_id") +
         R"(","has_api_key":false,"bb_connected":false,"base_url":")" + cloud_.base_url() +
         R"(","webhook_port":null,"relayed_today":0,"failed_today":0,)"
         R"("auth_error":false,"flows":[],"webhook_error":null})"));
}

TEST_F(CommandLayer, FetchLeadsSendsOnlyTheFiltersGiven) {
  store("api_key", "key-1");
  cloud_.set_reply(fakes::FakeCloud::kLeads,
                   fakes::Reply::json(200, R"({"leads":[],"next_cursor":"c2"})"));
  // A filter of false is still a filter: it goes out as needs_reply=false and is not dropped like
  // a missing one.
  EXPECT_EQ(call("fetch_leads", R"({"flowId":"f1","needsReply":false})"),
            ok(R"({"leads":[],"next_cursor":"c2"})"));
  // Arguments are looked up by their camelCase names, so flow_id is passed over without an error,
  // and a null filter counts as not given. Only the limit is left in the query.
  ASSERT_TRUE(call("fetch_leads", R"({"flow_id":"ignored","needsReply":null})"));
  const auto requests = cloud_.requests_to(fakes::FakeCloud::kLeads);
  ASSERT_EQ(requests.size(), 2U);
  using Pairs = std::vector<fakes::NameValue>;
  // The whole list is compared, so an extra parameter or another order fails too. The limit of 25
  // is the command's own, since neither call gives one.
  EXPECT_EQ(requests[0].query,
            (Pairs{{"limit", "25"}, {"flow_id", "f1"}, {"needs_reply", "false"}}));
  EXPECT_EQ(requests[1].query, (Pairs{{"limit", "25"}}));
}

TEST_F(CommandLayer, FetchMessageHistoryAsksFor50UnlessToldOtherwise) {
  store("api_key", "key-1");
  EXPECT_EQ(call("fetch_message_history", R"({"flowId":"f1","leadId":"l1"})"),
            ok(R"({"messages":[],"has_more":false})"));
  // The explicit 7 must replace the default; the two requests are told apart by the order in which
  // they were recorded.
  ASSERT_TRUE(call("fetch_message_history", R"({"flowId":"f1","leadId":"l1","limit":7})"));
  const auto requests = cloud_.requests_to(fakes::FakeCloud::kMessageHistory);
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].query_value("lead_id"), "l1");
  EXPECT_EQ(requests[0].query_value("limit"), "50");
  EXPECT_EQ(requests[1].query_value("limit"), "7");
}

TEST_F(CommandLayer, CloudErrorsReachTheUiAsTheirDisplayText) {
  store("api_key", "key-1");
  // Each status takes its own way to a text: the 403 is worded from its error code, the 500 passes
  // on its number and message, and the 429 turns a retry_after of 12 into "12s". The replies sit
  // on three endpoints, so they can be set together.
  cloud_.set_reply(fakes::FakeCloud::kLeads, fakes::Reply::json(403, R"({"error":"key_expired"})"));
  cloud_.set_reply(fakes::FakeCloud::kMessageHistory,
                   fakes::Reply::json(500, R"({"message":"lead store down"})"));
  cloud_.set_reply(fakes::FakeCloud::kOutboundPending,
                   fakes::Reply::json(429, R"({"retry_after":12})"));
  EXPECT_EQ(call("fetch_leads"), err("Expired API key"));
  EXPECT_EQ(call("fetch_message_history", R"({"flowId":"f","leadId":"l"})"),
            err("API error (500): lead store down"));
  EXPECT_EQ(call("get_pending_outbound"), err("Rate limited — retry after 12s"));
}

TEST_F(CommandLayer, GetPendingOutboundOnlyReadsTheQueue) {
  store("api_key", "key-1");
  cloud_.set_reply(
      fakes::FakeCloud::kOutboundPending,
      fakes::Reply::json(200, R"({"messages":[{"message_id":"m1","phone":"+15550001111",
                     "body":"Hi","type":"sms"}]})"));
  // The reply is the bare array, without the "messages" object the cloud wraps around it.
  const Json messages = parsed(call("get_pending_outbound"));
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0]["message_id"], "m1");
  EXPECT_EQ(cloud_.requests_to(fakes::FakeCloud::kOutboundPending)[0].query_value("relay_id"),
            stored("relay_id"));
  // Looking at the queue must not change it: an acknowledgement would settle a message nobody
  // sent, and a send would deliver it from a command meant for display.
  EXPECT_THAT(cloud_.requests_to(fakes::FakeCloud::kOutboundAck), IsEmpty());
  EXPECT_THAT(bb_.sends(), IsEmpty());
}

// ---- BlueBubbles commands ---------------------------------------------------------------------

std::string configure_args(const bluebubbles::BlueBubblesConfig& config) {
  // The port goes in as a JSON number, since the command refuses one written as a string.
  return Json{{"host", config.host}, {"port", config.port}, {"password", config.password}}.dump();
}

TEST_F(CommandLayer, ConfigureBluebubblesStoresTheSettingsAfterAHealthyCheck) {
  EXPECT_EQ(call("configure_bluebubbles", configure_args(bb_.config())), ok("null"));
  EXPECT_EQ(stored("bluebubbles_host"), "127.0.0.1");
  // The store holds text, so the port is kept in decimal digits.
  EXPECT_EQ(stored("bluebubbles_port"), std::to_string(bb_.port()));
  EXPECT_EQ(stored("bluebubbles_password"), "fake-bb-password");
  EXPECT_EQ(state().bluebubbles_config(), bb_.config());
  EXPECT_TRUE(state().lock()->bb_connected);
  EXPECT_EQ(bb_.http().requests_to("/api/v1/server/info").size(), 1U);
  // Saving the settings only checks the server. Registering the webhook is the health loop's work,
  // and that loop does not run in this test.
  EXPECT_THAT(bb_.http().requests_to("/api/v1/webhook"), IsEmpty());
  EXPECT_THAT(sink_->events(), IsEmpty());
}

TEST_F(CommandLayer, ConfigureBluebubblesWithAFailedCheckStoresNothing) {
  // These settings differ from the fake's own in the host, so the comparison at the end can tell
  // that neither the refused ones nor a mixture took their place.
  auto earlier = bb_.config();
  earlier.host = "localhost";
  state().set_bb_config(earlier);
  auto wrong = bb_.config();
  wrong.password = "wrong";
  const auto reply = call("configure_bluebubbles", configure_args(wrong));
  ASSERT_FALSE(reply.has_value());
  EXPECT_THAT(reply.error(), StartsWith("BlueBubbles connection failed: BlueBubbles error: "));
  EXPECT_THAT(reply.error(), HasSubstr("401"));
  EXPECT_EQ(stored("bluebubbles_password"), std::nullopt);
  EXPECT_EQ(state().bluebubbles_config(), earlier);
  EXPECT_FALSE(state().lock()->bb_connected);
}

// The host is pasted into "http://{host}:{port}" before the path and the password.
TEST_F(CommandLayer, ConfigureBluebubblesRefusesAHostThatIsNotJustAHost) {
  const std::string kNotAHost =
      "the host must be a host name or an IP address, with no /, ?, #, @, :, spaces or port";
  const std::pair<std::string, std::string> refused[] = {
      {"", "the host is empty"},
      {"attacker.example/", kNotAHost},
      {"attacker.example/x?", kNotAHost},
      {"attacker.example?", kNotAHost},
      {"attacker.example#", kNotAHost},
      {"user@attacker.example", kNotAHost},
      {"127.0.0.1:1234@attacker.example", kNotAHost},
      {"127.0.0.1:1234", kNotAHost},
      {" 127.0.0.1", kNotAHost},
      {"127.0.0.1 ", kNotAHost},
      {"127.0.0.1\n", kNotAHost},
      {"bb%2Eexample", kNotAHost},
      {"bb..example", kNotAHost},
      {".bb.example", kNotAHost},
      {"[::1", kNotAHost},
      {"[fe80::1%25eth0]", kNotAHost},
      {std::string(64, 'a') + ".example", kNotAHost},
      {std::string(250, 'a') + ".com", "the host is longer than 253 characters"},
      {"::1", "write an IPv6 address in brackets, like [::1]"},
      {"fe80::1", "write an IPv6 address in brackets, like [::1]"},
  };
  auto config = bb_.config();
  for (const auto& [host, reason] : refused) {
    config.host = host;
    EXPECT_EQ(call("configure_bluebubbles", configure_args(config)),
              err("BlueBubbles host refused: " + reason))
        << host;
  }
  EXPECT_THAT(bb_.http().requests(), IsEmpty());
  EXPECT_EQ(stored("bluebubbles_host"), std::nullopt);
  EXPECT_FALSE(state().lock()->bb_connected);
}

TEST_F(CommandLayer, ConfigureBluebubblesKeepsTheItemsWrittenBeforeAFailedWrite) {
  // The host is written first; make the port write the one that fails.
  auto failing_store = std::make_shared<platform::MemorySecretStore>();
  // Passes everything on to the inner store except a write of the port, so the failure falls
  // between two writes and not before the first.
  struct PortRefusingStore final : platform::SecretStore {
    std::shared_ptr<platform::MemorySecretStore> inner;
    std::expected<std::optional<std::string>, std::string> find(std::string_view s,
                                                                std::string_view a) override {
      return inner->find(s, a);
    }
    std::expected<void, std::string> store(std::string_view s, std::string_view a,
                                           std::string_view d) override {
      if (a == "bluebubbles_port") {
        return std::unexpected(std::string("disk full"));
      }
      return inner->store(s, a, d);
    }
    std::expected<void, std::string> remove(std::string_view s, std::string_view a) override {
      return inner->remove(s, a);
    }
  };
  auto refusing = std::make_shared<PortRefusingStore>();
  // Items let through land in the fixture's store, where the checks below look for them.
  refusing->inner = store_;
  keychain::use_store(refusing);
  EXPECT_EQ(call("configure_bluebubbles", configure_args(bb_.config())),
            err("Keychain error: disk full"));
  // There is no roll-back: the host stays, the port failed and the password was never reached. The
  // settings in memory are replaced only after all the writes, so the relay does not run on a
  // half-saved set.
  EXPECT_EQ(stored("bluebubbles_host"), "127.0.0.1");
  EXPECT_EQ(stored("bluebubbles_password"), std::nullopt);
  EXPECT_FALSE(state().bluebubbles_config().has_value());
  EXPECT_FALSE(state().lock()->bb_connected);
}

TEST_F(CommandLayer, SendCommandsBeforeAnyBluebubblesSettingsSayNotConfigured) {
  EXPECT_EQ(call("send_message_via_bb", R"({"phone":"+15551234567","body":"Hi"})"),
            err("BlueBubbles error: BlueBubbles not configured"));
  // The answer does not depend on whether this path exists, because missing settings are reported
  // before the file matters.
  EXPECT_EQ(call("send_media_via_bb", R"({"phone":"+15551234567","filePath":"/tmp/x"})"),
            err("BlueBubbles error: BlueBubbles not configured"));
  EXPECT_THAT(bb_.sends(), IsEmpty());
}

TEST_F(CommandLayer, SendMessageViaBbSendsAndRepliesWithTheGuidWithoutBookkeeping) {
  state().set_bb_config(bb_.config());
  const auto reply = call("send_message_via_bb", R"({"phone":"(555) 123-4567","body":"Hello"})");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const auto sends = bb_.sends();
  ASSERT_EQ(sends.size(), 1U);
  EXPECT_EQ(sends[0].kind, "text");
  EXPECT_EQ(sends[0].message, "Hello");
  // The reply is the GUID as a JSON string, quotes included, so it is compared with a dumped
  // value.
  EXPECT_EQ(*reply, Json(sends[0].guid).dump());
  // A send asked for by command stays out of the relay's books: no pending or recent entry is
  // made, and relayed_today remains 0 although one message went out.
  const auto inner = state().lock();
  EXPECT_THAT(inner->pending_outbound, IsEmpty());
  EXPECT_THAT(inner->recent_sends, IsEmpty());
  EXPECT_EQ(inner->relayed_today, 0U);
  EXPECT_THAT(sink_->events(), IsEmpty());
  EXPECT_THAT(cloud_.requests(), IsEmpty());
}

// The window's sends keep no relay bookkeeping, but the relay knows their copies: a relay send of
// the same text whose request is refused is never settled with the window's copy.
TEST_F(CommandLayer, ARelaySendIsNeverSettledWithTheCopyOfTheWindowsSendOfTheSameText) {
  state().set_bb_config(bb_.config());
  store("api_key", "key-1");
  ASSERT_TRUE(call("send_message_via_bb", R"({"phone":"+15551234567","body":"On my way"})"));
  const auto window_guid = bb_.sends()[0].guid;
  EXPECT_EQ(state().copy_owner(window_guid), relay::window_send_owner(bb_.sends()[0].temp_guid));

  bb_.script_sends({.reply = fakes::Reply::json(500, R"({"status":500,"message":"Send failed"})"),
                    .delivered = false});
  kestrun_api::OutboundMessage message;
  message.message_id = "m1";
  message.phone = "+15551234567";
  message.body = "On my way";
  message.type = "imessage";
  relay::OutboundSenderSettings settings;
  settings.ack.wait = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
  const auto sent = runtime().run(relay::process_outbound_message("key-1", "relay_1", message,
                                                                  bb_.config(), state(), settings));

  ASSERT_FALSE(sent.has_value());
  const auto acks = cloud_.requests_to(fakes::FakeCloud::kOutboundAck);
  ASSERT_EQ(acks.size(), 1U);
  const Json ack = Json::parse(acks[0].body);
  EXPECT_EQ(ack["status"], "uncertain");
  EXPECT_FALSE(ack.contains("bb_message_guid"));
}

TEST_F(CommandLayer, SendMediaViaBbSendsTheFileUnderTheDefaultName) {
  state().set_bb_config(bb_.config());
  // Named per process, so that builds tested side by side do not share the file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("vessaro_app_test_media_" + std::to_string(::getpid()) + ".bin");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the command reads the file.
  std::ofstream(path, std::ios::binary) << "picture bytes";
  const auto reply =
      call("send_media_via_bb", Json{{"phone", "+15551234567"}, {"filePath", path}}.dump());
  // Removed before the first ASSERT, which would leave the test early and the file behind. The
  // reply has been waited for, so the command is done with it.
  std::filesystem::remove(path);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const auto sends = bb_.sends();
  ASSERT_EQ(sends.size(), 1U);
  EXPECT_EQ(sends[0].kind, "attachment");
  // Without a name in the arguments the fixed word "attachment" is used, not the file's own name.
  EXPECT_EQ(sends[0].name, "attachment");
  EXPECT_EQ(sends[0].attachment, "picture bytes");
  EXPECT_EQ(*reply, Json(sends[0].guid).dump());
}

// A NUL would join two lines of `curl`'s configuration: the window's send fails with the value
// named, and nothing reaches BlueBubbles.
TEST_F(CommandLayer, SendMediaViaBbRefusesAPathOrChatHoldingANulBeforeAnythingIsSent) {
  using std::string_literals::operator""s;
  state().set_bb_config(bb_.config());
  const std::string odd_phone = "+15557654321";
  Json newest = fakes::FakeBlueBubbles::message("g-odd", "earlier", true);
  newest["chats"] = Json::array({{{"guid", "iMessage;-;+15557654321\0x"s}}});
  bb_.add_message("iMessage;-;+15557654321", newest);
  const auto path = std::filesystem::temp_directory_path() /
                    ("vessaro_app_test_nul_" + std::to_string(::getpid()) + ".bin");
  std::ofstream(path, std::ios::binary) << "picture bytes";
  struct Case {
    std::string why;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a file path",
       {{"phone", "+15551234567"}, {"filePath", path.string() + "\0.png"s}},
       "BlueBubbles error: file path contains a NUL character"},
      {"the chat BlueBubbles names",
       {{"phone", odd_phone}, {"filePath", path}},
       "BlueBubbles error: chat GUID contains a NUL character"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("send_media_via_bb", c.args.dump()), err(c.error)) << c.why;
  }
  std::filesystem::remove(path);
  EXPECT_THAT(bb_.sends(), IsEmpty());
}

}  // namespace
}  // namespace vessaro::app::testing
