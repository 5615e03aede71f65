/*
 * Exercises the shared relay state through its own methods and, for details those do not report,
 * through the guarded record that lock() returns. A test gets an in-memory keychain, a hand-driven
 * clock and a state built on that clock, so expiry is reached by advancing time instead of
 * sleeping. The state's methods take the same lock, so tests let a guard go before they call one;
 * the free functions for expiry and housekeeping instead take the record of a caller that already
 * holds it. Boundary cases sit exactly on a limit or one step short of it.
 */
#include "relay/state.hpp"

#include <regex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/log_recorder.hpp"
#include "kestrun_api/client.hpp"
#include "keychain.hpp"
#include "platform/secret_store_memory.hpp"
#include "relay/siphash.hpp"
#include "relay_test_support.hpp"

namespace vessaro::relay {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Fixture whose members are built anew for each test. The keychain is reached through free
// functions, so the store has to be swapped in for the whole process rather than passed to the
// state.
class RelayStateTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so store_ already exists although it is
  // declared further down.
  RelayStateTest() { keychain::use_store(store_); }
  ~RelayStateTest() override {
    // Leaves a fresh, empty store behind, so keys or write failures set up by one test cannot
    // reach the next.
    keychain::use_store(std::make_shared<platform::MemorySecretStore>());
  }

  // Fills only the three fields the pending-send tests look at; the others keep their defaults.
  static kestrun_api::OutboundMessage message(std::string id, std::string phone, std::string body) {
    kestrun_api::OutboundMessage m;
    m.message_id = std::move(id);
    m.phone = std::move(phone);
    m.body = std::move(body);
    return m;
  }

  // Returns a copy made while the temporary guard is alive. A test can then call further methods
  // without holding the lock, but must call this again to see their effect.
  std::vector<RecentSend> recent_sends() const { return state_.lock()->recent_sends; }

  std::shared_ptr<platform::MemorySecretStore> store_ =
      std::make_shared<platform::MemorySecretStore>();
  // Shared with state_, so advancing it here moves the state's time too. It must stay declared
  // before state_, which is initialised from it.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  RelayState state_{clock_};
};

TEST_F(RelayStateTest, ReportsAFreshStateWithARelayIdCreatedByReadingIt) {
  // No relay id is stored yet; this read creates one, which is why it can be checked before any
  // command has run.
  auto status = state_.get_status();
  ASSERT_TRUE(status.has_value()) << status.error().display();
  ASSERT_TRUE(status->relay_id.has_value());
  // The fixed 4 opening the third group and the 8, 9, a or b opening the fourth are the version
  // and variant marks of a random UUID.
  EXPECT_TRUE(std::regex_match(
      *status->relay_id,
      std::regex("relay_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(status->base_url, kestrun_api::kDefaultBaseUrl);
  // Compared as text, not as parsed JSON, so the order of the keys and the explicit nulls are
  // pinned as well. The doubled braces are fmt's escape for a single one.
  EXPECT_EQ(
      to_json(*status),
      fmt::format(R"({{"connected":false,"org_name":null,"org_id":null,"relay_id":"{}",)"
                  R"("has_api_key":false,"bb_connected":false,"base_url":"{}",)"
                  R"("webhook_port":null,"relayed_today":0,"failed_today":0,"auth_error":false,)"
                  R"("flows":[],"webhook_error":null}})",
                  *status->relay_id, kestrun_api::kDefaultBaseUrl));
  EXPECT_EQ(state_.get_status()->relay_id, status->relay_id) << "created once, then kept";
}

TEST_F(RelayStateTest, ReportsWhatTheLoopsAndCommandsChanged) {
  // has_api_key is read from the keychain, not from the record, so the key has to be stored for it
  // to turn true.
  ASSERT_TRUE(keychain::store_api_key("key-1"));
  state_.update_org_info({"org-1", "Acme", {{"f1", "New patients", 3}}, std::nullopt});
  state_.set_bb_connected(true);
  {
    auto inner = state_.lock();
    inner->webhook_port = 7829;
    inner->webhook_error = "Port 7829 is in use by another program";
    // Starts at the largest 32-bit value: the first increment gives 0 and the second 1, the value
    // the status must report below.
    inner->relayed_today = 0xFFFFFFFFu;
    ++inner->relayed_today;  // wraps at 2^32
    ++inner->relayed_today;
    ++inner->failed_today;
  }
  auto status = state_.get_status();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->connected);
  EXPECT_EQ(status->org_name, "Acme");
  EXPECT_EQ(status->org_id, "org-1");
  EXPECT_TRUE(status->has_api_key);
  EXPECT_TRUE(status->bb_connected);
  EXPECT_EQ(status->webhook_port, 7829);
  EXPECT_EQ(status->relayed_today, 1u);
  EXPECT_EQ(status->failed_today, 1u);
  // A window opened after the ping's event still fills its flow filter.
  EXPECT_THAT(
      to_json(*status),
      ::testing::EndsWith(
          R"("auth_error":false,"flows":[{"id":"f1","name":"New patients","lead_count":3}],)"
          R"("webhook_error":"Port 7829 is in use by another program"})"));
}

TEST_F(RelayStateTest, ReportsARefusedKeyAsNotConnectedWhileTheOrganisationIsKept) {
  // The outbound and check loops flag a refused key without forgetting the organisation.
  state_.update_org_info({"org-1", "Acme", {}, std::nullopt});
  // The guard is a temporary that ends with this statement; get_status on the next line needs the
  // lock itself.
  state_.lock()->auth_error = true;
  auto status = state_.get_status();
  ASSERT_TRUE(status.has_value());
  // Being connected takes an organisation and no auth error. No API key is stored in this test, so
  // the key plays no part in it.
  EXPECT_FALSE(status->connected);
  EXPECT_TRUE(status->auth_error);
  EXPECT_EQ(status->org_name, "Acme");
  EXPECT_THAT(to_json(*status),
              ::testing::EndsWith(
                  R"("failed_today":0,"auth_error":true,"flows":[],"webhook_error":null})"));

  // Clearing the flag alone brings the connection back; the organisation does not have to be
  // delivered a second time.
  state_.clear_auth_error();
  status = state_.get_status();
  EXPECT_TRUE(status->connected);
  EXPECT_FALSE(status->auth_error);
}

TEST_F(RelayStateTest, NewBlueBubblesSettingsAskForTheWebhookToBeRegisteredAgain) {
  const bluebubbles::BlueBubblesConfig first{"127.0.0.1", "secret", 1234};
  // The first round changes only the port, from 1234 to 1235; the second passes settings equal to
  // those already in place.
  for (const auto& next : {bluebubbles::BlueBubblesConfig{"127.0.0.1", "secret", 1235}, first}) {
    state_.set_bb_config(first);
    // Set by hand after the first call, because that call clears the flag too and would otherwise
    // hide what the second one does.
    state_.lock()->webhook_registered = true;
    state_.set_bb_config(next);
    // The same settings saved again also register anew: BlueBubbles may have lost ours.
    EXPECT_FALSE(state_.lock()->webhook_registered) << next.port;
  }
}

TEST_F(RelayStateTest, FailsTheStatusOnlyWhenTheApiKeyCannotBeRead) {
  // Written straight to the store, past store_api_key. The byte 0xff cannot occur in UTF-8, so a
  // key is present but cannot be read as text, which is an error rather than an absent key.
  ASSERT_TRUE(store_->store(keychain::kApplicationId, "api_key", "bad \xff key"));
  auto status = state_.get_status();
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().is<errors::Keychain>());

  // Replaces the bad key, and must come before writes start to fail because it is a write itself.
  ASSERT_TRUE(keychain::store_api_key("key-1"));
  store_->fail_writes("keyring locked");  // the relay id cannot be created
  status = state_.get_status();
  ASSERT_TRUE(status.has_value());
  // A relay id that cannot be saved is reported as absent, and the rest of the status still comes
  // through.
  EXPECT_EQ(status->relay_id, std::nullopt);
  EXPECT_THAT(to_json(*status), ::testing::HasSubstr(R"("relay_id":null)"));
}

TEST_F(RelayStateTest, SetsTheReportedAndTheCloudClientsBaseUrlTogether) {
  // One call sets two places: the URL in this state's record and the one the cloud client keeps
  // for the whole process. If they differed, the status would name a server the client does not
  // use.
  state_.set_base_url("http://127.0.0.1:5001/demo/us-central1");
  EXPECT_EQ(state_.get_status()->base_url, "http://127.0.0.1:5001/demo/us-central1");
  EXPECT_EQ(kestrun_api::base_url(), "http://127.0.0.1:5001/demo/us-central1");
}

TEST_F(RelayStateTest, UpdatingTheOrganisationClearsTheAuthFailureAndTheBackoff) {
  {
    auto inner = state_.lock();
    inner->auth_error = true;
    // Both backoffs start above zero, so that a reset of one and not the other can be seen.
    inner->poll_backoff = seconds{8};
    inner->imessage_check_backoff = seconds{4};
  }
  state_.update_org_info({"org-1", "Acme", {}, "+15550001111"});
  auto inner = state_.lock();
  EXPECT_FALSE(inner->auth_error);
  EXPECT_EQ(inner->poll_backoff, milliseconds{0});
  // Only the poll backoff is reset; the iMessage check keeps its own delay of 4 s.
  EXPECT_EQ(inner->imessage_check_backoff, seconds{4});
  EXPECT_EQ(inner->org_info->relay_phone, "+15550001111");
}

TEST_F(RelayStateTest, GivesTheBlueBubblesSettingsOnlyOnceTheyAreSet) {
  auto missing = state_.bluebubbles_config();
  ASSERT_FALSE(missing.has_value());
  // The whole error is compared, kind and text, so changing the wording breaks this test.
  EXPECT_EQ(missing.error(), VessaroError::bluebubbles("BlueBubbles not configured"));

  bluebubbles::BlueBubblesConfig config{"127.0.0.1", "secret", 1234};
  state_.set_bb_config(config);
  // Comparing the result with a plain config is true only if it holds a value, so no separate
  // has_value check is needed.
  EXPECT_EQ(state_.bluebubbles_config(), config);
}

TEST_F(RelayStateTest, LearnsSmsForEveryServiceButImessage) {
  struct Case {
    std::string_view service;
    std::optional<std::string> answer;
  };
  // The match ignores case but is otherwise exact: "IMESSAGE" is learned as iMessage, while
  // "imessage " with its trailing space falls to SMS like any unknown service.
  const Case cases[] = {{"iMessage", "iMessage"},
                        {"IMESSAGE", "iMessage"},
                        {"imessage", "iMessage"},
                        {"SMS", "SMS"},
                        {"sms", "SMS"},
                        {"any", "SMS"},
                        {"", "SMS"},
                        {"imessage ", "SMS"}};
  for (const auto& c : cases) {
    // The phone is normalised to +15551234567 before it is stored, so each round overwrites the
    // same entry. That is why a single entry is left after eight rounds.
    state_.update_phone_cache("(555) 123-4567", c.service);
    EXPECT_EQ(state_.cache_lookup("+15551234567"), c.answer) << c.service;
  }
  state_.update_phone_cache("12345", "iMessage");
  EXPECT_EQ(state_.lock()->phone_cache.size(), 1u) << "a phone that does not normalise is ignored";
  // Storing normalises the phone but this lookup does not, so callers of cache_lookup must pass
  // the normalised form.
  EXPECT_EQ(state_.cache_lookup("(555) 123-4567"), std::nullopt) << "looked up exactly as given";
}

TEST_F(RelayStateTest, TrustsACachedServiceForLessThanADay) {
  state_.update_phone_cache("+15551234567", "iMessage");
  state_.update_phone_cache("+15557654321", "SMS");
  // One second short of a day (86400 s), the last whole second at which an entry still counts.
  clock_->advance(seconds{86399});
  EXPECT_EQ(state_.cache_lookup("+15551234567"), "iMessage");
  EXPECT_EQ(state_.cache_lookup("+15557654321"), "SMS");
  EXPECT_EQ(state_.resolve_effective_type("+15551234567", "auto"), "imessage");
  // Unlike cache_lookup, this normalises the phone first, so the dashed form finds +15557654321.
  // An empty request is treated as auto.
  EXPECT_EQ(state_.resolve_effective_type("555-765-4321", ""), "sms");

  // The entries are now exactly 86400 s old; the limit itself already counts as expired.
  clock_->advance(seconds{1});
  EXPECT_EQ(state_.cache_lookup("+15551234567"), std::nullopt);
  EXPECT_EQ(state_.cache_lookup("+15557654321"), std::nullopt);
  EXPECT_EQ(state_.resolve_effective_type("+15551234567", "auto"), "auto");
  // With nothing usable in the cache the answer is auto in lower case, not the text of the
  // request.
  EXPECT_EQ(state_.resolve_effective_type("+15557654321", "AUTO"), "auto");
  // Expired entries are only passed over here; removing them is left to housekeeping.
  EXPECT_EQ(state_.lock()->phone_cache.size(), 2u) << "a lookup removes nothing";
}

TEST_F(RelayStateTest, ResolvesARequestedTypeBeforeTheCache) {
  state_.update_phone_cache("+15551234567", "iMessage");
  struct Case {
    std::string_view phone;
    std::string_view requested;
    std::string_view type;
  };
  // An explicit sms or imessage, in any case, beats the cached service. Anything else, "whatever"
  // and the empty text included, asks the cache and gives auto if that knows nothing. The last two
  // rows show that a phone that does not normalise blocks the cache but not an explicit type.
  const Case cases[] = {
      {"+15551234567", "SMS", "sms"},
      {"+15551234567", "sMs", "sms"},
      {"+15551234567", "iMessage", "imessage"},
      {"+15551234567", "Auto", "imessage"},
      {"+15551234567", "", "imessage"},
      {"+15551234567", "whatever", "imessage"},
      {"+15559990000", "auto", "auto"},
      {"12345", "auto", "auto"},
      {"12345", "SMS", "sms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(state_.resolve_effective_type(c.phone, c.requested), c.type)
        << c.phone << " " << c.requested;
  }
}

TEST_F(RelayStateTest, TracksPendingSendsByTheirTemporaryGuid) {
  EXPECT_FALSE(state_.has_pending_outbound("temp-1"));
  state_.register_pending_outbound(message("m1", "(555) 123-4567", "Hi"), "temp-1");
  state_.register_pending_outbound(message("m2", "12345", "Yo"), "temp-2");
  // Repeats the first registration exactly. It is appended and not merged, which makes three
  // entries.
  state_.register_pending_outbound(message("m1", "(555) 123-4567", "Hi"), "temp-1");
  EXPECT_TRUE(state_.has_pending_outbound("temp-1"));
  EXPECT_FALSE(state_.has_pending_outbound("temp-3"));
  {
    auto inner = state_.lock();
    // Must stop the test on failure, since the lines below index into the vector.
    ASSERT_EQ(inner->pending_outbound.size(), 3u);
    EXPECT_EQ(inner->pending_outbound[0].phone, "+15551234567");
    EXPECT_EQ(inner->pending_outbound[0].body, "Hi");
    EXPECT_EQ(inner->pending_outbound[1].phone, "") << "a recipient that does not normalise";
    EXPECT_EQ(inner->pending_outbound[1].created, clock_->now());
  }
  // Removes both entries with this GUID; if one were left, the next check would still find it.
  state_.clear_pending_outbound("temp-1");
  EXPECT_FALSE(state_.has_pending_outbound("temp-1"));
  EXPECT_TRUE(state_.has_pending_outbound("temp-2"));
}

// Only an explicit claim counts: a send whose entry is gone was not claimed for that, and the
// claim made while the send was under way is what the sender settles with, once.
TEST_F(RelayStateTest, ASendIsClaimedOnlyExplicitlyAndItsSenderTakesTheClaimOnce) {
  state_.register_pending_outbound(message("m1", "+15551234567", "Hi"), "temp-1");
  EXPECT_EQ(state_.pending_outbound_claim("temp-1"), std::nullopt);
  // Takes the entry away without recording a claim, so that a vanished entry can be told apart
  // from a claimed one.
  state_.lock()->pending_outbound.clear();
  EXPECT_EQ(state_.pending_outbound_claim("temp-1"), std::nullopt) << "a missing entry";
  EXPECT_EQ(state_.give_up_pending_outbound("temp-1"), std::nullopt);

  const relay::SendClaim claim{"bb-1", "iMessage"};
  state_.register_pending_outbound(message("m2", "+15551234567", "Yo"), "temp-2");
  {
    // Plays the part of whoever claims a send: the entry goes and the claim is recorded under one
    // hold of the lock, so no other thread finds temp-2 neither pending nor claimed.
    auto inner = state_.lock();
    std::erase_if(inner->pending_outbound, [](const auto& e) { return e.temp_guid == "temp-2"; });
    inner->send_claims.insert_or_assign("temp-2", claim);
  }
  // Only looks at the claim and leaves it in place; give_up_pending_outbound on the next line is
  // what removes it.
  EXPECT_EQ(state_.pending_outbound_claim("temp-2"), claim);
  EXPECT_EQ(state_.give_up_pending_outbound("temp-2"), claim);
  EXPECT_EQ(state_.give_up_pending_outbound("temp-2"), std::nullopt) << "taken once";

  // Unclaimed, a given-up entry stays for a late copy.
  state_.register_pending_outbound(message("m3", "+15551234567", "Yo"), "temp-3");
  // With no claim to take, giving up marks the entry instead of removing it, so a copy that turns
  // up later can still be matched.
  EXPECT_EQ(state_.give_up_pending_outbound("temp-3"), std::nullopt);
  EXPECT_TRUE(state_.has_pending_outbound("temp-3"));
  EXPECT_TRUE(state_.lock()->pending_outbound.back().given_up);
}

// The reaper drops what waits only for a late copy, never the entry of a send still under way
// (a wedged BlueBubbles can keep one for over 300 s).
TEST_F(RelayStateTest, DropsGivenUpPendingSendsOnceFiveMinutesOldAndKeepsThoseUnderWay) {
  // Timeline: temp-1 and temp-0 start at 0 s, temp-2 at 100 s, and the sweep runs at 300 s. temp-1
  // is 300 s old and given up, so it goes; temp-0 is as old but not given up; temp-2 is given up
  // but only 200 s old.
  state_.register_pending_outbound(message("m1", "+15551234567", "a"), "temp-1");
  state_.register_pending_outbound(message("m0", "+15551234567", "z"), "temp-0");
  clock_->advance(seconds{100});
  state_.register_pending_outbound(message("m2", "+15551234567", "b"), "temp-2");
  // Age counts from registration, not from giving up: temp-1 is dropped just 200 s after this
  // call.
  state_.give_up_pending_outbound("temp-1");
  state_.give_up_pending_outbound("temp-2");
  clock_->advance(seconds{200});
  auto inner = state_.lock();
  EXPECT_EQ(drop_expired_pending_outbound(*inner, clock_->now()), 1u);
  ASSERT_EQ(inner->pending_outbound.size(), 2u);
  EXPECT_EQ(inner->pending_outbound[0].temp_guid, "temp-0") << "under way";
  EXPECT_EQ(inner->pending_outbound[1].temp_guid, "temp-2");
}

// What a search for the copy of one send is told of the others: which copies are theirs (settled
// in this run, the window's included, or in the record), and which of them may have made a copy
// of the same text found by its text alone (open, or begun within the leeway, copy not known).
TEST_F(RelayStateTest, TellsASearchWhichCopiesAreOtherSendsAndWhichSendsMayHaveMadeOne) {
  const std::string chat = "iMessage;-;+15551234567";
  // Wall-clock time, unlike the now() used for expiry, because it is compared with a creation time
  // given in milliseconds since the epoch.
  const auto began = clock_->system_now();
  const auto ms = [](Clock::system_time t) {
    return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
  };
  // The copy being judged appears one second after the send that is looking for it began.
  const auto created = ms(began + seconds(1));
  // arrange sets up the other sends on an empty state; may_have_made is whether one of them could
  // then be behind the copy.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool may_have_made;
  };
  // An open send of the same text to the same phone counts however old it is, provided it began
  // before the copy was made. One that ended with its copy unknown counts only if it began close
  // to this send: 2 s before does, 60 s before does not. A known copy rules its send out.
  const Case cases[] = {
      {"no other send", [] {}, false},
      {"another open send of the text in this run",
       [&] { state_.begin_text_send("m-other", "+15551234567", "Reminder", began - seconds(60)); },
       true},
      {"the window's open send of the text",
       [&] {
         // The unformatted phone and the trailing spaces must still match, so both phone and text
         // are compared in normalised form.
         state_.begin_text_send(window_send_owner("t-w"), "(555) 123-4567", "Reminder  ", began);
       },
       true},
      {"another send begun within the leeway, ended with its copy unknown",
       [&] {
         state_.begin_text_send("m-other", "+15551234567", "Reminder", began - seconds(2));
         state_.end_text_send("m-other", std::nullopt);
       },
       true},
      {"another send ended long before, its copy unknown",
       [&] {
         state_.begin_text_send("m-other", "+15551234567", "Reminder", began - seconds(60));
         state_.end_text_send("m-other", std::nullopt);
       },
       false},
      {"another send whose copy is known",
       [&] {
         state_.begin_text_send("m-other", "+15551234567", "Reminder", began);
         state_.end_text_send("m-other", "bb-other");
       },
       false},
      {"another open send that began after the copy was made",
       [&] { state_.begin_text_send("m-other", "+15551234567", "Reminder", began + seconds(10)); },
       false},
      {"an open send of another text, or to another phone",
       [&] {
         state_.begin_text_send("m-other", "+15551234567", "Other text", began);
         state_.begin_text_send("m-far", "+15550000000", "Reminder", began);
       },
       false},
      {"the send itself",
       [&] { state_.begin_text_send("m-self", "+15551234567", "Reminder", began); }, false},
      {"a send the last run left open, in the record",
       [&] {
         // Written to the record only, with no outcome, as a send begun 600 s ago and never
         // settled. It holds a hash of the text, so the match has to be made on hashes.
         state_.send_record()->begin(RecordedSend{.message_id = "m-last-run",
                                                  .chat_guid = chat,
                                                  .text_hash = sent_text_hash("Reminder"),
                                                  .temp_guid = "t-last",
                                                  .started_at = began - seconds(600),
                                                  .attachments = 0,
                                                  .outcome = std::nullopt,
                                                  .acked_at = std::nullopt});
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay::RelayState fresh(clock_);
    // The state is a handle, so assigning it switches state_ to the new, empty record. This must
    // come before arrange, whose lambdas act on state_.
    state_ = fresh;
    c.arrange();
    // The first argument names the searching send, whose own entries are left out of the answer.
    const auto others = state_.other_sends("m-self", "+15551234567", "Reminder", began);
    EXPECT_EQ(others.may_have_made(chat, created), c.may_have_made);
  }

  relay::RelayState fresh(clock_);
  state_ = fresh;
  state_.note_copy_owner("bb-window", window_send_owner("t-w"));
  // Records bb-mine as the copy of m-self, although m-self was never begun on this fresh state.
  state_.end_text_send("m-self", "bb-mine");
  state_.send_record()->begin(RecordedSend{.message_id = "m-recorded",
                                           .chat_guid = chat,
                                           .text_hash = sent_text_hash("Reminder"),
                                           .temp_guid = "t-r",
                                           .started_at = began,
                                           .attachments = 0,
                                           .outcome = std::nullopt,
                                           .acked_at = std::nullopt});
  // Settling with a copy's GUID is what makes bb-recorded known as another send's copy.
  state_.send_record()->settle("m-recorded",
                               RecordedOutcome{"sent", std::nullopt, "bb-recorded", "iMessage"});
  const auto others = state_.other_sends("m-self", "+15551234567", "Reminder", began);
  EXPECT_TRUE(others.own_copy("bb-window"));
  EXPECT_TRUE(others.own_copy("bb-recorded"));
  // False because the copy belongs to the asking send; the question is whether a copy is somebody
  // else's.
  EXPECT_FALSE(others.own_copy("bb-mine"));
  EXPECT_FALSE(others.own_copy("bb-unknown"));
  // Remembered for two hours, whatever receipts or housekeeping come meanwhile.
  clock_->advance(kCopyOwnerTtl);
  EXPECT_FALSE(others.own_copy("bb-window"));
  EXPECT_TRUE(others.own_copy("bb-recorded"));
}

TEST_F(RelayStateTest, MergesRecentSendsOfTheSamePhoneAndBody) {
  // Bodies are matched with runs of blanks collapsed and the ends trimmed, so this one equals the
  // two below, while the stored text keeps its double space.
  state_.remember_recent_send("(555) 123-4567", "Hello  world", std::nullopt);
  clock_->advance(seconds{10});
  // The first GUID to arrive is trimmed and fills the empty place; BB-2, ten seconds later, does
  // not replace it.
  state_.remember_recent_send("+15551234567", "Hello world ", "  BB-1 ");
  clock_->advance(seconds{10});
  state_.remember_recent_send("+15551234567", "Hello world", "BB-2");
  auto sends = recent_sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].phone, "+15551234567");
  EXPECT_EQ(sends[0].body, "Hello  world") << "the first body is kept as passed in";
  EXPECT_EQ(sends[0].guid, "BB-1");
  // Each merge renews the time, so an entry expires counted from its latest send and not its
  // first.
  EXPECT_EQ(sends[0].remembered_at, clock_->now());

  state_.remember_recent_send("+15551234567", "hello world", "BB-3");
  // A phone that does not normalise is kept as given, unlike in the phone cache, which ignores it.
  state_.remember_recent_send("not-a-phone", "Hello world", "   ");
  state_.remember_recent_send("+15551234567", " \t\n ", "BB-4");
  state_.remember_recent_send("", "Hello", "BB-5");
  sends = recent_sends();
  ASSERT_EQ(sends.size(), 3u) << "no case folding; blank bodies and empty phones are ignored";
  EXPECT_EQ(sends[1].guid, "BB-3");
  EXPECT_EQ(sends[2].phone, "not-a-phone");
  EXPECT_EQ(sends[2].guid, std::nullopt) << "a blank GUID counts as absent";
}

TEST_F(RelayStateTest, ForgetsRecentSendsOnceFiveMinutesOld) {
  state_.remember_recent_send("+15551234567", "first", "BB-1");
  clock_->advance(milliseconds{100});
  state_.remember_recent_send("+15551234567", "second", "BB-2");
  // Now at 300 s: "first" is exactly 300 s old and "second" 299.9 s. The removal happens inside
  // the next remember_recent_send.
  clock_->advance(milliseconds{299'900});
  state_.remember_recent_send("+15557654321", "third", std::nullopt);
  auto sends = recent_sends();
  ASSERT_EQ(sends.size(), 2u) << "300 s old is gone, 299.9 s old stays";
  EXPECT_EQ(sends[0].body, "second");

  // An expired entry is never merged into: the same send starts afresh.
  clock_->advance(seconds{300});
  // At 600 s both older entries have expired. The missing GUID shows that BB-2 was not carried
  // over to the new entry.
  state_.remember_recent_send("+15551234567", "second", std::nullopt);
  sends = recent_sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].guid, std::nullopt);
}

TEST_F(RelayStateTest, HousekeepingEmptiesTheGuidMapOnlyAboveFiveHundredEntries) {
  // 500 entries are left alone; at 501 the whole map is emptied, not trimmed back to the limit.
  for (std::size_t count : {500u, 501u}) {
    // The guard lasts for one round, and run_cache_housekeeping works on the record it protects
    // without locking again.
    auto inner = state_.lock();
    inner->sent_guid_map.clear();
    for (std::size_t i = 0; i < count; ++i) {
      inner->sent_guid_map.emplace(fmt::format("BB-{}", i), fmt::format("m{}", i));
    }
    run_cache_housekeeping(*inner, clock_->now());
    EXPECT_EQ(inner->sent_guid_map.size(), count == 500 ? 500u : 0u) << count;
  }
}

TEST_F(RelayStateTest, HousekeepingDropsPhoneServicesADayOld) {
  state_.update_phone_cache("+15551234567", "SMS");
  clock_->advance(seconds{1});
  state_.update_phone_cache("+15557654321", "SMS");
  // At 86400 s the first phone is exactly a day old and goes; the second, learned one second
  // later, is 86399 s old and stays.
  clock_->advance(seconds{86399});
  auto inner = state_.lock();
  run_cache_housekeeping(*inner, clock_->now());
  ASSERT_EQ(inner->phone_cache.size(), 1u);
  EXPECT_TRUE(inner->phone_cache.contains("+15557654321"));
}

TEST_F(RelayStateTest, KeepsWorkingOnAPoisonedLockAndSaysSoAtEveryLock) {
  fakes::LogRecorder logs;
  try {
    // The exception leaves while this guard is alive, so the guard is destroyed during unwinding,
    // and that marks the lock as poisoned. The 5 written before the throw is kept.
    auto inner = state_.lock();
    inner->relayed_today = 5;
    throw std::runtime_error("a loop failed half-way");
  } catch (const std::runtime_error&) {
  }
  // Poisoning logs nothing by itself; the line is written by those who take the lock afterwards.
  EXPECT_EQ(logs.count("ERROR", "relay", kMutexPoisonedLine), 0u);

  state_.set_bb_connected(true);
  state_.update_phone_cache("+15551234567", "iMessage");
  EXPECT_EQ(state_.cache_lookup("+15551234567"), "iMessage");
  auto status = state_.get_status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->relayed_today, 5u);
  EXPECT_TRUE(status->bb_connected);
  // One line for each of the four calls since: set_bb_connected, update_phone_cache, cache_lookup
  // and get_status. The mark is not cleared by the first of them, and each takes the lock once.
  EXPECT_EQ(logs.count("ERROR", "relay", kMutexPoisonedLine), 4u);
}

TEST_F(RelayStateTest, SharesOneRecordBetweenCopiesAndThreads) {
  // Loops, the inbound processor and commands work on copies of the handle at once; the base
  // URL is set while readers of the cloud client's URL run, in the one lock order.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Copying the handle shares the record instead of duplicating it, which the totals at the end
    // depend on.
    threads.emplace_back([copy = state_, t]() mutable {
      // The GUID contains the thread number, so a thread clears only its own pending sends; the
      // phones and bodies repeat across threads, so they contend for the same entries.
      for (int i = 0; i < 200; ++i) {
        auto guid = fmt::format("temp-{}-{}", t, i);
        copy.register_pending_outbound(message("m", "+15551234567", "hi"), guid);
        copy.update_phone_cache(fmt::format("+1555000{:04}", i), t % 2 ? "SMS" : "iMessage");
        copy.remember_recent_send("+15551234567", fmt::format("body {}", i), guid);
        (void)copy.resolve_effective_type(fmt::format("+1555000{:04}", i), "auto");
        copy.clear_pending_outbound(guid);
        // The temporary guard is held for the whole increment, so no update is lost: 4 threads
        // times 200 rounds makes the 800 checked below.
        ++copy.lock()->relayed_today;
        if (i % 50 == 0) {
          copy.set_base_url(fmt::format("http://127.0.0.1:{}", 5000 + t));
          (void)kestrun_api::base_url();
          (void)copy.get_status();
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Taken only after the joins, so the totals are final.
  auto inner = state_.lock();
  EXPECT_EQ(inner->relayed_today, 800u);
  EXPECT_TRUE(inner->pending_outbound.empty());
}

TEST(HashBody, IsSipHash13OfTheTextFollowedByOneFfByteUnderTheZeroKey) {
  // "exactly8" fills one 8-byte SipHash word, so the added 0xff byte spills into the next; the
  // accented text checks that bytes are hashed, not characters.
  for (std::string text : {"", "Hello world", "caf\xc3\xa9 \xf0\x9f\x98\x80", "exactly8"}) {
    EXPECT_EQ(hash_body(text), siphash13(0, 0, text + '\xff')) << text;
  }
  // hash_body takes the text as it is. Callers that want trailing blanks ignored must normalise
  // first.
  EXPECT_NE(hash_body("Hello"), hash_body("Hello "));
}

}  // namespace
}  // namespace vessaro::relay
