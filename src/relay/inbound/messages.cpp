#include "relay/inbound/messages.hpp"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <deque>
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
#include "relay/inbound/inbound_record.hpp"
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

// Refused for good: the cloud answered, and would answer the same again. Anything else (a missing
// key, say) leaves the message held for the next run.
bool refused_for_good(const VessaroError& error) {
  const auto* api = error.get_if<errors::Api>();
  return api != nullptr && api->status >= 400 && api->status < 500 && api->status != 429;
}

constexpr std::size_t kUnreadExcerpt = 200;

// A 2xx is the cloud's acceptance whatever its body says; only the relay's report of it suffers.
void report_unread_reply(const std::string& phone, const kestrun_api::InboundAnswer& answer) {
  log_capture::direct_log(
      "WARN", kTarget,
      fmt::format("Forward for {} taken by the cloud (HTTP {}) but its reply does not read ({}), "
                  "so it is not sent again: {}",
                  phone, answer.http_status, answer.unread_because,
                  utf8::lossy(answer.body, kUnreadExcerpt)));
}

void report_failure(EventSink& events, const std::string& phone, const VessaroError& error) {
  const auto text = error.display();
  emit(events, events::inbound_failed(phone, text));
  log_capture::direct_log("ERROR", kTarget, fmt::format("✗ Failed for {}: {}", phone, text));
}

// One message from the moment the relay held it to its end.
struct Held {
  IncomingSms message;
  MessageKey key;
  Clock::steady_time arrived_at;
  std::uint64_t id = 0;
  Clock::system_time kept_at;
  StoredMedia stored;
};

struct Retry {
  Held held;
  VessaroError last_error;
};

}  // namespace

struct InboundMessages::Shared {
  Shared(EventSink& sink, RelayState relay_state, InboundMessageSettings message_settings)
      : events(sink),
        state(std::move(relay_state)),
        settings(std::move(message_settings)),
        record(settings.record ? settings.record
                               : InboundRecord::open(std::nullopt, state.clock())) {}

  // Whether a post arriving at `arrived_at` repeats a copy carried or on its way; forgets the
  // keys past their retention first.
  bool is_repeat(const MessageKey& key, Clock::steady_time arrived_at) {
    // The cloud took a message with this GUID: BlueBubbles posts it again after its restarts,
    // days later.
    if (!key.guid.empty() && record->accepted(key.guid)) {
      return true;
    }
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

  bool ready() {
    auto inner = state.lock();
    return !inner->auth_error && inner->org_info.has_value();
  }

  // Drops the oldest waiting messages beyond the bounds; under `mutex`.
  void bound_waiting_locked() {
    const auto now = state.clock().system_now();
    while (!waiting.empty()) {
      const Held& oldest = waiting.front();
      std::string why;
      if (waiting.size() > settings.waiting.most) {
        why = fmt::format("more than {} messages wait", settings.waiting.most);
      } else if (now - oldest.kept_at >= settings.waiting.longest) {
        why = fmt::format("it waited {}s", whole_seconds(settings.waiting.longest));
      } else {
        break;
      }
      log_capture::direct_log(
          "WARN", kTarget,
          fmt::format("Dropped the inbound message from {} guid={} waiting for the relay to be "
                      "ready: {}",
                      oldest.message.phone, oldest.message.bb_guid.value_or(""), why));
      on_the_way.erase(oldest.key);
      record->forget(oldest.id);
      waiting.pop_front();
    }
  }

  // Whether the caller must start the task that forwards what waits.
  bool wait(Held held) {
    std::lock_guard lock(mutex);
    waiting.push_back(std::move(held));
    bound_waiting_locked();
    return !std::exchange(waiter_running, true);
  }

  // The next message that waited, once the relay is ready; absent ends the waiting task.
  std::optional<Held> next_waiting() {
    std::lock_guard lock(mutex);
    bound_waiting_locked();
    if (waiting.empty()) {
      waiter_running = false;
      return std::nullopt;
    }
    Held held = std::move(waiting.front());
    waiting.pop_front();
    return held;
  }

  // True, and the waiting task is over, when the bound dropped all that waited: a new arrival
  // starts the task again.
  bool finish_if_nothing_waits() {
    std::lock_guard lock(mutex);
    bound_waiting_locked();
    if (waiting.empty()) {
      waiter_running = false;
      return true;
    }
    return false;
  }

  EventSink& events;
  RelayState state;
  InboundMessageSettings settings;
  std::shared_ptr<InboundRecord> record;
  // The group of the retries and of the waiting task, made before either is started. Held here,
  // not by the handler alone: a task that began as the group stopped may still spawn a retry,
  // and the group must outlive it (the retry is then cancelled as it starts).
  std::unique_ptr<TaskGroup> group;
  // The message handler, the retries and the waiting task read and write these.
  std::mutex mutex;
  // Key → arrival of the copy the cloud took.
  std::map<MessageKey, Clock::steady_time> carried;
  // Key → arrival of the copy held now: waiting, first attempt or retries.
  std::map<MessageKey, Clock::steady_time> on_the_way;
  // What waits for the relay to become ready, oldest first.
  std::deque<Held> waiting;
  bool waiter_running = false;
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

void accepted(InboundMessages::Shared& shared, const Held& held,
              const kestrun_api::InboundAnswer& answer) {
  shared.mark_carried(held.key, held.arrived_at);
  if (held.message.bb_guid) {
    shared.record->remember_accepted(*held.message.bb_guid);
  }
  shared.record->forget(held.id);
  if (answer.reply) {
    report_reply(shared.events, held.message.phone, *answer.reply);
  } else {
    report_unread_reply(held.message.phone, answer);
  }
}

// The end of a message the cloud did not take: refused for good, it is held no more; otherwise
// the next run forwards it again.
void not_accepted(InboundMessages::Shared& shared, const Held& held, const VessaroError& error) {
  shared.mark_failed(held.key);
  if (refused_for_good(error)) {
    shared.record->forget(held.id);
  }
  report_failure(shared.events, held.message.phone, error);
}

// Keeps what an attempt put in the cloud's media store beside the message, so that neither a
// retry nor the next run downloads or uploads it again.
void note_media(InboundMessages::Shared& shared, const Held& held, const StoredMedia& before) {
  if (held.stored.storage_paths != before.storage_paths &&
      std::ranges::any_of(held.stored.storage_paths,
                          [](const auto& path) { return path.has_value(); })) {
    shared.record->note_media(held.id, held.stored);
  }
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
  Held& held = retry.held;
  for (;;) {
    timer.expires_after(wait);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (stopped(co_await asio::this_coro::cancellation_state)) {
      break;
    }
    auto bb_config = shared->state.lock()->bb_config;
    const StoredMedia before = held.stored;
    auto reply = co_await relay_inbound(held.message, std::move(bb_config), &held.stored);
    note_media(*shared, held, before);
    if (reply) {
      accepted(*shared, held, *reply);
      co_return;
    }
    retry.last_error = std::move(reply.error());
    if (!worth_retrying(retry.last_error) || clock.now() >= give_up_at ||
        stopped(co_await asio::this_coro::cancellation_state)) {
      break;
    }
    wait = next_wait(wait * 2, retry.last_error, settings);
  }
  not_accepted(*shared, held, retry.last_error);
}

// The first attempt of a message whose relay is ready; a failure worth it goes on to retries.
asio::awaitable<void> forward(std::shared_ptr<InboundMessages::Shared> shared, Held held) {
  const IncomingSms& message = held.message;
  const std::string preview = !message.attachments.empty() && message.body.empty()
                                  ? fmt::format("[{} attachment(s)]", message.attachments.size())
                                  : std::string(utf8::prefix(message.body, 50));
  log_capture::direct_log("INFO", kTarget,
                          fmt::format("⬇ SMS from {}: \"{}\" attachments={}", message.phone,
                                      preview, message.attachments.size()));

  auto bb_config = shared->state.lock()->bb_config;
  const StoredMedia before = held.stored;
  auto reply = co_await relay_inbound(message, std::move(bb_config), &held.stored);
  note_media(*shared, held, before);
  if (reply) {
    accepted(*shared, held, *reply);
    co_return;
  }
  if (!worth_retrying(reply.error())) {
    not_accepted(*shared, held, reply.error());
    co_return;
  }

  log_capture::direct_log(
      "WARN", kTarget,
      fmt::format("Forwarding for {} failed, retrying for up to {}s: {}", message.phone,
                  whole_seconds(shared->settings.retry.give_up_after), reply.error().display()));
  shared->group->spawn(retry_forward(
      shared, Retry{.held = std::move(held), .last_error = std::move(reply.error())}));
}

// Forwards what waits, oldest first, once the relay is ready; ends when nothing waits.
asio::awaitable<void> forward_waiting(std::shared_ptr<InboundMessages::Shared> shared) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto stopped = [](asio::cancellation_state state) {
    return state.cancelled() != asio::cancellation_type::none;
  };
  for (;;) {
    if (stopped(co_await asio::this_coro::cancellation_state)) {
      std::lock_guard lock(shared->mutex);
      shared->waiter_running = false;
      co_return;
    }
    if (shared->ready()) {
      auto next = shared->next_waiting();
      if (!next) {
        co_return;
      }
      co_await forward(shared, std::move(*next));
      continue;
    }
    if (shared->finish_if_nothing_waits()) {
      co_return;
    }
    timer.expires_after(shared->settings.waiting.ready_poll);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

InboundMessages::InboundMessages(EventSink& events, RelayState state,
                                 InboundMessageSettings settings)
    : shared_(std::make_shared<Shared>(events, std::move(state), std::move(settings))) {}

InboundMessages::~InboundMessages() {
  if (shared_->group) {
    shared_->group->cancel();
  }
}

asio::awaitable<void> InboundMessages::make_group() {
  if (!shared_->group) {
    shared_->group = std::make_unique<TaskGroup>(co_await asio::this_coro::executor);
  }
}

asio::awaitable<void> InboundMessages::start() {
  Shared& shared = *shared_;
  bool start_waiter = false;
  const Clock& clock = shared.state.clock();
  for (auto& kept : shared.record->take_leftovers()) {
    // Its arrival as long ago on this run's clock as it was taken, so that BlueBubbles' second
    // post of it, also left over when the last run ended before it came to it, is a repeat.
    const auto age = std::max(clock.system_now() - kept.kept_at, Clock::system_time::duration{});
    Held held{.message = std::move(kept.message),
              .key = {},
              .arrived_at = clock.now() - std::chrono::duration_cast<std::chrono::nanoseconds>(age),
              .id = kept.id,
              .kept_at = kept.kept_at,
              .stored = std::move(kept.stored)};
    held.key = key_of(held.message);
    // A repeat, or taken by the cloud after all and only its forgetting was cut short.
    if (shared.is_repeat(held.key, held.arrived_at)) {
      shared.record->forget(held.id);
      continue;
    }
    shared.mark_on_the_way(held.key, held.arrived_at);
    start_waiter = shared.wait(std::move(held)) || start_waiter;
  }
  if (start_waiter) {
    co_await make_group();
    shared.group->spawn(forward_waiting(shared_));
  }
}

asio::awaitable<void> InboundMessages::handle(IncomingSms message) {
  Shared& shared = *shared_;
  const auto arrived_at = message.arrived_at.value_or(shared.state.clock().now());
  if (!message.record_id) {
    message.record_id = shared.record->keep(message);
  }
  const std::uint64_t id = *message.record_id;
  auto key = key_of(message);
  if (shared.is_repeat(key, arrived_at)) {
    shared.record->forget(id);
    log_capture::logger(kFacadeTarget)
        ->debug("Dedup: skipping duplicate from {} within {}s window", message.phone,
                shared.settings.dedup_window.count());
    co_return;
  }

  shared.mark_on_the_way(key, arrived_at);
  co_await make_group();
  Held held{.message = std::move(message),
            .key = std::move(key),
            .arrived_at = arrived_at,
            .id = id,
            .kept_at = shared.state.clock().system_now(),
            .stored = {}};
  if (!shared.ready()) {
    log_capture::logger(kFacadeTarget)
        ->debug("Inbound SMS received but relay not authenticated, waiting until it is");
    if (shared.wait(std::move(held))) {
      shared.group->spawn(forward_waiting(shared_));
    }
    co_return;
  }
  co_await forward(shared_, std::move(held));
}

asio::awaitable<void> InboundMessages::stop() {
  if (shared_->group) {
    co_await shared_->group->stop();
  }
}

}  // namespace vessaro::relay
