#include "relay/inbound/processor.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "bluebubbles/debug_form.hpp"
#include "bluebubbles/matching.hpp"
#include "bluebubbles/verification.hpp"
#include "keychain.hpp"
#include "log_capture.hpp"
#include "log_capture_sink.hpp"
#include "phone.hpp"
#include "relay/outbound/send_record.hpp"
#include "time_format.hpp"
#include "utf8.hpp"

namespace vessaro::relay {
namespace {

using webhook_server::DeliveryUpdate;
using webhook_server::IncomingSms;
using webhook_server::OutboundConfirmation;

std::string rfc3339_now(const Clock& clock) {
  return time_format::to_rfc3339(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.system_now()));
}

std::optional<std::string> non_empty(std::string_view text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// A copy that settles no pending send: a repeat of one already settled, or nobody's.
void log_unmatched(Inner& inner, const OutboundConfirmation& confirmation, const std::string& phone,
                   std::string_view trimmed_body, Clock::steady_time now) {
  const std::string preview(utf8::prefix(confirmation.body, 40));
  const std::string chat = confirmation.chat_guid.value_or("");
  const std::string service = confirmation.chat_service.value_or("");
  const std::string temp_guid = bluebubbles::debug_form(confirmation.temp_guid);
  bool suppressed = false;
  if (!confirmation.guid.empty()) {
    drop_expired_recent_sends(inner, now);
    for (const auto& sent : inner.recent_sends) {
      if (sent.phone == phone && bluebubbles::same_outbound_body(sent.body, trimmed_body) &&
          sent.guid && *sent.guid != confirmation.guid) {
        suppressed = true;
        break;
      }
    }
  }
  if (suppressed) {
    log_capture::direct_log(
        "WARN", "relay",
        fmt::format("duplicate-suppressed guid={} chat={} service={} tempGuid={} phone={} "
                    "\"{}\"",
                    confirmation.guid, chat, service, temp_guid, confirmation.phone, preview));
  } else {
    log_capture::direct_log(
        "DEBUG", "relay",
        fmt::format("Outbound webhook for guid={} chat={} service={} (tempGuid={}) phone={} "
                    "\"{}\" — no matching pending entry, dropping",
                    confirmation.guid, chat, service, temp_guid, confirmation.phone, preview));
  }
}

void log_late_copy(std::string_view guid, std::string_view message_id) {
  log_capture::direct_log(
      "INFO", "relay",
      fmt::format("Outbound webhook for guid={} is the late copy of {}, already acknowledged "
                  "uncertain — not acknowledging it again",
                  guid, message_id));
}

}  // namespace

InboundProcessor::Claimed InboundProcessor::claimed_entry(
    Inner& inner, const OutboundConfirmation& confirmation, const std::string& phone,
    std::string_view trimmed_body, Clock::steady_time now, const KnownSends& known) const {
  auto& pending = inner.pending_outbound;
  // A copy that carries a temporary GUID belongs to that send alone.
  if (confirmation.temp_guid && !confirmation.temp_guid->empty()) {
    return {std::ranges::find(pending, *confirmation.temp_guid, &PendingOutbound::temp_guid),
            false};
  }
  // A copy already settled for a send (the real server posts two events per send) settles no
  // other send of the same text.
  if (known.copy_owner ||
      (!confirmation.guid.empty() && inner.copy_owners.contains(std::string(confirmation.guid)))) {
    return {pending.end(), false};
  }
  // Without one, the oldest send of that text to that phone that the copy can belong to: one
  // registered before the copy was made. A send still under way goes before one already
  // acknowledged "uncertain", whose entry would otherwise take the copy of every later send of
  // the same text and report itself sent with it.
  const auto candidate = [&](const PendingOutbound& entry) {
    if (entry.phone != phone || !bluebubbles::same_outbound_body(entry.body, trimmed_body) ||
        now - entry.created >= settings_.text_match_window) {
      return false;
    }
    if (!confirmation.date_created) {
      return true;
    }
    return *confirmation.date_created >= bluebubbles::copy_created_not_before(entry.registered_at);
  };
  auto chosen = std::ranges::find_if(
      pending, [&](const PendingOutbound& entry) { return !entry.given_up && candidate(entry); });
  if (chosen == pending.end()) {
    chosen = std::ranges::find_if(pending, candidate);
  }
  if (chosen == pending.end()) {
    return {chosen, false};
  }
  // Matched by its text alone, the copy proves nothing while another send of that text may have
  // made it: its sender settles each of them from what it knows.
  const auto text_hash = sent_text_hash(chosen->body);
  if (another_send_in_run_may_have_made(inner, chosen->message_id, phone, text_hash,
                                        chosen->registered_at, confirmation.date_created) ||
      another_recorded_send_may_have_made(known.recorded_of_text, chosen->message_id,
                                          chosen->registered_at, confirmation.date_created)) {
    return {pending.end(), true};
  }
  return {chosen, false};
}

InboundProcessor::InboundProcessor(EventSink& events, RelayState state,
                                   InboundProcessorSettings settings)
    : events_(events),
      state_(std::move(state)),
      settings_(std::move(settings)),
      messages_(events, state_,
                InboundMessageSettings{.dedup_window = settings_.dedup_window,
                                       .dedup_retention = settings_.dedup_retention,
                                       .retry = settings_.forward_retry,
                                       .waiting = settings_.waiting,
                                       .record = settings_.inbound_record}),
      last_housekeeping_(state_.clock().now()) {}

void InboundProcessor::housekeeping_if_due() {
  const auto now = state_.clock().now();
  if (now - last_housekeeping_ <= settings_.housekeeping_interval) {
    return;
  }
  run_cache_housekeeping(*state_.lock(), now);
  last_housekeeping_ = now;
}

boost::asio::awaitable<void> InboundProcessor::handle(webhook_server::WebhookEvent event) {
  housekeeping_if_due();
  if (auto* message = std::get_if<IncomingSms>(&event)) {
    co_await handle_inbound_sms(std::move(*message));
  } else if (auto* confirmation = std::get_if<OutboundConfirmation>(&event)) {
    co_await handle_outbound_confirmation(std::move(*confirmation));
  } else if (auto* update = std::get_if<DeliveryUpdate>(&event)) {
    co_await handle_delivery_update(std::move(*update));
  }
}

boost::asio::awaitable<void> InboundProcessor::handle_inbound_sms(IncomingSms message) {
  co_await messages_.handle(std::move(message));
}

boost::asio::awaitable<void> InboundProcessor::start() {
  co_await messages_.start();
}

boost::asio::awaitable<void> InboundProcessor::stop() {
  co_await messages_.stop();
}

boost::asio::awaitable<void> InboundProcessor::handle_delivery_update(DeliveryUpdate update) {
  std::string message_id;
  {
    auto inner = state_.lock();
    auto found = inner->sent_guid_map.find(update.guid);
    if (found == inner->sent_guid_map.end()) {
      co_return;
    }
    message_id = found->second;
  }

  const std::string status = update.read_at ? "read" : "delivered";
  log_capture::direct_log(
      "INFO", "delivery",
      fmt::format("📬 {} for message {} (bb_guid={})", status, message_id, update.guid));

  // Without credentials the mapping stays, so a later receipt can still be reported once a key
  // is stored.
  auto api_key = keychain::get_api_key();
  if (!api_key || !*api_key) {
    log_capture::direct_log("WARN", "delivery", "No API key, can't report delivery status");
    co_return;
  }
  auto relay_id = keychain::get_relay_id();
  if (!relay_id) {
    log_capture::direct_log("WARN", "delivery", "No relay_id, can't report delivery status");
    co_return;
  }

  kestrun_api::OutboundAck ack{.message_id = message_id,
                               .relay_id = *relay_id,
                               .status = status,
                               .error = std::nullopt,
                               .sent_at = update.delivered_at ? *update.delivered_at
                                          : update.read_at    ? *update.read_at
                                                              : rfc3339_now(state_.clock()),
                               .bb_message_guid = update.guid,
                               .actual_service = std::nullopt};
  co_await ack_with_retries(std::move(**api_key), std::move(ack), settings_.ack);

  emit(events_, events::message_status_update(
                    {.message_id = message_id, .bb_guid = update.guid, .status = status}));
  // Forgotten whatever the acknowledgement's outcome: only a message's first receipt is
  // reported.
  state_.lock()->sent_guid_map.erase(update.guid);
  log_capture::direct_log("INFO", "delivery",
                          fmt::format("✓ Reported {} for {}", status, message_id));
}

boost::asio::awaitable<void> InboundProcessor::handle_outbound_confirmation(
    OutboundConfirmation confirmation) {
  auto normalised = phone::normalise_to_e164(confirmation.phone);
  const std::string phone = normalised ? *normalised : confirmation.phone;
  const std::string_view trimmed_body = webhook_server::trim(confirmation.body);

  const auto service =
      confirmation.chat_guid
          ? std::optional<std::string>(bluebubbles::service_label_for_chat(*confirmation.chat_guid))
          : std::nullopt;
  const auto bb_guid = non_empty(confirmation.guid);

  // What the record knows, read before the relay lock is taken: never under it.
  KnownSends known;
  if (!confirmation.temp_guid || confirmation.temp_guid->empty()) {
    if (bb_guid) {
      known.copy_owner = state_.copy_owner(*bb_guid);
    }
    if (confirmation.chat_guid) {
      known.recorded_of_text = state_.send_record()->sends_of_text(
          *confirmation.chat_guid, sent_text_hash(trimmed_body), Clock::system_time{});
    }
  }

  std::optional<PendingOutbound> matched;
  bool late_copy = false;
  bool late_copy_by_text = false;
  bool unclaimed_temp_guid = false;
  {
    auto inner = state_.lock();
    const auto now = state_.clock().now();
    auto& pending = inner->pending_outbound;
    const auto claimed = claimed_entry(*inner, confirmation, phone, trimmed_body, now, known);
    if (claimed.entry != pending.end()) {
      matched = std::move(*claimed.entry);
      pending.erase(claimed.entry);
    }

    if (matched) {
      remember_recent_send_locked(*inner, matched->phone, matched->body, confirmation.guid, now);
      // The claim is explicit: the sender of a send still under way takes it, and a missing
      // entry alone never counts as one.
      if (!matched->given_up) {
        inner->send_claims.insert_or_assign(matched->temp_guid, SendClaim{bb_guid, service});
      }
      late_copy = matched->given_up;
      // A send given up as "uncertain" matched by its text alone may have been typed on the Mac:
      // the copy is no other send's, but the send's own copy may still come.
      const bool proves_its_copy =
          !late_copy || (confirmation.temp_guid && !confirmation.temp_guid->empty());
      late_copy_by_text = late_copy && !proves_its_copy;
      if (bb_guid) {
        note_copy_owner_locked(*inner, *bb_guid, matched->message_id, now);
        for (auto& send : inner->text_sends) {
          if (send.owner == matched->message_id && proves_its_copy) {
            send.copy_known = true;
            send.may_copy_late = false;
          }
        }
      }
    } else if (claimed.ambiguous) {
      log_capture::direct_log(
          "INFO", "relay",
          fmt::format("Outbound webhook for guid={} matches a pending send of {} by its text only, "
                      "and another send of the same text may have made it — leaving it to the "
                      "senders",
                      confirmation.guid, confirmation.phone));
      co_return;
    } else {
      unclaimed_temp_guid = confirmation.temp_guid && !confirmation.temp_guid->empty();
      if (unclaimed_temp_guid) {
        // Looked for in the record below, outside the relay lock.
      } else {
        log_unmatched(*inner, confirmation, phone, trimmed_body, now);
        co_return;
      }
    }
  }

  if (unclaimed_temp_guid) {
    // The late copy of a send whose entry the reaper dropped: still that send's copy, so no
    // other send of the same text takes it, and acknowledged no second time.
    if (auto owner = state_.note_late_copy(*confirmation.temp_guid, confirmation.guid)) {
      log_late_copy(confirmation.guid, *owner);
      co_return;
    }
    log_unmatched(*state_.lock(), confirmation, phone, trimmed_body, state_.clock().now());
    co_return;
  }
  if (late_copy) {
    if (bb_guid && !late_copy_by_text) {
      (void)state_.send_record()->note_late_copy(matched->message_id, *bb_guid);
    }
    // Its sender has acknowledged it "uncertain" already: the copy is known to be its own from
    // now on, but the cloud hears one final status per message.
    log_late_copy(confirmation.guid, matched->message_id);
    co_return;
  }

  // Recorded before anything is acknowledged, so the sender finds the send settled "sent" and a
  // message offered again is acknowledged "sent" again. What the record cannot hold is not
  // acknowledged: the claim stays for the sender, which settles the send itself.
  auto recorded = state_.send_record()->settle(
      matched->message_id, RecordedOutcome{"sent", std::nullopt, bb_guid, service},
      IfUnwritten::Forget);
  if (!recorded || !*recorded) {
    log_capture::direct_log(
        "INFO", "relay",
        fmt::format("Outbound webhook for guid={} matches pending {}, but the record of sends "
                    "does not hold it ({}) — leaving it to its sender",
                    confirmation.guid, matched->message_id,
                    recorded ? std::string("no entry") : recorded.error().display()));
    co_return;
  }

  // The entry is already gone, so the outbound sender counts its send as claimed even when
  // nothing can be acknowledged here.
  auto api_key = keychain::get_api_key();
  if (!api_key || !*api_key) {
    log_capture::direct_log(
        "WARN", "relay",
        fmt::format("Outbound webhook matched pending {} but no API key available — can't ack",
                    matched->message_id));
    co_return;
  }
  auto relay_id = keychain::get_relay_id();
  if (!relay_id) {
    log_capture::direct_log(
        "WARN", "relay",
        fmt::format("Outbound webhook matched pending {} but no relay_id available — can't ack",
                    matched->message_id));
    co_return;
  }

  std::optional<std::string> sent_at;
  if (confirmation.date_created) {
    sent_at = time_format::millis_to_rfc3339(*confirmation.date_created);
  }
  kestrun_api::OutboundAck ack{.message_id = matched->message_id,
                               .relay_id = *relay_id,
                               .status = "sent",
                               .error = std::nullopt,
                               .sent_at = sent_at ? *sent_at : rfc3339_now(state_.clock()),
                               .bb_message_guid = bb_guid,
                               .actual_service = service};
  co_await ack_with_retries(std::move(**api_key), std::move(ack), settings_.ack);

  bool counted = false;
  {
    auto inner = state_.lock();
    // The outbound loop may have counted and announced this send already.
    counted = count_relayed_once_locked(*inner, matched->message_id, state_.clock().now());
    if (bb_guid) {
      inner->sent_guid_map.insert_or_assign(*bb_guid, matched->message_id);
    }
  }
  if (counted) {
    emit(events_,
         events::message_sent(events::MessageSentViaWebhook{
             .message_id = matched->message_id,
             .phone = matched->phone,
             .bb_guid = bb_guid ? std::optional<std::string_view>(*bb_guid) : std::nullopt}));
  }
  log_capture::direct_log(
      "INFO", "relay",
      fmt::format("✓ WEBHOOK_ACK_SENT {} (tempGuid={}, bb_guid={})", matched->message_id,
                  matched->temp_guid, bluebubbles::debug_form(bb_guid)));
}

boost::asio::awaitable<void> inbound_processor(EventSink& events,
                                               std::shared_ptr<webhook_server::EventChannel> queue,
                                               RelayState state,
                                               InboundProcessorSettings settings) {
  InboundProcessor processor(events, std::move(state), std::move(settings));
  co_await processor.start();
  for (;;) {
    auto [error, event] = co_await webhook_server::receive_event(*queue);
    // A closed channel and the stop marker both end the task; so does a cancelled receive.
    if (error) {
      break;
    }
    co_await processor.handle(std::move(event));
  }
  // Also when the task itself is being cancelled: its retries must not outlive it.
  co_await boost::asio::this_coro::reset_cancellation_state();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_await processor.stop();
}

}  // namespace vessaro::relay
