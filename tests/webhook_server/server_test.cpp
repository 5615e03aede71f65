/*
 * Drives a running webhook server over real loopback sockets and checks its replies, the events it
 * queues and the lines it logs. The fixtures start the server on a free port and run its
 * io_context on two threads, while the client side uses blocking sockets on contexts of its own,
 * so a waiting test doesn't hold up the server. Request text goes out through exchange or a Client
 * and comes back as an Answer; the events it caused are then drained from the shared channel by
 * queued. Draining empties the channel, so each count covers only what arrived since the one
 * before. Settings must be changed before SetUp, which hands them to start.
 */
#include "webhook_server/server.hpp"

#include <poll.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include "fakes/log_recorder.hpp"

namespace vessaro::webhook_server {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// SetUp gives this to the server and post_request puts it in its default target. Its mixed case
// and its hyphen let the token test try a form in another case and a percent-encoded one.
constexpr std::string_view kToken = "s3cr3t-Token_value";

// True when the peer closes the connection within `within`; anything it sends first is read.
bool closed_by_peer(tcp::socket& socket, std::chrono::milliseconds within = 10s) {
  // The end time is fixed once, so a peer that keeps sending cannot stretch the wait by making
  // each poll start afresh.
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd readable{.fd = socket.native_handle(), .events = POLLIN, .revents = 0};
    // Once the time is up `left` can be negative, and poll takes a negative timeout as wait
    // forever; clamped to 0 it looks once and returns. That is also how a `within` of 0ms works. A
    // timeout and a failed poll both end as "not closed".
    if (::poll(&readable, 1, static_cast<int>(std::max(left.count(), 0L))) <= 0) {
      return false;
    }
    std::array<char, 4096> scratch;
    boost::system::error_code error;
    // Poll has reported the socket readable, so this does not block. The end of the stream counts
    // as readable too and shows up here as an error; real data is dropped and the loop goes on.
    socket.read_some(asio::buffer(scratch), error);
    if (error) {
      // A reset counts as a close because TCP may send one, not an orderly end, when a peer closes
      // with unread data. Any other error gives false.
      return error == asio::error::eof || error == asio::error::connection_reset;
    }
  }
}

// The parts of a reply that tests compare. A status of 0 stands for a reply that could not be
// read, and matches no real HTTP status.
struct Answer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

// A plain blocking client, so a test can send exactly the bytes it wants.
class Client {
 public:
  // Throws when the connection fails. The context is never run, since every call on the socket is
  // synchronous.
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Closes only the sending half: the server sees the end of the data, while its reply can still
  // be read.
  void finish_sending() { socket_.shutdown(tcp::socket::shutdown_send); }

  Answer read_answer() {
    http::response<http::string_body> response;
    boost::system::error_code error;
    // One read may take in bytes beyond this reply. They stay in buffer_ and the next call starts
    // with them, which is why the buffer belongs to the client and not to this method.
    http::read(socket_, buffer_, response, error);
    if (error) {
      ADD_FAILURE() << "no reply: " << error.message();
      // ADD_FAILURE marks the test as failed without stopping it, so the caller gets an empty
      // Answer and carries on.
      return {};
    }
    return {response.result_int(), std::string(response[http::field::content_type]),
            response.body()};
  }

  // Looks at the socket alone and throws away whatever it reads, so take the expected replies with
  // read_answer first.
  bool closed_by_server() { return closed_by_peer(socket_); }

 private:
  // Must stay above socket_, which is built on it and has to be destroyed before it.
  asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// Builds a whole request as text. An empty target means the webhook path with the right token.
// Extra headers are pasted in just before Content-Length, so each must bring its own line ending.
// The length is counted in bytes: a body of "{}" gives Content-Length: 2.
std::string post_request(std::string_view body, std::string_view target = "",
                         std::string_view extra_headers = "") {
  std::string path =
      target.empty() ? fmt::format("/bb/webhook?token={}", kToken) : std::string(target);
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "{}Content-Length: {}\r\n\r\n{}",
      path, extra_headers, body.size(), body);
}

class WebhookServer : public ::testing::Test {
 protected:
  void SetUp() override {
    events_ = make_event_queue(io_.get_executor());
    // Port 0 asks the system for any free port, and the result is the one actually bound, so test
    // runs side by side do not collide.
    auto port = start(io_.get_executor(), events_, std::string(kToken), 0, settings_);
    // A failure here skips the test body, but TearDown still runs; it then finds no threads to
    // join.
    ASSERT_TRUE(port.has_value()) << port.error().error.display();
    port_ = *port;
    // With two threads, handlers of different connections can run at the same moment.
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }

  void TearDown() override {
    // Dropping the guard and stopping the context makes run return even with connections still
    // open. The threads must be joined before the members go, because they use io_ and a
    // std::thread destroyed while joinable ends the program.
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) {
      thread.join();
    }
  }

  // Opens a connection for this one request and closes it on return. The client is local, so tests
  // may call this from another thread.
  Answer exchange(std::string_view request) {
    Client client(port_);
    client.send(request);
    return client.read_answer();
  }

  Answer post(std::string_view body) { return exchange(post_request(body)); }

  // Takes what is there without waiting; try_receive gives false once the channel is empty, which
  // ends the loop. If a send is waiting for room, taking an event lets it in, and the same drain
  // picks that event up as well.
  std::vector<WebhookEvent> queued() {
    std::vector<WebhookEvent> taken;
    while (events_->try_receive([&](boost::system::error_code, WebhookEvent event) {
      taken.push_back(std::move(event));
    })) {
    }
    return taken;
  }

  // Shared with the server through settings_, so a test that advances it moves the server's time
  // too. It must be declared before settings_, whose initializer copies the pointer.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  ServerSettings settings_{.refusal_linger = 200ms, .clock = clock_};
  // In place before SetUp calls start, so the line about listening is captured too.
  fakes::LogRecorder logs_;
  // Declared before the guard and the channel, which use its executor and so must be destroyed
  // first.
  asio::io_context io_;
  // Keeps run from returning while the server has nothing to do.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<EventChannel> events_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

TEST_F(WebhookServer, AnswersEveryRowOfTheDecisionTable) {
  struct Row {
    std::string body;
    std::string reply;
    int queued;
  };
  const std::string padded_valid = R"({"type":"x"})" + std::string(100, ' ');
  // The rows also fix the order of the checks: null data gives no_data even for an unknown type,
  // and a type is judged only once data is there. Presence matters more than content in places: an
  // outbound message with empty guids is confirmed, one with no guid is skipped, and a
  // dateDelivered of 0 is a status change while a dateRead of "x" is not. Skipped events are still
  // answered with 200.
  const Row rows[] = {
      {"", R"({"ok":true,"skipped":"bad_json"})", 0},
      {"  \n ", R"({"ok":true,"skipped":"bad_json"})", 0},
      {R"({"type":"new-message"} x)", R"({"ok":true,"skipped":"bad_json"})", 0},
      {R"({"type":"new-message","type":"x"})", R"({"ok":true,"skipped":"bad_json"})", 0},
      {R"({"type":"new-message","data":{"guid":7}})", R"({"ok":true,"skipped":"bad_json"})", 0},
      {R"({"type":"new-message"})", R"({"ok":true,"skipped":"no_data"})", 0},
      {R"({"type":"weird","data":null})", R"({"ok":true,"skipped":"no_data"})", 0},
      {padded_valid, R"({"ok":true,"skipped":"no_data"})", 0},
      {R"({"data":{}})", R"({"ok":true,"skipped":"unknown"})", 0},
      {R"({"type":"New-Message","data":{}})", R"({"ok":true,"skipped":"New-Message"})", 0},
      {R"({"type":"typing \"x\"","data":{}})", R"({"ok":true,"skipped":"typing \"x\""})", 0},
      {R"({"type":"new-message","data":{"isFromMe":true,"guid":"g"}})",
       R"({"ok":true,"outbound_confirmed":true})", 1},
      {R"({"type":"new-message","data":{"isFromMe":"true","guid":"","tempGuid":""}})",
       R"({"ok":true,"outbound_confirmed":true})", 1},
      {R"({"type":"new-message","data":{"isFromMe":1}})",
       R"({"ok":true,"skipped":"outbound_no_guid"})", 0},
      {R"({"type":"new-message","data":{"guid":"g","chats":[{"guid":"iMessage;+;c"}]}})",
       R"({"ok":true,"skipped":"no_sender"})", 0},
      {R"({"type":"new-message","data":{"guid":"g","handle":{"address":"12345"}}})",
       R"({"ok":true,"skipped":"invalid_phone"})", 0},
      {R"({"type":"new-message","data":{"guid":"g","handle":{"address":"5551234567"}}})",
       R"({"ok":true})", 1},
      {R"({"type":"updated-message","data":{"guid":"g","dateRead":5}})",
       R"({"ok":true,"skipped":"not_from_me"})", 0},
      {R"({"type":"updated-message","data":{"isFromMe":true,"guid":"","dateRead":5}})",
       R"({"ok":true,"skipped":"no_guid"})", 0},
      {R"({"type":"updated-message","data":{"isFromMe":true,"guid":"g","dateRead":"x"}})",
       R"({"ok":true,"skipped":"no_status_change"})", 0},
      {R"({"type":"updated-message","data":{"isFromMe":true,"guid":"g","dateDelivered":0}})",
       R"({"ok":true})", 1},
  };
  for (const auto& row : rows) {
    auto answer = post(row.body);
    EXPECT_EQ(answer.status, 200u) << row.body;
    EXPECT_EQ(answer.content_type, "application/json") << row.body;
    EXPECT_EQ(answer.body, row.reply) << row.body;
    // The server replies only after the event is in the channel, so the count can be taken at
    // once. Draining for each row keeps one row's events out of the next count.
    EXPECT_EQ(queued().size(), static_cast<std::size_t>(row.queued)) << row.body;
  }
}

TEST_F(WebhookServer, QueuesTheEventEachPostDescribes) {
  // An inbound message carries the time of its arrival, read on the server's clock.
  clock_->advance(7s);
  // Shows the conversions for an inbound message: ten digits gain +1, a dateCreated of 1500 is
  // milliseconds and becomes 1.5 seconds past the epoch, and the text "99" becomes the number 99.
  // The attachment has no name and gets "attachment"; its image type makes it a "photo".
  post(R"({"type":"new-message","data":{"guid":"in1","text":"hi","dateCreated":1500,
           "handle":{"address":"(555) 123-4567"},
           "attachments":[{"guid":"a1","mimeType":"image/jpeg","totalBytes":"99"}]}})");
  // An outbound handle is passed on as it is, so "x" is no error here. The service is the part of
  // the chat guid before the first semicolon, "SMS".
  post(R"({"type":"new-message","data":{"guid":"out1","isFromMe":true,"tempGuid":"t1",
           "text":"sent","handle":{"address":"x"},"chats":[{"guid":"SMS;-;+15551234567"}]}})");
  // A date of 0 is a real time, the epoch, and not a missing one.
  post(R"({"type":"updated-message","data":{"guid":"out1","isFromMe":true,"dateRead":0}})");

  auto events = queued();
  // Stops the test on a wrong count, since the lines below index the vector.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<IncomingSms>(events[0]),
            (IncomingSms{.phone = "+15551234567",
                         .body = "hi",
                         .timestamp = "1970-01-01T00:00:01.500+00:00",
                         .attachments = {{"a1", "image/jpeg", "attachment", "photo", 99}},
                         .bb_guid = "in1",
                         .arrived_at = clock_->now()}));
  EXPECT_EQ(std::get<OutboundConfirmation>(events[1]),
            (OutboundConfirmation{.guid = "out1",
                                  .phone = "x",
                                  .body = "sent",
                                  .temp_guid = "t1",
                                  .chat_guid = "SMS;-;+15551234567",
                                  .chat_service = "SMS"}));
  EXPECT_EQ(std::get<DeliveryUpdate>(events[2]),
            (DeliveryUpdate{.guid = "out1", .read_at = "1970-01-01T00:00:00+00:00"}));
}

TEST_F(WebhookServer, RefusesRequestsNoHandlerTakes) {
  // The webhook cases carry the right token, so their refusals come from the method, path or
  // length and not from a failed token check.
  const std::string token_query = fmt::format("?token={}", kToken);
  struct Case {
    std::string request;
    unsigned status;
    std::string text;
  };
  // An unreadable length and a chunked body are treated like a missing length. The 413 cases send
  // no body at all, so the header alone decides; 1048577 is 1024 * 1024 + 1. An unknown path gets
  // the same 405 as a wrong method. In the format strings "{{}}" yields the two bytes "{}",
  // matching a Content-Length of 2.
  const Case cases[] = {
      {fmt::format("POST /bb/webhook{} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", token_query), 411,
       "A content-length header is required"},
      {fmt::format("POST /bb/webhook{} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ten\r\n\r\n",
                   token_query),
       411, "A content-length header is required"},
      {fmt::format(
           "POST /bb/webhook{} HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
           "2\r\n{{}}\r\n0\r\n\r\n",
           token_query),
       411, "A content-length header is required"},
      {fmt::format(
           "POST /bb/webhook{} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048577\r\n\r\n",
           token_query),
       413, "The request payload is too large"},
      {fmt::format(
           "POST /bb/webhook{} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999\r\n\r\n",
           token_query),
       413, "The request payload is too large"},
      {fmt::format("GET /bb/webhook{} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", token_query), 405,
       "HTTP method not allowed"},
      {fmt::format("PUT /bb/webhook{} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{{}}",
                   token_query),
       405, "HTTP method not allowed"},
      {fmt::format(
           "POST /bb/webhook/x{} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{{}}",
           token_query),
       405, "HTTP method not allowed"},
      {"POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 405,
       "HTTP method not allowed"},
      {"GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, "HTTP method not allowed"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, "HTTP method not allowed"},
  };
  for (const auto& c : cases) {
    auto answer = exchange(c.request);
    EXPECT_EQ(answer.status, c.status) << c.request;
    EXPECT_EQ(answer.body, c.text) << c.request;
  }
  EXPECT_TRUE(queued().empty());
}

// A page in the user's browser can reach 127.0.0.1 under a name of its own (DNS rebinding); it
// always sends that name, and an Origin, which BlueBubbles never does.
TEST_F(WebhookServer, AnswersOnlyItsLoopbackNamesAndNoBrowser) {
  const std::string event = R"({"type":"new-message","data":{"isFromMe":true,"guid":"g"}})";
  // Leaves Host to the caller, because it is what the rows vary. Each header passed in must end
  // its own line, or it would run into the next one.
  const auto post_with = [&](std::string_view headers) {
    return fmt::format("POST /bb/webhook?token={} HTTP/1.1\r\n{}Content-Length: {}\r\n\r\n{}",
                       kToken, headers, event.size(), event);
  };
  const auto health_with = [](std::string_view headers) {
    return fmt::format("GET /health HTTP/1.1\r\n{}\r\n", headers);
  };
  struct Row {
    std::string request;
    unsigned status;
    // Whether the server ends the connection after its answer. In these rows a refused post does
    // so, while a refused health request with no body to skip leaves the connection usable;
    // HTTP/1.0 closes even after a 200.
    bool closes;
  };
  const Row rows[] = {
      {post_with("Host: 127.0.0.1\r\n"), 200, false},
      {post_with(fmt::format("Host: 127.0.0.1:{}\r\n", port_)), 200, false},
      {post_with("Host: localhost:7829\r\n"), 200, false},
      {health_with("Host: LocalHost\r\n"), 200, false},
      {health_with("Host: [::1]:7829\r\n"), 200, false},
      {health_with("Host: [::1]\r\n"), 200, false},
      {"GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 200, true},
      // Rebinding: the attacker's own name, or one that merely starts like ours.
      {health_with("Host: attacker.example\r\n"), 421, false},
      {health_with("Host: attacker.example:7829\r\n"), 421, false},
      {post_with("Host: localhost.attacker.example\r\n"), 421, true},
      {health_with("Host: 127.0.0.1.nip.io\r\n"), 421, false},
      {health_with("Host: 127.0.0.1:\r\n"), 421, false},
      {health_with("Host: 127.0.0.1:80x\r\n"), 421, false},
      {health_with("Host: 127.0.0.1@attacker.example\r\n"), 421, false},
      {health_with("Host: 10.0.0.5\r\n"), 421, false},
      {health_with("Host: \r\n"), 421, false},
      {health_with(""), 400, false},
      {"GET /health HTTP/1.0\r\n\r\n", 400, true},
      {health_with("Host: 127.0.0.1\r\nHost: attacker.example\r\n"), 400, false},
      // A browser's request, even one whose Host is ours.
      {health_with("Host: 127.0.0.1:7829\r\nOrigin: http://attacker.example\r\n"), 403, false},
      {post_with("Host: 127.0.0.1\r\nOrigin: null\r\n"), 403, true},
      // A coding Beast does not decode: the body's end is unknown, so the connection ends.
      {fmt::format("POST /bb/webhook?token={} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Transfer-Encoding: gzip\r\n\r\n{}",
                   kToken, event),
       400, true},
      {health_with("Host: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n") + "0\r\n\r\n", 400,
       true},
      {health_with("Host: 127.0.0.1\r\nTransfer-Encoding: identity\r\n"), 400, true},
      {health_with("Host: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: x\r\n") +
           "0\r\n\r\n",
       400, true},
  };
  for (const auto& row : rows) {
    Client client(port_);
    client.send(row.request);
    const auto answer = client.read_answer();
    EXPECT_EQ(answer.status, row.status) << row.request;
    if (row.closes) {
      EXPECT_TRUE(client.closed_by_server()) << row.request;
    } else {
      // Still serving: the next request on the connection is answered.
      client.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      EXPECT_EQ(client.read_answer().status, 200u) << row.request;
    }
  }
  // One event for each of the three posts answered with 200; the refused posts carried the same
  // valid event and added nothing.
  EXPECT_EQ(queued().size(), 3u);
}

TEST_F(WebhookServer, AcceptsABodyOfExactlyTheLimitAndRefusesOneByteMore) {
  std::string body = R"({"type":"new-message","data":{"isFromMe":true,"guid":"big"}})";
  // Pads with spaces, which JSON allows after the value, so the body is exactly at the limit and
  // still parses.
  body.resize(kBodyLimit, ' ');
  auto answer = post(body);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"ok":true,"outbound_confirmed":true})");
  EXPECT_EQ(queued().size(), 1u);

  // The whole upload is sent; the refusal still reaches the client.
  body.push_back(' ');
  // The client writes the entire body before it reads, so the reply gets through only if the
  // connection is not reset while the upload is still arriving.
  answer = post(body);
  EXPECT_EQ(answer.status, 413u);
  EXPECT_EQ(answer.body, "The request payload is too large");
  EXPECT_TRUE(queued().empty());
}

// Health needs no token: even a wrong one in the query is ignored.
TEST_F(WebhookServer, AnswersHealthWhateverTheQuery) {
  for (const char* target : {"/health", "/health?token=wrong&x=1"}) {
    auto answer = exchange(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.content_type, "application/json");
    EXPECT_EQ(answer.body, R"({"status":"ok"})");
  }
}

TEST_F(WebhookServer, RefusesAPostWithoutTheTokenBeforeReadingItsBody) {
  const std::string event = R"({"type":"new-message","data":{"handle":{"address":"5551234567"}}})";
  // Covers no token, an empty one, one character too many, one too few, the wrong case, and the
  // right value under another key. The match must be exact.
  for (std::string target : {std::string("/bb/webhook"), std::string("/bb/webhook?token="),
                             fmt::format("/bb/webhook?token={}x", kToken),
                             fmt::format("/bb/webhook?token={}", std::string(kToken).substr(1)),
                             std::string("/bb/webhook?token=S3CR3T-TOKEN_VALUE"),
                             fmt::format("/bb/webhook?x=1&tok={}", kToken)}) {
    auto answer = exchange(post_request(event, target));
    EXPECT_EQ(answer.status, 403u) << target;
  }
  // An oversized post without the token is refused for the token, and nothing of it is read.
  auto answer = exchange(fmt::format(
      "POST /bb/webhook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999\r\n\r\n"));
  // A 403 and not a 413 shows that the token is checked before the length.
  EXPECT_EQ(answer.status, 403u);
  EXPECT_TRUE(queued().empty());

  // The token may come with other query keys, in any position, percent-encoded.
  answer = exchange(post_request(event, fmt::format("/bb/webhook?a=b&token={}&c", kToken)));
  EXPECT_EQ(answer.status, 200u);
  // %2D decodes to the hyphen in the token, so the comparison has to work on the decoded value.
  answer = exchange(post_request(event, "/bb/webhook?token=s3cr3t%2DToken_value"));
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(queued().size(), 2u);
}

TEST_F(WebhookServer, AnswersABodyThatEndsEarlyWith400) {
  Client client(port_);
  // Promises 100 bytes and sends 7 of them.
  client.send(
      fmt::format("POST /bb/webhook?token={} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                  "100\r\n\r\n{{\"type\"",
                  kToken));
  // This is what ends the body early. Without it the server would go on waiting for the other 93
  // bytes until its body deadline.
  client.finish_sending();
  auto answer = client.read_answer();
  EXPECT_EQ(answer.status, 400u);
  EXPECT_TRUE(answer.body.starts_with("Request body read error: ")) << answer.body;
  EXPECT_TRUE(queued().empty());
}

TEST_F(WebhookServer, ServesSeveralRequestsOnOneConnection) {
  Client client(port_);
  client.send(post_request(R"({"type":"a","data":{}})"));
  EXPECT_EQ(client.read_answer().body, R"({"ok":true,"skipped":"a"})");
  client.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(client.read_answer().body, R"({"status":"ok"})");
  // The body follows the head at once without waiting for a go-ahead, so an interim reply may or
  // may not come first.
  client.send(post_request(R"({"type":"b","data":{}})", "", "Expect: 100-continue\r\n"));
  auto answer = client.read_answer();
  // A client that asked to be told to go on first reads the interim reply, then the answer.
  if (answer.status == 100) {
    answer = client.read_answer();
  }
  EXPECT_EQ(answer.body, R"({"ok":true,"skipped":"b"})");
  client.send(post_request(R"({"type":"c","data":{}})", "", "Connection: close\r\n"));
  EXPECT_EQ(client.read_answer().body, R"({"ok":true,"skipped":"c"})");
  EXPECT_TRUE(client.closed_by_server());
}

// Replies go out directly when the socket has room; a client that reads nothing for a while
// fills that room, and the rest of each reply must then follow whole and in order.
TEST_F(WebhookServer, AnswersEveryPipelinedPostInOrderWhenTheClientReadsLate) {
  // 600 posts with 8192 bytes of padding make about 4.9 million bytes in each direction.
  constexpr int kPosts = 600;
  // Each reply names the post's type, so long types make long replies: megabytes in all.
  const std::string padding(8192, 'p');
  asio::io_context io;
  tcp::socket socket(io);
  // Opened by hand and not by connect, so that the receive buffer can be set before the handshake,
  // when TCP settles how its window is scaled.
  socket.open(tcp::v4());
  // A small receive window, so the server's replies back up after a few kilobytes.
  socket.set_option(asio::socket_base::receive_buffer_size(2048));
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
  std::string requests;
  for (int i = 0; i < kPosts; ++i) {
    // The number at the end of the type makes every reply different, so a lost, repeated or
    // swapped one shows.
    requests += post_request(fmt::format(R"({{"type":"{}{}","data":{{}}}})", padding, i));
  }
  // Writing needs its own thread. If one thread sent everything before reading, the server could
  // stall on its unread replies and stop taking requests, and both sides would wait for ever.
  auto sent = std::async(std::launch::async, [&] {
    boost::system::error_code error;
    asio::write(socket, asio::buffer(requests), error);
    return error;
  });
  // Long enough for the server to answer until the window is full.
  std::this_thread::sleep_for(200ms);
  boost::beast::flat_buffer buffer;
  for (int i = 0; i < kPosts; ++i) {
    http::response<http::string_body> response;
    boost::system::error_code error;
    // The buffer is shared by all the reads, because replies run together and one read may take in
    // the start of the next.
    http::read(socket, buffer, response, error);
    ASSERT_FALSE(error) << "reply " << i << ": " << error.message();
    ASSERT_EQ(response.body(), fmt::format(R"({{"ok":true,"skipped":"{}{}"}})", padding, i));
  }
  // Waits for the writer; no error means that every request was sent.
  EXPECT_FALSE(sent.get());
}

TEST_F(WebhookServer, AnswersAsQueuedWhenTheReceivingSideIsGone) {
  events_->close();
  // Drops earlier lines, so that the checks below see only what these posts log.
  logs_.clear();
  EXPECT_EQ(post(R"({"type":"new-message","data":{"isFromMe":true,"guid":"g"}})").body,
            R"({"ok":true,"outbound_confirmed":true})");
  EXPECT_EQ(post(R"({"type":"new-message","data":{"handle":{"address":"5551234567"}}})").body,
            R"({"ok":true})");
  EXPECT_EQ(
      post(R"({"type":"updated-message","data":{"isFromMe":true,"guid":"g","dateRead":1}})").body,
      R"({"ok":true})");
  // One name for each kind of event, in the order posted: the client is told all is well, and the
  // loss appears only in the log.
  for (const char* what : {"outbound confirmation", "inbound SMS", "delivery update"}) {
    EXPECT_TRUE(
        logs_.has("ERROR", "vessaro_lib::webhook_server",
                  fmt::format("Dropped {} \u2014 channel full or closed: Channel closed", what)))
        << what;
  }
}

TEST_F(WebhookServer, LogsWhatItDidWithEachEventAndNeverTheToken) {
  using fakes::LogLine;
  using ::testing::Contains;
  using ::testing::HasSubstr;
  // 300 bytes, the first of them not valid UTF-8. The log line keeps 200 characters and counts the
  // replacement character as one, so 199 of the y's remain.
  std::string bad(300, 'y');
  bad[0] = '\xff';
  post(bad);
  post("");
  post(R"({"type":"typing-indicator","data":{}})");
  post(
      R"({"type":"new-message","data":{"guid":"g1","text":"h\u00e9llo","handle":{"address":"5551234567"}}})");
  post(R"({"type":"new-message","data":{"guid":"g2","chats":[{"guid":"iMessage;+;c"}]}})");
  post(R"({"type":"new-message","data":{"guid":"g3","handle":{"address":"12ab"}}})");
  post(
      R"({"type":"new-message","data":{"isFromMe":true,"tempGuid":"t","handle":{"address":"x@y.z"}}})");
  exchange(post_request("{}", "/bb/webhook?token=nope"));

  auto lines = logs_.lines();
  EXPECT_THAT(lines,
              Contains(LogLine("INFO", "vessaro_lib::webhook_server",
                               fmt::format("Webhook server listening on 127.0.0.1:{}", port_))));
  // The reason is taken from read_webhook itself and escaped as the log does it, so the test does
  // not depend on the parser's wording.
  EXPECT_THAT(lines, Contains(LogLine(
                         "ERROR", "webhook",
                         "BB webhook JSON rejected (" +
                             log_capture::escaped_for_log(read_webhook(JsonText{bad}).error()) +
                             "). First 200 chars: \uFFFD" + std::string(199, 'y'))));
  EXPECT_THAT(lines, Contains(LogLine("ERROR", "webhook", HasSubstr("). First 200 chars: "))));
  EXPECT_THAT(lines, Contains(LogLine("DEBUG", "vessaro_lib::webhook_server",
                                      "Ignoring BB webhook event type: typing-indicator")));
  // The length counts characters: the accented letter takes two bytes in UTF-8, yet the text
  // counts as 5.
  EXPECT_TRUE(logs_.has("INFO", "webhook",
                        "new-message guid=g1 isFromMe=false sender=5551234567 text_len=5"));
  EXPECT_TRUE(logs_.has("WARN", "webhook", "skipped no_sender guid=g2 isFromMe=false text_len=0"));
  EXPECT_TRUE(logs_.has(
      "WARN", "webhook",
      "skipped invalid_phone guid=g3 sender=12ab (Phone number too short (2 digits from '12ab'): "
      "E.164 requires at least 7)"));
  EXPECT_TRUE(
      logs_.has("INFO", "webhook", "new-message guid= isFromMe=true sender=x@y.z text_len=0"));
  // The accepted posts above carried the token in their target, so a logged target would be caught
  // here.
  for (const auto& line : lines) {
    EXPECT_THAT(line.message, ::testing::Not(HasSubstr(kToken)));
  }
}

TEST_F(WebhookServer, ServesAPostWhileHundredsOfConnectionsSitIdleOrTrickle) {
  // One context for all of them: a client each would cost three descriptors more.
  asio::io_context io;
  std::vector<tcp::socket> crowd;
  const std::size_t crowd_size = 400;
  for (std::size_t i = 0; i < crowd_size; ++i) {
    auto& socket = crowd.emplace_back(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    // Every fourth one starts a request and stops partway through its head.
    if (i % 4 == 3) {
      // The blank line that ends a head is left out, so the server goes on waiting for more.
      asio::write(socket,
                  asio::buffer(fmt::format(
                      "POST /bb/webhook?token={} HTTP/1.1\r\nHost: 127.0.0.1\r\n", kToken)));
    }
  }

  auto answer = std::async(std::launch::async, [&] {
    return post(R"({"type":"new-message","data":{"guid":"g","handle":{"address":"5551234567"}}})");
  });
  // The limit on the wait turns a post starved by the crowd into a failure.
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get().body, R"({"ok":true})");
  EXPECT_EQ(queued().size(), 1u);

  // Each connection past the bound closed one of those idle longest; the newest still stand.
  const std::size_t over_bound = crowd_size + 1 - settings_.max_connections;
  EXPECT_TRUE(closed_by_peer(crowd.front()));
  std::size_t closed = 1;
  // Goes from the oldest on and stops at the expected count, so the open ones at the end are not
  // each waited on for a second.
  for (std::size_t i = 1; i < crowd_size && closed < over_bound; ++i) {
    closed += closed_by_peer(crowd[i], 1s) ? 1 : 0;
  }
  EXPECT_EQ(closed, over_bound);
  // The last two sockets are one stopped partway through its head (index 399) and one that sent
  // nothing (398). With 0ms each is looked at once, without waiting.
  EXPECT_FALSE(closed_by_peer(crowd.back(), 0ms));
  EXPECT_FALSE(closed_by_peer(crowd[crowd_size - 2], 0ms));
}

// Deadlines short enough to pass while a test waits.
class WebhookServerDeadlines : public WebhookServer {
 protected:
  // Runs before SetUp, which is when the server receives the settings; a change in a test body
  // would come too late.
  WebhookServerDeadlines() {
    settings_.head_deadline = 300ms;
    settings_.body_deadline = 300ms;
  }
};

TEST_F(WebhookServerDeadlines, ClosesAConnectionWhoseRequestDoesNotArriveInTime) {
  const std::string head = fmt::format(
      "POST /bb/webhook?token={} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n",
      kToken);
  struct Case {
    const char* what;
    std::string sent;
    bool answered_first;
  };
  const Case cases[] = {
      {"nothing sent", "", false},
      {"half a head", head.substr(0, 30), false},
      {"a whole head and part of the body", head + "{\"type\"", false},
      {"idle after a served request", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true},
  };
  // Held by pointer because a Client contains an io_context, which cannot be moved as the vector
  // grows.
  std::vector<std::unique_ptr<Client>> clients;
  // All connections are opened before any is waited on, so their deadlines run side by side.
  for (const auto& c : cases) {
    clients.push_back(std::make_unique<Client>(port_));
    clients.back()->send(c.sent);
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (cases[i].answered_first) {
      // The reply must be read first, since waiting for the close would throw it away.
      EXPECT_EQ(clients[i]->read_answer().status, 200u) << cases[i].what;
    }
    EXPECT_TRUE(clients[i]->closed_by_server()) << cases[i].what;
  }
  EXPECT_TRUE(queued().empty());
}

TEST_F(WebhookServerDeadlines, GivesEachRequestOnAConnectionItsOwnTime) {
  Client client(port_);
  for (int i = 0; i < 4; ++i) {
    client.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(client.read_answer().status, 200u) << i;
    // 300ms / 3 is 100ms, so the fourth request goes out at least 300ms after the first. A single
    // deadline for the whole connection would have passed by then.
    std::this_thread::sleep_for(settings_.head_deadline / 3);
  }
}

// The deadlines are short here, so a reply held past them shows that the wait for room does not
// count against them.
TEST_F(WebhookServerDeadlines, HoldsTheReplyWhileTheQueueIsFull) {
  const std::string inbound =
      R"({"type":"new-message","data":{"guid":"g","handle":{"address":"5551234567"}}})";
  // Each of these is answered because there is still room; together they fill the channel exactly.
  for (std::size_t i = 0; i < kEventQueueCapacity; ++i) {
    ASSERT_EQ(post(inbound).body, R"({"ok":true})");
  }
  auto blocked = std::async(std::launch::async, [&] { return post(inbound); });
  // Waits 900ms, three times the body deadline, so a reply or a close caused by that deadline
  // would show.
  EXPECT_EQ(blocked.wait_for(3 * settings_.body_deadline), std::future_status::timeout)
      << "answered although its event could not be queued";

  // Taking one event makes room for the waiting one, and that releases the held reply.
  bool took = events_->try_receive([](boost::system::error_code, WebhookEvent) {});
  ASSERT_TRUE(took);
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(blocked.get().body, R"({"ok":true})");
  // One taken and one let in leave the channel full again, so the held event was neither lost nor
  // queued twice.
  EXPECT_EQ(queued().size(), kEventQueueCapacity);
}

TEST(WebhookServerStart, ReportsABindFailure) {
  asio::io_context io;
  auto events = make_event_queue(io.get_executor());
  // Listens on a port the system picked and holds it for the rest of the test, so the start below
  // is sure to collide.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The context is never run, so the failure has to come back from start itself and not from a
  // later handler.
  auto port = start(io.get_executor(), events, "token", taken.local_endpoint().port());
  ASSERT_FALSE(port.has_value());
  const std::string text = port.error().error.display();
  EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
  EXPECT_TRUE(port.error().port_in_use) << text;
  // An empty token is refused even though port 0 would find a free port, and the flag stays false,
  // so callers can tell the two failures apart.
  auto without_token = start(io.get_executor(), events, "", 0);
  ASSERT_FALSE(without_token.has_value());
  EXPECT_FALSE(without_token.error().port_in_use);
}

}  // namespace
}  // namespace vessaro::webhook_server
