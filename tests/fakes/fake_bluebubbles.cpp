/*
 * Imitates the BlueBubbles HTTP API in memory, so that code under test can send texts and
 * attachments, read chat history and manage webhooks. Requests enter through handle, which checks
 * the password and picks the route; sends go on to send, where a script decides the reply, whether
 * a copy lands in history and when webhook events go out. State set by tests and read by request
 * handlers is guarded by one mutex. Test callbacks and webhook posts run with that mutex released,
 * because they may call back into the fake. Delayed events run on threads that the destructor
 * joins.
 */
#include "fakes/fake_bluebubbles.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace vessaro::fakes {
namespace {

using nlohmann::json;

// The replace handler swaps invalid UTF-8 for the replacement character. With the default handler
// dump would throw on such a message text.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Reply envelope(const json& data, std::string message = "Success") {
  return Reply::json(200, dump(json{{"status", 200}, {"message", message}, {"data", data}}));
}

// The message appears twice, at the top level and inside "error", so a client reading either place
// finds it.
Reply error_reply(unsigned status, std::string type, std::string message) {
  return Reply::json(status, dump(json{{"status", status},
                                       {"message", message},
                                       {"error", {{"type", type}, {"message", message}}}}));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  // No hex digit; percent_decode relies on this being negative to tell it from the digit 0.
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present and valid, otherwise the '%' is copied as it is: "%3B" becomes
    // ";", while "50%" and "%zz" stay unchanged. A '+' is also left alone, which matters for phone
    // numbers.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// "{prefix}/{segment}{suffix}" → the decoded segment.
std::optional<std::string> segment_between(std::string_view path, std::string_view prefix,
                                           std::string_view suffix) {
  // The size check rejects an empty segment and also keeps the length computed below from wrapping
  // around when prefix and suffix overlap in a short path.
  if (!path.starts_with(prefix) || !path.ends_with(suffix) ||
      path.size() <= prefix.size() + suffix.size()) {
    return std::nullopt;
  }
  const std::string_view segment =
      path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  // Searched before decoding, so a raw slash means a deeper path and no match, while an encoded
  // %2F may be part of the segment.
  if (segment.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  return percent_decode(segment);
}

std::string address_of_chat(const std::string& chat_guid) {
  // "SMS;-;+14155550132" gives "+14155550132"; a GUID without the ";-;" separator is returned
  // whole.
  const auto at = chat_guid.find(";-;");
  return at == std::string::npos ? chat_guid : chat_guid.substr(at + 3);
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The webhook server's answer is of no interest beyond its status.
std::size_t discard_reply(char*, std::size_t size, std::size_t count, void*) {
  // libcurl takes any other count as a write error and aborts the transfer. Without a callback it
  // would print the answer to stdout.
  return size * count;
}

struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string data;
};

// The parts of a multipart/form-data body, as `curl -F` writes them.
std::vector<FormPart> parse_multipart(const std::string& content_type, const std::string& body) {
  std::vector<FormPart> parts;
  const auto boundary_at = content_type.find("boundary=");
  if (boundary_at == std::string::npos) {
    return parts;
  }
  std::string boundary = content_type.substr(boundary_at + 9);
  if (!boundary.empty() && boundary.front() == '"') {
    // For the value "abc" in quotes the closing quote is at index 4, so three characters are taken
    // from index 1.
    boundary = boundary.substr(1, boundary.find('"', 1) - 1);
  }
  const std::string delimiter = "--" + boundary;
  std::size_t at = body.find(delimiter);
  while (at != std::string::npos) {
    at += delimiter.size();
    // The closing delimiter is followed by two more dashes and ends the body.
    if (body.compare(at, 2, "--") == 0) {
      break;
    }
    at += 2;  // CRLF after the delimiter
    const auto headers_end = body.find("\r\n\r\n", at);
    if (headers_end == std::string::npos) {
      break;
    }
    const std::string headers = body.substr(at, headers_end - at);
    // The CRLF before a delimiter belongs to the delimiter, not to the data, so it is part of the
    // search and attachment bytes come out unaltered. A part with no delimiter after it is
    // dropped, and the parts read before it are kept.
    const auto next = body.find("\r\n" + delimiter, headers_end + 4);
    if (next == std::string::npos) {
      break;
    }
    FormPart part;
    part.data = body.substr(headers_end + 4, next - headers_end - 4);
    const auto quoted = [&](std::string_view key) -> std::optional<std::string> {
      const auto key_at = headers.find(std::string(key) + "=\"");
      if (key_at == std::string::npos) {
        return std::nullopt;
      }
      // Skips the key and the two characters =" to reach the value.
      const auto start = key_at + key.size() + 2;
      return headers.substr(start, headers.find('"', start) - start);
    };
    // The leading space keeps the search from hitting the end of filename=", which also contains
    // name=". The bare key is a fallback for headers written without the space.
    part.name = quoted(" name").value_or(quoted("name").value_or(""));
    part.filename = quoted("filename");
    parts.push_back(std::move(part));
    // Steps over the CRLF so that `at` is on the next delimiter, as the top of the loop expects.
    at = next + 2;
  }
  return parts;
}

}  // namespace

FakeBlueBubbles::FakeBlueBubbles(std::string password) : password_(std::move(password)) {
  // The handler captures `this`, so the fake must stay at one address while its server runs.
  server_.set_default_handler([this](const RecordedRequest& request) { return handle(request); });
}

FakeBlueBubbles::~FakeBlueBubbles() {
  std::vector<std::thread> posters;
  {
    std::lock_guard lock(mutex_);
    // The threads are taken out under the lock but joined without it: post locks the same mutex at
    // its end, so joining while holding it would deadlock. The join itself is needed because the
    // threads use this object.
    posters.swap(posters_);
  }
  for (auto& poster : posters) {
    poster.join();
  }
}

std::uint16_t FakeBlueBubbles::port() const {
  return server_.port();
}

bluebubbles::BlueBubblesConfig FakeBlueBubbles::config() const {
  return {"127.0.0.1", password_, server_.port()};
}

void FakeBlueBubbles::set_server_info(std::int64_t status, std::string message) {
  std::lock_guard lock(mutex_);
  // This status goes into the JSON body of the server info answer; the HTTP status stays 200.
  info_status_ = status;
  info_message_ = std::move(message);
}

void FakeBlueBubbles::add_chat(const std::string& chat_guid) {
  std::lock_guard lock(mutex_);
  // The lookup alone creates an empty history, so a query for the chat gives an empty list instead
  // of a 404. A chat that already exists keeps its messages.
  chats_[chat_guid];
}

void FakeBlueBubbles::add_message(const std::string& chat_guid, json message, bool name_chat) {
  // A message that brings its own "chats" keeps it, which lets a test store a copy under one chat
  // that names another. With name_chat false the field is simply left out.
  if (name_chat && !message.contains("chats")) {
    message["chats"] = json::array({{{"guid", chat_guid}}});
  }
  std::lock_guard lock(mutex_);
  chats_[chat_guid].push_back(std::move(message));
}

json FakeBlueBubbles::message(std::string guid, std::string text, bool from_me,
                              std::optional<std::string> temp_guid) {
  // Dated by the machine's clock even after set_clock; send overwrites the date of its own copies.
  json message = {{"guid", std::move(guid)},
                  {"text", std::move(text)},
                  {"isFromMe", from_me},
                  {"dateCreated", now_ms()}};
  if (temp_guid) {
    message["tempGuid"] = *temp_guid;
  }
  return message;
}

void FakeBlueBubbles::set_imessage_available(const std::string& address, bool available) {
  std::lock_guard lock(mutex_);
  availability_[address] = available;
}

void FakeBlueBubbles::set_handle_listing(bool served) {
  std::lock_guard lock(mutex_);
  handle_listing_ = served;
}

void FakeBlueBubbles::set_handles(json handles) {
  std::lock_guard lock(mutex_);
  handles_ = std::move(handles);
}

std::int64_t FakeBlueBubbles::add_webhook(std::string url, json events) {
  std::lock_guard lock(mutex_);
  // Shares its counter with registrations made over HTTP, so the two kinds can't get the same id.
  const std::int64_t id = next_webhook_id_++;
  webhooks_.push_back({{"id", id}, {"url", std::move(url)}, {"events", std::move(events)}});
  return id;
}

json FakeBlueBubbles::webhooks() const {
  std::lock_guard lock(mutex_);
  return webhooks_;
}

void FakeBlueBubbles::set_attachment(const std::string& guid, std::string bytes,
                                     std::string content_type) {
  std::lock_guard lock(mutex_);
  attachments_[guid] = {std::move(bytes), std::move(content_type)};
}

void FakeBlueBubbles::script_sends(SendScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::vector<ReceivedSend> FakeBlueBubbles::sends() const {
  std::lock_guard lock(mutex_);
  return sends_;
}

std::size_t FakeBlueBubbles::webhooks_posted() const {
  std::lock_guard lock(mutex_);
  return webhooks_posted_;
}

Reply FakeBlueBubbles::handle(const RecordedRequest& request) {
  // Comes before any routing, so a missing or wrong password gives 401 even for an unknown path.
  if (request.query_value("password") != password_) {
    return error_reply(401, "Unauthorized", "You are not authorized to access this resource");
  }
  const std::string& path = request.path;
  const std::string& method = request.method;
  if (auto chat = segment_between(path, "/api/v1/chat/", "/message"); chat && method == "GET") {
    std::function<void(const std::string&, const RecordedRequest&)> hook;
    {
      std::lock_guard lock(mutex_);
      // Copied so that it can be called after the lock is released, even if a test replaces the
      // hook meanwhile.
      hook = history_hook_;
    }
    // Outside the lock: a hook may post webhook events, which the relay answers by asking.
    if (hook) {
      hook(*chat, request);
    }
  }
  // Taken after the hook has run, so a message the hook adds is already in the history answered
  // below. The lock then covers handle_query, chat_messages and webhook_collection, which take
  // none themselves.
  std::unique_lock lock(mutex_);
  if (path == "/api/v1/server/info" && method == "GET") {
    return Reply::json(200, dump(json{{"status", info_status_},
                                      {"message", info_message_},
                                      {"data", {{"server_version", "1.9.0"}}}}));
  }
  if (auto chat = segment_between(path, "/api/v1/chat/", "/message"); chat && method == "GET") {
    return chat_messages(*chat, request);
  }
  if (path == "/api/v1/handle/availability/imessage" && method == "GET") {
    const auto address = request.query_value("address").value_or("");
    const auto known = availability_.find(address);
    // An address that was never set counts as not available; it is not an error.
    return envelope({{"available", known != availability_.end() && known->second}});
  }
  // With the listing switched off the request falls through to the 404 at the end, while the query
  // route below goes on serving the same handles.
  if (path == "/api/v1/handle" && method == "GET" && handle_listing_) {
    return envelope(handles_);
  }
  if (path == "/api/v1/handle/query" && method == "POST") {
    return handle_query(request);
  }
  if (path == "/api/v1/webhook") {
    return webhook_collection(request);
  }
  if (auto id = segment_between(path, "/api/v1/webhook/", ""); id && method == "DELETE") {
    const auto hook = std::find_if(webhooks_.begin(), webhooks_.end(), [&](const json& h) {
      // Compared as text, so an id that isn't a number simply matches nothing and ends in the 404.
      return std::to_string(h["id"].get<std::int64_t>()) == *id;
    });
    if (hook == webhooks_.end()) {
      return error_reply(404, "Not Found", "Webhook does not exist");
    }
    webhooks_.erase(hook);
    return envelope(nullptr, "Successfully deleted webhook!");
  }
  if (auto guid = segment_between(path, "/api/v1/attachment/", "/download");
      guid && method == "GET") {
    const auto attachment = attachments_.find(*guid);
    if (attachment == attachments_.end()) {
      return error_reply(404, "Not Found", "Attachment does not exist");
    }
    Reply reply = Reply::text(200, attachment->second.bytes, attachment->second.content_type);
    return reply;
  }
  if (path == "/api/v1/message/text" && method == "POST") {
    // send locks the mutex itself and runs test callbacks, so it has to be entered with the lock
    // released.
    lock.unlock();
    return send(request, "text");
  }
  if (path == "/api/v1/message/attachment" && method == "POST") {
    lock.unlock();
    return send(request, "attachment");
  }
  return error_reply(404, "Not Found", "Route not found");
}

Reply FakeBlueBubbles::handle_query(const RecordedRequest& request) {
  // With exceptions turned off, malformed JSON gives a discarded value, which fails the object
  // check and becomes a 400.
  const json query = json::parse(request.body, nullptr, false);
  if (!query.is_object()) {
    return error_reply(400, "Bad Request", "Invalid JSON body");
  }
  std::size_t limit = 1000;
  if (const auto given = query.find("limit"); given != query.end()) {
    // Refuses strings, fractions and negative numbers alike.
    if (!given->is_number_unsigned()) {
      return error_reply(400, "Bad Request", "limit must be a number");
    }
    limit = given->get<std::size_t>();
  }
  json handles = json::array();
  for (const auto& handle : handles_) {
    // Tested before adding, so a limit of 0 gives an empty list.
    if (handles.size() == limit) {
      break;
    }
    handles.push_back(handle);
  }
  return envelope(std::move(handles));
}

Reply FakeBlueBubbles::chat_messages(const std::string& chat_guid, const RecordedRequest& request) {
  const auto chat = chats_.find(chat_guid);
  if (chat == chats_.end()) {
    return error_reply(404, "Not Found", "Chat does not exist!");
  }
  std::vector<json> messages(chat->second.begin(), chat->second.end());
  // History is stored in the order of arrival, and that order, not dateCreated, is what gets
  // reversed. Anything except "ASC" counts as newest first.
  if (request.query_value("sort").value_or("DESC") != "ASC") {
    std::reverse(messages.begin(), messages.end());
  }
  const std::size_t limit = std::stoul(request.query_value("limit").value_or("100"));
  // Cut after the reversal: with 30 messages, limit 25 and DESC, the 25 added last remain and the
  // 5 oldest drop out.
  if (messages.size() > limit) {
    messages.resize(limit);
  }
  return envelope(messages);
}

Reply FakeBlueBubbles::webhook_collection(const RecordedRequest& request) {
  if (request.method == "GET") {
    return envelope(webhooks_);
  }
  if (request.method != "POST") {
    return error_reply(404, "Not Found", "Route not found");
  }
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("url") || !body["url"].is_string()) {
    return error_reply(400, "Bad Request", "A URL is required");
  }
  // Like the real server, a second registration of the same URL gives back the first row.
  for (const json& hook : webhooks_) {
    // The stored row is returned unchanged, so the events of the second request are not taken
    // over.
    if (hook["url"] == body["url"]) {
      return envelope(hook, "Successfully created webhook!");
    }
  }
  json hook = {{"id", next_webhook_id_++},
               {"url", body["url"]},
               {"events", body.value("events", json::array())}};
  webhooks_.push_back(hook);
  return envelope(hook, "Successfully created webhook!");
}

Reply FakeBlueBubbles::send(const RecordedRequest& request, const std::string& kind) {
  ReceivedSend received;
  received.kind = kind;
  received.password = request.query_value("password").value_or("");
  if (kind == "text") {
    const json body = json::parse(request.body, nullptr, false);
    // A body that can't be parsed leaves the fields empty; the send is still recorded and answered
    // according to the script.
    if (body.is_object()) {
      received.chat_guid = body.value("chatGuid", "");
      received.message = body.value("message", "");
      received.method = body.value("method", "");
      received.temp_guid = body.value("tempGuid", "");
    }
  } else {
    for (FormPart& part :
         parse_multipart(request.header("Content-Type").value_or(""), request.body)) {
      if (part.name == "chatGuid") {
        received.chat_guid = part.data;
      } else if (part.name == "name") {
        received.name = part.data;
      } else if (part.name == "tempGuid") {
        received.temp_guid = part.data;
      } else if (part.name == "attachment") {
        received.attachment = std::move(part.data);
        received.attachment_filename = part.filename.value_or("");
      }
    }
  }

  std::function<SendScript(const ReceivedSend&)> planner;
  {
    std::lock_guard lock(mutex_);
    planner = planner_;
  }
  // Outside the lock: a planner may look at the fake itself.
  std::optional<SendScript> planned;
  if (planner) {
    planned = planner(received);
  }

  std::unique_lock lock(mutex_);
  // A planned script applies to this send alone, otherwise the shared one is copied. Being a local
  // copy, it can still be read after the lock is released below.
  const SendScript script = planned ? std::move(*planned) : script_;
  received.guid = fmt::format("fake-guid-{}", next_guid_++);
  received.delivered = script.delivered;
  // The one message from which the history entry, the webhook events and the default reply are all
  // made, so they agree on guid and date. Variants without the temporary GUID are made by erasing
  // it from further copies.
  json copy = message(received.guid, received.message, true, received.temp_guid);
  copy["dateCreated"] = created_ms();
  copy["handle"] = {{"address", address_of_chat(received.chat_guid)}, {"service", script.service}};
  copy["chats"] = json::array({{{"guid", received.chat_guid}}});
  if (kind == "attachment") {
    copy["attachments"] = json::array({{{"guid", received.guid + "-att"},
                                        {"mimeType", "application/octet-stream"},
                                        {"transferName", received.name},
                                        {"totalBytes", received.attachment.size()}}});
  }
  received.copy = copy;
  // Undelivered sends are recorded as well, with delivered set to false, so a test can see
  // requests that left no trace in history.
  sends_.push_back(received);
  if (script.delivered && script.keep_in_history) {
    json kept = copy;
    if (!script.history_carries_temp_guid) {
      kept.erase("tempGuid");
    }
    chats_[received.chat_guid].push_back(std::move(kept));
  }

  std::vector<CopyEvent> events = script.events;
  // An explicit event list takes precedence; the single timing and GUID flag of the script are
  // used when the list is empty and a URL is set.
  if (events.empty() && script.webhook_url) {
    events.push_back({script.webhook_timing, script.webhook_carries_temp_guid});
  }
  // A message that was not delivered produces no events, not even those the script lists.
  if (!script.delivered) {
    events.clear();
  }
  std::vector<json> before_reply;
  for (const CopyEvent& planned_event : events) {
    json data = copy;
    if (!planned_event.carries_temp_guid) {
      data.erase("tempGuid");
    }
    json event = {{"type", "new-message"}, {"data", std::move(data)}};
    switch (planned_event.timing) {
      case WebhookTiming::BeforeReply:
        // Only collected here, since post must not run while the mutex is held.
        before_reply.push_back(std::move(event));
        break;
      case WebhookTiming::AfterReply: {
        if (!script.webhook_url) {
          break;
        }
        // The reply leaves when the delay has passed; the event follows shortly after it.
        const auto wait = script.delay + std::chrono::milliseconds(100);
        // The thread owns copies of the URL and the event because it outlives this call. With a
        // scripted delay of 200 ms it posts after 300 ms.
        posters_.emplace_back([this, url = *script.webhook_url, event, wait] {
          std::this_thread::sleep_for(wait);
          post(url, event);
        });
        break;
      }
      case WebhookTiming::Held:
        // Kept until a test collects it with take_held_events; this needs no webhook URL.
        held_.push_back(std::move(event));
        break;
    }
  }
  // From here on the receiver of an event may query the fake and find the send already recorded,
  // and in history if the script keeps it there.
  lock.unlock();
  if (script.webhook_url) {
    for (const json& event : before_reply) {
      post(*script.webhook_url, event);
    }
  }
  // Runs after the events due before the reply have been posted and before the reply is handed
  // back.
  if (script.on_arrival) {
    script.on_arrival();
  }

  Reply reply = script.reply ? *script.reply : envelope(copy, "Message sent!");
  // The script's delay also replaces any delay set on a scripted reply.
  reply.delay = script.delay;
  return reply;
}

void FakeBlueBubbles::plan_sends(std::function<SendScript(const ReceivedSend&)> planner) {
  std::lock_guard lock(mutex_);
  planner_ = std::move(planner);
}

std::vector<json> FakeBlueBubbles::take_held_events() {
  std::lock_guard lock(mutex_);
  std::vector<json> held;
  // Swapping empties the store, so an event is handed out once and a second call returns nothing
  // new.
  held.swap(held_);
  return held;
}

void FakeBlueBubbles::on_history_request(
    std::function<void(const std::string&, const RecordedRequest&)> hook) {
  std::lock_guard lock(mutex_);
  history_hook_ = std::move(hook);
}

void FakeBlueBubbles::set_clock(std::shared_ptr<const Clock> clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

std::int64_t FakeBlueBubbles::created_ms() const {
  // Reads clock_ without locking, so the caller must hold the mutex, as send does. Without a set
  // clock the machine's time is used.
  if (!clock_) {
    return now_ms();
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             clock_->system_now().time_since_epoch())
      .count();
}

bool FakeBlueBubbles::post(const std::string& url, const json& event) {
  const std::string body = dump(event);
  // Stays 0 when there is no curl handle or the transfer fails, which makes the result false.
  long status = 0;
  CURL* curl = curl_easy_init();
  if (curl != nullptr) {
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer without copying the data, so `body` has to live until the
    // transfer is over.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    // Events are posted from several threads, and libcurl's signal-based timeouts are not meant
    // for that.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_reply);
    if (curl_easy_perform(curl) == CURLE_OK) {
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
  std::lock_guard lock(mutex_);
  // Counts attempts, including failed ones, and does so after the transfer ends. A test that waits
  // for this number therefore knows the receiver's answer, or the failure, is already in.
  ++webhooks_posted_;
  return status >= 200 && status <= 299;
}

}  // namespace vessaro::fakes
