#include "relay/events.hpp"

#include <cctype>

#include <nlohmann/json.hpp>

namespace vessaro::relay::events {
namespace {

// nlohmann::json keeps object members in a std::map, so the keys come out in ascending byte
// order at every depth whatever order they went in.
using Payload = nlohmann::json;

// Only an absent value becomes null; a present but empty text stays an empty string.
Payload text_or_null(std::optional<std::string_view> value) {
  return value ? Payload(std::string(*value)) : Payload(nullptr);
}

// A count of 0 is written as 0, which keeps it distinct from a count that was not given.
Payload count_or_null(std::optional<std::uint64_t> value) {
  return value ? Payload(*value) : Payload(nullptr);
}

Event make(std::string_view name, const Payload& payload) {
  // An indent of -1 puts the whole payload on one line. The replace handler writes the Unicode
  // replacement character for bytes that are not valid UTF-8; the default handler would throw, and
  // the texts here include error messages and data from outside.
  return Event{std::string(name), payload.dump(-1, ' ', false, Payload::error_handler_t::replace)};
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, and a plain char above 127 may be negative.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower;
}

}  // namespace

Event ping_ok(const kestrun_api::PingResponse& ping) {
  // Starting from an explicit array makes a reply without flows come out as [] and not as null.
  Payload flows = Payload::array();
  for (const auto& flow : ping.flows) {
    // A braced list whose entries are all pairs that begin with a string becomes an object, and
    // push_back adds it as one element. The builders below rely on the same rule.
    flows.push_back(Payload{{"id", flow.id}, {"lead_count", flow.lead_count}, {"name", flow.name}});
  }
  return make(kPingOk, Payload{{"flows", std::move(flows)},
                               {"org_id", ping.org_id},
                               {"org_name", ping.org_name},
                               {"relay_phone", text_or_null(ping.relay_phone)}});
}

Event auth_error() {
  // Even a single pair in double braces makes an object, here {"error":"auth"}.
  return make(kAuthError, Payload{{"error", "auth"}});
}

Event connection_error(std::string_view error) {
  return make(kConnectionError, Payload{{"error", std::string(error)}});
}

Event rate_limited(std::uint64_t retry_after_secs) {
  // The figure is written as given; the minimum of one second belongs to the loop's wait and is
  // not applied here.
  return make(kRateLimited, Payload{{"retry_after", retry_after_secs}});
}

Event outbound_pending(std::uint64_t count) {
  return make(kOutboundPending, Payload{{"count", count}});
}

// An empty GUID passes through as an empty string here, unlike in the overload below.
Event message_sent(const MessageSent& sent) {
  return make(kMessageSent, Payload{{"actual_service", text_or_null(sent.actual_service)},
                                    {"bb_guid", text_or_null(sent.bb_guid)},
                                    {"message_id", std::string(sent.message_id)},
                                    {"phone", std::string(sent.phone)},
                                    {"type", std::string(sent.type)}});
}

Event message_sent(const MessageSentViaWebhook& sent) {
  // BlueBubbles' event may carry an empty GUID; the UI is told there is none.
  Payload bb_guid = sent.bb_guid && !sent.bb_guid->empty() ? Payload(std::string(*sent.bb_guid))
                                                           : Payload(nullptr);
  // Shares its event name with the overload above but has other keys: "via" is present, while
  // "type" and "actual_service" are not, so a reader cannot count on those two.
  return make(kMessageSent, Payload{{"bb_guid", std::move(bb_guid)},
                                    {"message_id", std::string(sent.message_id)},
                                    {"phone", std::string(sent.phone)},
                                    {"via", "webhook"}});
}

Event message_skipped(std::string_view message_id, std::string_view phone) {
  return make(kMessageSkipped, Payload{{"message_id", std::string(message_id)},
                                       {"phone", std::string(phone)},
                                       {"reason", "non_imessage"}});
}

Event message_uncertain(std::string_view message_id, std::string_view phone) {
  // The reason is a fixed text, as in the skipped event above, so callers supply only the message
  // and the phone.
  return make(kMessageUncertain, Payload{{"message_id", std::string(message_id)},
                                         {"phone", std::string(phone)},
                                         {"reason", "bb_timeout_unverified"}});
}

Event message_failed(std::string_view message_id, std::string_view error) {
  return make(kMessageFailed,
              Payload{{"error", std::string(error)}, {"message_id", std::string(message_id)}});
}

Event bb_connected() {
  // An explicit empty object gives {}; a default-constructed value would be written as null.
  return make(kBbConnected, Payload::object());
}

Event bb_disconnected(std::string_view error) {
  return make(kBbDisconnected, Payload{{"error", std::string(error)}});
}

Event inbound_relayed(const InboundRelayed& relayed) {
  return make(kInboundRelayed, Payload{{"lead_id", text_or_null(relayed.lead_id)},
                                       {"lead_name", text_or_null(relayed.lead_name)},
                                       {"phone", std::string(relayed.phone)},
                                       {"status", std::string(relayed.status)}});
}

Event inbound_unmatched(const InboundUnmatched& unmatched) {
  // Only the phone is certain to hold a value; the two counts and the message may each be null.
  return make(kInboundUnmatched,
              Payload{{"flows_searched", count_or_null(unmatched.flows_searched)},
                      {"leads_checked", count_or_null(unmatched.leads_checked)},
                      {"message", text_or_null(unmatched.message)},
                      {"phone", std::string(unmatched.phone)}});
}

Event inbound_failed(std::string_view phone, std::string_view error) {
  return make(kInboundFailed,
              Payload{{"error", std::string(error)}, {"phone", std::string(phone)}});
}

Event message_status_update(const MessageStatusUpdate& update) {
  // The status is copied without a check, so the caller has to pass one of the expected words.
  return make(kMessageStatusUpdate, Payload{{"bb_guid", std::string(update.bb_guid)},
                                            {"message_id", std::string(update.message_id)},
                                            {"status", std::string(update.status)}});
}

Event imessage_check_batch(std::uint64_t count) {
  return make(kImessageCheckBatch, Payload{{"count", count}});
}

Event imessage_check_done(const ImessageCheckDone& done) {
  // Only the result is lowered, so "iMessage" goes out as "imessage" and "SMS" as "sms"; the
  // identifiers and the phone keep their case.
  return make(kImessageCheckDone, Payload{{"check_id", std::string(done.check_id)},
                                          {"from_cache", done.from_cache},
                                          {"lead_id", text_or_null(done.lead_id)},
                                          {"phone", std::string(done.phone)},
                                          {"result", ascii_lower(done.result)}});
}

Event webhook_error(std::optional<std::string_view> error) {
  return make(kWebhookError, Payload{{"error", text_or_null(error)}});
}

}  // namespace vessaro::relay::events
