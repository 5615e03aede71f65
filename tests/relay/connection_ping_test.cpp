/*
 * Runs the ping loop against the fake cloud and reads its decisions from the sequence of waits: 2
 * s at the start, 60 s after a success or a refused key, 5 s while it may not ping, and a growing
 * back-off after other failures. Replies are set before the run, and `on_wait_` changes the key or
 * the error flag between rounds. The loop shares `auth_error` and `poll_backoff` with other loops
 * through the relay state, so several tests set these first. Two plain tests check the wait
 * helpers at the limits of their number types.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "relay/connection_loops.hpp"
#include "relay/connection_support.hpp"

namespace vessaro::relay {
namespace {

using namespace std::chrono_literals;
using fakes::FakeCloud;
using fakes::Reply;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kTarget = "vessaro_lib::relay";

class PingLoop : public testing::LoopsTest {
 protected:
  // Runs the loop until its `stop_at`-th wait.
  std::vector<milliseconds> run_until_wait(std::size_t stop_at) {
    // Counts waits, not pings. The start delay is wait 1, so a stop at 2 leaves room for one ping.
    // No clock is passed, so the manual clock stands still.
    testing::LoopDriver driver(stop_at);
    if (on_wait_) {
      driver.on_wait(on_wait_);
    }
    PingLoopSettings settings;
    settings.wait = driver.hook();
    driver.run(ping_loop(state_, sink_, std::move(settings)));
    return driver.waits();
  }

  // Counts the requests that reached the cloud, refused and failed ones included.
  std::size_t pings() const { return cloud_.requests_to(FakeCloud::kPing).size(); }

  testing::LoopDriver::OnWait on_wait_;
};

TEST_F(PingLoop, StoresTheOrganisationSendsTheMacsPhoneAndAnnouncesIt) {
  state_.lock()->active_phone = "+15550001111";
  // Set above zero so that the check for 0 ms below proves that a successful ping resets it.
  state_.lock()->poll_backoff = 8s;
  cloud_.set_reply(FakeCloud::kPing,
                   Reply::json(200, R"({"org_name":"Globex","org_id":"org-9",)"
                                    R"("flows":[{"name":"Sales","lead_count":3,"id":"f1"}]})"));

  EXPECT_THAT(run_until_wait(2), ElementsAre(2s, 60s));

  const auto requests = cloud_.requests_to(FakeCloud::kPing);
  ASSERT_EQ(requests.size(), 1u);
  const auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["phone_number"], "+15550001111");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer key-1");

  {
    auto inner = state_.lock();
    ASSERT_TRUE(inner->org_info.has_value());
    EXPECT_EQ(inner->org_info->org_id, "org-9");
    EXPECT_EQ(inner->org_info->flows.size(), 1u);
    EXPECT_FALSE(inner->auth_error);
    EXPECT_EQ(inner->poll_backoff, 0ms);
  }
  // The payload is compared as text. nlohmann's json writes the keys of an object in alphabetical
  // order, whatever their order in the reply, and `relay_phone` appears as null although the reply
  // left it out.
  EXPECT_THAT(sink_.events(),
              ElementsAre(Event{"relay:ping_ok",
                                R"({"flows":[{"id":"f1","lead_count":3,"name":"Sales"}],)"
                                R"("org_id":"org-9","org_name":"Globex","relay_phone":null})"}));
}

TEST_F(PingLoop, PingsWithoutAPhoneWhileBlueBubblesHasNotReportedOne) {
  run_until_wait(2);

  const auto requests = cloud_.requests_to(FakeCloud::kPing);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(nlohmann::json::parse(requests[0].body)["phone_number"].is_null());
}

// One way for the cloud to refuse a key. `name` becomes part of the test's name, so it must be
// unique and hold only letters, digits or underscores.
struct Refusal {
  const char* name;
  unsigned status;
  const char* body;
};

class PingRefusal : public PingLoop, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PingRefusal, FlagsTheKeyForgetsTheOrganisationAndStopsPinging) {
  // Stored beforehand, so that the empty `org_info` below shows that the refusal removed it.
  state_.update_org_info(organisation());
  cloud_.set_reply(FakeCloud::kPing, Reply::json(GetParam().status, GetParam().body));

  // After the refusal the loop waits 60 s, then idles every 5 s without pinging again.
  EXPECT_THAT(run_until_wait(4), ElementsAre(2s, 60s, 5s, 5s));

  EXPECT_EQ(pings(), 1u);
  {
    auto inner = state_.lock();
    EXPECT_TRUE(inner->auth_error);
    EXPECT_FALSE(inner->org_info.has_value());
  }
  // The three refusals differ in status and body, yet lead to the same event.
  EXPECT_THAT(sink_.events(), ElementsAre(Event{"relay:auth_error", R"({"error":"auth"})"}));
  EXPECT_TRUE(logs_.has("WARN", kTarget, "Ping auth error — stopping relay until key is updated"));
}

INSTANTIATE_TEST_SUITE_P(
    , PingRefusal,
    ::testing::Values(Refusal{"InvalidKey", 401, R"({"error":"key_expired"})"},
                      Refusal{"ExpiredKey", 403, R"({"error":"key_expired","message":"old"})"},
                      Refusal{"PlanRestricted", 403, R"({"error":"plan_restricted"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PingLoop, BacksOffTwoSecondsDoublingToAMinuteAndResetsOnSuccess) {
  // Queued replies are used up first, so pings 1 to 7 fail and the eighth gets the fake's usual
  // successful answer.
  for (int i = 0; i < 7; ++i) {
    cloud_.push_reply(FakeCloud::kPing, Reply::json(500, R"({"message":"boom"})"));
  }

  // After the 2 s start come the seven back-offs: 2, 4, 8, 16, 32, then 60 twice, because 64 is
  // cut to 60. The last 60 s is the normal interval after the eighth ping, which succeeds.
  EXPECT_THAT(run_until_wait(9), ElementsAre(2s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s));

  EXPECT_EQ(pings(), 8u);
  EXPECT_EQ(state_.lock()->poll_backoff, 0ms);
  const auto display = VessaroError::api(500, "boom").display();
  EXPECT_TRUE(logs_.has("ERROR", kTarget, "Ping failed: " + display + ", backing off 2s"));
  EXPECT_TRUE(logs_.has("ERROR", kTarget, "Ping failed: " + display + ", backing off 32s"));
  EXPECT_EQ(logs_.count("ERROR", kTarget, "Ping failed: " + display + ", backing off 60s"), 2u);
  const auto events = sink_.names();
  // One event for each ping: seven errors, then the success.
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(sink_.payload_of("relay:connection_error"),
            nlohmann::json({{"error", display}}).dump());
  EXPECT_EQ(events.back(), "relay:ping_ok");
}

TEST_F(PingLoop, CarriesOnTheBackOffTheOutboundLoopRaised) {
  state_.lock()->poll_backoff = 8s;
  // The body is not JSON, and the failure must still count as one that backs off: 8 s doubles to
  // 16 s, then to 32 s.
  cloud_.set_reply(FakeCloud::kPing, Reply::json(502, "<html>bad gateway</html>"));

  EXPECT_THAT(run_until_wait(3), ElementsAre(2s, 16s, 32s));
  EXPECT_EQ(state_.lock()->poll_backoff, 32s);
}

TEST_F(PingLoop, WaitsTheSecondsTheCloudNamesWhenRateLimitedAndLeavesTheBackOff) {
  state_.lock()->poll_backoff = 4s;
  // A figure of 0 still waits a second rather than asking again at once.
  cloud_.push_reply(FakeCloud::kPing, Reply::json(429, R"({"retry_after":0})"));
  // Answers the pings after the queued reply is spent, so the waits run 1 s, 17 s, 17 s.
  cloud_.set_reply(FakeCloud::kPing, Reply::json(429, R"({"retry_after":17})"));

  EXPECT_THAT(run_until_wait(4), ElementsAre(2s, 1s, 17s, 17s));

  // Being rate limited is not treated as a failure: the back-off is neither doubled nor reset, and
  // no event is sent.
  EXPECT_EQ(state_.lock()->poll_backoff, 4s);
  EXPECT_THAT(sink_.events(), IsEmpty());
  EXPECT_EQ(logs_.count("WARN", kTarget, "Ping rate limited, waiting 1s"), 1u);
  EXPECT_EQ(logs_.count("WARN", kTarget, "Ping rate limited, waiting 17s"), 2u);
}

TEST(RateLimitWait, CountsTheCloudsSecondsAndSaturatesInsteadOfOverflowing) {
  EXPECT_EQ(rate_limit_wait(0), 1s);
  EXPECT_EQ(rate_limit_wait(1), 1s);
  EXPECT_EQ(rate_limit_wait(17), 17s);
  // The largest number of whole seconds that milliseconds can hold. 2^62 s times 1000 would
  // overflow a 64-bit count, so both values below must end at this limit.
  const auto most = milliseconds::max().count() / 1000;
  EXPECT_EQ(rate_limit_wait(std::uint64_t{1} << 62), std::chrono::seconds(most));
  EXPECT_EQ(rate_limit_wait(UINT64_MAX), std::chrono::seconds(most));
}

// 10^10 s is 10^19 ns, above the 9.2 × 10^18 of a signed 64-bit count. An overflow could put the
// expiry in the past and end the wait at once.
TEST(TimerWait, LastsAtLeastAsLongAsTheClockCanCountForAWaitBeyondIt) {
  // 10^10 s fits milliseconds but not the steady clock's nanoseconds; the others fit neither.
  for (const auto wait :
       {rate_limit_wait(10'000'000'000), rate_limit_wait(UINT64_MAX), milliseconds::max()}) {
    boost::asio::io_context io;
    bool done = false;
    boost::asio::co_spawn(io, timer_wait(wait), [&](std::exception_ptr) { done = true; });
    // `poll` runs what is ready and returns, where `run` would block on the pending timer. Several
    // rounds give a timer that had wrongly expired the chance to finish the coroutine.
    for (int i = 0; i < 20; ++i) {
      io.poll();
    }
    EXPECT_FALSE(done) << wait.count();
  }

  // The counterpart with no wait at all: it shows that `done` does get set when a wait ends.
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io, timer_wait(0ms), [&](std::exception_ptr) { done = true; });
  io.run();
  EXPECT_TRUE(done);
}

TEST_F(PingLoop, WaitsWithoutAKeyAndPingsOnceOneIsSaved) {
  ASSERT_TRUE(keychain::delete_api_key().has_value());
  // Waits 2 and 3 are the 5 s idles without a key. The key saved during wait 3 is found in the
  // next round, so pings go out before waits 4 and 5.
  on_wait_ = [](std::size_t index, milliseconds) {
    if (index == 3) {
      ASSERT_TRUE(keychain::store_api_key("key-2").has_value());
    }
  };

  EXPECT_THAT(run_until_wait(5), ElementsAre(2s, 5s, 5s, 60s, 60s));

  const auto requests = cloud_.requests_to(FakeCloud::kPing);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer key-2");
}

TEST_F(PingLoop, SendsNothingWhileAnAuthenticationFailureIsFlaggedOrTheKeyCannotBeRead) {
  state_.lock()->auth_error = true;
  EXPECT_THAT(run_until_wait(3), ElementsAre(2s, 5s, 5s));

  // Without this the flag alone would stop the second run, and the failing key lookup would go
  // untested.
  state_.clear_auth_error();
  store_->fail_lookups("keyring locked");
  EXPECT_THAT(run_until_wait(3), ElementsAre(2s, 5s, 5s));

  EXPECT_EQ(pings(), 0u);
  EXPECT_THAT(sink_.events(), IsEmpty());
  EXPECT_THAT(logs_.messages(std::string(kTarget)), IsEmpty());
}

TEST_F(PingLoop, PingsAgainOnceAnotherLoopsAuthenticationFailureIsCleared) {
  state_.lock()->auth_error = true;
  // The flag is cleared during the second idle wait, so the loop pings before wait 4 and again
  // before wait 5.
  on_wait_ = [this](std::size_t index, milliseconds) {
    if (index == 3) {
      state_.clear_auth_error();
    }
  };

  EXPECT_THAT(run_until_wait(5), ElementsAre(2s, 5s, 5s, 60s, 60s));
  EXPECT_EQ(pings(), 2u);
}

}  // namespace
}  // namespace vessaro::relay
