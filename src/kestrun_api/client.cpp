#include "kestrun_api/client.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "address.hpp"
#include "kestrun_api/wire_types.hpp"

namespace vessaro::kestrun_api {

namespace {

std::shared_mutex base_url_mutex;
std::optional<std::string> base_url_override;

struct Shared {
  http::Client client;
  CloudSettings settings;
};

std::mutex init_mutex;
// Built once and never destroyed: loops and commands may still hold it while the process
// winds down, and it must not outlive its runtime through a static destructor.
std::atomic<const Shared*> shared{nullptr};

[[noreturn]] void not_initialised() {
  std::fputs("kestrun_api::init_client() not called\n", stderr);
  std::abort();
}

}  // namespace

std::string base_url() {
  // The string is copied while the lock is held, so the caller's copy stays valid when another
  // thread replaces the override.
  std::shared_lock lock(base_url_mutex);
  if (base_url_override)
    return *base_url_override;
  return std::string(kDefaultBaseUrl);
}

void set_base_url(std::optional<std::string> url) {
  std::unique_lock lock(base_url_mutex);
  base_url_override = std::move(url);
}

std::optional<std::string> base_url_fault(std::string_view url) {
  if (url.empty())
    return "it is empty";
  if (std::ranges::any_of(url, [](unsigned char c) { return c <= ' ' || c >= 0x7f; }))
    return "it holds spaces or characters outside plain ASCII";
  if (url.find('@') != std::string_view::npos)
    return "it must not name a user or a password (@)";
  if (url.find_first_of("?#") != std::string_view::npos)
    return "it must not carry a query or a fragment (? or #)";
  if (url.find('\\') != std::string_view::npos)
    return "it must not hold a backslash";
  const bool secure = url.starts_with("https://");
  if (!secure && !url.starts_with("http://"))
    return "it must start with https://";
  const auto rest = url.substr(url.find("//") + 2);
  const auto authority = rest.substr(0, rest.find('/'));
  // A port follows the last colon, unless that colon is inside an IPv6 address's brackets.
  const auto colon = authority.rfind(':');
  const bool has_port =
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos;
  const auto host = has_port ? authority.substr(0, colon) : authority;
  if (const auto fault = address::host_fault(host))
    return std::string(*fault);
  if (has_port) {
    const auto port = authority.substr(colon + 1);
    unsigned number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (error != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535)
      return "the port must be a number from 1 to 65535";
  }
  if (!secure && !address::is_loopback_host(host))
    return fmt::format(
        "http:// is only for this computer (localhost, 127.0.0.1 or [::1]); use "
        "https:// for {}",
        host);
  return std::nullopt;
}

void init_client(boost::asio::any_io_executor executor, CloudSettings settings) {
  std::lock_guard lock(init_mutex);
  // Tested under init_mutex, so two threads arriving together cannot both build a client.
  if (shared.load() != nullptr)
    return;
  auto client =
      http::Client::create(executor, {.connect_timeout = settings.connect_timeout,
                                      .total_timeout = settings.total_timeout,
                                      .max_idle_connections = settings.max_idle_connections});
  if (!client)
    client = http::Client::create(executor, {});
  if (!client) {
    std::fprintf(stderr, "kestrun_api: no HTTP client could be built: %s\n",
                 client.error().c_str());
    std::abort();
  }
  // Stored only when complete, because the accessors read the pointer without init_mutex. The
  // settings are kept as given, even when the client fell back to defaults.
  shared.store(new Shared{std::move(*client), settings});
}

const http::Client& shared_client() {
  const Shared* s = shared.load();
  if (s == nullptr)
    not_initialised();
  return s->client;
}

const CloudSettings& cloud_settings() {
  const Shared* s = shared.load();
  if (s == nullptr)
    not_initialised();
  return s->settings;
}

VessaroError handle_error_response(const http::Response& response) {
  // Read in every case, also where the mapping ignores it.
  ErrorBody body = read_error_body(response.body);
  switch (response.status) {
    case 401:
      // The 401, 404 and 429 replies get fixed errors that drop the body's message.
      return VessaroError::invalid_api_key();
    case 403:
      if (body.error == "key_expired")
        return VessaroError::expired_api_key();
      if (body.error == "plan_restricted")
        return VessaroError::plan_restricted();
      // Any other 403 joins the general case and keeps its status and message.
      break;
    case 404:
      return VessaroError::api(404,
                               "Kestrun API not found — Cloud Functions may not be deployed yet");
    case 429:
      // A 429 whose body has no readable retry_after counts as 5.
      return VessaroError::rate_limited(body.retry_after.value_or(5));
    default:
      break;
  }
  return VessaroError::api(response.status, body.message.value_or("Unknown error"));
}

}  // namespace vessaro::kestrun_api
