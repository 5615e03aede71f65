/*
 * Holds the process-wide state of the cloud client: an optional base URL behind a reader-writer
 * lock, and one HTTP client with its settings behind an atomic pointer. init_client publishes that
 * pair once and the two accessors then read it without a lock, aborting if nothing is there yet.
 * The base URL does not depend on init_client and may change at any time. handle_error_response
 * uses none of this state.
 */
#include "kestrun_api/client.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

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
