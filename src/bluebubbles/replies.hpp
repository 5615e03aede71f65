#pragma once

// Readers of BlueBubbles' replies, each a function of the reply's text alone: anything may answer
// at the server's address, and the tests and the fuzzer meet the same code the requests do.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bluebubbles/types.hpp"

namespace vessaro::bluebubbles {

// The server-info reply; the error is the decoding failure ("error decoding response body: …").
std::expected<ServerInfo, std::string> read_server_info(std::string_view body);

// The message objects of a chat-history reply; none when the reply has no usable list.
std::vector<nlohmann::json> read_chat_messages(std::string_view body);

// `data.available` of an availability reply; the error is the whole error text.
std::expected<bool, std::string> read_availability(std::string_view body);

// The first handle of a handle reply whose address is a phone number, as E.164.
std::optional<std::string> read_phone_handle(std::string_view body);

// What a webhook listing says of the webhook whose URL is ours.
struct WebhookListing {
  std::size_t webhooks = 0;  // rows listed, ours among them
  bool ours = false;         // a row has our URL (the first one is the one read)
  bool complete = false;     // that row lists both events we need
  // The row's id as the delete request names it, when it is a usable one.
  std::optional<std::string> id;
};
WebhookListing read_webhook_listing(std::string_view body, std::string_view our_url);

}  // namespace vessaro::bluebubbles
