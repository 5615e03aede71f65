#include "kestrun_api/operations.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "json/writer.hpp"
#include "kestrun_api/client.hpp"
#include "platform/http.hpp"
#include "platform/os_info.hpp"

namespace vessaro::kestrun_api {

namespace asio = boost::asio;

namespace {

// Both ends count: 200 and 299 pass, 199 and 300 do not.
bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

http::Request request_to(http::Method method, std::string_view path, std::string api_key) {
  http::Request request;
  request.method = method;
  // Plain concatenation, so the path has to bring its leading slash and the base URL should not
  // end in one. The base URL is read here, which means that an override set after this point
  // leaves this request alone.
  request.url = base_url() + std::string(path);
  request.bearer_token = std::move(api_key);
  return request;
}

http::Request get(std::string_view path, std::string api_key, std::vector<http::QueryPair> query) {
  auto request = request_to(http::Method::Get, path, std::move(api_key));
  request.query = std::move(query);
  return request;
}

http::Request post_json(std::string_view path, std::string api_key, std::string body) {
  auto request = request_to(http::Method::Post, path, std::move(api_key));
  request.body = http::JsonBody{std::move(body)};
  return request;
}

// Sends and keeps only a 2xx reply; transport failures are `Network`, other statuses mapped.
asio::awaitable<Result<http::Response>> exchange(const http::Client& client,
                                                 http::Request request) {
  // The client is held by reference across this suspension, so the caller has to keep it alive
  // until the reply is in. The shared client is never destroyed, and upload_media keeps its own in
  // its coroutine frame.
  auto reply = co_await client.send(std::move(request));
  if (!reply)
    co_return fail(VessaroError::network(std::move(reply.error())));
  if (!is_success(reply->status))
    co_return fail(handle_error_response(*reply));
  co_return std::move(*reply);
}

// A 2xx reply whose body does not decode becomes a Network error carrying the reader's
// description, so callers see it as the same kind of failure as a broken connection.
template <typename T>
Result<T> decode(const http::Response& reply) {
  auto value = from_json_text<T>(reply.body);
  if (!value)
    return fail(VessaroError::network(std::move(value.error())));
  return std::move(*value);
}

// T cannot be deduced from the arguments, so each caller names the record it expects, and that
// choice selects the read_json overload used on the body.
template <typename T>
asio::awaitable<Result<T>> fetch(http::Request request) {
  auto reply = co_await exchange(shared_client(), std::move(request));
  if (!reply)
    co_return fail(std::move(reply.error()));
  co_return decode<T>(*reply);
}

}  // namespace

asio::awaitable<Result<PingResponse>> ping(std::string api_key, std::string relay_id,
                                           std::optional<std::string> phone_number) {
  // A plain object writes its keys in alphabetical order, which is the order the body needs.
  nlohmann::json body = nlohmann::json::object();
  body["app_version"] = kAppVersion;
  body["os_version"] = os_info::os_version();
  // A missing phone number is written as null, so the body has the same four keys in every ping.
  body["phone_number"] = phone_number ? nlohmann::json(*phone_number) : nlohmann::json(nullptr);
  body["relay_id"] = relay_id;
  auto request = post_json("/vessaroPing", std::move(api_key), json::to_compact_text(body));
  co_return co_await fetch<PingResponse>(std::move(request));
}

// The reply wraps the list in an object; only the list is handed on. The messages key is required
// by the wrapper's reader, so a reply without it is an error and not an empty list.
asio::awaitable<Result<std::vector<OutboundMessage>>> get_outbound_pending(std::string api_key,
                                                                           std::string relay_id) {
  auto request =
      get("/vessaroOutboundPending", std::move(api_key), {{"relay_id", std::move(relay_id)}});
  auto wrapper = co_await fetch<OutboundPendingWrapper>(std::move(request));
  if (!wrapper)
    co_return fail(std::move(wrapper.error()));
  co_return std::move(wrapper->messages);
}

// Uses the same path as get_outbound_pending; the extra watch=1 parameter and the wrapper type are
// what differ. Here a reply without the watch_phones key gives an empty list.
asio::awaitable<Result<std::vector<std::string>>> get_watch_phones(std::string api_key,
                                                                   std::string relay_id) {
  auto request = get("/vessaroOutboundPending", std::move(api_key),
                     {{"relay_id", std::move(relay_id)}, {"watch", "1"}});
  auto wrapper = co_await fetch<WatchPhonesWrapper>(std::move(request));
  if (!wrapper)
    co_return fail(std::move(wrapper.error()));
  co_return std::move(wrapper->watch_phones);
}

asio::awaitable<Result<AckResponse>> acknowledge_outbound(std::string api_key, OutboundAck ack) {
  auto request = post_json("/vessaroOutboundAck", std::move(api_key), to_json(ack));
  // Calls exchange rather than fetch, since fetch would turn an undecodable 2xx body into an
  // error.
  auto reply = co_await exchange(shared_client(), std::move(request));
  if (!reply)
    co_return fail(std::move(reply.error()));
  // The cloud took the acknowledgement; a body we cannot read does not undo that.
  auto decoded = from_json_text<AckResponse>(reply->body);
  // The fallback applies only when decoding fails. A body that does decode is returned as it
  // stands, even if its ok is false.
  co_return decoded ? *decoded : AckResponse{.ok = true, .already_acked = false};
}

asio::awaitable<Result<InboundMessageResponse>> send_inbound_message(
    std::string api_key, InboundMessageRequest request) {
  auto http_request = post_json("/vessaroInboundMessage", std::move(api_key), to_json(request));
  co_return co_await fetch<InboundMessageResponse>(std::move(http_request));
}

asio::awaitable<Result<InboundAnswer>> post_inbound_message(std::string api_key,
                                                            InboundMessageRequest request) {
  auto http_request = post_json("/vessaroInboundMessage", std::move(api_key), to_json(request));
  auto reply = co_await exchange(shared_client(), std::move(http_request));
  if (!reply)
    co_return fail(std::move(reply.error()));
  InboundAnswer answer;
  answer.http_status = reply->status;
  auto decoded = from_json_text<InboundMessageResponse>(reply->body);
  if (decoded) {
    answer.reply = std::move(*decoded);
  } else {
    answer.unread_because = std::move(decoded.error());
    answer.body = std::move(reply->body);
  }
  co_return answer;
}

asio::awaitable<Result<MediaUploadResponse>> upload_media(std::string api_key, std::string relay_id,
                                                          std::string bytes, std::string filename,
                                                          std::string mime_type) {
  // Checked first, before the key or the file bytes are moved into a request.
  if (auto valid = http::validate_media_type(mime_type); !valid) {
    co_return fail(VessaroError::other("invalid mime type: " + valid.error()));
  }
  auto request = request_to(http::Method::Post, "/vessaroMediaUpload", std::move(api_key));
  http::MultipartBody form;
  form.parts.push_back({.name = "relay_id", .data = std::move(relay_id)});
  // The MIME type and the file name are copied here because the file part below needs them again.
  // Only that last use may move them; moving earlier would leave the file part with emptied
  // strings.
  form.parts.push_back({.name = "mime_type", .data = mime_type});
  form.parts.push_back({.name = "filename", .data = filename});
  form.parts.push_back({.name = "file",
                        .data = std::move(bytes),
                        .filename = std::move(filename),
                        .content_type = std::move(mime_type)});
  request.body = std::move(form);

  const auto& settings = cloud_settings();
  auto executor = co_await asio::this_coro::executor;
  // Built for this one call on the executor the coroutine runs on. The idle connection limit is
  // left at the HTTP layer's default.
  auto client = http::Client::create(executor, {.connect_timeout = settings.upload_connect_timeout,
                                                .total_timeout = settings.upload_total_timeout});
  // If the upload settings are refused, a second attempt uses default options, so the longer
  // limits no longer apply. Only a second failure is reported.
  if (!client)
    client = http::Client::create(executor, {});
  if (!client)
    co_return fail(VessaroError::network(std::move(client.error())));
  auto reply = co_await exchange(*client, std::move(request));
  if (!reply)
    co_return fail(std::move(reply.error()));
  co_return decode<MediaUploadResponse>(*reply);
}

asio::awaitable<Result<LeadsResponse>> get_leads(std::string api_key,
                                                 std::optional<std::string> flow_id,
                                                 std::optional<bool> needs_reply) {
  // The limit is fixed at 25 and no cursor is sent; a next_cursor in the reply is passed back to
  // the caller but cannot be given to this function.
  std::vector<http::QueryPair> query{{"limit", "25"}};
  if (flow_id)
    query.push_back({"flow_id", std::move(*flow_id)});
  // Absent and false differ: absent sends no filter, false sends needs_reply=false. With flow f1
  // and true the parameters are limit=25, flow_id=f1, needs_reply=true.
  if (needs_reply)
    query.push_back({"needs_reply", *needs_reply ? "true" : "false"});
  auto request = get("/vessaroLeads", std::move(api_key), std::move(query));
  co_return co_await fetch<LeadsResponse>(std::move(request));
}

asio::awaitable<Result<MessageHistoryResponse>> get_message_history(
    std::string api_key, std::string flow_id, std::string lead_id,
    std::optional<std::uint32_t> limit) {
  auto request = get("/vessaroMessageHistory", std::move(api_key),
                     {{"flow_id", std::move(flow_id)},
                      {"lead_id", std::move(lead_id)},
                      {"limit", std::to_string(limit.value_or(50))}});
  co_return co_await fetch<MessageHistoryResponse>(std::move(request));
}

asio::awaitable<Result<ImessageCheckBatchResponse>> get_imessage_checks_pending(
    std::string api_key, std::string relay_id) {
  auto request =
      get("/vessaroImessageCheckPending", std::move(api_key), {{"relay_id", std::move(relay_id)}});
  co_return co_await fetch<ImessageCheckBatchResponse>(std::move(request));
}

asio::awaitable<Result<void>> ack_imessage_check(std::string api_key, ImessageCheckAck ack) {
  auto request = post_json("/vessaroImessageCheckAck", std::move(api_key), to_json(ack));
  auto reply = co_await exchange(shared_client(), std::move(request));
  if (!reply)
    co_return fail(std::move(reply.error()));
  // Getting past exchange already means a 2xx status, which is all that this operation reports.
  co_return Result<void>{};
}

}  // namespace vessaro::kestrun_api
