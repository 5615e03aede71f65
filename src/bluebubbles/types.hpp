#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vessaro::bluebubbles {

// How to reach the BlueBubbles server. Callers take a copy from the relay state for each request.
struct BlueBubblesConfig {
  std::string host;  // used as written
  std::string password;
  std::uint16_t port = 0;

  friend bool operator==(const BlueBubblesConfig&, const BlueBubblesConfig&) = default;
};

// The health reply.
struct ServerInfo {
  std::uint16_t status = 0;
  std::string message;

  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

// The outcome of an accepted send.
struct SendResult {
  std::string temp_guid;
  std::optional<std::string> message_guid;    // BlueBubbles' GUID of the sent message
  std::optional<std::string> actual_service;  // the service that carried it

  friend bool operator==(const SendResult&, const SendResult&) = default;
};

// An attachment as BlueBubbles serves it.
struct DownloadedAttachment {
  std::string bytes;
  std::string content_type;

  friend bool operator==(const DownloadedAttachment&, const DownloadedAttachment&) = default;
};

// "http://{host}:{port}", no trailing slash.
std::string base_url(const BlueBubblesConfig& config);

// Every byte but A-Z, a-z, 0-9 and "-._~" as "%" and two upper-case hexadecimal digits: the form
// of a chat or attachment GUID inside a path, and of the password in a send's URL.
std::string percent_encode(std::string_view text);

}  // namespace vessaro::bluebubbles
