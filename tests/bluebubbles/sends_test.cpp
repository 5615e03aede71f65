/*
 * The tests drive the text and attachment sends end to end: a real curl child process posts to a
 * fake BlueBubbles server, and the checks read what that server recorded, the returned result and
 * the captured log lines. A send goes through chat choice, then curl, then the reading of its exit
 * code and reply, and for a timed-out text a search of the chat history. The fixture supplies the
 * server, the log capture and a temporary folder. Scripted replies must be set before the send
 * they shape. The curl program and the environment are shared by the whole process, so tests that
 * change them put them back.
 */
#include "bluebubbles/sends.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include "bluebubbles/curl_run.hpp"
#include "support.hpp"

namespace vessaro::bluebubbles {
namespace {

using namespace std::chrono_literals;
using fakes::FakeBlueBubbles;
using fakes::Reply;
using fakes::SendScript;
using nlohmann::json;
using testing::ConnectorTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* kGuid = "0b7f4c2e-8d1a-4e6b-9f3c-2a5d7e9b1c40";
// Given with punctuation on purpose: the sends turn it into +14155550132 before they build a chat
// GUID, so the GUIDs expected below also check that step.
constexpr const char* kPhone = "(415) 555-0132";
constexpr const char* kE164 = "+14155550132";
// Expected whenever curl succeeded but the reply has no usable numeric status, for texts and
// attachments alike.
constexpr const char* kNoStatus =
    "BlueBubbles gave a reply without a status \u2014 not taken as accepted";

// Another kind of error yields a descriptive string instead of a crash, so a failed comparison
// prints what the error really was.
std::string bb_text(const VessaroError& error) {
  const auto* bb = error.get_if<errors::BlueBubbles>();
  return bb ? bb->text : "not a BlueBubbles error: " + error.display();
}

// Short `curl` limits and verification waits, so time-outs take a moment.
SendSettings quick() {
  SendSettings settings;
  // 700 ms lies between the two scripted delays: a 200 ms reply still arrives in time, while a 3 s
  // reply makes curl give up.
  settings.text_time_limit = 700ms;
  settings.attachment_time_limit = 700ms;
  // One wait per look at the chat history, so two entries give the "attempt 1/2" and "attempt 2/2"
  // of the log.
  settings.verify = {50ms, 50ms};
  return settings;
}

class Sends : public ConnectorTest {
 protected:
  // Lists the chat queries in order of arrival, each with its limit. The limit tells the two uses
  // apart: 1 when a chat is being chosen, 25 when a timed-out text is searched for. The paths stay
  // percent-encoded, with ";" as %3B and "+" as %2B.
  std::vector<std::string> chat_lookups() const {
    std::vector<std::string> out;
    for (const auto& r : bb_.http().requests()) {
      if (r.path.starts_with("/api/v1/chat/")) {
        out.push_back(r.path + " limit=" + r.query_value("limit").value_or(""));
      }
    }
    return out;
  }

  // The stream is a temporary, destroyed at the end of its statement, so the bytes are flushed
  // before the path is returned. Folders within the name must exist already, since a file stream
  // creates none.
  std::string write_file(const std::string& name, const std::string& bytes) {
    const auto path = std::filesystem::path(dir_) / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  // mkdtemp replaces the six X characters in place, which is why it gets the string's own mutable
  // buffer. GoogleTest builds a new fixture for each test, so no two tests share a folder.
  std::string dir_ = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "bb-sends-XXXXXX").string();
    return std::string(::mkdtemp(pattern.data()));
  }();
  ~Sends() override { std::filesystem::remove_all(dir_); }
};

// The SMS route has a single candidate, so it is looked up once and chosen even though the server
// knows no such chat. Upper-case "SMS" passes here and "sms" in later tests.
TEST_F(Sends, ChoosesTheOnlySmsCandidateForTheSmsRouteInAnyCase) {
  const auto chosen = run(resolve_send_chat_guid(bb_.config(), kPhone, "SMS"));
  EXPECT_EQ(chosen, "SMS;-;+14155550132");
  EXPECT_THAT(chat_lookups(), ElementsAre("/api/v1/chat/SMS%3B-%3B%2B14155550132/message limit=1"));
  EXPECT_TRUE(logs_.has("INFO", "bluebubbles",
                        "No existing SMS chat for +14155550132: chose SMS;-;+14155550132"));
}

// With no chat on the server, both candidates are asked about and the first one, iMessage, is the
// result. The "any" chat is taken only when a lookup finds it.
TEST_F(Sends, WalksTheIMessageCandidatesAndNeverFallsBackToAny) {
  EXPECT_EQ(run(resolve_send_chat_guid(bb_.config(), kPhone, "auto")), "iMessage;-;+14155550132");
  EXPECT_THAT(chat_lookups(),
              ElementsAre("/api/v1/chat/iMessage%3B-%3B%2B14155550132/message limit=1",
                          "/api/v1/chat/any%3B-%3B%2B14155550132/message limit=1"));
}

TEST_F(Sends, PassesOverAChatWhoseNewestMessageNamesTheOtherRoute) {
  json newest = FakeBlueBubbles::message("g1", "hi", false);
  // The message is stored under the iMessage chat but names the SMS one. That mismatch is what
  // rules the first candidate out and moves the walk on to "any".
  newest["chats"] = json::array({{{"guid", "SMS;-;+14155550132"}}});
  bb_.add_message("iMessage;-;+14155550132", newest);
  bb_.add_message("any;-;+14155550132", FakeBlueBubbles::message("g2", "yo", true));

  EXPECT_EQ(run(resolve_send_chat_guid(bb_.config(), kPhone, "imessage")), "any;-;+14155550132");
  EXPECT_TRUE(logs_.has("INFO", "bluebubbles",
                        "Chat SMS;-;+14155550132 is not the imessage route for +14155550132"));
  EXPECT_TRUE(
      logs_.has("INFO", "bluebubbles", "Resolved chat for +14155550132: chose any;-;+14155550132"));
}

TEST_F(Sends, ChoosesTheCandidateWhenItsNewestMessageNamesNoChat) {
  // Without a chat name there is nothing to contradict the candidate, so the first lookup settles
  // the choice and no second request follows.
  bb_.add_message("iMessage;-;+14155550132", FakeBlueBubbles::message("g1", "hi", false),
                  /*name_chat=*/false);
  EXPECT_EQ(run(resolve_send_chat_guid(bb_.config(), kPhone, "auto")), "iMessage;-;+14155550132");
  EXPECT_EQ(chat_lookups().size(), 1u);
}

TEST_F(Sends, LogsAFailedLookupAndGoesOn) {
  // Only the first candidate's path answers 500. The failure becomes a warning and the walk
  // continues, so a broken lookup costs one candidate and not the send.
  bb_.http().route("/api/v1/chat/iMessage%3B-%3B%2B14155550132/message",
                   [](const auto&) { return Reply::json(500, "{}"); });
  bb_.add_message("any;-;+14155550132", FakeBlueBubbles::message("g2", "yo", true));
  EXPECT_EQ(run(resolve_send_chat_guid(bb_.config(), kPhone, "auto")), "any;-;+14155550132");
  EXPECT_TRUE(
      logs_.has("WARN", "bluebubbles",
                "Chat lookup iMessage;-;+14155550132 failed: BlueBubbles error: chat message "
                "query iMessage;-;+14155550132 returned 500 Internal Server Error"));

  EXPECT_THAT(bb_text(run(resolve_send_chat_guid(bb_.config(), "123", "auto")).error()),
              StartsWith("Invalid phone number: "));
}

TEST_F(Sends, SendsTheTextAsCompactJsonThroughCurl) {
  bb_.add_chat("iMessage;-;+14155550132");
  // Leading and trailing spaces, quotes, a newline, a backslash and a non-ASCII letter: each would
  // change if the body were trimmed, or left unescaped in the JSON or in curl's configuration.
  const std::string body = "  Hi \"there\"\n\\ caf\u00E9  ";
  const auto result = run(send_sms_with_temp_guid(bb_.config(), kPhone, body, "auto", kGuid));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, (SendResult{kGuid, "fake-guid-1", "iMessage"}));

  const auto request = bb_.http().requests_to("/api/v1/message/text").at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // Compared as one string, so spacing and key order count too: dump() without arguments writes no
  // whitespace, and nlohmann's default object sorts its keys.
  EXPECT_EQ(request.body, json({{"chatGuid", "iMessage;-;+14155550132"},
                                {"message", body},
                                {"method", "apple-script"},
                                {"tempGuid", kGuid}})
                              .dump());
  // The password travels as the only query parameter.
  EXPECT_THAT(request.query, ElementsAre(fakes::NameValue{"password", "fake-bb-password"}));
  EXPECT_TRUE(logs_.has("INFO", "bluebubbles",
                        std::string("Sending: chatGuid=iMessage;-;+14155550132 method=apple-script "
                                    "tempGuid=") +
                            kGuid));
  // Optional values are logged as Some("...") or None, so an empty GUID can be told from an absent
  // one.
  EXPECT_TRUE(logs_.has("INFO", "bluebubbles",
                        "Message accepted: chatGuid=iMessage;-;+14155550132 status=200 "
                        "guid=Some(\"fake-guid-1\") service=Some(\"iMessage\")"));
}

TEST_F(Sends, SendsAPasswordWithReservedCharactersIntactThroughCurl) {
  // Left unencoded in the URL, "&" would end the parameter, "+" could be read as a space and "%20"
  // would be decoded to one. This needs a server of its own, because the password is set at
  // construction.
  FakeBlueBubbles awkward("p&ss=w+rd with \"blanks\"\\%20");
  const auto result = run(send_sms(awkward.config(), kPhone, "hello", "sms"));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  ASSERT_EQ(awkward.sends().size(), 1u);
  EXPECT_EQ(awkward.sends()[0].password, "p&ss=w+rd with \"blanks\"\\%20");
  // send_sms takes no temporary GUID and makes one itself. The value sent must equal the value
  // returned, since it ties later evidence of the message to this send.
  EXPECT_EQ(awkward.sends()[0].temp_guid, result->temp_guid);
  // The pattern is that of a random (version 4) UUID in lower case: the third group starts with 4
  // and the fourth with 8, 9, a or b.
  EXPECT_THAT(result->temp_guid,
              ::testing::MatchesRegex(
                  "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

TEST_F(Sends, ReadsTheReplyOfASendThatCurlCompleted) {
  struct Case {
    const char* reply;
    std::string error;  // empty: accepted with the result below
    SendResult result;
    // The end of the log line, after the chat GUID; used only for accepted replies.
    std::string accepted_line;
  };
  // HTTP is 200 throughout, so the verdict comes from the status inside the body. 400, 401 and 500
  // are rejections, whose cause is error.message, or error itself when it is a string, or else
  // empty. 200 and 0 are accepted, even beside an error text. A missing, negative or quoted status
  // counts as none.
  const Case cases[] = {
      {R"({"status":400,"error":{"message":"bad chat"}})",
       "BlueBubbles rejected message (status 400): bad chat",
       {},
       ""},
      {R"({"status":500,"error":"down"})",
       "BlueBubbles rejected message (status 500): down",
       {},
       ""},
      {R"({"status":401,"error":{"type":"x"}})",
       "BlueBubbles rejected message (status 401): ",
       {},
       ""},
      {R"({"status":200,"error":"slow","data":{"guid":"G","handle":{"service":"SMS"}}})",
       "",
       {kGuid, "G", "SMS"},
       "status=200 guid=Some(\"G\") service=Some(\"SMS\")"},
      {R"({"status":0,"data":{"guid":""}})",
       "",
       {kGuid, "", std::nullopt},
       "status=0 guid=Some(\"\") service=None"},
      // Not BlueBubbles' envelope: whatever answered is not taken at its word.
      {R"({"data":{"guid":"G"}})", kNoStatus, {}, ""},
      {R"({"status":-5,"data":{"guid":7}})", kNoStatus, {}, ""},
      {R"({"status":"200"})", kNoStatus, {}, ""},
      {"Message queued (not JSON)", kNoStatus, {}, ""},
  };
  for (const auto& c : cases) {
    // All cases use the same chat, so an earlier case's acceptance line could otherwise satisfy a
    // later check.
    logs_.clear();
    SendScript script;
    script.reply = Reply::text(200, c.reply);
    bb_.script_sends(script);
    const auto result = run(send_sms_with_temp_guid(bb_.config(), kPhone, "hi", "sms", kGuid));
    if (!c.error.empty()) {
      EXPECT_EQ(bb_text(result.error()), c.error) << c.reply;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.reply << ": " << result.error().display();
    EXPECT_EQ(*result, c.result) << c.reply;
    EXPECT_TRUE(logs_.has("INFO", "bluebubbles",
                          "Message accepted: chatGuid=SMS;-;+14155550132 " + c.accepted_line))
        << c.reply;
  }
  // Relies on the plain-text reply being last in the table: the logs are cleared at the start of
  // each round, so only the last case's lines are left.
  EXPECT_TRUE(logs_.has("DEBUG", "bluebubbles", "Response: exit=0 body=Message queued (not JSON)"));
  logs_.clear();
  // Status 200 with an error and no data at all is still a success; the error text survives only
  // as a warning in the log.
  bb_.script_sends({.reply = Reply::text(200, R"({"status":200,"error":"slow"})")});
  ASSERT_TRUE(run(send_sms_with_temp_guid(bb_.config(), kPhone, "hi", "sms", kGuid)).has_value());
  EXPECT_TRUE(logs_.has("WARN", "bluebubbles", "Success with warning: slow"));
  EXPECT_TRUE(
      logs_.has("DEBUG", "bluebubbles", R"(Response: exit=0 body={"status":200,"error":"slow"})"));
}

// A reply nested 100,000 deep (200 KB) is a reply without a status, and its log line shows the
// reply's beginning only: writing the value out again would take a stack frame per level.
TEST_F(Sends, SettlesAReplyNestedFarTooDeepAsOneWithoutAStatus) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // The second reply has a readable status 200 ahead of the deep part, yet it too must end as a
  // reply without a status: a reply is not accepted on the strength of a part of it.
  const std::string replies[] = {deep, R"({"status":200,"data":{"guid":"g","x":)" + deep + "}}"};
  const std::string file = write_file("photo.jpg", "jpeg");
  for (const std::string& reply : replies) {
    logs_.clear();
    bb_.script_sends({.reply = Reply::text(200, reply)});
    auto text = run(send_sms_to_chat(bb_.config(), "SMS;-;+14155550132", "hi", kGuid,
                                     SystemClock::instance().system_now(), quick()));
    EXPECT_EQ(bb_text(text.error()), kNoStatus);
    bb_.script_sends({.reply = Reply::text(200, reply)});
    auto attachment = run(send_attachment_to_chat(bb_.config(), "SMS;-;+14155550132", file,
                                                  "photo.jpg", kGuid, quick()));
    EXPECT_EQ(bb_text(attachment.error()), kNoStatus);

    // The log keeps the first 500 bytes and adds the full size. The first reply gives "(200000
    // bytes)"; the second has 39 bytes around the nested part and gives "(200039 bytes)".
    const std::string shown =
        reply.substr(0, 500) + "… (" + std::to_string(reply.size()) + " bytes)";
    EXPECT_TRUE(logs_.has("DEBUG", "bluebubbles", "Response: exit=0 body=" + shown));
    EXPECT_TRUE(logs_.has("DEBUG", "bluebubbles", "Attachment response: exit=0 body=" + shown));
  }
}

TEST_F(Sends, ReportsACurlFailureWithItsExitCodeAndCurlsOwnCause) {
  // A copy, so changing the port leaves the fixture's own server reachable for the last check.
  BlueBubblesConfig gone = bb_.config();
  const fakes::RefusingPort closed;
  gone.port = closed.port();
  // The chat lookups fail too; they never fail the send. `curl` runs silent but still names
  // its fault, so the cause is not empty.
  EXPECT_THAT(bb_text(run(send_sms_with_temp_guid(gone, kPhone, "hi", "auto", kGuid)).error()),
              StartsWith("curl failed (exit 7): curl: (7) "));
  EXPECT_THAT(
      bb_text(run(send_attachment(gone, kPhone, write_file("a.txt", "x"), "a.txt", "auto", kGuid))
                  .error()),
      StartsWith("attachment curl failed (exit 7): curl: (7) "));
  // Here the server is reachable and the file is not: exit 26 is curl's read error, so the missing
  // file is reported in curl's own words.
  EXPECT_THAT(bb_text(run(send_attachment(bb_.config(), kPhone, dir_ + "/missing.png",
                                          "missing.png", "auto", kGuid))
                          .error()),
              StartsWith("attachment curl failed (exit 26): curl: (26) "));
}

// A relay being stopped cancels its send while `curl` runs: the caller ends, and the blocking
// pool's thread must not rethrow the cancellation and end the whole process.
TEST_F(Sends, ACallerCancelledWhileCurlRunsEndsWithoutEndingTheProcess) {
  boost::asio::cancellation_signal cancel;
  // The reply is held back for 200 ms so that curl is still running when the cancellation comes.
  // The signal is emitted through a post to io_ because a cancellation signal may not be used from
  // several threads at once, and the coroutine runs there.
  bb_.script_sends({.delay = 200ms, .on_arrival = [&] {
                      boost::asio::post(
                          io_, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
                    }});
  auto ended = boost::asio::co_spawn(
      io_, send_sms_with_temp_guid(bb_.config(), kPhone, "hi", "sms", kGuid, quick()),
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  // A context that has run out of work stays stopped, and run() would return at once; restart()
  // clears that state.
  io_.restart();
  io_.run();
  // Only checks that the coroutine has finished. get() is not called, so it does not matter here
  // whether it ended with a value or an exception.
  EXPECT_EQ(ended.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(bb_.sends().size(), 1u);
}

TEST_F(Sends, ReportsACurlThatCannotBeStarted) {
  // The program path is shared by the whole process, so it is saved here and put back before the
  // results are checked.
  const auto found = curl_program();
  use_curl_program(std::nullopt);
  const auto none = run(send_sms_with_temp_guid(bb_.config(), kPhone, "hi", "sms", kGuid));
  // The test's folder is empty, so this path names nothing and starting it fails with the system's
  // "No such file or directory". The first run differs in having no path to try at all.
  use_curl_program(dir_ + "/curl");
  const auto missing = run(send_sms_with_temp_guid(bb_.config(), kPhone, "hi", "sms", kGuid));
  use_curl_program(found);
  EXPECT_EQ(bb_text(none.error()), "curl exec: no curl program on the search path at start");
  EXPECT_EQ(bb_text(missing.error()), "curl exec: No such file or directory");
}

TEST_F(Sends, FindsCurlOnlyAsAnExecutableFileInAnAbsoluteFolder) {
  namespace fs = std::filesystem;
  const fs::path root(dir_);
  // "folder/curl" makes a directory bearing the program's name, which must not be taken for the
  // program.
  for (const char* folder : {"plain", "folder/curl", "exec", "exec2"}) {
    fs::create_directories(root / folder);
  }
  // Never made executable, unlike the two files after it, so "plain" must be passed over.
  write_file("plain/curl", "#!/bin/sh\n");
  write_file("exec/curl", "#!/bin/sh\n");
  write_file("exec2/curl", "#!/bin/sh\n");
  fs::permissions(root / "exec/curl", fs::perms::owner_all);
  fs::permissions(root / "exec2/curl", fs::perms::owner_all);
  // Leads to a folder that does hold an executable curl, so being relative is the only reason to
  // refuse it.
  const std::string relative = fs::relative(root / "exec", fs::current_path()).string();
  const std::string exec = (root / "exec/curl").string();
  struct Case {
    std::string path;
    std::optional<std::string> found;
  };
  // The first match in path order wins: the first case skips the plain file and the directory,
  // then takes exec before exec2. A trailing slash does not double the separator in the result.
  // Empty entries, which a shell would read as the current folder, are skipped along with relative
  // ones.
  for (const auto& c : std::vector<Case>{
           {dir_ + "/plain:" + dir_ + "/folder:" + dir_ + "/exec:" + dir_ + "/exec2", exec},
           {dir_ + "/exec/:" + dir_ + "/exec2", exec},
           {"::" + relative + ":" + dir_ + "/exec2", (root / "exec2/curl").string()},
           {relative, std::nullopt},
           {dir_ + "/plain:" + dir_ + "/folder", std::nullopt},
           {"", std::nullopt},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(find_program("curl", c.path), c.found);
  }
}

TEST_F(Sends, SettlesATimedOutTextFromTheChatHistoryOnTheSecondLook) {
  // Three seconds is well past the 700 ms limit, so curl exits with 28. The route set below
  // decides what the history shows.
  bb_.script_sends({.delay = 3s, .keep_in_history = false});
  int looks = 0;
  bb_.http().route(
      "/api/v1/chat/SMS%3B-%3B%2B14155550132/message", [&](const fakes::RecordedRequest& r) {
        // A limit other than 25 is the lookup that chooses the chat; it gets an empty list and
        // does not count as a look.
        if (r.query_value("limit") != "25") {
          return Reply::json(200, R"({"data":[]})");
        }
        // The text "other" differs from the "hi" that was sent, so only the temporary GUID can
        // make this message match.
        json copy = FakeBlueBubbles::message("found-guid", "other", true, kGuid);
        // Empty on the first look and holding the message on the second, which makes the search
        // use both of its waits.
        return Reply::json(
            200, json{{"data", ++looks == 1 ? json::array() : json::array({copy})}}.dump());
      });
  const auto result =
      run(send_sms_with_temp_guid(bb_.config(), kPhone, "hi", "sms", kGuid, quick()));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // The GUID comes from the history entry. No service is known, because the POST itself never got
  // a reply.
  EXPECT_EQ(*result, (SendResult{kGuid, "found-guid", std::nullopt}));
  EXPECT_EQ(looks, 2);
  EXPECT_EQ(logs_.count("DEBUG", "bluebubbles", "verify attempt 1/2: no match yet"), 1u);
  EXPECT_EQ(logs_.count("DEBUG", "bluebubbles", "verify attempt 2/2: no match yet"), 0u);
  EXPECT_TRUE(logs_.has("WARN", "bluebubbles",
                        "curl timed out \u2014 verifying via BB message query as last-resort "
                        "fallback (webhook-based ack is the primary path)..."));
  EXPECT_TRUE(logs_.has("DEBUG", "bluebubbles", "Response: exit=28 body="));
  EXPECT_TRUE(logs_.has("INFO", "bluebubbles",
                        "Chat-history verify: message found in BB with guid=found-guid"));
}

// The chat exists but never shows the message. The outcome must stay distinct from a rejection,
// since the text may have been delivered all the same; the "bb_timeout_unverified" prefix marks
// it, in display() as well.
TEST_F(Sends, MarksATimedOutTextThatNoLookFoundAsUnverified) {
  bb_.script_sends({.delay = 3s, .keep_in_history = false});
  bb_.add_chat("SMS;-;+14155550132");
  const auto result =
      run(send_sms_with_temp_guid(bb_.config(), kPhone, "hi", "sms", kGuid, quick()));
  EXPECT_EQ(bb_text(result.error()),
            "bb_timeout_unverified: BB POST timed out, no webhook event received, chat history "
            "search inconclusive");
  EXPECT_THAT(result.error().display(), HasSubstr("bb_timeout_unverified"));
  EXPECT_TRUE(logs_.has("ERROR", "bluebubbles",
                        "Chat-history verify: message NOT found after multiple attempts \u2014 "
                        "acking as UNCERTAIN so Kestrun holds it for manual review (no auto-retry, "
                        "no duplicate sends)"));
}

TEST_F(Sends, SendsAnAttachmentAsLiteralFormFieldsAndTheFile) {
  bb_.add_chat("SMS;-;+14155550132");
  // The path has the semicolon, comma and quotes that curl's form syntax treats specially. The
  // length 7 is given because the content ends in a NUL, at which a plain C string would stop.
  const std::string path = write_file("odd;name,\"x\".png", std::string("\x89PNG\r\n\0", 7));
  const auto result =
      run(send_attachment(bb_.config(), kPhone, path, "@etc-passwd;type=x", "sms", kGuid));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, (SendResult{kGuid, "fake-guid-1", "iMessage"}));

  ASSERT_EQ(bb_.sends().size(), 1u);
  const auto sent = bb_.sends()[0];
  EXPECT_EQ(sent.kind, "attachment");
  EXPECT_EQ(sent.chat_guid, "SMS;-;+14155550132");
  // Had curl interpreted the value, "@" would have meant a file to read and ";type=" a content
  // type. It must arrive as plain text.
  EXPECT_EQ(sent.name, "@etc-passwd;type=x");
  EXPECT_EQ(sent.temp_guid, kGuid);
  EXPECT_EQ(sent.attachment, std::string("\x89PNG\r\n\0", 7));
  EXPECT_EQ(sent.password, "fake-bb-password");
  EXPECT_TRUE(logs_.has("INFO", "bluebubbles",
                        "Sending attachment: chatGuid=SMS;-;+14155550132 file=@etc-passwd;type=x"));
  EXPECT_TRUE(logs_.has("INFO", "bluebubbles",
                        "Attachment accepted: chatGuid=SMS;-;+14155550132 status=200 "
                        "guid=Some(\"fake-guid-1\") service=Some(\"iMessage\")"));

  // BlueBubbles names the file on the Mac after the `name` field: it stays one file there.
  ASSERT_TRUE(
      run(send_attachment(bb_.config(), kPhone, path, "../../Library/x\n.png", "sms", kGuid))
          .has_value());
  // Each slash and the newline become "_" while dots stay: "../../Library/x\n.png" turns into
  // ".._.._Library_x_.png", which has no path separator left.
  EXPECT_EQ(bb_.sends().back().name, ".._.._Library_x_.png");

  bb_.script_sends({.reply = Reply::json(200, R"({"status":413,"error":"too big"})")});
  EXPECT_EQ(
      bb_text(run(send_attachment(bb_.config(), kPhone, path, "a.png", "sms", kGuid)).error()),
      "BlueBubbles rejected attachment (status 413): too big");
}

TEST_F(Sends, LeavesATimedOutAttachmentToTheWebhookWithoutSearching) {
  bb_.script_sends({.delay = 3s});
  bb_.add_chat("SMS;-;+14155550132");
  const std::string path = write_file("a.png", "png");
  // Leaves only this send's requests in the record, so the lookup count below is exact.
  bb_.http().clear_requests();
  const auto result =
      run(send_attachment(bb_.config(), kPhone, path, "a.png", "sms", kGuid, quick()));
  EXPECT_EQ(bb_text(result.error()),
            "bb_timeout_unverified: BB attachment POST timed out \u2014 pending webhook "
            "confirmation");
  // A history search would add queries to the same path. One lookup proves that a timed-out
  // attachment, unlike a text, is not searched for.
  EXPECT_EQ(chat_lookups().size(), 1u);  // the chat choice only
  EXPECT_TRUE(logs_.has("WARN", "bluebubbles",
                        "Attachment send: curl timed out \u2014 webhook-based confirmation is the "
                        "primary path; if no webhook arrives the relay will ack as UNCERTAIN"));
  EXPECT_TRUE(logs_.has("DEBUG", "bluebubbles", "Attachment response: exit=28 body="));
}

// `curl` takes a NUL in its configuration for the end of a line, whatever the quoting: a value
// holding one would join the next line to its own. Such a send is refused before any `curl` run.
TEST_F(Sends, RefusesASendOfWhichAValueHoldsANulBeforeCurlRuns) {
  using std::string_literals::operator""s;
  const std::string path = write_file("a.png", "png");
  auto nul_host = bb_.config();
  // The s suffix keeps the whole literal; without it the string would end at the NUL and the host
  // would be an ordinary one.
  nul_host.host = "127.0.0.1\0evil"s;
  const std::string chat = "iMessage;-;+14155550132";
  const auto began = SystemClock::instance().system_now();
  struct Case {
    std::string why;
    // Held as a function so that the send runs inside the loop, after the request record has been
    // cleared.
    std::function<Result<SendResult>()> send;
    std::string error;  // empty: sent
  };
  // The sends that take a finished chat GUID are used, so no chat lookup adds requests of its own.
  // Each refused case puts a NUL in one value and expects the error to name that value.
  const std::vector<Case> cases = {
      {"a chat GUID of an attachment",
       [&] {
         return run(send_attachment_to_chat(bb_.config(), chat + "\0x"s, path, "a.png", kGuid));
       },
       "chat GUID contains a NUL character"},
      {"a file path",
       [&] {
         return run(send_attachment_to_chat(bb_.config(), chat, path + "\0x"s, "a.png", kGuid));
       },
       "file path contains a NUL character"},
      {"a temporary GUID",
       [&] {
         return run(send_attachment_to_chat(bb_.config(), chat, path, "a.png", kGuid + "\0x"s));
       },
       "temporary GUID contains a NUL character"},
      {"the host of an attachment's URL",
       [&] { return run(send_attachment_to_chat(nul_host, chat, path, "a.png", kGuid)); },
       "BlueBubbles host contains a NUL character"},
      {"the host of a text's URL",
       [&] { return run(send_sms_to_chat(nul_host, chat, "hi", kGuid, began)); },
       "BlueBubbles host contains a NUL character"},
      // The name is made safe on its way into the form, and the text goes as JSON: sent whole.
      {"a file name",
       [&] { return run(send_attachment_to_chat(bb_.config(), chat, path, "a\0b.png"s, kGuid)); },
       ""},
      {"a text", [&] { return run(send_sms_to_chat(bb_.config(), chat, "a\0b"s, kGuid, began)); },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    bb_.http().clear_requests();
    const auto result = c.send();
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      EXPECT_EQ(bb_.sends().back().temp_guid, kGuid);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(bb_text(result.error()), c.error);
      // No request of any kind may have reached the server, so the refusal came before the POST.
      EXPECT_THAT(bb_.http().requests(), IsEmpty());
    }
  }
  const auto sends = bb_.sends();
  // Clearing the requests does not clear the sends, so the two accepted cases are both here, in
  // table order.
  ASSERT_EQ(sends.size(), 2u);
  // In a file name the NUL is replaced, like a slash or newline; in the text it is kept, since
  // JSON can carry it as an escape.
  EXPECT_EQ(sends[0].name, "a_b.png");
  EXPECT_EQ(sends[1].message, "a\0b"s);
}

// A snapshot of one curl process, read from /proc while it is running.
struct RunningCurl {
  std::vector<std::string> args;
  std::string exe;  // the program file it runs
  // What its descriptors above the three standard streams refer to ("socket:[…]", a path…).
  std::vector<std::string> other_descriptors;
};

// What each descriptor of process `proc` (a /proc entry) above 2 refers to, when that names one
// object: sockets and pipes by inode, files by path (not "anon_inode:[eventfd]" and the like).
std::vector<std::string> descriptor_targets(const std::filesystem::path& proc) {
  std::vector<std::string> targets;
  std::error_code ignored;
  // With the error code given, a folder that cannot be opened, such as that of a process already
  // gone, yields an empty range and not an exception.
  for (const auto& fd : std::filesystem::directory_iterator(proc / "fd", ignored)) {
    if (std::stoi(fd.path().filename().string()) > 2) {
      std::string target = std::filesystem::read_symlink(fd.path(), ignored).string();
      if (!target.starts_with("anon_inode:")) {
        targets.push_back(std::move(target));
      }
    }
  }
  return targets;
}

// The children of this process whose program is curl.
std::vector<RunningCurl> running_curls() {
  std::vector<RunningCurl> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state, ppid;
    // Entries that are not processes have no such stat file, so reading fails and they are
    // skipped. The fields are split at spaces; a program name containing one shifts them, but then
    // it is not "(curl)" either. The parent check leaves out curls started by others on the
    // machine.
    if (!(stat >> pid >> comm >> state >> ppid) || comm != "(curl)" ||
        ppid != std::to_string(::getpid())) {
      continue;
    }
    RunningCurl curl;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    // The kernel ends each argument with a NUL, so splitting there keeps spaces and newlines
    // within an argument.
    for (std::string arg; std::getline(cmdline, arg, '\0');) {
      curl.args.push_back(arg);
    }
    curl.other_descriptors = descriptor_targets(entry.path());
    std::error_code ignored;
    curl.exe = std::filesystem::read_symlink(entry.path() / "exe", ignored).string();
    found.push_back(std::move(curl));
  }
  return found;
}

// What `curl` is handed: fixed options as arguments, readable by every user of the machine in its
// process list; the text, the chat (the lead's phone), the file name and the password only on its
// standard input. And none of this process's descriptors (its sockets, the webhook listener among
// them, are not all close-on-exec).
TEST_F(Sends, HandsCurlOnlyItsFixedOptionsAsArgumentsAndNoneOfOurDescriptors) {
  // Opened without O_CLOEXEC, so a child would inherit it unless the send code prevents that. It
  // guarantees at least one descriptor that could leak.
  const int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);
  const std::string secret = "Secret-Password-123";
  const std::string text = "Private text for the lead";
  const std::string file_name = "contract-of-the-lead.pdf";
  FakeBlueBubbles held(secret);
  // The arrival callback and the test body can run on different threads, so both snapshots are
  // guarded.
  std::mutex mutex;
  std::vector<RunningCurl> seen;
  std::vector<std::string> ours;
  // Taken while BlueBubbles holds the request: `curl` is running and waits for the reply.
  held.script_sends({.on_arrival = [&] {
    std::lock_guard lock(mutex);
    seen = running_curls();
    ours = descriptor_targets("/proc/self");
  }});
  const auto taken = [&] {
    std::lock_guard lock(mutex);
    return std::pair(seen, ours);
  };
  const std::string path = write_file("upload.pdf", "%PDF");

  ASSERT_TRUE(run(send_sms_with_temp_guid(held.config(), kPhone, text, "sms", kGuid)).has_value());
  const auto [text_runs, text_descriptors] = taken();
  // The index below needs exactly one entry, which also shows that a send runs a single curl.
  ASSERT_EQ(text_runs.size(), 1u);
  const auto text_run = text_runs[0];
  ASSERT_TRUE(
      run(send_attachment(held.config(), kPhone, path, file_name, "sms", kGuid)).has_value());
  const auto attachment_runs = taken().first;
  ASSERT_EQ(attachment_runs.size(), 1u);
  const auto attachment_run = attachment_runs[0];
  ::close(inheritable);

  // `curl` opens descriptors of its own (its connection, its resolver's wake-up pair); none of
  // them may be one of ours.
  for (const auto& target : text_run.other_descriptors) {
    // Sockets and pipes are named by inode, so an equal name means the same object and hence an
    // inherited descriptor.
    EXPECT_THAT(text_descriptors, ::testing::Not(::testing::Contains(target)));
  }
  // "-q" must come first, as curl honours it only there. "--config -" makes curl read the rest,
  // URL and password included, from standard input. No settings are passed, so 60 here and 120 for
  // attachments are the default limits in seconds.
  EXPECT_THAT(text_run.args, ElementsAre("curl", "-q", "-s", "-S", "--max-time", "60", "-X", "POST",
                                         "-H", "Content-Type: application/json", "--config", "-"));
  EXPECT_THAT(attachment_run.args, ElementsAre("curl", "-q", "-s", "-S", "--max-time", "120", "-X",
                                               "POST", "--config", "-"));
  EXPECT_THAT(text_run.exe, StartsWith("/"));
  for (const auto& arg : text_run.args) {
    for (const std::string& hidden : {secret, text, std::string(kE164), std::string(kGuid)}) {
      EXPECT_THAT(arg, ::testing::Not(HasSubstr(hidden)));
    }
  }
  for (const auto& arg : attachment_run.args) {
    for (const std::string& hidden : {secret, file_name, path, std::string(kE164)}) {
      EXPECT_THAT(arg, ::testing::Not(HasSubstr(hidden)));
    }
  }
  // The password must stay out of every log line too, at any level.
  for (const auto& line : logs_.lines()) {
    EXPECT_THAT(line.message, ::testing::Not(HasSubstr(secret)));
  }
  // What arrived is what the arguments used to carry.
  const auto sends = held.sends();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].message, text);
  EXPECT_EQ(sends[0].password, secret);
  EXPECT_EQ(sends[1].name, file_name);
  EXPECT_EQ(sends[1].attachment, "%PDF");
  // The form's file part carries the name of the file on disk, while the name field carries the
  // one the caller gave.
  EXPECT_EQ(sends[1].attachment_filename, "upload.pdf");
}

TEST_F(Sends, ReadsNoCurlrcOfTheUser) {
  // Sent elsewhere through a proxy, the URL would carry the password; written to a file, the
  // reply would never be read.
  const std::string stolen = dir_ + "/stolen";
  // curl looks for .curlrc in CURL_HOME first. If it were read, the proxy line would send the
  // request to another port and the output line would move the reply into a file.
  write_file(".curlrc", "proxy = \"http://127.0.0.1:1\"\noutput = \"" + stolen + "\"\n");
  const char* saved = std::getenv("CURL_HOME");
  // Copied before setenv, which may invalidate the pointer that getenv returned. Afterwards the
  // pointer is only compared with null, to tell an unset variable from an empty one.
  const std::string previous = saved == nullptr ? "" : saved;
  ::setenv("CURL_HOME", dir_.c_str(), 1);
  bb_.add_chat("SMS;-;+14155550132");
  const auto text = run(send_sms_with_temp_guid(bb_.config(), kPhone, "hi", "sms", kGuid));
  const auto file =
      run(send_attachment(bb_.config(), kPhone, write_file("a.png", "png"), "a.png", "sms", kGuid));
  // Restored before the checks, so the changed environment does not reach beyond the two sends.
  if (saved == nullptr) {
    ::unsetenv("CURL_HOME");
  } else {
    ::setenv("CURL_HOME", previous.c_str(), 1);
  }
  EXPECT_TRUE(text.has_value()) << text.error().display();
  EXPECT_TRUE(file.has_value()) << file.error().display();
  EXPECT_EQ(bb_.sends().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(stolen));
}

TEST(CurlConfiguration, QuotesAValueSoCurlReadsItBackUnchanged) {
  // A value without special characters is only wrapped in quotes; percent escapes pass through
  // untouched.
  EXPECT_EQ(curl_config_line("url", "http://h/p?password=a%22b"),
            "url = \"http://h/p?password=a%22b\"\n");
  // Quotes and backslashes gain a backslash, and control characters become two-character escapes,
  // so a value with a newline still fills a single configuration line. Within quotes "#" starts no
  // comment and needs no escape.
  EXPECT_EQ(curl_config_line("data-raw", "say \"hi\"\\\n\r\t\v# not a comment"),
            "data-raw = \"say \\\"hi\\\"\\\\\\n\\r\\t\\v# not a comment\"\n");
}

}  // namespace
}  // namespace vessaro::bluebubbles
