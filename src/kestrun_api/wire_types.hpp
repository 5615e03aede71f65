#pragma once

// The JSON records exchanged with the Kestrun cloud: the bodies the relay sends, the replies it
// reads, and the error body of a failed reply. Readers are strict (see json/reader.hpp): any
// error rejects the whole reply, and its text names the member. Writers emit compact JSON with
// the members in a fixed order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessaro::kestrun_api {

// ---- Sent to the cloud -------------------------------------------------------------------------

// The outcome of one outbound message.
struct OutboundAck {
  std::string message_id;
  std::string relay_id;
  // "sent", "failed", "uncertain", "skipped_non_imessage", "delivered" or "read".
  std::string status;
  std::optional<std::string> error;            // null when absent
  std::string sent_at;                         // cloud-bound RFC 3339 time
  std::optional<std::string> bb_message_guid;  // left out when absent
  std::optional<std::string> actual_service;   // left out when absent

  friend bool operator==(const OutboundAck&, const OutboundAck&) = default;
};

struct InboundAttachment {
  std::optional<std::string> storage_path;  // null when absent (the upload failed)
  std::string mime_type;
  std::string filename;
  std::int64_t size_bytes = 0;
  std::string media_category;  // "photo", "video", "voice_memo" or "other"

  friend bool operator==(const InboundAttachment&, const InboundAttachment&) = default;
};

// One message received on this Mac.
struct InboundMessageRequest {
  std::string phone;  // E.164 or an e-mail handle
  std::string body;
  std::string timestamp;  // cloud-bound RFC 3339 time
  std::string relay_id;
  std::optional<std::vector<InboundAttachment>> attachments;  // left out when absent
  std::optional<std::string> bb_guid;                         // left out when absent

  friend bool operator==(const InboundMessageRequest&, const InboundMessageRequest&) = default;
};

// The answer to one iMessage-availability check: exactly one of `result` and `error`.
struct ImessageCheckAck {
  std::string check_id;
  std::string relay_id;
  std::optional<std::string> result;  // "imessage" or "sms"; left out when absent
  std::optional<std::string> error;   // left out when absent

  friend bool operator==(const ImessageCheckAck&, const ImessageCheckAck&) = default;
};

// ---- Read from the cloud and written to the UI --------------------------------------------------

struct FlowInfo {
  std::string id;
  std::string name;
  std::uint32_t lead_count = 0;

  friend bool operator==(const FlowInfo&, const FlowInfo&) = default;
};

struct PingResponse {
  std::string org_id;
  std::string org_name;
  std::vector<FlowInfo> flows;
  std::optional<std::string> relay_phone;  // left out when absent

  friend bool operator==(const PingResponse&, const PingResponse&) = default;
};

struct OutboundAttachment {
  std::optional<std::string> download_url;
  std::optional<std::string> mime_type;
  std::optional<std::string> filename;
  std::optional<std::string> storage_path;
  std::optional<std::string> media_category;
  std::optional<std::int64_t> size_bytes;

  friend bool operator==(const OutboundAttachment&, const OutboundAttachment&) = default;
};

// One message that the cloud wants sent.
struct OutboundMessage {
  std::string message_id;
  std::optional<std::string> lead_id;
  std::optional<std::string> lead_name;
  std::string phone;  // as the cloud gives it
  std::string body;
  std::optional<std::string> queued_at;
  // The requested service: "sms", "imessage" or any other text, compared without regard to case.
  std::string type;
  std::optional<std::vector<OutboundAttachment>> attachments;
  bool imessage_gated = false;
  bool alert = false;

  friend bool operator==(const OutboundMessage&, const OutboundMessage&) = default;
};

struct LeadInfo {
  std::string id;
  std::string name;
  std::optional<std::string> phone;
  std::string flow_id;
  std::string flow_name;
  std::string status_name;
  bool needs_reply = false;
  std::uint32_t responded_count = 0;
  std::optional<std::string> last_message_preview;
  std::optional<std::string> last_message_at;

  friend bool operator==(const LeadInfo&, const LeadInfo&) = default;
};

struct LeadsResponse {
  std::vector<LeadInfo> leads;
  std::optional<std::string> next_cursor;

  friend bool operator==(const LeadsResponse&, const LeadsResponse&) = default;
};

struct HistoryMessageAttachment {
  std::optional<std::string> storage_path;
  std::optional<std::string> download_url;
  std::optional<std::string> mime_type;
  std::optional<std::string> filename;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::string> media_category;

  friend bool operator==(const HistoryMessageAttachment&,
                         const HistoryMessageAttachment&) = default;
};

struct HistoryMessage {
  std::string id;
  std::string direction;  // the UI knows "inbound" and "outbound"
  std::string body;
  std::string phone;
  std::optional<std::string> timestamp;
  std::string status;
  std::optional<std::string> type;
  std::optional<std::vector<HistoryMessageAttachment>> attachments;

  friend bool operator==(const HistoryMessage&, const HistoryMessage&) = default;
};

struct MessageHistoryResponse {
  std::vector<HistoryMessage> messages;
  bool has_more = false;

  friend bool operator==(const MessageHistoryResponse&, const MessageHistoryResponse&) = default;
};

// ---- Only read
// -----------------------------------------------------------------------------------

struct AckResponse {
  bool ok = false;
  bool already_acked = false;

  friend bool operator==(const AckResponse&, const AckResponse&) = default;
};

struct InboundMessageResponse {
  std::string status;  // "ok", "duplicate", "unmatched" or another text of the cloud
  std::optional<bool> matched;
  std::optional<std::string> lead_id;
  std::optional<std::string> flow_id;
  std::optional<std::string> lead_name;
  std::optional<std::string> message;
  std::optional<std::string> phone_normalized;
  std::optional<std::uint32_t> flows_searched;
  std::optional<std::uint32_t> leads_checked;

  friend bool operator==(const InboundMessageResponse&, const InboundMessageResponse&) = default;
};

struct MediaUploadResponse {
  std::string storage_path;
  std::optional<std::string> download_url;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> size_bytes;

  friend bool operator==(const MediaUploadResponse&, const MediaUploadResponse&) = default;
};

struct ImessageCheckRequest {
  std::string check_id;
  std::string org_id;
  std::string phone;
  std::optional<std::string> flow_id;
  std::optional<std::string> lead_id;
  std::optional<std::string> reason;

  friend bool operator==(const ImessageCheckRequest&, const ImessageCheckRequest&) = default;
};

struct ImessageCheckBatchResponse {
  std::vector<ImessageCheckRequest> checks;

  friend bool operator==(const ImessageCheckBatchResponse&,
                         const ImessageCheckBatchResponse&) = default;
};

// The reply of `get_outbound_pending`.
struct OutboundPendingWrapper {
  std::vector<OutboundMessage> messages;

  friend bool operator==(const OutboundPendingWrapper&, const OutboundPendingWrapper&) = default;
};

// The reply of `get_watch_phones` (the same endpoint; its other members are skipped).
struct WatchPhonesWrapper {
  std::vector<std::string> watch_phones;

  friend bool operator==(const WatchPhonesWrapper&, const WatchPhonesWrapper&) = default;
};

// The body of a failed reply.
struct ErrorBody {
  std::optional<std::string> error;  // a machine code, compared exactly
  std::optional<std::string> message;
  std::optional<std::uint64_t> retry_after;  // seconds

  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

// ---- Readers -----------------------------------------------------------------------------------

// One whole reply as T, strictly: a JSON object with nothing after it, no member twice, every
// required member present and every member of its type. The error text names the member.
// Defined for every record above except the four that are only sent.
template <typename T>
std::expected<T, std::string> from_json_text(std::string_view text);

// A failed reply's body as far as it decodes: a body that is not such an object (HTML, empty,
// a `retry_after` that is not a non-negative integer) gives all three members absent.
ErrorBody read_error_body(std::string_view text);

// ---- Writers (compact JSON, members in their fixed order)
// ----------------------------------------

std::string to_json(const OutboundAck& ack);
std::string to_json(const InboundMessageRequest& request);
std::string to_json(const InboundAttachment& attachment);
std::string to_json(const ImessageCheckAck& ack);
std::string to_json(const FlowInfo& flow);
std::string to_json(const PingResponse& ping);
std::string to_json(const OutboundAttachment& attachment);
std::string to_json(const OutboundMessage& message);
std::string to_json(const std::vector<OutboundMessage>& messages);
std::string to_json(const LeadInfo& lead);
std::string to_json(const LeadsResponse& leads);
std::string to_json(const HistoryMessageAttachment& attachment);
std::string to_json(const HistoryMessage& message);
std::string to_json(const MessageHistoryResponse& history);

}  // namespace vessaro::kestrun_api
