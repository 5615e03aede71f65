#include "bluebubbles/rest_client.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "bluebubbles/log.hpp"
#include "bluebubbles/replies.hpp"
#include "phone.hpp"
#include "utf8.hpp"

namespace vessaro::bluebubbles {
namespace {

using namespace std::chrono_literals;
using detail::facade_log;
using detail::log_line;

// Handles the fallback query asks for: the Mac's own number is looked for among the first ones.
constexpr int kHandleQueryLimit = 100;

// Guards `client_slot`. It is held only while the slot is filled, emptied or copied, not while a
// request is under way.
std::mutex client_mutex;
// Empty before `init_client` and again after `shutdown_client`; asking for the shared client in
// either state aborts the process.
std::optional<http::Client> client_slot;

VessaroError bb_error(std::string text) {
  return VessaroError::bluebubbles(std::move(text));
}

// Both ends count: 200 and 299 pass, while a redirect such as 304 is handled like any other
// failure.
bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

// Built outside the coroutines: g++ 12 cannot keep an initializer list in a coroutine frame.
http::Request get(const BlueBubblesConfig& config, std::string path) {
  // The password is the first query pair; callers append theirs after it.
  http::Request request;
  request.method = http::Method::Get;
  request.url = base_url(config) + path;
  request.query.push_back({"password", config.password});
  return request;
}

http::Request get(const BlueBubblesConfig& config, std::string path, std::string name,
                  std::string value) {
  http::Request request = get(config, std::move(path));
  request.query.push_back({std::move(name), std::move(value)});
  return request;
}

// Counts code points, not bytes, so that a cut never splits a character. With "aé€" and a count of
// 2, the "a" moves `end` to 1 and the two-byte "é" to 3, and the result is "aé". Text shorter than
// `count` comes back whole.
std::string first_characters(std::string_view text, std::size_t count) {
  const std::string valid = utf8::lossy(text);
  std::size_t end = 0;
  for (std::size_t taken = 0; end < valid.size() && taken < count; ++taken) {
    const auto lead = static_cast<unsigned char>(valid[end]);
    // The lead byte alone gives the length of the sequence. This relies on `utf8::lossy` having
    // made the text well-formed; a truncated sequence would push `end` past the size.
    end += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  return valid.substr(0, end);
}

// The webhook URL as it may be shown: without its token.
std::string shown_webhook_url(std::uint16_t port) {
  // An empty token makes `local_webhook_url` leave the query out, so the shown URL and the
  // registered one differ only in the secret.
  return local_webhook_url(port, "");
}

// Replaces each occurrence, not just the first.
std::string without_secret(std::string text, std::string_view secret) {
  // An empty search text is found at every position, so without this return the loop would go on
  // inserting the marker without end.
  if (secret.empty()) {
    return text;
  }
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "<redacted>");
  }
  return text;
}

// Printable ASCII and tab only; control characters and bytes from 0x80 up fail. An empty value
// passes.
bool is_visible_header_value(std::string_view value) {
  for (const char c : value) {
    if (!((c >= ' ' && c <= '~') || c == '\t')) {
      return false;
    }
  }
  return true;
}

// The ordered JSON type keeps `events` ahead of `url` in the body. The two event names must stay
// the same as `kEvents` in `register_webhook`: if that list asked for a name not registered here,
// each later call would take our own webhook for a stale one and replace it.
std::string registration_body(const std::string& url) {
  nlohmann::ordered_json body;
  body["events"] = nlohmann::ordered_json::array({"new-message", "updated-message"});
  body["url"] = url;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The limit travels in the JSON body, while the password stays in the query as on the GET
// requests.
http::Request handle_query_request(const BlueBubblesConfig& config) {
  http::Request request;
  request.method = http::Method::Post;
  request.url = base_url(config) + "/api/v1/handle/query";
  request.query.push_back({"password", config.password});
  nlohmann::ordered_json body;
  body["limit"] = kHandleQueryLimit;
  request.body = http::JsonBody{body.dump()};
  return request;
}

}  // namespace

// The chat GUID is one path segment and contains characters such as ";", hence the encoding. The
// descending sort makes the limit cut off old messages: a limit of 1 gives the newest one, which
// `resolve_send_chat_guid` in the send code relies on.
http::Request chat_messages_request(const BlueBubblesConfig& config, std::string_view chat_guid,
                                    std::uint32_t limit) {
  http::Request request = get(config, "/api/v1/chat/" + percent_encode(chat_guid) + "/message");
  request.query.push_back({"limit", std::to_string(limit)});
  request.query.push_back({"sort", "DESC"});
  return request;
}

http::ClientSettings shared_client_settings() {
  http::ClientSettings settings;
  settings.connect_timeout = 5s;
  settings.total_timeout = 60s;
  settings.version = http::HttpVersion::Http1Only;
  return settings;
}

void init_client(boost::asio::any_io_executor executor) {
  init_client(std::move(executor), shared_client_settings());
}

// If no client can be made with the given settings, one with default settings is tried, so
// `executor` is copied rather than moved in both calls. If that fails too, the slot keeps what it
// held, and an empty slot shows up only at the first request. A second successful call replaces
// the earlier client.
void init_client(boost::asio::any_io_executor executor, http::ClientSettings settings) {
  auto made = http::Client::create(executor, std::move(settings));
  if (!made) {
    made = http::Client::create(executor, http::ClientSettings{});
  }
  std::lock_guard lock(client_mutex);
  if (made) {
    client_slot.emplace(std::move(*made));
  }
}

void shutdown_client() {
  std::lock_guard lock(client_mutex);
  client_slot.reset();
}

// Returns a copy taken under the lock, so a coroutine can wait on its request without holding the
// mutex.
http::Client shared_client() {
  std::lock_guard lock(client_mutex);
  if (!client_slot) {
    std::fputs("bluebubbles::init_client() not called\n", stderr);
    std::abort();
  }
  return *client_slot;
}

// A code without a known phrase gives the bare number, with no trailing blank.
std::string status_text(std::uint16_t status) {
  const std::string_view reason = http::reason_phrase(status);
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

boost::asio::awaitable<Result<ServerInfo>> health_check(BlueBubblesConfig config) {
  auto reply = co_await shared_client().send(get(config, "/api/v1/server/info"));
  if (!reply) {
    co_return fail(bb_error("Connection failed: " + reply.error()));
  }
  if (!is_success(reply->status)) {
    co_return fail(bb_error("Health check failed with status " + status_text(reply->status)));
  }
  auto info = read_server_info(reply->body);
  if (!info) {
    co_return fail(bb_error(std::move(info.error())));
  }
  // The JSON envelope has a status of its own, which can report trouble inside a successful HTTP
  // reply: HTTP 200 with a body status of 500 ends here as an error, while 399 is still accepted.
  if (info->status > 399) {
    co_return fail(bb_error(
        fmt::format("BlueBubbles internal error (status {}): {}", info->status, info->message)));
  }
  co_return std::move(*info);
}

boost::asio::awaitable<Result<std::vector<nlohmann::json>>> list_recent_chat_messages(
    BlueBubblesConfig config, std::string chat_guid, std::uint32_t limit) {
  auto reply = co_await shared_client().send(chat_messages_request(config, chat_guid, limit));
  if (!reply) {
    co_return fail(bb_error("chat message query failed: " + reply.error()));
  }
  if (reply->status == 404) {
    co_return std::vector<nlohmann::json>{};
  }
  if (!is_success(reply->status)) {
    co_return fail(bb_error(
        fmt::format("chat message query {} returned {}", chat_guid, status_text(reply->status))));
  }
  co_return read_chat_messages(reply->body);
}

boost::asio::awaitable<Result<bool>> check_imessage_availability(std::string phone,
                                                                 BlueBubblesConfig config) {
  const auto e164 = phone::normalise_to_e164(phone);
  if (!e164) {
    co_return fail(bb_error("Invalid phone number: " + e164.error()));
  }
  auto reply = co_await shared_client().send(
      get(config, "/api/v1/handle/availability/imessage", "address", *e164));
  if (!reply) {
    co_return fail(bb_error("iMessage availability check failed: " + reply.error()));
  }
  if (!is_success(reply->status)) {
    co_return fail(
        bb_error(fmt::format("iMessage availability probe returned HTTP {}: {}",
                             status_text(reply->status), first_characters(reply->body, 200))));
  }
  auto answer = read_availability(reply->body);
  if (!answer) {
    co_return fail(bb_error(std::move(answer.error())));
  }
  log_line("DEBUG", fmt::format("iMessage availability for {}: {}", *e164, *answer));
  co_return *answer;
}

boost::asio::awaitable<Result<std::optional<std::string>>> active_phone_handle(
    BlueBubblesConfig config) {
  const http::Client client = shared_client();
  auto reply = co_await client.send(get(config, "/api/v1/handle"));
  if (!reply) {
    co_return fail(bb_error("Failed to query handles: " + reply.error()));
  }
  // Current BlueBubbles servers have no handle listing, only the handle query, which answers
  // with the same handle objects.
  if (reply->status == 404) {
    reply = co_await client.send(handle_query_request(config));
    if (!reply) {
      co_return fail(bb_error("Failed to query handles: " + reply.error()));
    }
  }
  if (!is_success(reply->status)) {
    co_return std::optional<std::string>{};
  }
  co_return read_phone_handle(reply->body);
}

// The token is added as it stands, without encoding. `register_webhook` compares the whole result
// with the URLs the server lists, so any change of form here makes existing registrations look
// foreign.
std::string local_webhook_url(std::uint16_t port, std::string_view token) {
  std::string url = fmt::format("http://127.0.0.1:{}/bb/webhook", port);
  if (!token.empty()) {
    url += "?token=";
    url += token;
  }
  return url;
}

boost::asio::awaitable<Result<void>> register_webhook(BlueBubblesConfig config,
                                                      std::uint16_t webhook_port,
                                                      std::string token) {
  const std::string our_url = local_webhook_url(webhook_port, token);
  const std::string shown_url = shown_webhook_url(webhook_port);
  const http::Client client = shared_client();

  auto listing = co_await client.send(get(config, "/api/v1/webhook"));
  if (!listing) {
    co_return fail(bb_error("Failed to list webhooks: " + listing.error()));
  }
  const WebhookListing found =
      is_success(listing->status) ? read_webhook_listing(listing->body, our_url) : WebhookListing{};
  if (found.webhooks > 0) {
    if (!found.ours) {
      facade_log("info",
                 fmt::format("Found {} existing webhook(s) but none match {}, registering ours",
                             found.webhooks, shown_url));
    } else if (found.complete) {
      facade_log("info",
                 "BlueBubbles webhook already registered with correct events: " + shown_url);
      co_return Result<void>{};
    } else if (found.id) {
      http::Request remove;
      remove.method = http::Method::Delete;
      remove.url = base_url(config) + "/api/v1/webhook/" + *found.id;
      remove.query.push_back({"password", config.password});
      // A failed delete changes nothing: the new registration is made either way.
      (void)co_await client.send(std::move(remove));
      facade_log("info", "Deleted stale BB webhook (missing events), re-creating");
    }
  }

  http::Request create;
  create.method = http::Method::Post;
  create.url = base_url(config) + "/api/v1/webhook";
  create.query.push_back({"password", config.password});
  create.body = http::JsonBody{registration_body(our_url)};
  auto created = co_await client.send(std::move(create));
  if (!created) {
    co_return fail(bb_error("Failed to register webhook: " + created.error()));
  }
  if (is_success(created->status)) {
    facade_log("info", "Registered BlueBubbles webhook: " + shown_url);
    co_return Result<void>{};
  }
  const std::string text =
      fmt::format("Webhook registration failed ({}): {}", status_text(created->status),
                  without_secret(utf8::lossy(created->body), token));
  facade_log("error", text);
  co_return fail(bb_error(text));
}

// 10 * 1024 * 1024 bytes, or 100 * 1024 * 1024 for video. The caller rejects only sizes above the
// limit, so 10,485,760 still passes.
std::int64_t attachment_size_limit(std::string_view mime_type) {
  return mime_type.starts_with("video/") ? 104'857'600 : 10'485'760;
}

// The longer limit for videos is why downloads do not use the shared client, whose 60 s would cut
// a slow transfer off.
http::ClientSettings attachment_client_settings(std::string_view mime_type) {
  http::ClientSettings settings;
  settings.connect_timeout = 5s;
  settings.total_timeout = mime_type.starts_with("video/") ? 300s : 60s;
  return settings;
}

boost::asio::awaitable<Result<DownloadedAttachment>> download_attachment(BlueBubblesConfig config,
                                                                         std::string guid,
                                                                         std::string mime_type,
                                                                         std::int64_t size_bytes) {
  const std::int64_t limit = attachment_size_limit(mime_type);
  if (size_bytes > limit) {
    co_return fail(
        bb_error(fmt::format("Attachment too large ({} bytes, limit {})", size_bytes, limit)));
  }
  log_line("INFO", fmt::format("Downloading attachment guid={} mime={} size={}", guid, mime_type,
                               size_bytes));

  const auto executor = co_await boost::asio::this_coro::executor;
  auto client = http::Client::create(executor, attachment_client_settings(mime_type));
  if (!client) {
    client = http::Client::create(executor, http::ClientSettings{});
  }
  if (!client) {
    co_return fail(bb_error("attachment download failed: " + client.error()));
  }
  auto request = get(config, "/api/v1/attachment/" + percent_encode(guid) + "/download");
  // The declared size is only what the event said; the server may send more.
  request.max_body_bytes = static_cast<std::size_t>(limit);
  auto reply = co_await client->send(std::move(request));
  if (!reply) {
    co_return fail(bb_error("attachment download failed: " + reply.error()));
  }
  if (!is_success(reply->status)) {
    co_return fail(bb_error("attachment download returned status " + status_text(reply->status)));
  }
  const auto header = reply->header("Content-Type");
  std::string content_type =
      header && is_visible_header_value(*header) ? std::string(*header) : mime_type;
  log_line("INFO", fmt::format("Downloaded attachment: {} bytes, content-type={}",
                               reply->body.size(), content_type));
  co_return DownloadedAttachment{std::move(reply->body), std::move(content_type)};
}

}  // namespace vessaro::bluebubbles
