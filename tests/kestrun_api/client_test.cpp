/*
 * Covers the transport side of the cloud client: the base URL, the mapping of failed replies to
 * VessaroError, and the ways a call ends when the URL is bad, the server is mute or the caller
 * gives up. The plain tests call the URL and mapping functions directly. The CloudTest ones run an
 * operation's coroutine to its end against a fake server, then look at the returned error and at
 * what the fake saw. The base URL outlives a single call, so the fixture points it at its own fake
 * before each test.
 */
#include "kestrun_api/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cloud_fixture.hpp"
#include "kestrun_api/operations.hpp"

namespace vessaro::kestrun_api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::FakeCloud;
using fakes::Reply;
using testing::CloudTest;
using ::testing::HasSubstr;

TEST(CloudBaseUrl, DefaultsToTheCloudFunctionsHostAndTakesAnOverride) {
  EXPECT_EQ(kDefaultBaseUrl.size(), 47u);
  EXPECT_TRUE(kDefaultBaseUrl.starts_with("https://"));
  EXPECT_FALSE(kDefaultBaseUrl.ends_with("/"));
  EXPECT_EQ(kDefaultBaseUrl.find('/', 8), std::string_view::npos);

  set_base_url(std::nullopt);
  EXPECT_EQ(base_url(), kDefaultBaseUrl);
  set_base_url("http://127.0.0.1:9/x/");
  EXPECT_EQ(base_url(), "http://127.0.0.1:9/x/");
  // Drops the override again, since it would otherwise stay in force after this test.
  set_base_url(std::nullopt);
}

TEST(CloudErrorMapping, MapsEveryFailedReplyAsTheTableSays) {
  struct Case {
    std::uint16_t status;
    std::string_view body;
    VessaroError expected;
  };
  const auto not_found =
      VessaroError::api(404, "Kestrun API not found — Cloud Functions may not be deployed yet");
  // A 401 ignores its body, even one that says key_expired. A 403 compares the error code exactly,
  // so "KEY_EXPIRED" or a trailing space falls back to a plain API error. A 404 has a fixed text
  // that replaces the reply's message. A 429 takes retry_after only as a non-negative integer, 0
  // included, and otherwise uses 5. A repeated message key makes the whole body unreadable, hence
  // "Unknown error" instead of "a" or "b".
  const std::vector<Case> cases = {
      {401, "", VessaroError::invalid_api_key()},
      {401, R"({"error":"key_expired","message":"old"})", VessaroError::invalid_api_key()},
      {401, "<html>nope</html>", VessaroError::invalid_api_key()},
      {403, R"({"error":"key_expired","message":"Your key expired"})",
       VessaroError::expired_api_key()},
      {403, R"({"error":"plan_restricted"})", VessaroError::plan_restricted()},
      {403, R"({"error":"KEY_EXPIRED"})", VessaroError::api(403, "Unknown error")},
      {403, R"({"error":"plan_restricted "})", VessaroError::api(403, "Unknown error")},
      {403, R"({"message":"Forbidden here"})", VessaroError::api(403, "Forbidden here")},
      {403, R"({"error":"other","message":"m"})", VessaroError::api(403, "m")},
      {404, R"({"message":"custom"})", not_found},
      {404, "", not_found},
      {429, R"({"retry_after":12})", VessaroError::rate_limited(12)},
      {429, R"({"retry_after":0})", VessaroError::rate_limited(0)},
      {429, "", VessaroError::rate_limited(5)},
      {429, R"({"retry_after":"12"})", VessaroError::rate_limited(5)},
      {429, R"({"retry_after":-3})", VessaroError::rate_limited(5)},
      {429, R"({"retry_after":1.5})", VessaroError::rate_limited(5)},
      {429, R"({"retry_after":null})", VessaroError::rate_limited(5)},
      {500, R"({"message":"database down"})", VessaroError::api(500, "database down")},
      {500, "<html><body>Internal Server Error</body></html>",
       VessaroError::api(500, "Unknown error")},
      {500, R"({"message":null})", VessaroError::api(500, "Unknown error")},
      {500, R"({"message":"a","message":"b"})", VessaroError::api(500, "Unknown error")},
      {302, "", VessaroError::api(302, "Unknown error")},
      {418, R"({"error":"teapot","message":"short and stout"})",
       VessaroError::api(418, "short and stout")},
  };
  for (const auto& c : cases) {
    http::Response reply{.status = c.status, .headers = {}, .body = std::string(c.body)};
    EXPECT_EQ(handle_error_response(reply), c.expected) << c.status << " " << c.body;
  }
  EXPECT_EQ(handle_error_response({.status = 404, .headers = {}, .body = ""}).display(),
            "API error (404): Kestrun API not found — Cloud Functions may not be deployed yet");
  EXPECT_EQ(handle_error_response({.status = 429, .headers = {}, .body = ""}).display(),
            "Rate limited — retry after 5s");
}

TEST_F(CloudTest, ASecondInitLeavesTheSharedClientInPlace) {
  const http::Client* before = &shared_client();
  // The fixture has already created the client, so this call with default settings must change
  // nothing: the address, the 800 ms limit and the two idle connections stay.
  init_client(testing::runtime().executor(), CloudSettings{});
  EXPECT_EQ(&shared_client(), before);
  EXPECT_EQ(shared_client().settings().total_timeout, 800ms);
  EXPECT_EQ(shared_client().settings().max_idle_connections, 2u);
}

TEST_F(CloudTest, JoinsTheOverrideAndThePathAsTheyAre) {
  // The extra slash meets the path's own leading slash and gives "//", which shows that the two
  // are joined without tidying.
  set_base_url(cloud_.base_url() + "/");
  auto reply = run(get_imessage_checks_pending("key", "relay_1"));
  // The fake has nothing at the doubled path and answers 404.
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().get_if<errors::Api>()->status, 404);
  auto requests = cloud_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].target.starts_with("//vessaroImessageCheckPending?"))
      << requests[0].target;
}

TEST_F(CloudTest, ABaseUrlThatIsNotAUrlFailsAsNetworkWithoutTraffic) {
  // Each names the fake's own address, so any traffic would show up there; a text without a
  // scheme must not be taken for a plain-HTTP URL that carries the key in the clear.
  const std::string authority = cloud_.base_url().substr(std::string_view("http://").size());
  for (const std::string& url :
       {std::string("not a url"), authority, "//" + authority, "ftp://" + authority,
        "telnet://" + authority, "gopher://" + authority, "HTTPX://" + authority}) {
    set_base_url(url);
    auto reply = run(ping("key", "relay_1", std::nullopt));
    ASSERT_FALSE(reply.has_value()) << url;
    EXPECT_TRUE(reply.error().is<errors::Network>()) << url << ": " << reply.error().display();
    EXPECT_TRUE(reply.error().display().starts_with("Network error: ")) << url;
  }
  EXPECT_EQ(cloud_.server().connections_accepted(), 0u);
}

TEST_F(CloudTest, AReplyThatNeverComesEndsAtTheTotalTimeOut) {
  // The connection itself succeeds, so the 300 ms connect limit does not apply and the 800 ms
  // total limit ends the call.
  cloud_.set_reply(FakeCloud::kOutboundPending, Reply::silent());
  auto reply = run(get_outbound_pending("key", "relay_1"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().is<errors::Network>());
  EXPECT_THAT(reply.error().display(), HasSubstr("Timeout was reached"));
  // The server may notice the dropped request a little after the client has given up, so the count
  // is waited for.
  EXPECT_TRUE(
      cloud_.server().wait_until([&] { return cloud_.server().abandoned_requests() == 1; }));
}

TEST_F(CloudTest, AConnectionThatIsNeverAcceptedEndsAtTheConnectTimeOut) {
  fakes::UnansweredListener listener;
  set_base_url(listener.base_url());
  auto reply = run(ping("key", "relay_1", std::nullopt));
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().is<errors::Network>());
  EXPECT_THAT(reply.error().display(), HasSubstr("Timeout was reached"));
}

TEST_F(CloudTest, AnAbandonedPollLeavesNothingBehind) {
  using namespace asio::experimental::awaitable_operators;
  cloud_.set_reply(FakeCloud::kOutboundPending, Reply::silent());
  auto race = []() -> asio::awaitable<std::size_t> {
    // 50 ms is far below the 800 ms total limit, so the timer finishes first and not the client's
    // own time-out.
    asio::steady_timer cut_off(co_await asio::this_coro::executor, 50ms);
    auto poll = get_outbound_pending("key", "relay_1");
    // The || operator cancels the side that has not finished. The variant's index is 0 for the
    // poll and 1 for the timer, so 1 means the poll was cancelled midway.
    auto winner = co_await (std::move(poll) || cut_off.async_wait(asio::use_awaitable));
    co_return winner.index();
  };
  EXPECT_EQ(run(race()), 1u);
  EXPECT_TRUE(
      cloud_.server().wait_until([&] { return cloud_.server().abandoned_requests() == 1; }));
}

TEST_F(CloudTest, AFailedReplyIsMappedOnTheWayBack) {
  // The empty object has no retry_after, so the mapped error carries the default of 5 seconds.
  cloud_.set_reply(FakeCloud::kPing, Reply::json(429, "{}"));
  auto limited = run(ping("key", "relay_1", std::nullopt));
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error(), VessaroError::rate_limited(5));

  cloud_.set_reply(FakeCloud::kPing, Reply::text(500, "<html>oops</html>", "text/html"));
  auto broken = run(ping("key", "relay_1", std::nullopt));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), VessaroError::api(500, "Unknown error"));
}

}  // namespace
}  // namespace vessaro::kestrun_api
