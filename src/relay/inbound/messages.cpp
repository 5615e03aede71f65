#include "relay/inbound/messages.hpp"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bluebubbles/debug_form.hpp"
#include "log_capture.hpp"
#include "log_capture_sink.hpp"
#include "relay/inbound/forwarding.hpp"
#include "relay/task_group.hpp"
#include "utf8.hpp"

namespace vessaro::relay {
namespace {

namespace asio = boost::asio;
using webhook_server::IncomingSms;

constexpr std::string_view kTarget = "inbound";
constexpr std::string_view kFacadeTarget = "vessaro_lib::relay";

// A message is known by BlueBubbles' GUID; one without is known by its sender and content.
struct MessageKey {
  std::string guid{};
  std::string phone{};
  std::uint64_t content_hash = 0;

  friend auto operator<=>(const MessageKey&, const MessageKey&) = default;
};

MessageKey key_of(const IncomingSms& message) {
  if (message.bb_guid) {
    return MessageKey{.guid = *message.bb_guid};
  }
  // The attachment GUIDs count as content, so a picture sent twice with the same caption is
  // a repeat but two different pictures are not.
  std::string content = message.body;
  for (const auto& attachment : message.attachments) {
    content += attachment.guid;
  }
  return MessageKey{.phone = message.phone, .content_hash = hash_body(content)};
}

// The request did not get through, the cloud failed on its side, or it asked us to come back
// later: the next attempt may fare better. A refusal (any other 4xx) would only be given again.
bool worth_retrying(const VessaroError& error) {
  if (error.is<errors::Network>() || error.is<errors::RateLimited>()) {
    return true;
  }
  const auto* api = error.get_if<errors::Api>();
  return api != nullptr && api->status >= 500;
}

std::uint64_t whole_seconds(std::chrono::nanoseconds duration) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

void report_reply(EventSink& events, const std::string& phone,
                  const kestrun_api::InboundMessageResponse& reply) {
  const bool unmatched = reply.status == "unmatched" || (reply.matched && !*reply.matched);
  if (unmatched) {
    emit(events, events::inbound_unmatched({.phone = phone,
                                            .flows_searched = reply.flows_searched,
                                            .leads_checked = reply.leads_checked,
                                            .message = reply.message}));
    log_capture::direct_log(
        "WARN", kTarget,
        fmt::format("Unmatched from {} — searched {} flows, {} leads", phone,
                    reply.flows_searched.value_or(0), reply.leads_checked.value_or(0)));
    return;
  }
  emit(events, events::inbound_relayed({.phone = phone,
                                        .status = reply.status,
                                        .lead_id = reply.lead_id,
                                        .lead_name = reply.lead_name}));
  log_capture::direct_log("INFO", kTarget,
                          fmt::format("✓ Relayed to Kestrun: status={}, lead={}", reply.status,
                                      bluebubbles::debug_form(reply.lead_name)));
}

void report_failure(EventSink& events, const std::string& phone, const VessaroError& error) {
  const auto text = error.display();
  emit(events, events::inbound_failed(phone, text));
  log_capture::direct_log("ERROR", kTarget, fmt::format("✗ Failed for {}: {}", phone, text));
}

// One message between its first failed attempt and its end.
struct Retry {
  IncomingSms message;
  MessageKey key;
  Clock::steady_time arrived_at;
  StoredMedia stored;
  VessaroError last_error;
};

}  // namespace

struct InboundMessages::Shared {
  Shared(EventSink& sink, RelayState relay_state, InboundMessageSettings message_settings)
      : events(sink), state(std::move(relay_state)), settings(std::move(message_settings)) {}

  // Whether a post arriving at `arrived_at` repeats a copy carried or on its way; forgets the
  // keys past their retention first.
  bool is_repeat(const MessageKey& key, Clock::steady_time arrived_at) {
    std::lock_guard lock(mutex);
    std::erase_if(carried, [&](const auto& entry) {
      return arrived_at - entry.second >= settings.dedup_retention;
    });
    const auto within_window = [&](Clock::steady_time earlier) {
      return arrived_at - earlier < settings.dedup_window;
    };
    if (auto found = carried.find(key); found != carried.end() && within_window(found->second)) {
      return true;
    }
    // The same GUID is the same message however late BlueBubbles posts it again; the forward
    // under way carries it, or logs its failure.
    if (auto found = on_the_way.find(key);
        found != on_the_way.end() && (!key.guid.empty() || within_window(found->second))) {
      return true;
    }
    return false;
  }

  void mark_carried(const MessageKey& key, Clock::steady_time arrived_at) {
    std::lock_guard lock(mutex);
    on_the_way.erase(key);
    carried.insert_or_assign(key, arrived_at);
  }
  void mark_on_the_way(const MessageKey& key, Clock::steady_time arrived_at) {
    std::lock_guard lock(mutex);
    on_the_way.insert_or_assign(key, arrived_at);
  }
  void mark_failed(const MessageKey& key) {
    std::lock_guard lock(mutex);
    on_the_way.erase(key);
  }

  EventSink& events;
  RelayState state;
  InboundMessageSettings settings;
  // The message handler and the retries both read and write these.
  std::mutex mutex;
  // Key → arrival of the copy the cloud took (or that was dropped while unauthenticated).
  std::map<MessageKey, Clock::steady_time> carried;
  // Key → arrival of the copy whose forward is under way, first attempt or retries.
  std::map<MessageKey, Clock::steady_time> on_the_way;
};

namespace {

// A rate limit names the wait it wants; the back-off's longest wait still bounds it.
std::chrono::milliseconds next_wait(std::chrono::milliseconds wait, const VessaroError& error,
                                    const ForwardRetrySettings& settings) {
  if (const auto* limited = error.get_if<errors::RateLimited>()) {
    wait =
        std::max<std::chrono::milliseconds>(wait, std::chrono::seconds(limited->retry_after_secs));
  }
  return std::min(wait, settings.longest_wait);
}

// Tries the message again after each wait until the cloud takes it, refuses it, or the time for
// retries is spent; then the message's failure line, also when the retries are stopped.
asio::awaitable<void> retry_forward(std::shared_ptr<InboundMessages::Shared> shared, Retry retry) {
  // A stop must still end with the failure line, so cancellation is read, not thrown.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto& settings = shared->settings.retry;
  const Clock& clock = shared->state.clock();
  const auto give_up_at = clock.now() + settings.give_up_after;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto wait = next_wait(settings.first_wait, retry.last_error, settings);
  const auto stopped = [](asio::cancellation_state state) {
    return state.cancelled() != asio::cancellation_type::none;
  };
  for (;;) {
    timer.expires_after(wait);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (stopped(co_await asio::this_coro::cancellation_state)) {
      break;
    }
    auto bb_config = shared->state.lock()->bb_config;
    auto reply = co_await relay_inbound(retry.message, std::move(bb_config), &retry.stored);
    if (reply) {
      shared->mark_carried(retry.key, retry.arrived_at);
      report_reply(shared->events, retry.message.phone, *reply);
      co_return;
    }
    retry.last_error = std::move(reply.error());
    if (!worth_retrying(retry.last_error) || clock.now() >= give_up_at ||
        stopped(co_await asio::this_coro::cancellation_state)) {
      break;
    }
    wait = next_wait(wait * 2, retry.last_error, settings);
  }
  shared->mark_failed(retry.key);
  report_failure(shared->events, retry.message.phone, retry.last_error);
}

}  // namespace

InboundMessages::InboundMessages(EventSink& events, RelayState state,
                                 InboundMessageSettings settings)
    : shared_(std::make_shared<Shared>(events, std::move(state), std::move(settings))) {}

InboundMessages::~InboundMessages() = default;

asio::awaitable<void> InboundMessages::handle(IncomingSms message) {
  Shared& shared = *shared_;
  const auto arrived_at = message.arrived_at.value_or(shared.state.clock().now());
  auto key = key_of(message);
  if (shared.is_repeat(key, arrived_at)) {
    log_capture::logger(kFacadeTarget)
        ->debug("Dedup: skipping duplicate from {} within {}s window", message.phone,
                shared.settings.dedup_window.count());
    co_return;
  }

  bool authenticated = false;
  {
    auto inner = shared.state.lock();
    authenticated = !inner->auth_error && inner->org_info.has_value();
  }
  if (!authenticated) {
    // Remembered all the same, so its repeat is dropped as a repeat and warns only once.
    shared.mark_carried(key, arrived_at);
    log_capture::logger(kFacadeTarget)
        ->warn("Inbound SMS received but relay not authenticated, dropping");
    co_return;
  }

  const std::string preview = !message.attachments.empty() && message.body.empty()
                                  ? fmt::format("[{} attachment(s)]", message.attachments.size())
                                  : std::string(utf8::prefix(message.body, 50));
  log_capture::direct_log("INFO", kTarget,
                          fmt::format("⬇ SMS from {}: \"{}\" attachments={}", message.phone,
                                      preview, message.attachments.size()));

  shared.mark_on_the_way(key, arrived_at);
  auto bb_config = shared.state.lock()->bb_config;
  StoredMedia stored;
  auto reply = co_await relay_inbound(message, std::move(bb_config), &stored);
  if (reply) {
    shared.mark_carried(key, arrived_at);
    report_reply(shared.events, message.phone, *reply);
    co_return;
  }
  if (!worth_retrying(reply.error())) {
    shared.mark_failed(key);
    report_failure(shared.events, message.phone, reply.error());
    co_return;
  }

  log_capture::direct_log(
      "WARN", kTarget,
      fmt::format("Forwarding for {} failed, retrying for up to {}s: {}", message.phone,
                  whole_seconds(shared.settings.retry.give_up_after), reply.error().display()));
  if (!retries_) {
    retries_ = std::make_unique<TaskGroup>(co_await asio::this_coro::executor);
  }
  retries_->spawn(retry_forward(shared_, Retry{.message = std::move(message),
                                               .key = std::move(key),
                                               .arrived_at = arrived_at,
                                               .stored = std::move(stored),
                                               .last_error = std::move(reply.error())}));
}

asio::awaitable<void> InboundMessages::stop() {
  if (retries_) {
    co_await retries_->stop();
  }
}

}  // namespace vessaro::relay
