/*
 * Polls the cloud for outbound messages in an endless cycle, sends them one after another and
 * books each result. Each cycle first finishes what earlier ones left open: outcomes not yet
 * written to the record of sends, then sends cut short by the end of the last run. That record
 * decides what may go out: an outcome is written there before it is acknowledged, and a message
 * found there is not sent again. Counters, backoff and GUID maps are shared with the webhook path
 * through the relay state, whose lock is released before anything is awaited.
 */
#include "relay/outbound/loop.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bluebubbles/debug_form.hpp"
#include "bluebubbles/verification.hpp"
#include "kestrun_api/operations.hpp"
#include "keychain.hpp"
#include "log_capture.hpp"
#include "log_capture_sink.hpp"
#include "relay/connection_loops.hpp"
#include "relay/inbound/watch_file.hpp"
#include "time_format.hpp"
#include "utf8.hpp"

namespace vessaro::relay {
namespace {

using bluebubbles::debug_form;
using bluebubbles::SendResult;
using kestrun_api::OutboundMessage;
using std::chrono::milliseconds;

constexpr std::string_view kTarget = "relay";
// Used for the rate-limit warning alone; the other lines go out under kTarget.
constexpr std::string_view kFacadeTarget = "vessaro_lib::relay";

void log(std::string_view level, std::string_view message) {
  log_capture::direct_log(level, kTarget, message);
}

// Rounds down, so 1500 ms is shown as 1; the result is used for log text only.
std::uint64_t whole_seconds(milliseconds duration) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

// The address of a one-to-one chat GUID ("{service};-;{address}"); the whole text otherwise.
std::string chat_address(std::string_view chat_guid) {
  // "SMS;-;+15550100" gives "+15550100". A text without the separator, the empty one included,
  // comes back unchanged.
  constexpr std::string_view kSeparator = ";-;";
  const auto at = chat_guid.find(kSeparator);
  return std::string(at == std::string_view::npos ? chat_guid
                                                  : chat_guid.substr(at + kSeparator.size()));
}

class Loop {
 public:
  // Members are initialised in the order they are declared, and clock_ and last_prune_ are both
  // derived from state_, so state_ has to stay declared before them.
  Loop(RelayState state, EventSink& events, OutboundLoopSettings settings)
      : state_(std::move(state)),
        events_(events),
        settings_(std::move(settings)),
        clock_(state_.clock()),
        last_prune_(clock_.now()) {}

  // Has no exit of its own: it ends by cancellation or by an exception from a cycle.
  boost::asio::awaitable<void> run() {
    co_await wait(settings_.first_delay);
    last_prune_ = clock_.now();
    for (;;) {
      co_await cycle();
    }
  }

 private:
  // A wait function in the settings replaces the timer for the pauses between steps; the poll's
  // time-out keeps its own timer.
  boost::asio::awaitable<void> wait(milliseconds duration) {
    if (settings_.wait) {
      co_await settings_.wait(duration);
      co_return;
    }
    co_await timer_wait(duration);
  }

  // Nothing in this class clears auth_error, so after a rejected key the loop idles here until the
  // flag is reset elsewhere.
  bool ready() {
    const auto inner = state_.lock();
    return !inner->auth_error && inner->org_info.has_value() && inner->bb_connected;
  }

  // One turn of the loop. Each way out passes through a wait, including those in
  // handle_poll_failure; a new early return needs one too, or run() would spin.
  boost::asio::awaitable<void> cycle() {
    if (!ready()) {
      co_await wait(settings_.not_ready_wait);
      co_return;
    }
    // Read again in each cycle, so a key stored or replaced while the loop runs is picked up by
    // the next one. A keychain error is logged, while a key that is simply absent is waited for
    // silently.
    auto key = keychain::get_api_key();
    if (!key) {
      log("ERROR", fmt::format("Keychain error: {}", key.error().display()));
      co_await wait(settings_.not_ready_wait);
      co_return;
    }
    if (!*key) {
      co_await wait(settings_.not_ready_wait);
      co_return;
    }
    auto relay_id = keychain::get_relay_id();
    if (!relay_id) {
      log("ERROR", fmt::format("Relay ID error: {}", relay_id.error().display()));
      co_await wait(settings_.not_ready_wait);
      co_return;
    }
    const std::string api_key = std::move(**key);

    // Both steps come before the poll, because the cloud may offer the same messages again: once
    // settled here, they are found with an outcome and acknowledged instead of handled as open.
    co_await acknowledge_unwritten_outcomes(api_key, *relay_id);
    co_await settle_interrupted_sends(api_key, *relay_id);

    const auto backoff = state_.lock()->poll_backoff;
    if (backoff > milliseconds::zero()) {
      co_await wait(std::chrono::duration_cast<milliseconds>(backoff));
    }

    auto polled = co_await poll(api_key, *relay_id);
    // Two layers: an absent optional is a time-out, an error inside it a failed request. A
    // time-out leaves poll_backoff as it is; only handle_poll_failure raises it.
    if (!polled) {
      log("ERROR", "Outbound poll TIMED OUT after 30s — Kestrun may be unreachable");
      co_await wait(settings_.after_poll_timeout);
      co_return;
    }
    if (!*polled) {
      co_await handle_poll_failure(polled->error());
      co_return;
    }
    auto batch = std::move(**polled);

    std::optional<bluebubbles::BlueBubblesConfig> snapshot;
    {
      auto inner = state_.lock();
      // A successful poll ends the backoff. The configuration is copied under the same lock, so
      // the whole batch is sent with one configuration even if it is changed meanwhile.
      inner->poll_backoff = {};
      snapshot = inner->bb_config;
    }
    if (!batch.empty()) {
      log("INFO", fmt::format("Outbound poll → {} pending message(s)", batch.size()));
      emit(events_, events::outbound_pending(batch.size()));
    }

    held_back_ = false;
    for (const auto& message : batch) {
      if (!state_.send_record()->unwritten().empty()) {
        // An outcome waits to be written before the cloud hears it: nothing new goes out until
        // it is, and the message it belongs to is not handled again meanwhile.
        hold_back(message);
        // The messages after this one are neither sent nor acknowledged, so they need no handling
        // of their own. The window is told once per batch, not once per message.
        break;
      }
      co_await handle(message, api_key, *relay_id, snapshot);
      if (held_back_) {
        // The rest would meet the same record; the cloud offers them all again.
        break;
      }
    }

    // Reached after a batch that was cut short as well, so a record that stays unwritable does not
    // stop the pruning.
    prune();
    co_await wait(batch.empty() ? settings_.after_empty_poll : settings_.after_messages);
  }

  // Absent when the poll was cut off by its time-out (its request is abandoned with it).
  boost::asio::awaitable<std::optional<Result<std::vector<OutboundMessage>>>> poll(
      const std::string& api_key, const std::string& relay_id) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    settings_.poll_timeout);
    // The first to succeed wins; the other is cancelled and has ended before this resumes. A
    // request that throws does not win: the timer then runs out and the poll counts as timed out.
    auto raced = co_await (kestrun_api::get_outbound_pending(api_key, relay_id) ||
                           timer.async_wait(boost::asio::use_awaitable));
    if (raced.index() == 0) {
      co_return std::move(std::get<0>(raced));
    }
    co_return std::nullopt;
  }

  boost::asio::awaitable<void> handle_poll_failure(const VessaroError& error) {
    if (error.is<errors::InvalidApiKey>() || error.is<errors::ExpiredApiKey>()) {
      // Makes ready() false from the next cycle on, so the rejected key is not tried again and
      // again.
      state_.lock()->auth_error = true;
      emit(events_, events::auth_error());
      log("WARN", fmt::format("Outbound poll auth error ({}) — stopping relay until key is updated",
                              error.display()));
      co_await wait(settings_.after_auth_failure);
      co_return;
    }
    // The waiting time comes from the server's answer, so poll_backoff is neither used nor
    // changed.
    if (const auto* limited = error.get_if<errors::RateLimited>()) {
      const auto secs = rate_limit_secs(limited->retry_after_secs);
      log_capture::logger(kFacadeTarget)->warn("Outbound poll rate limited, waiting {}s", secs);
      emit(events_, events::rate_limited(secs));
      co_await wait(rate_limit_wait(secs));
      co_return;
    }
    milliseconds backoff;
    {
      auto inner = state_.lock();
      // The next delay is worked out from the last one and stored, so failures in a row build on
      // each other until a successful poll sets it back to zero. Reading and storing share one
      // lock.
      backoff = next_backoff(std::chrono::duration_cast<milliseconds>(inner->poll_backoff),
                             settings_.backoff_first, settings_.backoff_max);
      inner->poll_backoff = backoff;
    }
    log("ERROR", fmt::format("Outbound poll failed: {}, backing off {}s", error.display(),
                             whole_seconds(backoff)));
    co_await wait(backoff);
  }

  // sent_at is the moment the acknowledgement is built, not the moment of the send, even for a
  // send of the last run.
  kestrun_api::OutboundAck ack_of(const std::string& message_id, const std::string& relay_id,
                                  const RecordedOutcome& outcome) const {
    return kestrun_api::OutboundAck{
        .message_id = message_id,
        .relay_id = relay_id,
        .status = outcome.status,
        .error = outcome.error,
        .sent_at = time_format::to_rfc3339(
            std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.system_now())),
        .bb_message_guid = outcome.bb_message_guid,
        .actual_service = outcome.actual_service,
    };
  }

  boost::asio::awaitable<void> ack_recorded(const std::string& api_key, const std::string& relay_id,
                                            SendRecord& record, const std::string& message_id,
                                            const RecordedOutcome& outcome) {
    auto ack = ack_of(message_id, relay_id, outcome);
    // Marked in the record only when the cloud took it. Otherwise the outcome stays recorded, and
    // handled_from_record acknowledges it again when the message is next offered.
    if (co_await ack_with_retries(api_key, std::move(ack), settings_.sender.ack)) {
      record.ack_accepted(message_id);
    }
  }

  // Outcomes settled in this run that the record could not take when they were known: written
  // first, then acknowledged. One that still cannot be written waits for the next cycle.
  boost::asio::awaitable<void> acknowledge_unwritten_outcomes(const std::string& api_key,
                                                              const std::string& relay_id) {
    auto record = state_.send_record();
    for (auto& [message_id, outcome] : record->unwritten()) {
      // Three results: an error means the record still cannot be written, an empty value that it
      // has no entry for the message, and a value is the outcome in force, which may differ from
      // the one passed in.
      auto in_force = record->settle(message_id, outcome);
      if (!in_force) {
        // Ends the whole pass at the first failure; this outcome and those after it are tried
        // again in the next cycle.
        co_return;
      }
      if (!*in_force) {
        continue;
      }
      log("INFO", fmt::format("The outcome of {} ({}) is in the record of sends now — "
                              "acknowledging it",
                              message_id, (*in_force)->status));
      co_await ack_recorded(api_key, relay_id, *record, message_id, **in_force);
      auto unbooked = unbooked_.extract(message_id);
      // Nothing to book when the outcome came from settle_interrupted: only handle() stores a
      // message here, after the sender has dealt with it.
      if (unbooked.empty()) {
        continue;
      }
      auto& [message, result] = unbooked.mapped();
      const auto& recorded = **in_force;
      // Example: the sender gave up with a time-out error while the webhook path recorded "sent".
      // Booking the error would show the message as uncertain although "sent" was acknowledged.
      // The temporary GUID can stay empty because booking does not read it.
      if (recorded.status == "sent" && !result) {
        // The webhook path recorded it sent meanwhile: that is what the cloud heard.
        result = SendResult{.temp_guid = "",
                            .message_guid = recorded.bb_message_guid,
                            .actual_service = recorded.actual_service};
      }
      book(message, result);
    }
  }

  // Sends the last run left under way: read their fate from their chats and tell the cloud, so it
  // hears of them even if it never offers them again. One whose chat cannot be read now waits for
  // the next cycle; nothing is sent either way.
  boost::asio::awaitable<void> settle_interrupted_sends(const std::string& api_key,
                                                        const std::string& relay_id) {
    auto record = state_.send_record();
    auto open = record->unsettled();
    if (open.empty()) {
      co_return;
    }
    const auto config = state_.lock()->bb_config;
    // Without a BlueBubbles configuration no chat can be read, so the sends stay open for a later
    // cycle.
    if (!config) {
      co_return;
    }
    for (auto& send : open) {
      // The result is not needed here: one unreadable chat must not keep the other sends from
      // being settled.
      co_await settle_interrupted(api_key, relay_id, *record, *config, std::move(send));
    }
  }

  // False when the chat could not be read.
  boost::asio::awaitable<bool> settle_interrupted(const std::string& api_key,
                                                  const std::string& relay_id, SendRecord& record,
                                                  const bluebubbles::BlueBubblesConfig& config,
                                                  RecordedSend send) {
    // Copied first, because send is moved away below while the id is still needed for the log, the
    // record and the acknowledgement.
    const std::string message_id = send.message_id;
    // Other sends of the same text to the same address could have made a copy found in the chat,
    // so they are handed over for comparison.
    auto others = state_.other_sends_of_hash(message_id, chat_address(send.chat_guid),
                                             send.text_hash, send.started_at);
    auto settled = co_await settle_interrupted_send(config, std::move(send), std::move(others));
    // No outcome is written, so the send stays unsettled in the record and is picked up again.
    if (!settled) {
      log("WARN", fmt::format("Could not read the chat of {}, cut short by the end of the last "
                              "run ({}) — settling it later, not sending it again",
                              message_id, settled.error().display()));
      co_return false;
    }
    log(settled->status == "sent" ? "INFO" : "WARN",
        fmt::format("{} was cut short by the end of the last run — settled from its chat as {} "
                    "(bb_guid={}), not sending it again",
                    message_id, settled->status, debug_form(settled->bb_message_guid)));
    // The outcome in force: a "sent" already recorded is never replaced.
    auto written = record.settle(message_id, *settled);
    // Not acknowledged here: acknowledge_unwritten_outcomes does that after the outcome has been
    // written.
    if (!written) {
      log_unwritten(message_id, settled->status);
      co_return true;
    }
    // Without an entry in the record, the outcome just read from the chat is used.
    const auto in_force = written->value_or(*settled);
    // Noted before the acknowledgement, whose retries may take a while: a webhook for this GUID
    // arriving meanwhile then cannot settle another send of the same text.
    if (in_force.bb_message_guid) {
      state_.note_copy_owner(*in_force.bb_message_guid, message_id);
    }
    co_await ack_recorded(api_key, relay_id, record, message_id, in_force);
    co_return true;
  }

  // While a lost record is made up for: the copy of the message's text in one of the chats it may
  // have gone to, created lately.
  boost::asio::awaitable<Result<bluebubbles::CopyLook>> look_for_earlier_send(
      const OutboundMessage& message, const bluebubbles::BlueBubblesConfig& config,
      Clock::system_time since) {
    std::vector<std::string> routes;
    // A gated or "imessage" message can only have gone by iMessage and an "sms" one only by SMS;
    // with any other type both are searched, iMessage first.
    const auto type = state_.resolve_effective_type(message.phone, message.type);
    if (message.imessage_gated || type == "imessage") {
      routes = {"imessage"};
    } else if (type == "sms") {
      routes = {"sms"};
    } else {
      routes = {"imessage", "sms"};
    }
    // Kept instead of returned at once, because the other route may still hold the copy.
    std::optional<VessaroError> failure;
    bluebubbles::CopyLook found;
    for (const auto& route : routes) {
      // Our temporary GUID went with the record, so a copy is recognised by its text alone.
      // Apart from the co_await: g++ 12 mishandles temporaries with destructors there.
      auto others = state_.other_sends(message.message_id, message.phone, message.body, since);
      auto copy = co_await bluebubbles::locate_sent_copy(config, message.phone, message.body, "",
                                                         route, since, std::move(others));
      // A copy that is surely this message's own ends the search, even if the route before it
      // could not be read.
      if (copy && copy->copy) {
        co_return std::move(*copy);
      }
      if (!copy) {
        failure = std::move(copy.error());
      } else if (!found.shared) {
        found.shared = std::move(copy->shared);
      }
    }
    // An unreadable route outranks "not found": with iMessage unreadable and no copy by SMS, the
    // message may have gone out, so the caller gets the error and does not send. A shared copy
    // outranks the failure, since it already rules out sending.
    if (failure && !found.shared) {
      co_return fail(std::move(*failure));
    }
    co_return found;
  }

  // True when the message was dealt with from the record of sends and must not be sent.
  boost::asio::awaitable<bool> handled_from_record(
      const OutboundMessage& message, const std::string& api_key, const std::string& relay_id,
      const std::optional<bluebubbles::BlueBubblesConfig>& config) {
    auto record = state_.send_record();
    if (auto known = record->find(message.message_id)) {
      // With an outcome the message is only acknowledged again; without one its send was cut short
      // and its fate is read from the chat.
      if (known->outcome) {
        log("INFO", fmt::format("Skipping {} (already {}, never sent twice), re-acking",
                                message.message_id, known->outcome->status));
        co_await ack_recorded(api_key, relay_id, *record, message.message_id, *known->outcome);
      } else if (config) {
        co_await settle_interrupted(api_key, relay_id, *record, *config, std::move(*known));
      }
      // Also without a configuration to read the chat with: a recorded message may already have
      // gone out, so it is never passed on for sending.
      co_return true;
    }
    const auto since = record->lost_record_lookup_since();
    // False lets the message go out normally. An empty body cannot be searched for, as a copy is
    // recognised here by its text alone.
    if (!since || !config || message.body.empty()) {
      co_return false;
    }
    auto copy = co_await look_for_earlier_send(message, *config, *since);
    // Neither recorded nor acknowledged, so the cloud offers it again and the search is repeated
    // then.
    if (!copy) {
      log("WARN", fmt::format("Could not look for {} in its chat while the lost record of sends is "
                              "made up for ({}) — not sending it now",
                              message.message_id, copy.error().display()));
      co_return true;
    }
    if (!copy->copy && !copy->shared) {
      co_return false;
    }
    RecordedOutcome outcome;
    if (copy->copy) {
      log("INFO", fmt::format("{} is already in chat guid={} (the record of sends was lost) — not "
                              "sending again",
                              message.message_id, debug_form(copy->copy->message_guid)));
      outcome = RecordedOutcome{"sent", std::nullopt, copy->copy->message_guid,
                                copy->copy->actual_service};
      if (outcome.bb_message_guid) {
        state_.note_copy_owner(*outcome.bb_message_guid, message.message_id);
      }
    } else {
      // Its text is in chat, but another send of it may have made that copy: it may have gone,
      // so it is not sent again, and it may not, so it is not reported sent.
      const auto guid = debug_form(copy->shared->message_guid);
      log("WARN", fmt::format("{} may already be in chat guid={} (the record of sends was lost), "
                              "but another send of the same text may have made that copy — "
                              "acking UNCERTAIN, not sending it",
                              message.message_id, guid));
      outcome = RecordedOutcome{
          "uncertain",
          VessaroError::bluebubbles(
              fmt::format("{}: the record of sends was lost and the copy of the text in chat "
                          "(guid={}) may be another send's",
                          kSendUnconfirmed, guid))
              .display(),
          std::nullopt, std::nullopt};
    }
    // Entered with its outcome already set, so the next offer finds it by its id and is
    // acknowledged without another search. The chat and temporary GUIDs of the earlier send are
    // unknown and stay empty, and started_at is the time of this entry.
    auto noted = record->begin(RecordedSend{.message_id = message.message_id,
                                            .chat_guid = "",
                                            .text_hash = sent_text_hash(message.body),
                                            .temp_guid = "",
                                            .started_at = clock_.system_now(),
                                            .attachments = 0,
                                            .outcome = outcome,
                                            .acked_at = std::nullopt});
    // An outcome that could not be recorded is not acknowledged either; true is still returned, so
    // the message is not sent.
    if (!noted) {
      hold_back(message);
      co_return true;
    }
    co_await ack_recorded(api_key, relay_id, *record, message.message_id, outcome);
    co_return true;
  }

  boost::asio::awaitable<void> handle(const OutboundMessage& message, const std::string& api_key,
                                      const std::string& relay_id,
                                      const std::optional<bluebubbles::BlueBubblesConfig>& config) {
    // The quick check in memory, ahead of the record. sent_ids_ holds only the time of booking, so
    // this acknowledgement carries no GUID or service.
    if (sent_ids_.contains(message.message_id)) {
      log("INFO",
          fmt::format("Skipping duplicate {} (already sent), re-acking", message.message_id));
      // Built apart from the co_await: g++ 12 mishandles temporaries with destructors there.
      kestrun_api::OutboundAck ack{
          .message_id = message.message_id,
          .relay_id = relay_id,
          .status = "sent",
          .error = std::nullopt,
          .sent_at = time_format::to_rfc3339(
              std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.system_now())),
          .bb_message_guid = std::nullopt,
          .actual_service = std::nullopt,
      };
      co_await ack_with_retries(api_key, std::move(ack), settings_.sender.ack);
      co_return;
    }

    if (co_await handled_from_record(message, api_key, relay_id, config)) {
      co_return;
    }

    log("INFO", fmt::format("⬆ Sending {} → {} [{}] \"{}\"", message.message_id, message.phone,
                            message.type, utf8::prefix(message.body, 40)));
    auto result = co_await process_outbound_message(api_key, relay_id, message, config, state_,
                                                    settings_.sender);
    // Asked after the sender returns, whatever its result: a success whose outcome is not in the
    // record yet is held back from booking just like a failure.
    if (outcome_unwritten(message.message_id)) {
      // Booked once the cloud hears it, so that what the window counts is what the cloud knows.
      unbooked_.insert_or_assign(message.message_id, Unbooked{message, std::move(result)});
      co_return;
    }
    book(message, result);
  }

  bool outcome_unwritten(const std::string& message_id) const {
    return std::ranges::any_of(state_.send_record()->unwritten(),
                               [&](const auto& kept) { return kept.first == message_id; });
  }

  void book(const OutboundMessage& message, const Result<SendResult>& result) {
    if (result) {
      book_sent(message, *result);
    } else {
      book_failure(message, result.error());
    }
  }

  void book_sent(const OutboundMessage& message, const SendResult& result) {
    // Steady time, so a change of the system clock does not affect when prune() drops the id.
    sent_ids_.insert_or_assign(message.message_id, clock_.now());
    // Done before the relay lock is taken, because it reads and rewrites a file. The phone of an
    // alert is not added to the catch-up scan's list.
    if (!message.alert) {
      remember_watched_phone(message.phone, clock_);
    }
    bool counted = false;
    {
      auto inner = state_.lock();
      // The webhook path may have counted and announced this send already.
      counted = count_relayed_once_locked(*inner, message.message_id, clock_.now());
      // Stored even if the webhook path counted the send: handle_delivery_update finds the message
      // of a later receipt through this map.
      if (result.message_guid) {
        inner->sent_guid_map.insert_or_assign(*result.message_guid, message.message_id);
      }
    }
    if (counted) {
      emit(events_, events::message_sent(events::MessageSent{
                        .message_id = message.message_id,
                        .phone = message.phone,
                        .type = message.type,
                        .actual_service = result.actual_service,
                        .bb_guid = result.message_guid,
                    }));
    }
    log("INFO", fmt::format("✓ Sent {} to {} [{}] bb_guid={} service={}", message.message_id,
                            message.phone, message.type, debug_form(result.message_guid),
                            debug_form(result.actual_service)));
  }

  static void log_unwritten(const std::string& message_id, const std::string& status) {
    log("WARN", fmt::format("{} settled as {}, but the record of sends cannot take it — it is "
                            "acknowledged once it can, and not sent again",
                            message_id, status));
  }

  // Not sent and not acknowledged: the cloud offers it again at the next poll, and the window
  // shows why nothing goes out meanwhile.
  void hold_back(const OutboundMessage& message) {
    // Tells cycle() to stop the batch, since hold_back can also be reached from deep inside
    // handle().
    held_back_ = true;
    const auto why = state_.send_record()->write_failure().value_or("it was not open yet");
    log("INFO", fmt::format("{} not sent for now: the record of sends cannot be written — it is "
                            "offered again at the next poll",
                            message.message_id));
    emit(events_, events::connection_error(
                      fmt::format("Not sending: the record of sends cannot be written ({})", why)));
  }

  void book_failure(const OutboundMessage& message, const VessaroError& error) {
    // Only a plain failure counts in failed_today. A skipped or uncertain message has an event of
    // its own, and one that was not recorded is simply offered again.
    switch (classify_send_failure(error)) {
      case SendFailureKind::NotRecorded:
        hold_back(message);
        return;
      case SendFailureKind::Skipped:
        emit(events_, events::message_skipped(message.message_id, message.phone));
        log("INFO", fmt::format("⊘ Skipped {} (lead is non-iMessage, org has iMessage-only mode)",
                                message.message_id));
        return;
      case SendFailureKind::Uncertain:
        emit(events_, events::message_uncertain(message.message_id, message.phone));
        log("WARN", fmt::format("? Uncertain {} — BB POST timed out, no webhook, no chat-history "
                                "match (kestrun holds for manual review)",
                                message.message_id));
        return;
      case SendFailureKind::Failed:
        break;
    }
    const auto text = error.display();
    state_.lock()->failed_today += 1;
    emit(events_, events::message_failed(message.message_id, text));
    log("ERROR", fmt::format("✗ Failed to send {}: {}", message.message_id, text));
  }

  // Ids are dropped once they reach sent_id_lifetime, which keeps the map from growing forever. A
  // repeat of a dropped id is then left to handled_from_record.
  void prune() {
    const auto now = clock_.now();
    if (now - last_prune_ <= settings_.prune_interval) {
      return;
    }
    const auto before = sent_ids_.size();
    std::erase_if(sent_ids_, [&](const auto& entry) {
      return now - entry.second >= settings_.sent_id_lifetime;
    });
    const auto removed = before - sent_ids_.size();
    if (removed > 0) {
      log("INFO",
          fmt::format("Pruned {} stale sent_ids ({} remaining)", removed, sent_ids_.size()));
    }
    last_prune_ = now;
  }

  RelayState state_;
  EventSink& events_;
  OutboundLoopSettings settings_;
  const Clock& clock_;
  // Message id to the time it was booked as sent. Like the other members below, it is used by this
  // coroutine alone and needs no lock.
  std::map<std::string, Clock::steady_time, std::less<>> sent_ids_;
  Clock::steady_time last_prune_;
  // A message of this batch was held back because the record of sends could not be written.
  bool held_back_ = false;
  // Handled by the sender, whose outcome waits to be written and acknowledged before it is booked.
  struct Unbooked {
    OutboundMessage message;
    Result<SendResult> result;
  };
  // Keyed by message id; filled by handle() and emptied by acknowledge_unwritten_outcomes.
  std::map<std::string, Unbooked, std::less<>> unbooked_;
};

}  // namespace

// The first two kinds are recognised by their exact text.
SendFailureKind classify_send_failure(const VessaroError& error) {
  const auto* other = error.get_if<errors::Other>();
  if (other && other->text == kImessageGatedSkip) {
    return SendFailureKind::Skipped;
  }
  if (other && other->text == kSendNotRecorded) {
    return SendFailureKind::NotRecorded;
  }
  // Searched for as a part of the displayed text, so the marker is found with other words around
  // it and in any type of error.
  if (error.display().find(kTimeoutUnverified) != std::string::npos) {
    return SendFailureKind::Uncertain;
  }
  return SendFailureKind::Failed;
}

// The loop object lives in this coroutine's frame and keeps only a reference to events, so the
// sink must outlive the coroutine.
boost::asio::awaitable<void> outbound_loop(RelayState state, EventSink& events,
                                           OutboundLoopSettings settings) {
  Loop loop(std::move(state), events, std::move(settings));
  co_await loop.run();
}

}  // namespace vessaro::relay
