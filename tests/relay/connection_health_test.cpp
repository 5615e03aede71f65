/*
 * Runs the BlueBubbles health loop and the pending-send reaper against a fake server, with a
 * driver in place of the real waits. A test sets up the shared relay state, may hook a change onto
 * a numbered wait, runs the loop until a given wait, then reads what is left in the state, the
 * event sink, the logs and the fake server. The hook is what places a change between two chosen
 * cycles, so it has to be set before the run. The reaper tests also move a manual clock, which
 * ages the entries without real time passing.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "relay/connection_loops.hpp"
#include "relay/connection_support.hpp"

namespace vessaro::relay {
namespace {

using namespace std::chrono_literals;
using fakes::Reply;
using nlohmann::json;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kTarget = "bb_health";
constexpr std::string_view kWebhookPath = "/api/v1/webhook";
constexpr const char* kToken = "health-test-token";

class HealthLoop : public testing::LoopsTest {
 protected:
  HealthLoop() {
    state_.set_bb_config(bb_.config());
    // Registration builds the webhook's URL from this port and token, so both must be in the state
    // before the first cycle.
    state_.lock()->webhook_port = 7829;
    state_.lock()->webhook_token = kToken;
    // The e-mail handle comes first on purpose: the loop has to pass over it and reduce the second
    // one to +15550002222.
    bb_.set_handles(json::array({{{"address", "lead@example.com"}, {"service", "iMessage"}},
                                 {{"address", "+1 (555) 000-2222"}, {"service", "iMessage"}}}));
  }

  // Runs `cycles` health cycles.
  std::vector<milliseconds> run_cycles(std::size_t cycles) {
    // The loop waits before each cycle, so the run ends at the wait after the last one: 3 cycles
    // make 4 waits, 5 s and then three of 30 s.
    testing::LoopDriver driver(cycles + 1);
    if (on_wait_) {
      driver.on_wait(on_wait_);
    }
    HealthLoopSettings settings;
    settings.wait = driver.hook();
    driver.run(bb_health_loop(state_, sink_, std::move(settings)));
    return driver.waits();
  }

  // Counts only the GETs, since the same path also takes the POST that registers a webhook.
  std::size_t webhook_listings() const {
    std::size_t found = 0;
    for (const auto& request : bb_.http().requests_to(kWebhookPath)) {
      found += request.method == "GET" ? 1 : 0;
    }
    return found;
  }

  // Points the relay at the server with a wrong password (so the health check fails), or back.
  void break_link(bool broken) {
    auto config = bb_.config();
    if (broken) {
      config.password = "wrong";
    }
    state_.set_bb_config(config);
  }

  // Called with the number of the wait, counted from 1: wait 2 lies between the first and second
  // cycles, so a change made there is first seen by the second cycle. Left empty, nothing happens
  // during the waits.
  testing::LoopDriver::OnWait on_wait_;
};

TEST_F(HealthLoop, ConnectsLearnsTheMacsPhoneAndRegistersTheWebhookOnce) {
  EXPECT_THAT(run_cycles(3), ElementsAre(5s, 30s, 30s, 30s));

  {
    // Held for all three checks, so they read one and the same state; the closing brace lets it
    // go.
    auto inner = state_.lock();
    EXPECT_TRUE(inner->bb_connected);
    EXPECT_TRUE(inner->webhook_registered);
    EXPECT_EQ(inner->active_phone, "+15550002222");
  }
  EXPECT_THAT(sink_.events(), ElementsAre(Event{"relay:bb_connected", "{}"}));
  // The exact list also shows that cycles 2 and 3 log nothing: connecting, learning the phone and
  // registering are reported only when they change something.
  EXPECT_EQ(
      logs_.messages(std::string(kTarget)),
      (std::vector<std::string>{"BlueBubbles connected", "Active iMessage phone: +15550002222",
                                "BB webhook registered on port 7829"}));

  // The token in force is the webhook server's, which start-up put beside the port.
  const auto hooks = bb_.webhooks();
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0]["url"], std::string("http://127.0.0.1:7829/bb/webhook?token=") + kToken);
  // Three cycles, one listing: once webhook_registered is set, later cycles don't ask the server
  // about the webhook again.
  EXPECT_EQ(webhook_listings(), 1u);
  // The token is part of the registered URL, so this guards against a log line that prints that
  // URL whole.
  for (const auto& line : logs_.lines()) {
    EXPECT_EQ(line.message.find(kToken), std::string::npos) << line.message;
  }
}

// Cycle 1 connects, wait 2 breaks the link for cycle 2, and wait 3 mends it for cycle 3.
TEST_F(HealthLoop, MarksTheLinkDownAfterAFailureAndRegistersAnewWhenItReturns) {
  on_wait_ = [this](std::size_t index, milliseconds) {
    if (index == 2) {
      break_link(true);
    }
    if (index == 3) {
      break_link(false);
    }
  };

  run_cycles(3);

  // Must stop the test on a mismatch, because the next line indexes the second event.
  ASSERT_EQ(sink_.names(), (std::vector<std::string>{"relay:bb_connected", "relay:bb_disconnected",
                                                     "relay:bb_connected"}));
  const auto error = json::parse(sink_.events()[1].payload).at("error").get<std::string>();
  EXPECT_THAT(error, ::testing::HasSubstr("401"));
  EXPECT_TRUE(logs_.has("WARN", kTarget, "BlueBubbles disconnected: " + error));
  // The registration BlueBubbles still holds is found correct: nothing is posted twice.
  EXPECT_EQ(webhook_listings(), 2u);
  EXPECT_EQ(bb_.webhooks().size(), 1u);
  // The line is logged for a registration that was found as well as for one that was posted, hence
  // two lines for a single webhook.
  EXPECT_EQ(logs_.count("INFO", kTarget, "BB webhook registered on port 7829"), 2u);
}

TEST_F(HealthLoop, ClearsTheFlagsAndThePhoneWhenTheServerStopsAnswering) {
  on_wait_ = [this](std::size_t index, milliseconds) {
    if (index == 2) {
      break_link(true);
    }
  };

  run_cycles(2);

  auto inner = state_.lock();
  EXPECT_FALSE(inner->bb_connected);
  EXPECT_FALSE(inner->webhook_registered);
  EXPECT_FALSE(inner->active_phone.has_value());
}

// Only a change from connected to disconnected is reported. Here the flag is false from the start,
// so two failed checks change nothing.
TEST_F(HealthLoop, SaysNothingAboutAServerThatWasNeverReached) {
  break_link(true);

  run_cycles(2);

  EXPECT_FALSE(state_.lock()->bb_connected);
  EXPECT_THAT(sink_.events(), IsEmpty());
  EXPECT_THAT(logs_.messages(std::string(kTarget)), IsEmpty());
}

TEST_F(HealthLoop, AsksNothingWithoutBlueBubblesSettings) {
  state_.set_bb_config(std::nullopt);

  // The loop keeps its usual rhythm without settings rather than ending, so it can pick them up in
  // a later cycle.
  EXPECT_THAT(run_cycles(2), ElementsAre(5s, 30s, 30s));
  EXPECT_THAT(bb_.http().requests(), IsEmpty());
}

TEST_F(HealthLoop, StaysConnectedWithoutAnEventAfterTheSettingsCommandConnected) {
  // With the flag already set, the first successful check is no change of state, so the loop has
  // nothing to announce.
  state_.set_bb_connected(true);

  run_cycles(1);

  EXPECT_THAT(sink_.events(), IsEmpty());
  EXPECT_FALSE(logs_.has("INFO", kTarget, "BlueBubbles connected"));
}

TEST_F(HealthLoop, RetriesAFailedRegistrationNextCycle) {
  // Replaces the fake's own webhook route, so listing and posting both fail in cycle 1.
  bb_.http().route(std::string(kWebhookPath), [](const fakes::RecordedRequest&) {
    return Reply::json(500, R"({"status":500,"message":"busy"})");
  });
  on_wait_ = [this](std::size_t index, milliseconds) {
    if (index == 2) {
      bb_.http().route(std::string(kWebhookPath), [](const fakes::RecordedRequest& request) {
        // An empty list makes the loop go on to the POST; a list already holding our URL would end
        // the matter without one.
        return request.method == "GET"
                   ? Reply::json(200, R"({"status":200,"message":"ok","data":[]})")
                   : Reply::json(200, R"({"status":200,"message":"ok","data":{"id":1}})");
      });
    }
  };

  run_cycles(3);

  const auto messages = logs_.messages(std::string(kTarget));
  // Cycle 1 logs connected, phone and the failure (indexes 0 to 2), and cycle 2 logs the
  // registration (index 3). Fewer lines would make the indexing below run past the end.
  ASSERT_GE(messages.size(), 4u);
  EXPECT_THAT(messages[2], ::testing::StartsWith("Failed to register BB webhook on port 7829: "));
  EXPECT_THAT(messages[2], ::testing::EndsWith(" (will retry next cycle)"));
  EXPECT_EQ(messages[3], "BB webhook registered on port 7829");
  EXPECT_TRUE(state_.lock()->webhook_registered);
}

// When new settings take effect: before the next cycle, or while a cycle still works with the
// settings it copied (here: while BlueBubbles answers its handle query).
enum class SwitchAt { BetweenCycles, DuringACycle };

class HealthLoopSwitch : public HealthLoop, public ::testing::WithParamInterface<SwitchAt> {};

TEST_P(HealthLoopSwitch, GivesOurWebhookToTheServerThatNewSettingsName) {
  fakes::FakeBlueBubbles other("other-password");
  const auto switch_over = [&] { state_.set_bb_config(other.config()); };
  if (GetParam() == SwitchAt::BetweenCycles) {
    on_wait_ = [&](std::size_t index, milliseconds) {
      if (index == 2) {
        switch_over();
      }
    };
  } else {
    // The phone is queried before the webhook is registered, so the settings change in the middle
    // of cycle 1. That cycle still registers with the old server, and this must not count as done
    // for the new one: cycle 2 has to register there.
    bb_.http().route("/api/v1/handle", [&](const fakes::RecordedRequest&) {
      switch_over();
      return Reply::json(500, R"({"status":500,"message":"busy"})");
    });
  }

  run_cycles(3);

  const auto hooks = other.webhooks();
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0]["url"], std::string("http://127.0.0.1:7829/bb/webhook?token=") + kToken);
  // The old server was given the webhook in cycle 1 and keeps it; switching doesn't remove it.
  EXPECT_EQ(bb_.webhooks().size(), 1u);
  EXPECT_TRUE(state_.lock()->webhook_registered);
  // The switch is no outage: the link stays up without a second announcement.
  EXPECT_EQ(sink_.names(), std::vector<std::string>{"relay:bb_connected"});
}

INSTANTIATE_TEST_SUITE_P(, HealthLoopSwitch,
                         ::testing::Values(SwitchAt::BetweenCycles, SwitchAt::DuringACycle),
                         [](const auto& info) {
                           // Without this function the two cases would be named by their index, 0
                           // and 1. GoogleTest needs these names to be unique and free of spaces
                           // and punctuation.
                           return info.param == SwitchAt::BetweenCycles ? "BetweenCycles"
                                                                        : "DuringACycle";
                         });

// The error comes back in each cycle, two for two, and the port is checked before the server is
// asked for its webhooks, hence no listing.
TEST_F(HealthLoop, LogsAMissingWebhookPortAndRegistersNothing) {
  state_.lock()->webhook_port.reset();

  run_cycles(2);

  EXPECT_EQ(logs_.count("ERROR", kTarget, "BlueBubbles connected but no webhook port available"),
            2u);
  EXPECT_EQ(webhook_listings(), 0u);
  EXPECT_FALSE(state_.lock()->webhook_registered);
}

// An answer without a phone number clears the stored one, unlike a query that fails, which leaves
// it alone.
TEST_F(HealthLoop, ForgetsALearnedPhoneQuietlyWhenNoHandleLooksLikeOne) {
  state_.lock()->active_phone = "+15550009999";
  bb_.set_handles(json::array({{{"address", "lead@example.com"}}}));

  run_cycles(1);

  EXPECT_FALSE(state_.lock()->active_phone.has_value());
  for (const auto& message : logs_.messages(std::string(kTarget))) {
    EXPECT_THAT(message, ::testing::Not(::testing::HasSubstr("Active iMessage phone")));
  }
}

TEST_F(HealthLoop, KeepsTheLearnedPhoneWhenTheHandleQueryFails) {
  state_.lock()->active_phone = "+15550009999";
  bb_.http().route("/api/v1/handle", [](const fakes::RecordedRequest&) { return Reply::silent(); });
  // The handle query never answers: only the client's time-out ends it.
  bluebubbles::init_client(testing::LoopsRuntime::get().executor(),
                           http::ClientSettings{.connect_timeout = 500ms, .total_timeout = 500ms});

  run_cycles(1);
  // Puts the default time-outs back before the checks, so that the 500 ms limits end with this
  // run.
  bluebubbles::init_client(testing::LoopsRuntime::get().executor());

  EXPECT_EQ(state_.lock()->active_phone, "+15550009999");
  const auto messages = logs_.messages(std::string(kTarget));
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) {
                            return m.starts_with("Failed to query BB phone handle: ");
                          }),
            1);
}

class Reaper : public testing::LoopsTest {
 protected:
  // By default the sender has given up on it and it waits only for a late copy.
  void add_pending(std::string id, std::chrono::seconds age, bool under_way = false) {
    // Age is counted back from the manual clock, so at a sweep an entry is `age` plus the waits
    // that have passed: 255 s becomes 300 s after 15 s and 30 s.
    state_.lock()->pending_outbound.push_back(PendingOutbound{.message_id = id,
                                                              .temp_guid = "temp-" + id,
                                                              .body = "hello",
                                                              .phone = "+15551234567",
                                                              .created = clock_->now() - age,
                                                              .registered_at = {},
                                                              .given_up = !under_way});
  }

  std::vector<std::string> pending_ids() {
    std::vector<std::string> ids;
    for (const auto& entry : state_.lock()->pending_outbound) {
      ids.push_back(entry.message_id);
    }
    return ids;
  }

  // `stop_at` is the number of the wait that ends the run. The first sweep follows the second
  // wait, so 2 gives no sweep and 3 gives exactly one.
  std::vector<milliseconds> run_until_wait(std::size_t stop_at) {
    // The driver moves the manual clock on by every wait, as if the time had really passed.
    testing::LoopDriver driver(stop_at, clock_);
    ReaperSettings settings;
    settings.wait = driver.hook();
    driver.run(pending_outbound_reaper_loop(state_, std::move(settings)));
    return driver.waits();
  }
};

TEST_F(Reaper, DropsSendsThreeHundredSecondsOldAtTheFirstSweepAndKeepsYoungerOnes) {
  // At the first sweep, 45 s from now, these are 301, 300 and 299 s old.
  add_pending("m-301", 256s);
  add_pending("m-300", 255s);
  add_pending("m-299", 254s);
  // A send still under way (a wedged BlueBubbles) keeps its entry however old.
  add_pending("m-under-way", 400s, /*under_way=*/true);

  EXPECT_THAT(run_until_wait(3), ElementsAre(15s, 30s, 30s));

  // The limit itself counts as stale: 300 s is dropped and 299 s stays.
  EXPECT_THAT(pending_ids(), ElementsAre("m-299", "m-under-way"));
  EXPECT_TRUE(logs_.has(
      "INFO", "relay", "Pending outbound reaper: dropped 2 stale entries (>300s old without ack)"));
}

TEST_F(Reaper, SweepsNothingBeforeFortyFiveSecondsAndLogsNothingWhenNothingIsStale) {
  // After the first 15 s wait this entry is already 305 s old, so its survival shows that no sweep
  // runs at that point.
  add_pending("m-old", 290s);
  run_until_wait(2);
  EXPECT_THAT(pending_ids(), ElementsAre("m-old"));

  add_pending("m-new", 0s);
  logs_.clear();
  // This run's first sweep comes 45 s later again: m-old is dropped, m-new (45 s) stays.
  run_until_wait(3);
  EXPECT_THAT(pending_ids(), ElementsAre("m-new"));

  // Removes the line about dropping m-old, which would otherwise fail the check for an empty log.
  // In the next run m-new is still far below 300 s, so that sweep finds nothing.
  logs_.clear();
  run_until_wait(3);
  EXPECT_THAT(pending_ids(), ElementsAre("m-new"));
  EXPECT_THAT(logs_.messages("relay"), IsEmpty());
}

}  // namespace
}  // namespace vessaro::relay
