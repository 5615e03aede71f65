/*
 * Checks how an acknowledgement is delivered, retried and finally given up, by running
 * ack_with_retries against a fake cloud. A test scripts the cloud's replies with reply_with, runs
 * one acknowledgement to its end, then compares the requests the cloud saw, the waits asked for
 * and the log lines. The waits go through a hook in AckSettings, so most tests take no real time.
 * The base URL is set outside the fixture and has to point at this test's cloud before anything is
 * sent.
 */
#include "relay/ack.hpp"

#include <memory>
#include <mutex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_cloud.hpp"
#include "fakes/log_recorder.hpp"
#include "kestrun_api/client.hpp"
#include "relay/relay_runtime.hpp"

namespace vessaro::relay {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kAckPath = fakes::FakeCloud::kOutboundAck;

fakes::TestRuntime& runtime() {
  return testing::relay_runtime();
}

class AckWithRetries : public ::testing::Test {
 protected:
  // Every test starts with a fresh cloud, so the URL must be set again each time. This also undoes
  // the change made by ReadsTheBaseUrlAfreshForEachAttempt, whose second cloud is gone once that
  // test ends.
  AckWithRetries() { kestrun_api::set_base_url(cloud_.base_url()); }

  // Answers the acknowledgements in turn with these replies, the last one over and over.
  void reply_with(std::vector<fakes::Reply> replies) {
    // Stops one short of the end: for 500, 429, 200 the first two are queued and 200 becomes the
    // standing reply. A single reply skips the loop. The list must not be empty, since back()
    // needs an element.
    for (std::size_t i = 0; i + 1 < replies.size(); ++i) {
      cloud_.push_reply(kAckPath, replies[i]);
    }
    cloud_.set_reply(kAckPath, replies.back());
  }

  // Runs the acknowledgement with its waits recorded instead of slept through.
  void acknowledge(kestrun_api::OutboundAck ack) {
    AckSettings settings;
    settings.wait = [this](milliseconds wait) -> boost::asio::awaitable<void> {
      // Guards waits_ while the coroutine adds to it. The tests read it without the lock, once
      // run() has returned.
      std::lock_guard lock(mutex_);
      waits_.push_back(wait);
      co_return;
    };
    runtime().run(ack_with_retries("key-1", std::move(ack), std::move(settings)));
  }

  // The values are positional, in the order of the JSON body that
  // SendsTheAckOnceWhenTheCloudTakesIt expects; the nullopt is the error and goes out as null.
  static kestrun_api::OutboundAck sent_ack() {
    return {"msg-1", "relay_1", "sent", std::nullopt, "2024-05-01T12:00:00+00:00",
            "BB-1",  "iMessage"};
  }

  std::vector<std::string> lines(std::string_view level) const {
    std::vector<std::string> found;
    for (const auto& entry : logs_.lines()) {
      if (entry.target == "relay" && entry.level == level) {
        found.push_back(entry.message);
      }
    }
    return found;
  }

  fakes::LogRecorder logs_;
  fakes::FakeCloud cloud_;
  std::mutex mutex_;
  std::vector<milliseconds> waits_;
};

TEST_F(AckWithRetries, SendsTheAckOnceWhenTheCloudTakesIt) {
  reply_with({fakes::Reply::json(200, R"({"ok":true,"already_acked":false})")});
  acknowledge(sent_ack());
  auto requests = cloud_.requests_to(kAckPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer key-1");
  // Compared as text, so the order of the keys and the explicit null for the error matter, not
  // just the values.
  EXPECT_EQ(requests[0].body,
            R"({"message_id":"msg-1","relay_id":"relay_1","status":"sent","error":null,)"
            R"("sent_at":"2024-05-01T12:00:00+00:00","bb_message_guid":"BB-1",)"
            R"("actual_service":"iMessage"})");
  EXPECT_THAT(waits_, IsEmpty());
  EXPECT_THAT(logs_.messages("relay"), IsEmpty());
}

TEST_F(AckWithRetries, SaysSoWhenTheMessageWasAlreadyAcknowledged) {
  reply_with({fakes::Reply::json(200, R"({"ok":false,"already_acked":true})")});
  acknowledge(sent_ack());
  EXPECT_EQ(cloud_.requests_to(kAckPath).size(), 1u);
  // The reply says ok is false, yet already_acked settles the matter: one request, no retry, and
  // an INFO line instead of a warning.
  EXPECT_THAT(lines("INFO"), ElementsAre("Message msg-1 already acked (idempotent)"));
}

TEST_F(AckWithRetries, CountsAnEmptySuccessfulReplyAsAcknowledged) {
  // An empty body is not valid JSON, but the 200 status alone is enough to stop the retries.
  reply_with({fakes::Reply::text(200, "")});
  acknowledge(sent_ack());
  EXPECT_EQ(cloud_.requests_to(kAckPath).size(), 1u);
  EXPECT_THAT(waits_, IsEmpty());
}

TEST_F(AckWithRetries, WaitsTwoThenFourSecondsBetweenFailedAttempts) {
  reply_with({fakes::Reply::json(500, R"({"error":"boom"})"),
              fakes::Reply::json(429, R"({"retry_after":30})"),
              fakes::Reply::json(200, R"({"ok":true})")});
  acknowledge(sent_ack());
  EXPECT_EQ(cloud_.requests_to(kAckPath).size(), 3u);
  // The 429 reply asks for 30 seconds, but the second wait is still 4: the schedule ignores
  // retry_after.
  EXPECT_THAT(waits_, ElementsAre(milliseconds{2000}, milliseconds{4000}));
  auto warnings = lines("WARN");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_THAT(warnings[0], ::testing::StartsWith("Ack attempt 1/3 failed for msg-1: "));
  EXPECT_THAT(warnings[1], ::testing::StartsWith("Ack attempt 2/3 failed for msg-1: "));
  EXPECT_THAT(lines("ERROR"), IsEmpty());
}

TEST_F(AckWithRetries, GivesUpAfterThreeFailuresWithOneErrorLine) {
  // This one reply answers every attempt, which shows that even a refused key, a 401, is tried
  // three times.
  reply_with({fakes::Reply::json(401, R"({"error":"invalid_api_key"})")});
  acknowledge(sent_ack());
  EXPECT_EQ(cloud_.requests_to(kAckPath).size(), 3u);
  // Three attempts have two waits between them; nothing is waited for after the last failure. In
  // the same way the first two failures are warnings and the third is the error.
  EXPECT_THAT(waits_, ElementsAre(milliseconds{2000}, milliseconds{4000}));
  EXPECT_EQ(lines("WARN").size(), 2u);
  auto errors = lines("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::StartsWith("Ack failed after 3 attempts for msg-1: "));
}

TEST_F(AckWithRetries, ReadsTheBaseUrlAfreshForEachAttempt) {
  fakes::FakeCloud second_cloud;
  second_cloud.set_reply(kAckPath, fakes::Reply::json(200, R"({"ok":true})"));
  reply_with({fakes::Reply::json(503, "")});
  AckSettings settings;
  settings.wait = [&](milliseconds) -> boost::asio::awaitable<void> {
    // The hook runs between two attempts, so the URL changes after the 503 from the first cloud.
    // Had the URL been read once at the start, cloud_ would have received every attempt and
    // second_cloud none.
    kestrun_api::set_base_url(second_cloud.base_url());
    co_return;
  };
  runtime().run(ack_with_retries("key-1", sent_ack(), std::move(settings)));
  EXPECT_EQ(cloud_.requests_to(kAckPath).size(), 1u);
  EXPECT_EQ(second_cloud.requests_to(kAckPath).size(), 1u);
}

TEST_F(AckWithRetries, WaitsOnARealTimerWithoutAWaitOfItsOwn) {
  reply_with({fakes::Reply::json(500, ""), fakes::Reply::json(200, R"({"ok":true})")});
  AckSettings settings;
  // With no wait hook set, the pause is a real one. The small step keeps it short, where the
  // default step would hold the test for two seconds after the first failure.
  settings.retry_step = milliseconds{1};
  runtime().run(ack_with_retries("key-1", sent_ack(), std::move(settings)));
  EXPECT_EQ(cloud_.requests_to(kAckPath).size(), 2u);
}

}  // namespace
}  // namespace vessaro::relay
