#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun_api/wire_types.hpp"

namespace vessaro::relay {

// Where the relay tells the UI what happened. The shell delivers to the window; a failed
// delivery is its own business: the relay goes on as if it had arrived.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, std::string_view payload) = 0;
};

// A named event with its payload as JSON text: one object whose keys (and those of any object
// inside it) are in ascending byte order, absent values written as null.
struct Event {
  std::string name;
  std::string payload;

  friend bool operator==(const Event&, const Event&) = default;
};

// Emission never takes the relay lock: build the event after the state is updated and the lock
// released, then emit.
inline void emit(EventSink& sink, const Event& event) {
  sink.emit(event.name, event.payload);
}

namespace events {

inline constexpr std::string_view kPingOk = "relay:ping_ok";
inline constexpr std::string_view kAuthError = "relay:auth_error";
inline constexpr std::string_view kConnectionError = "relay:connection_error";
inline constexpr std::string_view kRateLimited = "relay:rate_limited";
inline constexpr std::string_view kOutboundPending = "relay:outbound_pending";
inline constexpr std::string_view kMessageSent = "relay:message_sent";
inline constexpr std::string_view kMessageSkipped = "relay:message_skipped";
inline constexpr std::string_view kMessageUncertain = "relay:message_uncertain";
inline constexpr std::string_view kMessageFailed = "relay:message_failed";
inline constexpr std::string_view kBbConnected = "relay:bb_connected";
inline constexpr std::string_view kBbDisconnected = "relay:bb_disconnected";
inline constexpr std::string_view kInboundRelayed = "relay:inbound_relayed";
inline constexpr std::string_view kInboundUnmatched = "relay:inbound_unmatched";
inline constexpr std::string_view kInboundFailed = "relay:inbound_failed";
inline constexpr std::string_view kMessageStatusUpdate = "relay:message_status_update";
inline constexpr std::string_view kImessageCheckBatch = "relay:imessage_check_batch";
inline constexpr std::string_view kImessageCheckDone = "relay:imessage_check_done";
inline constexpr std::string_view kWebhookError = "relay:webhook_error";

// The flows in the reply's order, each with the keys `id`, `lead_count`, `name`.
Event ping_ok(const kestrun_api::PingResponse& ping);

Event auth_error();
Event connection_error(std::string_view error);
Event rate_limited(std::uint64_t retry_after_secs);
Event outbound_pending(std::uint64_t count);

// The outbound loop's announcement of a send the sender reported as done.
struct MessageSent {
  std::string_view message_id;
  std::string_view phone;  // as the cloud gave it
  std::string_view type;   // as the cloud gave it
  std::optional<std::string_view> actual_service;
  std::optional<std::string_view> bb_guid;
};
Event message_sent(const MessageSent& sent);

// The inbound processor's announcement of a send confirmed by BlueBubbles' own copy.
struct MessageSentViaWebhook {
  std::string_view message_id;
  std::string_view phone;                   // as recorded with the pending send
  std::optional<std::string_view> bb_guid;  // an empty one is written as null
};
Event message_sent(const MessageSentViaWebhook& sent);

Event message_skipped(std::string_view message_id, std::string_view phone);
Event message_uncertain(std::string_view message_id, std::string_view phone);
Event message_failed(std::string_view message_id, std::string_view error);
Event bb_connected();
Event bb_disconnected(std::string_view error);

struct InboundRelayed {
  std::string_view phone;
  std::string_view status;
  std::optional<std::string_view> lead_id;
  std::optional<std::string_view> lead_name;
};
Event inbound_relayed(const InboundRelayed& relayed);

struct InboundUnmatched {
  std::string_view phone;
  std::optional<std::uint64_t> flows_searched;
  std::optional<std::uint64_t> leads_checked;
  std::optional<std::string_view> message;
};
Event inbound_unmatched(const InboundUnmatched& unmatched);

Event inbound_failed(std::string_view phone, std::string_view error);

struct MessageStatusUpdate {
  std::string_view message_id;
  std::string_view bb_guid;
  std::string_view status;  // "delivered" or "read"
};
Event message_status_update(const MessageStatusUpdate& update);

Event imessage_check_batch(std::uint64_t count);

struct ImessageCheckDone {
  std::string_view check_id;
  std::string_view phone;  // as the check gave it
  std::optional<std::string_view> lead_id;
  bool from_cache = false;
  std::string_view result;  // "imessage" or "sms", whatever case the source used
};
Event imessage_check_done(const ImessageCheckDone& done);

// Start-up could not bind the webhook port and keeps trying (`error`: why, as the status gives
// it), or, with null, bound it after all: a window opened before either learns it here.
Event webhook_error(std::optional<std::string_view> error);

}  // namespace events
}  // namespace vessaro::relay
