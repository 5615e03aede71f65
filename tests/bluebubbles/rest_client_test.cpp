/*
 * Runs the connector's REST calls against the fake BlueBubbles server: health check, chat history,
 * iMessage availability, phone handle, webhook registration and attachment download. A typical
 * test sets up data or replaces a route's handler, runs one call, then checks the result, the
 * requests the server recorded and the log lines. Errors are compared by their text. The last
 * tests cover the settings of the shared client and its use before it is set up.
 */
#include "bluebubbles/rest_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.hpp"

namespace vessaro::bluebubbles {
namespace {

using fakes::NameValue;
using fakes::Reply;
using nlohmann::json;
using testing::ConnectorTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Another kind of error yields a marker text with its display form, so a failed comparison shows
// what came back instead of following a null pointer.
std::string bb_text(const VessaroError& error) {
  const auto* bb = error.get_if<errors::BlueBubbles>();
  return bb ? bb->text : "not a BlueBubbles error: " + error.display();
}

class RestClient : public ConnectorTest {};

// Two statuses can fail the check. A bad status inside the body is reported as an internal error
// with the server's message, while a refused password is reported by the HTTP status.
TEST_F(RestClient, HealthCheckReadsTheServerInfoAndItsInnerStatus) {
  EXPECT_EQ(run(health_check(bb_.config())), (ServerInfo{200, "Server info"}));

  bb_.set_server_info(500, "down");
  EXPECT_EQ(bb_text(run(health_check(bb_.config())).error()),
            "BlueBubbles internal error (status 500): down");

  BlueBubblesConfig wrong = bb_.config();
  wrong.password = "not it";
  EXPECT_EQ(bb_text(run(health_check(wrong)).error()),
            "Health check failed with status 401 Unauthorized");
}

// A reply that arrives but cannot be decoded must not read like a connection problem, so the text
// has no "Connection failed" prefix.
TEST_F(RestClient, HealthCheckGivesTheDecodingFailureWithoutAPrefix) {
  bb_.http().route("/api/v1/server/info",
                   [](const auto&) { return Reply::json(200, R"({"status":200})"); });
  const std::string text = bb_text(run(health_check(bb_.config())).error());
  EXPECT_THAT(text, HasSubstr("missing field `message`"));
  EXPECT_THAT(text, ::testing::Not(StartsWith("Connection failed")));

  bb_.http().route("/api/v1/server/info", [](const auto&) {
    // 70000 is above 65535, the largest 16-bit unsigned value, so decoding the inner status fails
    // and the error names the type.
    return Reply::json(200, R"({"status":70000,"message":"x"})");
  });
  EXPECT_THAT(bb_text(run(health_check(bb_.config())).error()), HasSubstr("u16"));
}

TEST_F(RestClient, HealthCheckOfAServerThatIsNotThereFailsToConnect) {
  BlueBubblesConfig gone = bb_.config();
  const fakes::RefusingPort closed;
  gone.port = closed.port();
  // Here no reply arrives at all, and the prefix tells this failure from the decoding errors. Only
  // the start is compared because the rest depends on the network error.
  EXPECT_THAT(bb_text(run(health_check(gone)).error()), StartsWith("Connection failed: "));
}

TEST_F(RestClient, ListsChatMessagesNewestFirstUnderAnEncodedPath) {
  const std::string chat = "iMessage;+;chat+123";
  bb_.add_message(chat, fakes::FakeBlueBubbles::message("g1", "old", false));
  bb_.add_message(chat, fakes::FakeBlueBubbles::message("g2", "new", true));

  // Two messages are stored and one is asked for, so the result shows both the limit and the
  // order: "g2" was added last and comes back.
  const auto messages = run(list_recent_chat_messages(bb_.config(), chat, 1));
  ASSERT_TRUE(messages.has_value());
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0]["guid"], "g2");

  const auto request = bb_.http().requests().back();
  // The semicolons and plus signs of the chat GUID must be percent-encoded to travel as one path
  // segment. ElementsAre below also fixes the order of the query parameters.
  EXPECT_EQ(request.path, "/api/v1/chat/iMessage%3B%2B%3Bchat%2B123/message");
  EXPECT_THAT(request.query, ElementsAre(NameValue{"password", "fake-bb-password"},
                                         NameValue{"limit", "1"}, NameValue{"sort", "DESC"}));
}

// Having no messages is not an error. An unknown chat gives an empty list, and so does a 200 reply
// whose `data` is an object, is absent or is not JSON at all. A failing HTTP status is an error.
TEST_F(RestClient, TreatsAnUnknownChatAndAnUnusableListAsEmpty) {
  EXPECT_EQ(run(list_recent_chat_messages(bb_.config(), "SMS;-;+15550001111", 5)).value().size(),
            0u);

  const std::string odd_path = "/api/v1/chat/any%3B-%3B%2B15550001111/message";
  for (const char* body : {R"({"data":{"guid":"x"}})", "not json", R"({"status":200})"}) {
    bb_.http().route(odd_path, [body](const auto&) { return Reply::json(200, body); });
    EXPECT_EQ(run(list_recent_chat_messages(bb_.config(), "any;-;+15550001111", 5)).value().size(),
              0u)
        << body;
  }

  bb_.http().route(odd_path, [](const auto&) { return Reply::json(500, "{}"); });
  // The error names the chat GUID in its plain form, not as encoded in the path.
  EXPECT_EQ(bb_text(run(list_recent_chat_messages(bb_.config(), "any;-;+15550001111", 5)).error()),
            "chat message query any;-;+15550001111 returned 500 Internal Server Error");
}

// The number is brought to E.164 form first, so "(415) 555-0132" is asked for and logged as
// +14155550132. A number the fake was not told about comes back as unavailable.
TEST_F(RestClient, ProbesIMessageAvailabilityForTheE164Number) {
  bb_.set_imessage_available("+14155550132", true);
  EXPECT_EQ(run(check_imessage_availability("(415) 555-0132", bb_.config())), true);
  EXPECT_EQ(bb_.http().requests().back().query_value("address"), "+14155550132");
  EXPECT_TRUE(logs_.has("DEBUG", "bluebubbles", "iMessage availability for +14155550132: true"));
  EXPECT_EQ(run(check_imessage_availability("+442079460958", bb_.config())), false);

  // Clearing the earlier requests makes the last check meaningful: a number that is too short is
  // refused before anything is sent.
  bb_.http().clear_requests();
  EXPECT_THAT(bb_text(run(check_imessage_availability("12345", bb_.config())).error()),
              StartsWith("Invalid phone number: Phone number too short"));
  EXPECT_TRUE(bb_.http().requests().empty());
}

TEST_F(RestClient, RefusesAProbeReplyItCannotUse) {
  const std::string path = "/api/v1/handle/availability/imessage";
  // Longer than the 200 characters of a reply that the error text quotes, so the first row shows
  // the cut.
  const std::string long_body(300, 'x');
  struct Case {
    Reply reply;
    std::string text;
  };
  // A reply with status 200 must hold a boolean at `data.available`. The string "true" is refused
  // as firmly as a missing field, and the error quotes the body so that the odd shape can be seen.
  const Case cases[] = {
      {Reply::text(500, long_body),
       "iMessage availability probe returned HTTP 500 Internal Server Error: " +
           std::string(200, 'x')},
      {Reply::json(200, R"({"data":{"available":"true"}})"),
       R"(iMessage availability probe returned unexpected body shape: {"data":{"available":"true"}})"},
      {Reply::json(200, R"({"status":200})"),
       R"(iMessage availability probe returned unexpected body shape: {"status":200})"},
  };
  for (const auto& c : cases) {
    bb_.http().route(path, [reply = c.reply](const auto&) { return reply; });
    EXPECT_EQ(bb_text(run(check_imessage_availability("+14155550132", bb_.config())).error()),
              c.text);
  }
  bb_.http().route(path, [](const auto&) { return Reply::text(200, "{oops"); });
  // What follows the prefix is the parser's own wording, so it is left out of the comparison.
  EXPECT_THAT(bb_text(run(check_imessage_availability("+14155550132", bb_.config())).error()),
              StartsWith("iMessage availability probe returned unparseable JSON: "));
}

TEST_F(RestClient, FindsTheFirstPhoneLikeHandle) {
  struct Case {
    json handles;
    std::optional<std::string> found;
  };
  // The first address that passes as a phone number wins and is returned in E.164 form. An email
  // address is skipped. "555-013-299" has just nine digits, a numeric address is not a string, and
  // dots as separators are not accepted, so those rows find nothing. A value that is not a list
  // also finds nothing.
  const Case cases[] = {
      {json::array({{{"address", "me@example.com"}}, {{"address", "(415) 555-0132"}}}),
       "+14155550132"},
      {json::array({{{"address", "555-013-299"}}}), std::nullopt},
      {json::array({{{"address", "+44 20 7946 0958"}}, {{"address", "4155550132"}}}),
       "+442079460958"},
      {json::array({{{"address", 4155550132}}, {{"address", ""}}, {{"address", "415.555.0132"}}}),
       std::nullopt},
      {json::object(), std::nullopt},
  };
  // A server without the handle listing answers 404; its handle query gives the same handles.
  for (const bool listing : {true, false}) {
    bb_.set_handle_listing(listing);
    for (const auto& c : cases) {
      bb_.set_handles(c.handles);
      EXPECT_EQ(run(active_phone_handle(bb_.config())).value(), c.found)
          << c.handles.dump() << (listing ? " listed" : " queried");
    }
  }
  EXPECT_TRUE(
      logs_.has("DEBUG", "vessaro_lib::bluebubbles", "Active BB phone handle: +14155550132"));

  bb_.set_handle_listing(true);
  // A listing that fails with 500 gives no handle, not an error.
  bb_.http().route("/api/v1/handle", [](const auto&) { return Reply::json(500, "{}"); });
  EXPECT_EQ(run(active_phone_handle(bb_.config())).value(), std::nullopt);
}

// The listing is tried first, and a 404 leads to a POST that asks for the handles with a limit of
// 100 in its body.
TEST_F(RestClient, FallsBackToTheHandleQueryOnlyWhenTheListingIsNotFound) {
  bb_.set_handle_listing(false);
  bb_.set_handles(json::array({{{"address", "+14155550132"}}}));
  // Drops whatever came before, so that index 0 is the listing and index 1 the query.
  bb_.http().clear_requests();
  EXPECT_EQ(run(active_phone_handle(bb_.config())).value(), "+14155550132");
  const auto requests = bb_.http().requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "GET /api/v1/handle");
  EXPECT_EQ(requests[1].method + " " + requests[1].path, "POST /api/v1/handle/query");
  EXPECT_EQ(requests[1].query_value("password"), "fake-bb-password");
  EXPECT_EQ(json::parse(requests[1].body), json({{"limit", 100}}));

  // A query that is refused or unusable gives no handle, like an unusable listing.
  for (const auto& reply : {Reply::json(404, "{}"), Reply::json(200, "not json")}) {
    bb_.http().route("/api/v1/handle/query", [reply](const auto&) { return reply; });
    EXPECT_EQ(run(active_phone_handle(bb_.config())).value(), std::nullopt) << reply.body;
  }
}

// Anything may answer at the BlueBubbles address. A value nested 100,000 deep (200 KB) would
// overflow the stack of whatever copies or writes it out, so every reader takes such a reply as
// unreadable; each row would have used the rest of its reply.
TEST_F(RestClient, TakesAReplyNestedFarTooDeepAsUnreadable) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // Gives GET requests the nested body and other methods an empty object. The webhook listing and
  // registration share a path, and the POST must succeed in the last case.
  const auto answer = [this](const std::string& path, std::string body) {
    bb_.http().route(path, [body = std::move(body)](const fakes::RecordedRequest& r) {
      return r.method == "GET" ? Reply::json(200, body) : Reply::json(200, "{}");
    });
  };

  answer("/api/v1/server/info", R"({"message":"x","status":)" + deep + "}");
  EXPECT_EQ(bb_text(run(health_check(bb_.config())).error()),
            "error decoding response body: nesting deeper than 128 levels");

  // The first message is well formed, yet none is returned: a reply nested too deep is dropped as
  // a whole, not read up to the bad part.
  answer("/api/v1/chat/any%3B-%3B%2B15550001111/message",
         R"({"data":[{"guid":"g1","text":"hi"},)" + deep + "]}");
  EXPECT_EQ(run(list_recent_chat_messages(bb_.config(), "any;-;+15550001111", 5)).value().size(),
            0u);

  answer("/api/v1/handle/availability/imessage", R"({"data":{"available":true,"x":)" + deep + "}}");
  EXPECT_EQ(
      bb_text(run(check_imessage_availability("+14155550132", bb_.config())).error()),
      "iMessage availability probe returned unparseable JSON: nesting deeper than 128 levels");

  answer("/api/v1/handle", R"({"data":[{"address":"+14155550132"},)" + deep + "]}");
  EXPECT_EQ(run(active_phone_handle(bb_.config())).value(), std::nullopt);

  // This row has our URL and both events, so a listing that could be read would end the
  // registration after the GET. The POST as the last request shows that the row was not used.
  const json ours = {{"id", 1},
                     {"url", local_webhook_url(7829, "t")},
                     {"events", {"new-message", "updated-message"}}};
  answer("/api/v1/webhook", R"({"data":[)" + ours.dump() + "," + deep + "]}");
  bb_.http().clear_requests();
  ASSERT_TRUE(run(register_webhook(bb_.config(), 7829, "t")).has_value());
  EXPECT_EQ(bb_.http().requests().back().method, "POST");
}

// Adds the webhook token and URL the tests share, the list of calls made, and a check that the log
// never shows the token.
class WebhookRegistration : public ConnectorTest {
 protected:
  static constexpr const char* kToken = "t0k3n-SECRET_value";
  std::string our_url() const { return local_webhook_url(7829, kToken); }

  // Lists method and path in the order received. Query values are left out, so the password does
  // not clutter the comparisons.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : bb_.http().requests()) {
      out.push_back(r.method + " " + r.path);
    }
    return out;
  }

  // The webhook URL carries the token in its query, so log lines must show the URL without it.
  // Call this after the registration, as it looks only at lines recorded so far.
  void expect_token_never_logged() const {
    for (const auto& line : logs_.lines()) {
      EXPECT_THAT(line.message, ::testing::Not(HasSubstr(kToken)));
    }
  }
};

TEST_F(WebhookRegistration, RegistersWhenNoWebhookHasOurUrl) {
  bb_.add_webhook("http://127.0.0.1:9999/other", json::array({"new-message"}));
  ASSERT_TRUE(run(register_webhook(bb_.config(), 7829, kToken)).has_value());

  EXPECT_THAT(calls(), ElementsAre("GET /api/v1/webhook", "POST /api/v1/webhook"));
  // Compared as text, so the key order and spacing of the body count as well as its values.
  EXPECT_EQ(bb_.http().requests().back().body,
            R"({"events":["new-message","updated-message"],"url":")" + our_url() + R"("})");
  EXPECT_EQ(bb_.http().requests().back().query_value("password"), "fake-bb-password");
  EXPECT_TRUE(logs_.has("INFO", "vessaro_lib::bluebubbles",
                        "Found 1 existing webhook(s) but none match "
                        "http://127.0.0.1:7829/bb/webhook, registering ours"));
  EXPECT_TRUE(logs_.has("INFO", "vessaro_lib::bluebubbles",
                        "Registered BlueBubbles webhook: http://127.0.0.1:7829/bb/webhook"));
  expect_token_never_logged();
}

// Further events and their order do not matter. With both needed events present, the listing is
// the only request.
TEST_F(WebhookRegistration, AcceptsOurUrlWithBothEventsAmongOthers) {
  bb_.add_webhook(our_url(), json::array({"updated-message", "typing", "new-message"}));
  ASSERT_TRUE(run(register_webhook(bb_.config(), 7829, kToken)).has_value());
  EXPECT_THAT(calls(), ElementsAre("GET /api/v1/webhook"));
  EXPECT_TRUE(logs_.has("INFO", "vessaro_lib::bluebubbles",
                        "BlueBubbles webhook already registered with correct events: "
                        "http://127.0.0.1:7829/bb/webhook"));
}

// A webhook with our URL is stale if it lacks an event, has an empty list or has no list. It is
// deleted first when its id is a non-negative number. The string "7" and -1 cannot be used for a
// DELETE, so in those rows a new webhook is registered and the old one is left in place.
TEST_F(WebhookRegistration, ReplacesOurWebhookWhenItLacksAnEvent) {
  struct Case {
    json row;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {{{"id", 7}, {"url", "URL"}, {"events", {"new-message"}}},
       {"GET /api/v1/webhook", "DELETE /api/v1/webhook/7", "POST /api/v1/webhook"}},
      {{{"id", "7"}, {"url", "URL"}, {"events", {"new-message"}}},
       {"GET /api/v1/webhook", "POST /api/v1/webhook"}},
      {{{"id", -1}, {"url", "URL"}}, {"GET /api/v1/webhook", "POST /api/v1/webhook"}},
      {{{"id", 3}, {"url", "URL"}, {"events", json::array()}},
       {"GET /api/v1/webhook", "DELETE /api/v1/webhook/3", "POST /api/v1/webhook"}},
  };
  // Taken by copy because the table is const and the "URL" marker must be replaced with the
  // fixture's URL, token included.
  for (Case c : cases) {
    c.row["url"] = our_url();
    // A second row with our URL further down is never looked at.
    json listing = {{"status", 200},
                    {"data", json::array({{{"id", 1}, {"url", "http://elsewhere/"}},
                                          c.row,
                                          {{"id", 9}, {"url", our_url()}}})}};
    bb_.http().route("/api/v1/webhook", [listing](const fakes::RecordedRequest& r) {
      return r.method == "GET" ? Reply::json(200, listing.dump()) : Reply::json(200, "{}");
    });
    bb_.http().clear_requests();
    // A "Deleted" line from an earlier row would otherwise satisfy the log check of a row that
    // deletes nothing.
    logs_.clear();
    ASSERT_TRUE(run(register_webhook(bb_.config(), 7829, kToken)).has_value()) << c.row.dump();
    EXPECT_EQ(calls(), c.calls) << c.row.dump();
    // Three calls mean that a DELETE was among them, and the line must appear in just those rows.
    EXPECT_EQ(logs_.has("INFO", "vessaro_lib::bluebubbles",
                        "Deleted stale BB webhook (missing events), re-creating"),
              c.calls.size() == 3);
  }
}

// A listing that answers with an error status does not stop the registration; the POST still goes
// out. The fake then echoes the token in its refusal, and both the returned error and the log must
// show it redacted.
TEST_F(WebhookRegistration, ReportsARefusedRegistrationWithoutTheToken) {
  bb_.http().route("/api/v1/webhook", [](const fakes::RecordedRequest& r) {
    return r.method == "GET" ? Reply::text(500, "listing broken")
                             : Reply::text(400, std::string("bad url ") + kToken);
  });
  const auto result = run(register_webhook(bb_.config(), 7829, kToken));
  EXPECT_EQ(bb_text(result.error()),
            "Webhook registration failed (400 Bad Request): bad url <redacted>");
  EXPECT_TRUE(logs_.has("ERROR", "vessaro_lib::bluebubbles",
                        "Webhook registration failed (400 Bad Request): bad url <redacted>"));
  expect_token_never_logged();
}

// Unlike a listing refused with a status, one that gets no answer ends the registration with an
// error.
TEST_F(WebhookRegistration, FailsWhenTheListingCannotBeFetched) {
  BlueBubblesConfig gone = bb_.config();
  const fakes::RefusingPort closed;
  gone.port = closed.port();
  EXPECT_THAT(bb_text(run(register_webhook(gone, 7829, kToken)).error()),
              StartsWith("Failed to list webhooks: "));
}

TEST_F(RestClient, DownloadsAnAttachmentWithItsContentType) {
  // The length is given because the data holds a zero byte; built from the literal alone, the
  // string would stop after "PNG". The count is one marker byte, three letters, the zero and four
  // letters, nine in all.
  bb_.set_attachment("att/1 +x", std::string("\x89PNG\0data", 9), "image/png");
  const auto got = run(download_attachment(bb_.config(), "att/1 +x", "image/jpeg", 9));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->bytes, std::string("\x89PNG\0data", 9));
  // The type in the server's reply wins over the one passed in, image/jpeg, which is used in the
  // log line.
  EXPECT_EQ(got->content_type, "image/png");
  // The slash in the GUID must be encoded, or it would split the path into another segment. The
  // blank and the plus sign are encoded too.
  EXPECT_EQ(bb_.http().requests().back().path, "/api/v1/attachment/att%2F1%20%2Bx/download");
  EXPECT_TRUE(logs_.has("INFO", "bluebubbles",
                        "Downloading attachment guid=att/1 +x mime=image/jpeg size=9"));
  EXPECT_TRUE(
      logs_.has("INFO", "bluebubbles", "Downloaded attachment: 9 bytes, content-type=image/png"));

  // A declared size of -1 passes the size check, so the request goes out and meets the 404.
  EXPECT_EQ(bb_text(run(download_attachment(bb_.config(), "missing", "image/png", -1)).error()),
            "attachment download returned status 404 Not Found");
}

TEST_F(RestClient, AppliesTheSizeLimitBeforeAnyRequest) {
  // One byte over 10,485,760, which is 10 MiB. A declared size at fault is refused without asking
  // the server.
  EXPECT_EQ(bb_text(run(download_attachment(bb_.config(), "big", "image/png", 10485761)).error()),
            "Attachment too large (10485761 bytes, limit 10485760)");
  // The type is compared with its letter case, so "Video/mp4" gets the limit for other files, not
  // the one for videos. The time-out below follows the same rule: 60 seconds instead of 300.
  EXPECT_EQ(bb_text(run(download_attachment(bb_.config(), "big", "Video/mp4", 10485761)).error()),
            "Attachment too large (10485761 bytes, limit 10485760)");
  EXPECT_TRUE(bb_.http().requests().empty());

  bb_.set_attachment("big", "movie", "video/mp4");
  // The declared size that was refused above is within the limit for a video, 104,857,600 bytes or
  // 100 MiB.
  EXPECT_TRUE(run(download_attachment(bb_.config(), "big", "video/mp4", 10485761)).has_value());

  EXPECT_EQ(attachment_client_settings("video/mp4").total_timeout, std::chrono::seconds(300));
  EXPECT_EQ(attachment_client_settings("Video/mp4").total_timeout, std::chrono::seconds(60));
  EXPECT_EQ(attachment_client_settings("image/png").connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(attachment_size_limit("video/mp4"), 104857600);
}

// The declared size, 12 bytes here, passes the first check, so the limit is applied again to the
// bytes that arrive. Exactly 10,485,760 bytes pass and one more ends the download.
TEST_F(RestClient, EndsADownloadThatSendsMoreThanTheLimitWhateverTheEventDeclared) {
  bb_.set_attachment("huge", std::string(10485761, 'x'), "image/png");
  EXPECT_EQ(bb_text(run(download_attachment(bb_.config(), "huge", "image/png", 12)).error()),
            "attachment download failed: reply body larger than 10485760 bytes");
  bb_.set_attachment("full", std::string(10485760, 'x'), "image/png");
  const auto full = run(download_attachment(bb_.config(), "full", "image/png", -1));
  ASSERT_TRUE(full.has_value()) << full.error().display();
  EXPECT_EQ(full->bytes.size(), 10485760u);
  // A video may be ten times larger.
  EXPECT_TRUE(run(download_attachment(bb_.config(), "huge", "video/mp4", 12)).has_value());
}

TEST_F(RestClient, SendsAPasswordWithReservedCharactersIntact) {
  // Each of these characters could change the query if sent raw: "&" would start a new parameter,
  // "+" may decode to a blank, and the literal "%20" would too unless its percent sign were
  // encoded. The server must get back the very same text.
  fakes::FakeBlueBubbles awkward("p&ss=w+rd with blanks%20");
  const auto info = run(health_check(awkward.config()));
  EXPECT_TRUE(info.has_value()) << info.error().display();
  EXPECT_EQ(awkward.http().requests().back().query_value("password"), "p&ss=w+rd with blanks%20");
}

TEST(SharedClient, UsesTheConnectorsTimeOutsOverHttp1) {
  const http::ClientSettings settings = shared_client_settings();
  EXPECT_EQ(settings.connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(settings.total_timeout, std::chrono::seconds(60));
  EXPECT_EQ(settings.version, http::HttpVersion::Http1Only);
}

// Shuts the client down first, so the result does not depend on which tests ran before.
// EXPECT_DEATH runs the call in a child process and matches its error output against a regular
// expression, hence the escaped parentheses. GoogleTest runs suites whose names end in DeathTest
// ahead of the others.
TEST(SharedClientDeathTest, StopsTheProcessWhenUsedBeforeInit) {
  shutdown_client();
  EXPECT_DEATH(shared_client(), "bluebubbles::init_client\\(\\) not called");
}

}  // namespace
}  // namespace vessaro::bluebubbles
