#pragma once

// The ten cloud operations. Each sends one request after the common convention (base URL in
// force + path, bearer API key, the shared client), once, and returns the decoded reply or the
// error. None retries, logs or reads a credential. Arguments are taken by value: a coroutine
// must own what it reads after its first suspension.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "kestrun_api/wire_types.hpp"

namespace vessaro::kestrun_api {

// Sent with every ping; the same version as the application's configuration.
inline constexpr std::string_view kAppVersion = "1.0.7";

boost::asio::awaitable<Result<PingResponse>> ping(std::string api_key, std::string relay_id,
                                                  std::optional<std::string> phone_number);

boost::asio::awaitable<Result<std::vector<OutboundMessage>>> get_outbound_pending(
    std::string api_key, std::string relay_id);

boost::asio::awaitable<Result<std::vector<std::string>>> get_watch_phones(std::string api_key,
                                                                          std::string relay_id);

// A 2xx reply that does not decode counts as `ok`.
boost::asio::awaitable<Result<AckResponse>> acknowledge_outbound(std::string api_key,
                                                                 OutboundAck ack);

boost::asio::awaitable<Result<InboundMessageResponse>> send_inbound_message(
    std::string api_key, InboundMessageRequest request);

// The cloud's answer to an inbound message. Any 2xx means the cloud took it, so a body that does
// not read is no failure: `reply` is then absent and the rest says what came.
struct InboundAnswer {
  std::optional<InboundMessageResponse> reply{};
  std::uint16_t http_status = 0;
  // The reader's complaint and the body as received, for an unread reply only.
  std::string unread_because{};
  std::string body{};
};

// `send_inbound_message`, with a 2xx whose body does not read (not JSON, no `status`, a negative
// count) given as an answer rather than an error.
boost::asio::awaitable<Result<InboundAnswer>> post_inbound_message(std::string api_key,
                                                                   InboundMessageRequest request);

// Sent through a client of its own with the upload's longer time-out. A MIME type that is not
// a valid media type fails with "invalid mime type: {}" before any traffic.
boost::asio::awaitable<Result<MediaUploadResponse>> upload_media(std::string api_key,
                                                                 std::string relay_id,
                                                                 std::string bytes,
                                                                 std::string filename,
                                                                 std::string mime_type);

boost::asio::awaitable<Result<LeadsResponse>> get_leads(std::string api_key,
                                                        std::optional<std::string> flow_id,
                                                        std::optional<bool> needs_reply);

boost::asio::awaitable<Result<MessageHistoryResponse>> get_message_history(
    std::string api_key, std::string flow_id, std::string lead_id,
    std::optional<std::uint32_t> limit);

boost::asio::awaitable<Result<ImessageCheckBatchResponse>> get_imessage_checks_pending(
    std::string api_key, std::string relay_id);

// Any 2xx reply is success; its body is not read.
boost::asio::awaitable<Result<void>> ack_imessage_check(std::string api_key, ImessageCheckAck ack);

}  // namespace vessaro::kestrun_api
