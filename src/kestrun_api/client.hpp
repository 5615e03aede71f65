#pragma once

// The common core of the Kestrun cloud client: the base URL in force, the process-wide HTTP
// client, and the mapping of a failed reply to our error. It reads no credential, writes no
// log line and emits no event: callers pass keys in and decide what a failure means.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "error.hpp"
#include "platform/http.hpp"

namespace vessaro::kestrun_api {

// The cloud functions' host; used until `set_base_url` names another.
inline constexpr std::string_view kDefaultBaseUrl =
    "https://kestrun-relay-api.functions.example.com";

struct CloudSettings {
  // The shared client: every request but the media upload.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
  std::size_t max_idle_connections = 2;
  // The media upload's own client: files of up to 100 MiB need the longer limit.
  std::chrono::milliseconds upload_connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds upload_total_timeout{std::chrono::seconds(300)};
};

// The base URL in force: the override when one is set, else the default. Read once per
// request, so a new override takes effect at the next request of every loop and command.
std::string base_url();

// Replaces the override (kept in memory only; a restart brings the default back).
void set_base_url(std::optional<std::string> url);

// Why `url` may not become the base URL, or nothing when it may. Every request carries the API
// key to it, so it must be "https://" to any host, or "http://" only to this computer (a local
// emulator of the cloud): scheme, host, optional port and optional path, with no user part, query
// or fragment that would move the key elsewhere or change what the paths are appended to.
std::optional<std::string> base_url_fault(std::string_view url);

// Builds the shared client on `executor` unless it is built already (a second call changes
// nothing). A client that cannot be built with `settings` is replaced by one with libcurl's
// defaults. Called once at start-up, before anything sends.
void init_client(boost::asio::any_io_executor executor, CloudSettings settings = {});

// The shared client. Stops the process with "kestrun_api::init_client() not called" when
// `init_client` has not run: the start-up order makes that unreachable.
const http::Client& shared_client();

// The settings `init_client` was given (the upload reads its time-outs from here).
const CloudSettings& cloud_settings();

// The error for a reply whose status is outside 200..=299 (the body is already read whole).
VessaroError handle_error_response(const http::Response& response);

}  // namespace vessaro::kestrun_api
