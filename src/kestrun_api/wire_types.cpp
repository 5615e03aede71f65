/*
 * Converts the cloud's records between JSON text and C++ structs. On the way in, from_json_text
 * passes the text to json::read_text, and the read_json overload for the record states which keys
 * must be there, which may be absent and which get a default. On the way out, to_json goes through
 * compact, which builds an ordered tree with json::write_value and the write_json overloads and
 * then prints it on one line. Records nest in both directions, so a list inside a record is
 * handled by the overload of its element type. The functions share no mutable state; the key names
 * and their order are the wire format.
 */
#include "kestrun_api/wire_types.hpp"

#include <type_traits>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace vessaro::kestrun_api {

using json::ObjectReader;
using json::ObjectWriter;
using json::read_object;
using json::ReadResult;
using std::string;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// ---- Readers, found by json::read_value through argument-dependent lookup -----------------------

// Only records read from the cloud have readers; `to_json` is the only direction for the others.

ReadResult<FlowInfo> read_json(const Json& value, std::type_identity<FlowInfo>) {
  // C++ cannot overload on the return type, so the unused type_identity argument selects the
  // reader. It also makes the overload visible from the json namespace, because the record named
  // in it belongs to this one.
  return read_object<FlowInfo>(value, "struct FlowInfo", [](ObjectReader& r, FlowInfo& out) {
    out.id = r.required<string>("id");
    out.name = r.required<string>("name");
    out.lead_count = r.required<std::uint32_t>("lead_count");
  });
}

// The flows key is required, so an organisation without flows has to arrive with an empty list;
// leaving the key out makes the ping fail to decode. Each element goes through the FlowInfo reader
// above.
ReadResult<PingResponse> read_json(const Json& value, std::type_identity<PingResponse>) {
  return read_object<PingResponse>(value, "struct PingResponse",
                                   [](ObjectReader& r, PingResponse& out) {
                                     out.org_id = r.required<string>("org_id");
                                     out.org_name = r.required<string>("org_name");
                                     out.flows = r.required<std::vector<FlowInfo>>("flows");
                                     out.relay_phone = r.optional<string>("relay_phone");
                                   });
}

ReadResult<OutboundAttachment> read_json(const Json& value,
                                         std::type_identity<OutboundAttachment>) {
  // Every key is optional, so even an empty object decodes, to an attachment with no value in any
  // field. Code that uses one has to test each field it needs.
  return read_object<OutboundAttachment>(
      value, "struct OutboundAttachment", [](ObjectReader& r, OutboundAttachment& out) {
        out.download_url = r.optional<string>("download_url");
        out.mime_type = r.optional<string>("mime_type");
        out.filename = r.optional<string>("filename");
        out.storage_path = r.optional<string>("storage_path");
        out.media_category = r.optional<string>("media_category");
        out.size_bytes = r.optional<std::int64_t>("size_bytes");
      });
}

ReadResult<OutboundMessage> read_json(const Json& value, std::type_identity<OutboundMessage>) {
  // Only message_id and phone are required. For body and type the struct cannot tell a missing key
  // from an empty string, and for the two flags it cannot tell missing from false. The optional
  // fields do keep that difference: no attachments key and an empty list stay distinct.
  return read_object<OutboundMessage>(
      value, "struct OutboundMessage", [](ObjectReader& r, OutboundMessage& out) {
        out.message_id = r.required<string>("message_id");
        out.lead_id = r.optional<string>("lead_id");
        out.lead_name = r.optional<string>("lead_name");
        out.phone = r.required<string>("phone");
        out.body = r.with_default<string>("body", "");
        out.queued_at = r.optional<string>("queued_at");
        out.type = r.with_default<string>("type", "");
        out.attachments = r.optional<std::vector<OutboundAttachment>>("attachments");
        out.imessage_gated = r.with_default<bool>("imessage_gated", false);
        out.alert = r.with_default<bool>("alert", false);
      });
}

ReadResult<LeadInfo> read_json(const Json& value, std::type_identity<LeadInfo>) {
  // Just phone, last_message_preview and last_message_at may be missing. A lead without any of the
  // other keys does not decode, so a change of one of them to optional also has to reach the
  // struct and the writer below.
  return read_object<LeadInfo>(value, "struct LeadInfo", [](ObjectReader& r, LeadInfo& out) {
    out.id = r.required<string>("id");
    out.name = r.required<string>("name");
    out.phone = r.optional<string>("phone");
    out.flow_id = r.required<string>("flow_id");
    out.flow_name = r.required<string>("flow_name");
    out.status_name = r.required<string>("status_name");
    out.needs_reply = r.required<bool>("needs_reply");
    out.responded_count = r.required<std::uint32_t>("responded_count");
    out.last_message_preview = r.optional<string>("last_message_preview");
    out.last_message_at = r.optional<string>("last_message_at");
  });
}

ReadResult<LeadsResponse> read_json(const Json& value, std::type_identity<LeadsResponse>) {
  // The list is required even when empty, while a missing next_cursor is an ordinary reply and
  // leaves the field without a value.
  return read_object<LeadsResponse>(value, "struct LeadsResponse",
                                    [](ObjectReader& r, LeadsResponse& out) {
                                      out.leads = r.required<std::vector<LeadInfo>>("leads");
                                      out.next_cursor = r.optional<string>("next_cursor");
                                    });
}

ReadResult<HistoryMessageAttachment> read_json(const Json& value,
                                               std::type_identity<HistoryMessageAttachment>) {
  // Reads the same six keys as OutboundAttachment, all optional here too, but stays a type of its
  // own because its writer puts them in a different order.
  return read_object<HistoryMessageAttachment>(
      value, "struct HistoryMessageAttachment", [](ObjectReader& r, HistoryMessageAttachment& out) {
        out.storage_path = r.optional<string>("storage_path");
        out.download_url = r.optional<string>("download_url");
        out.mime_type = r.optional<string>("mime_type");
        out.filename = r.optional<string>("filename");
        out.size_bytes = r.optional<std::int64_t>("size_bytes");
        out.media_category = r.optional<string>("media_category");
      });
}

ReadResult<HistoryMessage> read_json(const Json& value, std::type_identity<HistoryMessage>) {
  // A missing type stays absent here, whereas OutboundMessage turns it into an empty string. A
  // missing body becomes an empty string in both.
  return read_object<HistoryMessage>(
      value, "struct HistoryMessage", [](ObjectReader& r, HistoryMessage& out) {
        out.id = r.required<string>("id");
        out.direction = r.required<string>("direction");
        out.body = r.with_default<string>("body", "");
        out.phone = r.required<string>("phone");
        out.timestamp = r.optional<string>("timestamp");
        out.status = r.required<string>("status");
        out.type = r.optional<string>("type");
        out.attachments = r.optional<std::vector<HistoryMessageAttachment>>("attachments");
      });
}

ReadResult<MessageHistoryResponse> read_json(const Json& value,
                                             std::type_identity<MessageHistoryResponse>) {
  // Both keys are required: without has_more the reply is refused instead of being taken for the
  // last page.
  return read_object<MessageHistoryResponse>(
      value, "struct MessageHistoryResponse", [](ObjectReader& r, MessageHistoryResponse& out) {
        out.messages = r.required<std::vector<HistoryMessage>>("messages");
        out.has_more = r.required<bool>("has_more");
      });
}

ReadResult<AckResponse> read_json(const Json& value, std::type_identity<AckResponse>) {
  // Both flags default to false, so an empty object decodes to ok false. That is a successful
  // decode, and acknowledge_outbound then returns it instead of its own ok true, which is kept for
  // bodies that cannot be decoded.
  return read_object<AckResponse>(
      value, "struct AckResponse", [](ObjectReader& r, AckResponse& out) {
        out.ok = r.with_default<bool>("ok", false);
        out.already_acked = r.with_default<bool>("already_acked", false);
      });
}

ReadResult<InboundMessageResponse> read_json(const Json& value,
                                             std::type_identity<InboundMessageResponse>) {
  // Only status is required. The other fields are optional so that a caller can tell a value that
  // was not reported from a real one, for example flows_searched absent from flows_searched 0.
  return read_object<InboundMessageResponse>(
      value, "struct InboundMessageResponse", [](ObjectReader& r, InboundMessageResponse& out) {
        out.status = r.required<string>("status");
        out.matched = r.optional<bool>("matched");
        out.lead_id = r.optional<string>("lead_id");
        out.flow_id = r.optional<string>("flow_id");
        out.lead_name = r.optional<string>("lead_name");
        out.message = r.optional<string>("message");
        out.phone_normalized = r.optional<string>("phone_normalized");
        out.flows_searched = r.optional<std::uint32_t>("flows_searched");
        out.leads_checked = r.optional<std::uint32_t>("leads_checked");
      });
}

ReadResult<MediaUploadResponse> read_json(const Json& value,
                                          std::type_identity<MediaUploadResponse>) {
  // storage_path is the one key an upload reply cannot do without; a 2xx reply lacking it reaches
  // the caller of upload_media as a Network error.
  return read_object<MediaUploadResponse>(value, "struct MediaUploadResponse",
                                          [](ObjectReader& r, MediaUploadResponse& out) {
                                            out.storage_path = r.required<string>("storage_path");
                                            out.download_url = r.optional<string>("download_url");
                                            out.mime_type = r.optional<string>("mime_type");
                                            out.size_bytes = r.optional<std::int64_t>("size_bytes");
                                          });
}

ReadResult<ImessageCheckRequest> read_json(const Json& value,
                                           std::type_identity<ImessageCheckRequest>) {
  // The check, the organisation and the phone are required; flow_id, lead_id and reason may be
  // missing, so a check need not belong to a lead.
  return read_object<ImessageCheckRequest>(value, "struct ImessageCheckRequest",
                                           [](ObjectReader& r, ImessageCheckRequest& out) {
                                             out.check_id = r.required<string>("check_id");
                                             out.org_id = r.required<string>("org_id");
                                             out.phone = r.required<string>("phone");
                                             out.flow_id = r.optional<string>("flow_id");
                                             out.lead_id = r.optional<string>("lead_id");
                                             out.reason = r.optional<string>("reason");
                                           });
}

ReadResult<ImessageCheckBatchResponse> read_json(const Json& value,
                                                 std::type_identity<ImessageCheckBatchResponse>) {
  // With nothing pending the reply still has to hold an empty checks list. A missing key is a
  // decoding error, which get_imessage_checks_pending returns as a Network error.
  return read_object<ImessageCheckBatchResponse>(
      value, "struct ImessageCheckBatchResponse",
      [](ObjectReader& r, ImessageCheckBatchResponse& out) {
        out.checks = r.required<std::vector<ImessageCheckRequest>>("checks");
      });
}

ReadResult<OutboundPendingWrapper> read_json(const Json& value,
                                             std::type_identity<OutboundPendingWrapper>) {
  // Exists only to unpack the reply of get_outbound_pending, which returns the list inside it. It
  // gives read_object the same "struct Wrapper" name as the next reader, so that name alone does
  // not tell the two apart.
  return read_object<OutboundPendingWrapper>(
      value, "struct Wrapper", [](ObjectReader& r, OutboundPendingWrapper& out) {
        out.messages = r.required<std::vector<OutboundMessage>>("messages");
      });
}

ReadResult<WatchPhonesWrapper> read_json(const Json& value,
                                         std::type_identity<WatchPhonesWrapper>) {
  // The counterpart for get_watch_phones. Here the key has a default, so a reply without it means
  // no phones to watch and is not an error.
  return read_object<WatchPhonesWrapper>(
      value, "struct Wrapper", [](ObjectReader& r, WatchPhonesWrapper& out) {
        out.watch_phones = r.with_default<std::vector<string>>("watch_phones", {});
      });
}

ReadResult<ErrorBody> read_json(const Json& value, std::type_identity<ErrorBody>) {
  // All three keys are optional, so an error reply that carries only some of them still decodes
  // and handle_error_response can use what is there.
  return read_object<ErrorBody>(value, "struct ErrorBody", [](ObjectReader& r, ErrorBody& out) {
    out.error = r.optional<string>("error");
    out.message = r.optional<string>("message");
    out.retry_after = r.optional<std::uint64_t>("retry_after");
  });
}

// The template body lives in this source file, so other source files can link only against the
// types instantiated below. A new readable record needs both a read_json overload and a line in
// that list.
template <typename T>
std::expected<T, std::string> from_json_text(std::string_view text) {
  return json::read_text<T>(text);
}

// FlowInfo is normally read as part of a ping; its own instantiation lets it be decoded from
// separate text as well.
template std::expected<FlowInfo, string> from_json_text<FlowInfo>(std::string_view);
template std::expected<PingResponse, string> from_json_text<PingResponse>(std::string_view);
template std::expected<OutboundAttachment, string> from_json_text<OutboundAttachment>(
    std::string_view);
template std::expected<OutboundMessage, string> from_json_text<OutboundMessage>(std::string_view);
template std::expected<LeadInfo, string> from_json_text<LeadInfo>(std::string_view);
template std::expected<LeadsResponse, string> from_json_text<LeadsResponse>(std::string_view);
template std::expected<HistoryMessageAttachment, string> from_json_text<HistoryMessageAttachment>(
    std::string_view);
template std::expected<HistoryMessage, string> from_json_text<HistoryMessage>(std::string_view);
template std::expected<MessageHistoryResponse, string> from_json_text<MessageHistoryResponse>(
    std::string_view);
template std::expected<AckResponse, string> from_json_text<AckResponse>(std::string_view);
template std::expected<InboundMessageResponse, string> from_json_text<InboundMessageResponse>(
    std::string_view);
template std::expected<MediaUploadResponse, string> from_json_text<MediaUploadResponse>(
    std::string_view);
template std::expected<ImessageCheckRequest, string> from_json_text<ImessageCheckRequest>(
    std::string_view);
template std::expected<ImessageCheckBatchResponse, string>
    from_json_text<ImessageCheckBatchResponse>(std::string_view);
// The wrappers are instantiated too, because operations.cpp decodes them through fetch.
template std::expected<OutboundPendingWrapper, string> from_json_text<OutboundPendingWrapper>(
    std::string_view);
template std::expected<WatchPhonesWrapper, string> from_json_text<WatchPhonesWrapper>(
    std::string_view);
template std::expected<ErrorBody, string> from_json_text<ErrorBody>(std::string_view);

// Cannot report a failure: a body that does not decode, such as an HTML page or empty text, gives
// a record with every field absent. A 500 with such a body then ends up as "Unknown error", and a
// 429 gets the default wait of 5.
ErrorBody read_error_body(std::string_view text) {
  return from_json_text<ErrorBody>(text).value_or(ErrorBody{});
}

// ---- Writers, found by json::write_value through argument-dependent lookup ----------------------

OrderedJson write_json(const OutboundAck& ack) {
  // The calls below fix the key order, since the ordered tree keeps insertion order. The optional
  // fields follow two rules: error is always present and null when there is none, while
  // bb_message_guid and actual_service vanish when absent. An acknowledgement with none of the
  // three has "error":null and ends with sent_at.
  return ObjectWriter()
      .member("message_id", ack.message_id)
      .member("relay_id", ack.relay_id)
      .member("status", ack.status)
      .null_when_absent("error", ack.error)
      .member("sent_at", ack.sent_at)
      .left_out_when_absent("bb_message_guid", ack.bb_message_guid)
      .left_out_when_absent("actual_service", ack.actual_service)
      .take();
}

// Only storage_path can be null; the other four keys always carry a value. Reached mostly as an
// element of the attachments list in InboundMessageRequest.
OrderedJson write_json(const InboundAttachment& attachment) {
  return ObjectWriter()
      .null_when_absent("storage_path", attachment.storage_path)
      .member("mime_type", attachment.mime_type)
      .member("filename", attachment.filename)
      .member("size_bytes", attachment.size_bytes)
      .member("media_category", attachment.media_category)
      .take();
}

// An absent attachments list leaves the key out, but a present and empty one is written as []. The
// elements go through the InboundAttachment writer above.
OrderedJson write_json(const InboundMessageRequest& request) {
  return ObjectWriter()
      .member("phone", request.phone)
      .member("body", request.body)
      .member("timestamp", request.timestamp)
      .member("relay_id", request.relay_id)
      .left_out_when_absent("attachments", request.attachments)
      .left_out_when_absent("bb_guid", request.bb_guid)
      .take();
}

// The writer does not demand that result or error be set: with neither, the object holds just
// check_id and relay_id, and with both it holds all four keys. Choosing a sensible combination is
// up to the caller.
OrderedJson write_json(const ImessageCheckAck& ack) {
  return ObjectWriter()
      .member("check_id", ack.check_id)
      .member("relay_id", ack.relay_id)
      .left_out_when_absent("result", ack.result)
      .left_out_when_absent("error", ack.error)
      .take();
}

// Serves both on its own and as the element writer for the flows list of a ping.
OrderedJson write_json(const FlowInfo& flow) {
  return ObjectWriter()
      .member("id", flow.id)
      .member("name", flow.name)
      .member("lead_count", flow.lead_count)
      .take();
}

// relay_phone is dropped when absent, unlike the optional fields of the other records that are
// both read and written here, which become null. Anything that consumes this text has to accept a
// missing key.
OrderedJson write_json(const PingResponse& ping) {
  return ObjectWriter()
      .member("org_id", ping.org_id)
      .member("org_name", ping.org_name)
      .member("flows", ping.flows)
      .left_out_when_absent("relay_phone", ping.relay_phone)
      .take();
}

// All six keys are written every time, so an attachment decoded from an empty object comes back as
// six nulls and not as an empty object.
OrderedJson write_json(const OutboundAttachment& attachment) {
  return ObjectWriter()
      .null_when_absent("download_url", attachment.download_url)
      .null_when_absent("mime_type", attachment.mime_type)
      .null_when_absent("filename", attachment.filename)
      .null_when_absent("storage_path", attachment.storage_path)
      .null_when_absent("media_category", attachment.media_category)
      .null_when_absent("size_bytes", attachment.size_bytes)
      .take();
}

// Writes ten keys whatever the message holds. Defaults filled in by the reader become visible: a
// message that arrived without a body leaves with "body":"". An absent attachments list is null
// and an empty one is []. The flags take the integral branch of write_value, which still gives
// true or false and not 1 or 0.
OrderedJson write_json(const OutboundMessage& message) {
  return ObjectWriter()
      .member("message_id", message.message_id)
      .null_when_absent("lead_id", message.lead_id)
      .null_when_absent("lead_name", message.lead_name)
      .member("phone", message.phone)
      .member("body", message.body)
      .null_when_absent("queued_at", message.queued_at)
      .member("type", message.type)
      .null_when_absent("attachments", message.attachments)
      .member("imessage_gated", message.imessage_gated)
      .member("alert", message.alert)
      .take();
}

// The three fields that the reader lets be missing are the three that can be null here; the
// remaining seven always have a value.
OrderedJson write_json(const LeadInfo& lead) {
  return ObjectWriter()
      .member("id", lead.id)
      .member("name", lead.name)
      .null_when_absent("phone", lead.phone)
      .member("flow_id", lead.flow_id)
      .member("flow_name", lead.flow_name)
      .member("status_name", lead.status_name)
      .member("needs_reply", lead.needs_reply)
      .member("responded_count", lead.responded_count)
      .null_when_absent("last_message_preview", lead.last_message_preview)
      .null_when_absent("last_message_at", lead.last_message_at)
      .take();
}

// A missing next_cursor is written as null, so the key is there on the last page as well.
OrderedJson write_json(const LeadsResponse& leads) {
  return ObjectWriter()
      .member("leads", leads.leads)
      .null_when_absent("next_cursor", leads.next_cursor)
      .take();
}

// The same keys as in OutboundAttachment, but starting with storage_path and with size_bytes
// before media_category. Sharing one writer between the two would change the text of one of them.
OrderedJson write_json(const HistoryMessageAttachment& attachment) {
  return ObjectWriter()
      .null_when_absent("storage_path", attachment.storage_path)
      .null_when_absent("download_url", attachment.download_url)
      .null_when_absent("mime_type", attachment.mime_type)
      .null_when_absent("filename", attachment.filename)
      .null_when_absent("size_bytes", attachment.size_bytes)
      .null_when_absent("media_category", attachment.media_category)
      .take();
}

// timestamp, type and attachments become null when absent; body is always a string, since the
// reader replaces a missing one with empty text.
OrderedJson write_json(const HistoryMessage& message) {
  return ObjectWriter()
      .member("id", message.id)
      .member("direction", message.direction)
      .member("body", message.body)
      .member("phone", message.phone)
      .null_when_absent("timestamp", message.timestamp)
      .member("status", message.status)
      .null_when_absent("type", message.type)
      .null_when_absent("attachments", message.attachments)
      .take();
}

// An empty history gives {"messages":[],"has_more":false} when nothing more is to come.
OrderedJson write_json(const MessageHistoryResponse& history) {
  return ObjectWriter()
      .member("messages", history.messages)
      .member("has_more", history.has_more)
      .take();
}

namespace {
// Goes through write_value and not straight to write_json, because a vector has no write_json of
// its own; write_value turns it into an array element by element. The tree it returns is an
// ordered_json, which selects the to_compact_text overload that keeps the key order.
template <typename T>
std::string compact(const T& value) {
  return json::to_compact_text(json::write_value(value));
}
}  // namespace

// This overload and the ones below are the ordinary functions that callers use; each needs a
// matching write_json, or compact does not compile.
std::string to_json(const OutboundAck& ack) {
  return compact(ack);
}
std::string to_json(const InboundMessageRequest& request) {
  return compact(request);
}
std::string to_json(const InboundAttachment& attachment) {
  return compact(attachment);
}
std::string to_json(const ImessageCheckAck& ack) {
  return compact(ack);
}
std::string to_json(const FlowInfo& flow) {
  return compact(flow);
}
std::string to_json(const PingResponse& ping) {
  return compact(ping);
}
std::string to_json(const OutboundAttachment& attachment) {
  return compact(attachment);
}
std::string to_json(const OutboundMessage& message) {
  return compact(message);
}
// The one overload for a bare list: its text is a top-level array, and an empty vector gives [].
std::string to_json(const std::vector<OutboundMessage>& messages) {
  return compact(messages);
}
std::string to_json(const LeadInfo& lead) {
  return compact(lead);
}
std::string to_json(const LeadsResponse& leads) {
  return compact(leads);
}
std::string to_json(const HistoryMessageAttachment& attachment) {
  return compact(attachment);
}
std::string to_json(const HistoryMessage& message) {
  return compact(message);
}
std::string to_json(const MessageHistoryResponse& history) {
  return compact(history);
}

}  // namespace vessaro::kestrun_api
