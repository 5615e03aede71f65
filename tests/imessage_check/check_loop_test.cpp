/*
 * Runs the cloud's iMessage availability checks against a fake cloud and a fake BlueBubbles
 * server. Single checks go straight to process_one_check, and whole cycles go through
 * imessage_check_loop. A test sets up replies and relay state, runs the code, then reads back the
 * recorded requests, the sink's events, the captured log and the state. Loop tests hand the loop a
 * wait hook that records the length of each wait and ends the run at a chosen count, so the list
 * of waits shows which branch each cycle took.
 */
#include "imessage_check/check_loop.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "relay/connection_support.hpp"

namespace vessaro::imessage_check {
namespace {

using namespace std::chrono_literals;
using fakes::FakeCloud;
using fakes::Reply;
using nlohmann::json;
using relay::Event;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kTarget = "imessage_check";
constexpr std::string_view kProbePath = "/api/v1/handle/availability/imessage";
constexpr std::string_view kPhone = "+15551234567";

// Without a lead id the request stays valid, and the done event then carries "lead_id":null.
kestrun_api::ImessageCheckRequest check(std::string id, std::string phone,
                                        std::optional<std::string> lead_id = std::nullopt) {
  kestrun_api::ImessageCheckRequest c;
  c.check_id = std::move(id);
  c.org_id = "org-1";
  c.phone = std::move(phone);
  c.lead_id = std::move(lead_id);
  return c;
}

// Builds the body of a pending-checks reply, with one phone for the whole batch, so that a batch
// of several ids can share a single cache entry. The checks carry no lead_id.
std::string batch(const std::vector<std::string>& ids, std::string_view phone) {
  json checks = json::array();
  for (const auto& id : ids) {
    checks.push_back({{"check_id", id}, {"org_id", "org-1"}, {"phone", phone}});
  }
  return json({{"checks", checks}}).dump();
}

class CheckTest : public testing::LoopsTest {
 protected:
  CheckTest() {
    make_ready();
    // value() throws when the keychain has no relay id, so a broken setup stops the test here
    // instead of failing later in an acknowledgement comparison.
    relay_id_ = keychain::get_relay_id().value();
  }

  // Runs one check to its end without the loop, so neither the poll nor the loop's readiness
  // conditions play a part.
  void process(kestrun_api::ImessageCheckRequest request) {
    testing::LoopsRuntime::get().run(process_one_check(
        std::move(request), bb_.config(), std::string(testing::kApiKey), relay_id_, state_, sink_));
  }

  // stop_at counts waits, not cycles: a cycle can wait both before and after its fetch. The lists
  // expected below start with 6s, the loop's wait before its first look at the state.
  std::vector<milliseconds> run_until_wait(std::size_t stop_at, CheckLoopSettings settings = {}) {
    testing::LoopDriver driver(stop_at);
    if (on_wait_) {
      driver.on_wait(on_wait_);
    }
    // Replaces whatever wait function the caller's settings held; the other settings, such as
    // poll_timeout, pass through.
    settings.wait = driver.hook();
    driver.run(imessage_check_loop(state_, sink_, std::move(settings)));
    return driver.waits();
  }

  // Returns the acknowledgement bodies in arrival order, including those the cloud answered with
  // an error, because it reads requests and not outcomes.
  std::vector<json> acks() const {
    std::vector<json> found;
    for (const auto& request : cloud_.requests_to(FakeCloud::kImessageCheckAck)) {
      found.push_back(json::parse(request.body));
    }
    return found;
  }

  // Counts availability requests that reached BlueBubbles, so a check answered from the cache
  // leaves it unchanged.
  std::size_t probes() const { return bb_.http().requests_to(kProbePath).size(); }
  std::size_t fetches() const {
    return cloud_.requests_to(FakeCloud::kImessageCheckPending).size();
  }

  // Gives the whole expected body of a successful acknowledgement. Tests compare complete objects,
  // so an added member in the real body fails them.
  json ack(std::string_view id, std::string_view result) const {
    return {{"check_id", id}, {"relay_id", relay_id_}, {"result", result}};
  }

  std::string relay_id_;
  testing::LoopDriver::OnWait on_wait_;
};

// The cache holds +15551234567 while the request says (555) 123-4567, so a hit proves that the
// lookup normalises the number. The event and the log still show the phone as the cloud wrote it.
TEST_F(CheckTest, AnswersFromTheCacheWithoutAskingBlueBubbles) {
  state_.update_phone_cache(kPhone, "SMS");

  process(check("c1", "(555) 123-4567", "lead-7"));

  EXPECT_EQ(probes(), 0u);
  EXPECT_THAT(acks(), ElementsAre(ack("c1", "sms")));
  // The payload is compared as text, so the members must come out in this alphabetical order.
  EXPECT_THAT(sink_.events(),
              ElementsAre(Event{"relay:imessage_check_done",
                                R"({"check_id":"c1","from_cache":true,"lead_id":"lead-7",)"
                                R"("phone":"(555) 123-4567","result":"sms"})"}));
  EXPECT_TRUE(logs_.has("DEBUG", kTarget, "check_id=c1 phone=(555) 123-4567 cache_hit svc=SMS"));
}

// The waits read as 6s at the start, 10s after a batch that held checks, and 60s after an empty
// one.
TEST_F(CheckTest, ProbesOnAMissCachesTheAnswerAndServesTheRestOfTheBatchFromIt) {
  bb_.set_imessage_available(std::string(kPhone), true);
  cloud_.push_reply(FakeCloud::kImessageCheckPending,
                    Reply::json(200, batch({"c1", "c2", "c3"}, kPhone)));

  EXPECT_THAT(run_until_wait(3), ElementsAre(6s, 10s, 60s));

  // Only c1 asks BlueBubbles. Its answer is cached before c2 and c3 are handled, which is why one
  // probe serves three acknowledgements.
  EXPECT_EQ(probes(), 1u);
  EXPECT_EQ(state_.cache_lookup(kPhone), "iMessage");
  EXPECT_THAT(acks(),
              ElementsAre(ack("c1", "imessage"), ack("c2", "imessage"), ack("c3", "imessage")));
  const auto events = sink_.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], (Event{"relay:imessage_check_batch", R"({"count":3})"}));
  EXPECT_EQ(events[1].payload,
            R"({"check_id":"c1","from_cache":false,"lead_id":null,"phone":"+15551234567",)"
            R"("result":"imessage"})");
  // Event 0 announces the batch, so event 3 belongs to c3, the last check.
  EXPECT_EQ(json::parse(events[3].payload)["from_cache"], true);
  EXPECT_TRUE(logs_.has("INFO", kTarget, "Pending poll → 3 check(s)"));
  EXPECT_TRUE(logs_.has("INFO", kTarget, "check_id=c1 phone=+15551234567 → iMessage ACKED"));
  // The relay id goes with the fetch.
  EXPECT_EQ(cloud_.requests_to(FakeCloud::kImessageCheckPending)[0].query_value("relay_id"),
            relay_id_);
}

// A negative answer is cached just like a positive one. The cache spells it "SMS", while the
// acknowledgement and the event use "sms".
TEST_F(CheckTest, AcknowledgesAProbedSmsAnswer) {
  bb_.set_imessage_available(std::string(kPhone), false);

  process(check("c1", std::string(kPhone)));

  EXPECT_THAT(acks(), ElementsAre(ack("c1", "sms")));
  EXPECT_EQ(state_.cache_lookup(kPhone), "SMS");
  EXPECT_EQ(json::parse(sink_.events().at(0).payload)["result"], "sms");
  EXPECT_TRUE(logs_.has("INFO", kTarget, "check_id=c1 phone=+15551234567 → SMS ACKED"));
}

// error_start is only a prefix, because the rest of the message depends on the failure.
struct ProbeFailure {
  const char* name;
  const char* phone;
  const char* error_start;
};

class CheckProbeFailure : public CheckTest, public ::testing::WithParamInterface<ProbeFailure> {};

// The route answers 500 in both cases, yet the e-mail address is expected to fail with an error
// about the number itself.
TEST_P(CheckProbeFailure, AcknowledgesTheProbeErrorWithoutResultEventOrCacheChange) {
  bb_.http().route(std::string(kProbePath), [](const fakes::RecordedRequest&) {
    return Reply::json(500, R"({"status":500,"message":"boom"})");
  });
  const std::string phone = GetParam().phone;

  process(check("c9", phone));

  const auto sent = acks();
  ASSERT_EQ(sent.size(), 1u);
  // An acknowledgement carries either a result or an error, so the cloud can't mistake a failed
  // probe for an SMS answer.
  EXPECT_FALSE(sent[0].contains("result"));
  const auto error = sent[0].at("error").get<std::string>();
  EXPECT_THAT(error, ::testing::StartsWith(GetParam().error_start));
  EXPECT_THAT(sink_.events(), IsEmpty());
  // A failure must not be stored as an answer, or later checks of the same phone would be served
  // from it.
  EXPECT_TRUE(state_.lock()->phone_cache.empty());
  EXPECT_TRUE(
      logs_.has("WARN", kTarget, "BB probe failed for check_id=c9 phone=" + phone + ": " + error));
}

// The generated names become part of the test names, so each must be unique and hold only letters
// and digits.
INSTANTIATE_TEST_SUITE_P(
    , CheckProbeFailure,
    ::testing::Values(ProbeFailure{"EmailAddress", "lead@example.com",
                                   "BlueBubbles error: Invalid phone number: "},
                      ProbeFailure{"ServerError", "+15551234567", "BlueBubbles error: iMessage"}),
    [](const auto& info) { return std::string(info.param.name); });

// The probe's answer outlives a failed acknowledgement, but no done event is sent, since the cloud
// didn't take the result.
TEST_F(CheckTest, KeepsTheCachedAnswerWhenTheAcknowledgementFails) {
  bb_.set_imessage_available(std::string(kPhone), false);
  cloud_.set_reply(FakeCloud::kImessageCheckAck, Reply::json(500, R"({"message":"down"})"));

  process(check("c1", std::string(kPhone)));

  EXPECT_EQ(state_.cache_lookup(kPhone), "SMS");
  EXPECT_THAT(sink_.events(), IsEmpty());
  EXPECT_TRUE(
      logs_.has("ERROR", kTarget,
                "ack failed for check_id=c1 (sms): " + VessaroError::api(500, "down").display()));

  // The second check takes the cached path, whose failure is logged as WARN and not ERROR. The
  // totals below prove it: one probe, but two acknowledgements.
  process(check("c2", std::string(kPhone)));
  EXPECT_TRUE(logs_.has(
      "WARN", kTarget,
      "ack (cached) failed for check_id=c2: " + VessaroError::api(500, "down").display()));
  EXPECT_EQ(probes(), 1u);
  EXPECT_EQ(acks().size(), 2u);
}

// apply runs on a relay that is otherwise ready, so each case shows that its one missing condition
// is enough to hold the loop back.
struct NotReady {
  const char* name;
  std::function<void(relay::RelayState&)> apply;
};

class CheckNotReady : public CheckTest, public ::testing::WithParamInterface<NotReady> {};

// After the 6s start the loop only looks at its conditions again every 5s. No request may reach
// the cloud meanwhile.
TEST_P(CheckNotReady, FetchesNothingAndLooksAgainEveryFiveSeconds) {
  GetParam().apply(state_);

  EXPECT_THAT(run_until_wait(3), ElementsAre(6s, 5s, 5s));
  EXPECT_EQ(fetches(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    , CheckNotReady,
    ::testing::Values(
        NotReady{"BlueBubblesDisconnected",
                 [](relay::RelayState& s) { s.set_bb_connected(false); }},
        NotReady{"NoBlueBubblesSettings",
                 [](relay::RelayState& s) { s.set_bb_config(std::nullopt); }},
        NotReady{"AuthFailureFlagged", [](relay::RelayState& s) { s.lock()->auth_error = true; }},
        NotReady{"NoOrganisation", [](relay::RelayState& s) { s.lock()->org_info.reset(); }},
        NotReady{"NoApiKey",
                 [](relay::RelayState&) { ASSERT_TRUE(keychain::delete_api_key().has_value()); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The back-off is waited once after a failure and again before the next fetch: 2s, 2s, 4s, 4s, 8s,
// 8s as it doubles. The fourth fetch succeeds and clears it, so the last two waits are the plain
// 60s. That makes five fetches in nine waits.
TEST_F(CheckTest, WaitsItsOwnBackOffAfterAndBeforeEachFailedFetchAndResetsIt) {
  for (int i = 0; i < 3; ++i) {
    cloud_.push_reply(FakeCloud::kImessageCheckPending, Reply::json(500, R"({"message":"boom"})"));
  }
  state_.lock()->poll_backoff = 30s;  // the ping's back-off is not this loop's

  EXPECT_THAT(run_until_wait(9), ElementsAre(6s, 2s, 2s, 4s, 4s, 8s, 8s, 60s, 60s));

  EXPECT_EQ(fetches(), 5u);
  EXPECT_EQ(state_.lock()->imessage_check_backoff, 0ms);
  EXPECT_EQ(state_.lock()->poll_backoff, 30s);
  const auto display = VessaroError::api(500, "boom").display();
  EXPECT_TRUE(logs_.has("ERROR", kTarget, "Pending poll failed: " + display + ", backing off 2s"));
  EXPECT_TRUE(logs_.has("ERROR", kTarget, "Pending poll failed: " + display + ", backing off 8s"));
  // An empty batch is neither logged nor announced.
  EXPECT_THAT(sink_.events(), IsEmpty());
  EXPECT_EQ(logs_.messages(std::string(kTarget)).size(), 3u);
}

// A plan restriction stops only this loop's and the ping's cloud work by itself, so this loop is
// the one that has to tell the window.
TEST_F(CheckTest, AnAuthenticationFailureFlagsTheRelayAndSaysSoButKeepsTheOrganisation) {
  // This reply stays in place for repeated fetches, so the single fetch counted below is due to
  // the auth_error flag and not to the cloud recovering.
  cloud_.set_reply(FakeCloud::kImessageCheckPending,
                   Reply::json(403, R"({"error":"plan_restricted"})"));

  EXPECT_THAT(run_until_wait(3), ElementsAre(6s, 5s, 5s));

  EXPECT_EQ(fetches(), 1u);
  EXPECT_TRUE(state_.lock()->auth_error);
  EXPECT_TRUE(state_.lock()->org_info.has_value());
  EXPECT_THAT(sink_.events(), ElementsAre(Event{"relay:auth_error", R"({"error":"auth"})"}));
  EXPECT_EQ(logs_.messages(std::string(kTarget)).size(), 1u);
  EXPECT_TRUE(logs_.has("WARN", kTarget,
                        "iMessage check poll auth error (Plan restricted — upgrade required) — "
                        "stopping relay until key is updated"));
}

TEST_F(CheckTest, WaitsTheSecondsTheCloudNamesWhenRateLimited) {
  cloud_.push_reply(FakeCloud::kImessageCheckPending, Reply::json(429, R"({"retry_after":9})"));
  // A figure of 0 still waits a second rather than fetching again at once.
  cloud_.push_reply(FakeCloud::kImessageCheckPending, Reply::json(429, R"({"retry_after":0})"));
  // Set beforehand to show that a 429 neither raises nor clears the back-off. Each cycle waits 4s
  // before its fetch, then the cloud's figure: 6s, 4s, 9s, 4s, 1s, 4s.
  state_.lock()->imessage_check_backoff = 4s;

  EXPECT_THAT(run_until_wait(6), ElementsAre(6s, 4s, 9s, 4s, 1s, 4s));

  EXPECT_EQ(state_.lock()->imessage_check_backoff, 4s);
  EXPECT_TRUE(logs_.has("WARN", kTarget, "Rate limited, waiting 9s"));
  EXPECT_TRUE(logs_.has("WARN", kTarget, "Rate limited, waiting 1s"));
}

// The reply takes 5s against a cut-off of 200ms. The loop then waits a fixed 5s and leaves the
// back-off at 2s, so a timeout doesn't double it as an error reply does.
TEST_F(CheckTest, AbandonsAFetchThatOutlastsItsCutOff) {
  cloud_.push_reply(FakeCloud::kImessageCheckPending, Reply{.delay = 5s});
  state_.lock()->imessage_check_backoff = 2s;
  CheckLoopSettings settings;
  settings.poll_timeout = 200ms;

  EXPECT_THAT(run_until_wait(4, settings), ElementsAre(6s, 2s, 5s, 2s));

  EXPECT_EQ(state_.lock()->imessage_check_backoff, 2s);
  EXPECT_TRUE(
      logs_.has("ERROR", kTarget, "Pending poll TIMED OUT after 30s — Kestrun may be unreachable"));
  // The server may notice the dropped connection only after the loop has ended, hence a wait and
  // not a direct comparison.
  EXPECT_TRUE(
      cloud_.server().wait_until([&] { return cloud_.server().abandoned_requests() == 1; }));
}

TEST_F(CheckTest, DropsTheBatchUnansweredWhenTheSettingsVanishAfterTheFetch) {
  // The settings disappear while the fetch is being answered, so the loop has already passed its
  // readiness conditions and must look at them again before it handles the batch.
  cloud_.set_handler(FakeCloud::kImessageCheckPending, [this](const fakes::RecordedRequest&) {
    state_.set_bb_config(std::nullopt);
    return Reply::json(200, batch({"c1"}, kPhone));
  });

  // The dropped batch is followed by the 60s wait, and the next look finds no settings and waits
  // 5s.
  EXPECT_THAT(run_until_wait(3), ElementsAre(6s, 60s, 5s));

  EXPECT_THAT(acks(), IsEmpty());
  EXPECT_EQ(probes(), 0u);
}

}  // namespace
}  // namespace vessaro::imessage_check
