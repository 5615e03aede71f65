/*
 * Drives the HTTP client against a local fake server and compares what the server recorded with
 * what the caller got back. The fixture owns the runtime and the server; a test makes a client,
 * and send runs one request on the runtime until its outcome is there. An outcome holds a reply
 * for any status the server gave, or an error text when no reply came. Later tests cover
 * time-outs, cancelling, connection reuse and concurrent use, and the last ones check the
 * encoding, media type and reason phrase helpers without a server.
 */
#include "platform/http.hpp"

#include <atomic>
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fakes/http_server.hpp"
#include "fakes/test_runtime.hpp"

namespace vessaro::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::HttpServer;
using fakes::NameValue;
using fakes::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

class HttpClientTest : public ::testing::Test {
 protected:
  // The check is an EXPECT because a gtest ASSERT can only return from a void function.
  Client make_client(ClientSettings settings = {}) {
    auto client = Client::create(runtime_.executor(), settings);
    EXPECT_TRUE(client.has_value());
    return *client;
  }

  // Blocks the test until the client's coroutine has finished, so that the server's records can be
  // read straight afterwards.
  Outcome send(const Client& client, Request request) {
    return runtime_.run(client.send(std::move(request)));
  }

  fakes::TestRuntime runtime_;
  HttpServer server_;
};

TEST_F(HttpClientTest, SendsQueryPairsInOrderWithTheBearerAndNoHeaderOfItsOwn) {
  server_.route("/things", [](const fakes::RecordedRequest&) {
    Reply reply = Reply::json(200, R"({"ok":true})");
    reply.headers.emplace_back("X-Extra", "yes");
    return reply;
  });
  auto client = make_client();
  // The names are out of alphabetical order to show that pairs are not sorted, and "m" shows that
  // an empty value still sends its "=".
  auto reply = send(client, Request{.method = Method::Get,
                                    .url = server_.base_url() + "/things",
                                    .query = {{"zeta", "a b&c=d"}, {"alpha", "ü~*"}, {"m", ""}},
                                    .bearer_token = "key-123"});

  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"ok":true})");
  // The server sent "X-Extra", so the lookup ignores case. A header that is not there gives
  // nullopt, which differs from an empty value.
  EXPECT_EQ(reply->header("x-extra"), "yes");
  EXPECT_EQ(reply->header("content-type"), "application/json");
  EXPECT_EQ(reply->header("missing"), std::nullopt);

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/things");
  // A blank becomes "+", while "&" and "=" inside a value are escaped so that they cannot split
  // the pair. "ü" is two bytes in UTF-8 and gives %C3%BC; "~" is escaped and "*" is not.
  EXPECT_EQ(r.raw_query, "zeta=a+b%26c%3Dd&alpha=%C3%BC%7E*&m=");
  EXPECT_EQ(r.query, (std::vector<NameValue>{{"zeta", "a b&c=d"}, {"alpha", "ü~*"}, {"m", ""}}));
  EXPECT_EQ(r.header("Authorization"), "Bearer key-123");
  // libcurl adds headers of its own in some cases, so their absence is checked on the server's
  // side.
  EXPECT_EQ(r.header("User-Agent"), std::nullopt);
  EXPECT_EQ(r.header("Content-Type"), std::nullopt);
}

TEST_F(HttpClientTest, AppendsTheQueryToAUrlThatAlreadyHasOne) {
  auto client = make_client();
  auto reply =
      send(client, Request{.url = server_.base_url() + "/q?fixed=1", .query = {{"a", "2"}}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // The URL already has its "?", so the new pair is joined with "&".
  EXPECT_EQ(server_.requests().at(0).raw_query, "fixed=1&a=2");
}

TEST_F(HttpClientTest, PostsAJsonBodyWithItsContentType) {
  auto client = make_client();
  auto reply = send(client, Request{.method = Method::Post,
                                    .url = server_.base_url() + "/json",
                                    .body = JsonBody{R"({"a":1})"}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 404);  // the bare server answers what it has no route for with 404
  const auto r = server_.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, R"({"a":1})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Authorization"), std::nullopt);
}

TEST_F(HttpClientTest, SendsAPostWithoutBodyAndADelete) {
  auto client = make_client();
  // Only asks that a reply came; its status is not looked at.
  ASSERT_TRUE(send(client, Request{.method = Method::Post, .url = server_.base_url() + "/p"}));
  ASSERT_TRUE(send(client, Request{.method = Method::Delete, .url = server_.base_url() + "/d"}));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  // A POST without a body must still arrive as a complete request with an empty one.
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].method, "DELETE");
}

TEST_F(HttpClientTest, SendsMultipartPartsInOrder) {
  auto client = make_client();
  // Multiplying by 7 runs through all 256 byte values before it repeats, so the content has zero
  // bytes and line breaks in it. The very first byte is zero, so code that took the content for a
  // C string would send nothing of it.
  std::string file(300'000, '\0');
  for (std::size_t i = 0; i < file.size(); ++i)
    file[i] = static_cast<char>(i * 7);
  auto reply = send(
      client, Request{.method = Method::Post,
                      .url = server_.base_url() + "/upload",
                      .bearer_token = "k",
                      .body = MultipartBody{{{"relay_id", "relay_1", std::nullopt, std::nullopt},
                                             {"mime_type", "image/png", std::nullopt, std::nullopt},
                                             {"file", file, "pic.png", "image/png"}}}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const auto r = server_.requests().at(0);
  auto content_type = r.header("Content-Type").value_or("");
  ASSERT_THAT(content_type, HasSubstr("multipart/form-data; boundary="));
  // The positions of the part names in the raw body show the order in which the parts were sent.
  auto relay = r.body.find(R"(name="relay_id")");
  auto mime = r.body.find(R"(name="mime_type")");
  auto file_part = r.body.find(R"(name="file"; filename="pic.png")");
  ASSERT_NE(relay, std::string::npos);
  ASSERT_NE(mime, std::string::npos);
  ASSERT_NE(file_part, std::string::npos);
  EXPECT_LT(relay, mime);
  EXPECT_LT(mime, file_part);
  // Searching from the file part onwards keeps an earlier part from satisfying the check.
  EXPECT_NE(r.body.find("Content-Type: image/png", file_part), std::string::npos);
  // The whole content must appear unbroken, byte for byte.
  EXPECT_NE(r.body.find(file), std::string::npos);
}

TEST_F(HttpClientTest, RefusesUnsafeOrMalformedRequestsBeforeAnyTraffic) {
  auto client = make_client();
  struct Case {
    const char* what;
    Request request;
  };
  std::vector<Case> cases;
  // "image" has no slash and so is no media type.
  cases.push_back({"bad part type", Request{.method = Method::Post,
                                            .url = server_.base_url() + "/x",
                                            .body = MultipartBody{{{"file", "x", "f", "image"}}}}});
  // Sent as it stands, the line break would end the Authorization header and begin another one.
  cases.push_back({"line break in the key",
                   Request{.url = server_.base_url() + "/x", .bearer_token = "k\r\nX-Evil: 1"}});
  cases.push_back(
      {"GET with a body", Request{.url = server_.base_url() + "/x", .body = JsonBody{"{}"}}});
  for (auto& c : cases) {
    auto reply = send(client, std::move(c.request));
    EXPECT_FALSE(reply.has_value()) << c.what;
  }
  // The server is new for this test, so zero means that no case even opened a connection.
  EXPECT_EQ(server_.connections_accepted(), 0u);
}

TEST_F(HttpClientTest, DeliversErrorStatusesAsReplies) {
  server_.route("/boom",
                [](const auto&) { return Reply::text(500, "<html>down</html>", "text/html"); });
  auto client = make_client();
  auto reply = send(client, Request{.url = server_.base_url() + "/boom"});
  // A status of 500 is still an answer, so it arrives as a value with its body; errors are left
  // for requests that got no reply.
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "<html>down</html>");
}

TEST_F(HttpClientTest, FailuresCarryLibcurlsTextAndNeverTheUrl) {
  // Bounds the wait should the connection attempt hang instead of being refused.
  auto client = make_client({.connect_timeout = 2s});
  // Port 1 on loopback refuses; the password stands for the secret a query may carry.
  auto refused = send(
      client, Request{.url = "http://127.0.0.1:1/api/v1/x", .query = {{"password", "hunter2"}}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), HasSubstr("Couldn't connect to server"));
  EXPECT_THAT(refused.error(), Not(HasSubstr("hunter2")));
  EXPECT_THAT(refused.error(), Not(HasSubstr("/api/v1/x")));

  // Here the URL itself cannot be used, and the error must not quote it either.
  auto malformed =
      send(client, Request{.url = "not a url at all", .query = {{"password", "hunter2"}}});
  ASSERT_FALSE(malformed.has_value());
  EXPECT_THAT(malformed.error(), Not(HasSubstr("hunter2")));
  EXPECT_THAT(malformed.error(), Not(HasSubstr("not a url")));
}

TEST_F(HttpClientTest, TotalTimeOutEndsARequestThatIsNeverAnswered) {
  // The server takes the request and does not answer, so only the client's own limit can end it.
  server_.route("/silent", [](const auto&) { return Reply::silent(); });
  auto client = make_client({.total_timeout = 200ms});
  auto reply = send(
      client, Request{.url = server_.base_url() + "/silent", .query = {{"password", "hunter2"}}});
  ASSERT_FALSE(reply.has_value());
  EXPECT_THAT(reply.error(), HasSubstr("Timeout was reached"));
  EXPECT_THAT(reply.error(), Not(HasSubstr("hunter2")));
  // The server notices the closed connection in its own time, so the count is waited for and not
  // read once.
  EXPECT_TRUE(server_.wait_until([&] { return server_.abandoned_requests() == 1; }));
}

TEST_F(HttpClientTest, ConnectTimeOutEndsAConnectionAttemptThatIsNeverAccepted) {
  fakes::UnansweredListener listener;
  // The limits are far apart on purpose. An end before 10 s can only come from the 200 ms connect
  // limit, as the total limit would take 20 s.
  auto client = make_client({.connect_timeout = 200ms, .total_timeout = 20s});
  auto started = std::chrono::steady_clock::now();
  auto reply = send(client, Request{.url = listener.base_url() + "/ping"});
  ASSERT_FALSE(reply.has_value());
  EXPECT_THAT(reply.error(), HasSubstr("Timeout was reached"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(HttpClientTest, CancellingTheAwaitingOperationAbortsTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  server_.route("/slow", [](const auto&) { return Reply::silent(); });
  auto client = make_client();
  // The coroutine reads its captures through this lambda object, so the lambda has a name and
  // outlives the run below.
  auto race = [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    // Named, not temporaries: g++ 12 destroys temporaries of a co_await operand twice.
    auto request = client.send(Request{.url = server_.base_url() + "/slow"});
    // The operator finishes with the first side to succeed and cancels the other. Index 0 is the
    // request and 1 the timer, so the expected 1 means that the transfer was cancelled after 100
    // ms.
    auto winner = co_await (std::move(request) || timer.async_wait(asio::use_awaitable));
    co_return winner.index();
  };
  EXPECT_EQ(runtime_.run(race()), 1u);
  // Cancelling must reach the connection: the server has to see the request given up.
  EXPECT_TRUE(server_.wait_until([&] { return server_.abandoned_requests() == 1; }));

  // The client is unharmed: the next request goes through.
  auto reply = send(client, Request{.url = server_.base_url() + "/after"});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 404);
}

TEST_F(HttpClientTest, ReusesIdleConnectionsUpToTheLimit) {
  server_.route("/slow", [](const auto&) {
    Reply reply = Reply::json(200, "{}");
    // The delay keeps the three requests open together, so that none can take over a connection
    // another has finished with.
    reply.delay = 100ms;
    return reply;
  });
  // Starts three requests on one client and returns when all of them are done.
  auto three_at_once = [&](const Client& client) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto request = [&] { return client.send(Request{.url = server_.base_url() + "/slow"}); };
    auto a = request();
    auto b = request();
    auto c = request();
    co_await (std::move(a) && std::move(b) && std::move(c));
  };

  // The first round opens three connections and two stay idle afterwards. The second round reuses
  // those two and opens one, so the total goes from 3 to 4.
  auto bounded = make_client({.max_idle_connections = 2});
  runtime_.run(three_at_once(bounded));
  EXPECT_EQ(server_.connections_accepted(), 3u);
  runtime_.run(three_at_once(bounded));
  EXPECT_EQ(server_.connections_accepted(), 4u);  // two were kept, one had to be opened

  // A client of its own shares no connections with the first. Its three requests run one after the
  // other over a single new connection, which makes 5.
  auto sequential = make_client();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(send(sequential, Request{.url = server_.base_url() + "/x"}));
  EXPECT_EQ(server_.connections_accepted(), 5u);
}

TEST_F(HttpClientTest, ServesManyConcurrentRequestsFromSeveralThreads) {
  server_.route("/echo", [](const fakes::RecordedRequest& r) {
    return Reply::text(200, r.query_value("n").value_or(""));
  });
  auto client = make_client({.max_idle_connections = 4});
  std::atomic<int> good = 0;
  // Captures nothing and takes its values as parameters, because those are kept in the coroutine
  // itself while captures would stay in the lambda. The counter is passed by pointer and outlives
  // the coroutines, since the test waits for all of them.
  auto one = [](Client client, std::string url, int n,
                std::atomic<int>* good) -> asio::awaitable<void> {
    Request request{.url = url};
    request.query.push_back({std::string("n"), std::to_string(n)});
    auto reply = co_await client.send(std::move(request));
    // Counts only a reply with the request's own number, so replies swapped between requests would
    // lower the total.
    if (reply && reply->body == std::to_string(n))
      ++*good;
  };
  std::vector<std::future<void>> done;
  for (int i = 0; i < 24; ++i) {
    // Starts the request without waiting for it, so that up to 24 are under way at once, well
    // above the idle limit of 4.
    done.push_back(asio::co_spawn(runtime_.executor(),
                                  one(client, server_.base_url() + "/echo", i, &good),
                                  asio::use_future));
  }
  for (auto& f : done)
    f.get();
  EXPECT_EQ(good.load(), 24);
}

TEST(FormEncoding, FollowsTheFormRules) {
  struct Case {
    std::string_view in, out;
  };
  // The plus of a phone number has to become %2B, since a bare plus would be read back as a blank.
  for (auto [in, out] : std::vector<Case>{{"", ""},
                                          {"abcXYZ019", "abcXYZ019"},
                                          {"-._*", "-._*"},
                                          {"a b", "a+b"},
                                          {"~!+/?#&=%", "%7E%21%2B%2F%3F%23%26%3D%25"},
                                          {"+15551234567", "%2B15551234567"},
                                          {"é", "%C3%A9"}}) {
    EXPECT_EQ(form_encode(in), out) << in;
  }
}

TEST(MediaTypeCheck, AcceptsMediaTypesAndNamesWhatIsWrongWithOthers) {
  // The parameter value in quotes may contain a blank, which is refused outside quotes.
  for (std::string_view good :
       {"image/png", "video/mp4", "application/octet-stream", "text/plain; charset=utf-8",
        "text/plain;charset=\"a b\"", "application/vnd.api+json", "audio/x-m4a"}) {
    EXPECT_TRUE(validate_media_type(good).has_value()) << good;
  }
  // Among the faults are a missing or second slash, an empty half, a parameter without a name or
  // without "=", a line break and a quote left open.
  for (std::string_view bad :
       {"", "image", "image/", "/png", "image/png/x", "image png", "image/png; charset",
        "text/plain; =x", "image/png\r\nX: y", "text/plain; a=\"open"}) {
    auto result = validate_media_type(bad);
    // Has to stop here on success, because the next line reads the error.
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_FALSE(result.error().empty());
  }
  EXPECT_EQ(validate_media_type("image").error(),
            "missing a slash between the type and the subtype");
}

TEST(ReasonPhrase, GivesTheStandardPhraseOrNothing) {
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  // An unknown code gives an empty phrase and no error.
  EXPECT_EQ(reason_phrase(799), "");
}

}  // namespace
}  // namespace vessaro::http
