#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bluebubbles/types.hpp"
#include "error.hpp"
#include "platform/http.hpp"

namespace vessaro::bluebubbles {

// The settings of the shared client: connect 5 s, whole request 60 s, HTTP/1 only.
http::ClientSettings shared_client_settings();

// Creates the process-wide client on `executor`. Called once at start-up, before any request;
// a request made without it stops the process.
void init_client(boost::asio::any_io_executor executor);
// The same with other settings (tests shorten the time-outs).
void init_client(boost::asio::any_io_executor executor, http::ClientSettings settings);

// Drops the process-wide client; it must go before the execution context it was created on.
void shutdown_client();

// The shared client; stops the process with "bluebubbles::init_client() not called" before
// `init_client`.
http::Client shared_client();

boost::asio::awaitable<Result<ServerInfo>> health_check(BlueBubblesConfig config);

// The newest `limit` messages of a chat (BlueBubbles message objects, newest first). A chat the
// server does not know, and an unusable reply, give an empty list.
boost::asio::awaitable<Result<std::vector<nlohmann::json>>> list_recent_chat_messages(
    BlueBubblesConfig config, std::string chat_guid, std::uint32_t limit);

boost::asio::awaitable<Result<bool>> check_imessage_availability(std::string phone,
                                                                 BlueBubblesConfig config);

// The Mac's own phone number as BlueBubbles knows it, in E.164.
boost::asio::awaitable<Result<std::optional<std::string>>> active_phone_handle(
    BlueBubblesConfig config);

// "http://127.0.0.1:{port}/bb/webhook?token={token}": the URL BlueBubbles posts events to. The
// token is URL-safe; without one the URL has no query.
std::string local_webhook_url(std::uint16_t port, std::string_view token);

// Makes sure BlueBubbles posts new-message and updated-message events to our local webhook. The
// token never appears in a log line or an error text.
boost::asio::awaitable<Result<void>> register_webhook(BlueBubblesConfig config,
                                                      std::uint16_t webhook_port,
                                                      std::string token);

// 10 MiB, or 100 MiB for a mime type beginning with "video/".
std::int64_t attachment_size_limit(std::string_view mime_type);

// The per-transfer client: connect 5 s, whole request 60 s, or 300 s for a video.
http::ClientSettings attachment_client_settings(std::string_view mime_type);

// Downloads one attachment on a client of its own; a `size_bytes` above the limit fails before
// any request, and a body that grows past it ends the transfer.
boost::asio::awaitable<Result<DownloadedAttachment>> download_attachment(BlueBubblesConfig config,
                                                                         std::string guid,
                                                                         std::string mime_type,
                                                                         std::int64_t size_bytes);

// GET /api/v1/chat/{chat}/message with `password`, `limit` and `sort` = "DESC".
http::Request chat_messages_request(const BlueBubblesConfig& config, std::string_view chat_guid,
                                    std::uint32_t limit);

// A status as written in error texts: "404 Not Found".
std::string status_text(std::uint16_t status);

}  // namespace vessaro::bluebubbles
