#pragma once

// A fake BlueBubbles server on 127.0.0.1 (ephemeral port) for tests of the connector and of the
// whole program. It speaks the real envelope ({"status":200,"message":…,"data":…}; errors carry
// "error":{"type":…,"message":…}), refuses a wrong `password` with 401 and keeps a small model of
// chats, handles, webhooks and attachments that a test fills in. The two sends record what they
// received and answer as scripted: late, with any reply, and with the matching new-message event
// posted to a URL the test names. Like the real server's, the chat history keeps a sent copy
// without its `tempGuid` (its events may carry it).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bluebubbles/types.hpp"
#include "clock.hpp"
#include "fakes/http_server.hpp"

namespace vessaro::fakes {

// Held: kept back until the test takes it (`take_held_events`) and posts it when it likes.
enum class WebhookTiming { BeforeReply, AfterReply, Held };

// One new-message event for a sent copy.
struct CopyEvent {
  WebhookTiming timing = WebhookTiming::BeforeReply;
  bool carries_temp_guid = true;
};

// How the fake answers the sends that follow.
struct SendScript {
  // Answer this late; longer than `curl`'s limit makes the send time out.
  std::chrono::milliseconds delay = std::chrono::milliseconds(0);
  // Answer with this instead of the success envelope.
  std::optional<Reply> reply = {};
  // Post the new-message event of the sent copy to this URL.
  std::optional<std::string> webhook_url = {};
  WebhookTiming webhook_timing = WebhookTiming::BeforeReply;
  bool webhook_carries_temp_guid = true;
  // Keep the sent copy as the newest message of its chat.
  bool keep_in_history = true;
  // The real server's chat history does not carry the send's `tempGuid` (only its webhook events
  // may); a test that needs it there says so with this.
  bool history_carries_temp_guid = false;
  // `data.handle.service` of the reply and of the copy.
  std::string service = "iMessage";
  // When not empty, these events replace the one above: the real server posts two per API send,
  // one carrying the temporary GUID and one without.
  std::vector<CopyEvent> events = {};
  // False: the request arrives but nothing goes out (no copy in the chat, no event).
  bool delivered = true;
  // Called once the request is in and the events before the reply are posted, on the server's
  // thread, before the reply.
  std::function<void()> on_arrival = {};
};

// One send as the fake received it.
struct ReceivedSend {
  std::string kind;  // "text" or "attachment"
  std::string password;
  std::string chat_guid;
  std::string message;  // text sends
  std::string method;   // text sends
  std::string temp_guid;
  std::string name;        // attachment sends: the `name` field
  std::string attachment;  // attachment sends: the file's bytes
  std::string attachment_filename;
  std::string guid;       // the GUID the fake gave the sent copy
  nlohmann::json copy;    // as its events carry it, `tempGuid` included
  bool delivered = true;  // false: the copy never went out
};

class FakeBlueBubbles {
 public:
  explicit FakeBlueBubbles(std::string password = "fake-bb-password");
  ~FakeBlueBubbles();
  FakeBlueBubbles(const FakeBlueBubbles&) = delete;
  FakeBlueBubbles& operator=(const FakeBlueBubbles&) = delete;

  std::uint16_t port() const;
  // 127.0.0.1, the port and the password.
  bluebubbles::BlueBubblesConfig config() const;
  // The server underneath: every request, and routes that take over a path.
  HttpServer& http() { return server_; }
  const HttpServer& http() const { return server_; }

  // The `status` and `message` of the server-info reply (200 and "Server info" by default).
  void set_server_info(std::int64_t status, std::string message);

  // A chat with no messages yet.
  void add_chat(const std::string& chat_guid);
  // Adds `message` as the chat's newest (creating the chat). A message without `chats` gets one
  // naming this chat; pass `name_chat` false to leave it without.
  void add_message(const std::string& chat_guid, nlohmann::json message, bool name_chat = true);
  // A message object as BlueBubbles writes one.
  static nlohmann::json message(std::string guid, std::string text, bool from_me,
                                std::optional<std::string> temp_guid = std::nullopt);

  void set_imessage_available(const std::string& address, bool available);
  void set_handles(nlohmann::json handles);
  // Current BlueBubbles servers answer GET /api/v1/handle with 404 and offer only the handle
  // query (POST /api/v1/handle/query, at most `limit` handles); the listing is served until this
  // is called with false.
  void set_handle_listing(bool served);

  std::int64_t add_webhook(std::string url, nlohmann::json events);
  nlohmann::json webhooks() const;

  void set_attachment(const std::string& guid, std::string bytes, std::string content_type);

  void script_sends(SendScript script);
  // Each later send is answered by the script `planner` gives for it (until replaced; an empty
  // planner goes back to the standing script).
  void plan_sends(std::function<SendScript(const ReceivedSend&)> planner);
  std::vector<ReceivedSend> sends() const;
  // Webhook posts finished so far (every timing).
  std::size_t webhooks_posted() const;
  // The held events so far, oldest first, removed from the fake.
  std::vector<nlohmann::json> take_held_events();
  // Posts `event` to `url` as the server posts its webhooks; true when answered 2xx.
  bool post(const std::string& url, const nlohmann::json& event);
  // Stamps the copies' `dateCreated` from this clock's wall time instead of the system's.
  void set_clock(std::shared_ptr<const Clock> clock);
  // Called with the chat and the request whenever a chat's history is asked for, on the server's
  // thread and before the answer is made (empty: nothing is called).
  void on_history_request(std::function<void(const std::string&, const RecordedRequest&)> hook);

 private:
  Reply handle(const RecordedRequest& request);
  Reply chat_messages(const std::string& chat_guid, const RecordedRequest& request);
  Reply webhook_collection(const RecordedRequest& request);
  Reply handle_query(const RecordedRequest& request);
  Reply send(const RecordedRequest& request, const std::string& kind);
  std::int64_t created_ms() const;

  std::string password_;
  mutable std::mutex mutex_;
  std::int64_t info_status_ = 200;
  std::string info_message_ = "Server info";
  std::map<std::string, std::vector<nlohmann::json>> chats_;  // oldest first
  std::map<std::string, bool> availability_;
  nlohmann::json handles_ = nlohmann::json::array();
  bool handle_listing_ = true;
  nlohmann::json webhooks_ = nlohmann::json::array();
  std::int64_t next_webhook_id_ = 1;
  struct Attachment {
    std::string bytes;
    std::string content_type;
  };
  std::map<std::string, Attachment> attachments_;
  SendScript script_;
  std::function<SendScript(const ReceivedSend&)> planner_;
  std::function<void(const std::string&, const RecordedRequest&)> history_hook_;
  std::shared_ptr<const Clock> clock_;
  std::vector<nlohmann::json> held_;
  std::vector<ReceivedSend> sends_;
  std::size_t next_guid_ = 1;
  std::size_t webhooks_posted_ = 0;
  std::vector<std::thread> posters_;
  // Last, so the server stops before the state its handler reads goes.
  HttpServer server_;
};

}  // namespace vessaro::fakes
