#pragma once

// An asynchronous HTTP client over libcurl, driven by an Asio executor. No libcurl type is
// visible here: callers deal in our own request and reply records.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vessaro::http {

enum class HttpVersion {
  // Whatever libcurl negotiates (HTTP/2 over TLS when it can).
  Any,
  // HTTP/1.1 only: the local BlueBubbles server speaks nothing else.
  Http1Only,
};

struct ClientSettings {
  // Absent: libcurl's own default (300 s for the connect phase, no overall limit).
  std::optional<std::chrono::milliseconds> connect_timeout = {};
  // The whole request: connect, send, reply head and body.
  std::optional<std::chrono::milliseconds> total_timeout = {};
  // Connections kept open for reuse once idle. Absent: libcurl's default.
  std::optional<std::size_t> max_idle_connections = {};
  HttpVersion version = HttpVersion::Any;
};

enum class Method { Get, Post, Delete };

struct QueryPair {
  std::string name = {};
  std::string value = {};
};

// A compact JSON text, sent with the content type "application/json".
struct JsonBody {
  std::string text = {};
};

struct MultipartPart {
  std::string name = {};
  std::string data = {};
  // Present for a file part: its file name and content type.
  std::optional<std::string> filename = {};
  std::optional<std::string> content_type = {};
};

// Sent as multipart/form-data; the content type and its boundary come from libcurl.
struct MultipartBody {
  std::vector<MultipartPart> parts = {};
};

using Body = std::variant<std::monostate, JsonBody, MultipartBody>;

struct Request {
  Method method = Method::Get;
  // Used as given; the query pairs are appended to it.
  std::string url = {};
  // Form-encoded (space as "+") and appended in this order.
  std::vector<QueryPair> query = {};
  // Sent as "Authorization: Bearer {token}".
  std::optional<std::string> bearer_token = {};
  Body body = {};
  // Counted as the bytes arrive, whatever length the reply declares: a body that would grow
  // past it ends the transfer with an error. Absent: no limit.
  std::optional<std::size_t> max_body_bytes = {};
  // Plain http refused even when the URL names it (for links from someone else).
  bool https_only = false;
};

struct Header {
  std::string name = {};
  std::string value = {};
};

struct Response {
  std::uint16_t status = 0;
  // The final reply's header lines in arrival order.
  std::vector<Header> headers = {};
  std::string body = {};

  // The first header of that name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// The error is libcurl's own description of the failure; it never holds the request URL.
using Outcome = std::expected<Response, std::string>;

class Client {
 public:
  // All of the client's libcurl work runs serialised on a strand of `executor`; any number of
  // coroutines on any thread may send through one client at once. The client (and every copy
  // of it) must be destroyed before the execution context behind `executor`.
  static std::expected<Client, std::string> create(boost::asio::any_io_executor executor,
                                                   ClientSettings settings);

  // Sends one request and delivers the reply, whatever its status. When the awaiting operation
  // is cancelled (for example the loser of an `||` race with a timer), the transfer is removed
  // at once and its connection closed; nothing of it survives.
  boost::asio::awaitable<Outcome> send(Request request) const;

  const ClientSettings& settings() const;

  class Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_ = {};
};

// Whether a link that someone else handed us may be fetched: https to any host; plain http only
// to a loopback address and only when `loopback_http_allowed`; never a user part (it would
// become an authorisation header). The error says why the link is refused.
std::expected<void, std::string> check_outside_link(std::string_view url,
                                                    bool loopback_http_allowed);

// Whether `url` is an http or https URL whose host is a loopback address (127.0.0.0/8, ::1) or
// "localhost".
bool is_loopback_url(std::string_view url);

// Form encoding of one query name or value: letters, digits and "*-._" kept, space as "+",
// every other byte as "%" and two upper-case hexadecimal digits.
std::string form_encode(std::string_view text);

// Checks a media type ("type/subtype" with optional parameters), as the multipart layer
// accepts it for a file part. The error says what is wrong with it.
std::expected<void, std::string> validate_media_type(std::string_view media_type);

// The standard reason phrase of a status ("Not Found" for 404), empty when unknown.
std::string_view reason_phrase(std::uint16_t status);

}  // namespace vessaro::http
