#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bluebubbles/types.hpp"
#include "error.hpp"
#include "kestrun_api/operations.hpp"
#include "kestrun_api/wire_types.hpp"
#include "webhook_server/events.hpp"

namespace vessaro::relay {

// Carries one inbound message to the cloud: photos and videos are moved from BlueBubbles into
// the cloud's media store, every other attachment (and any transfer that fails) is described by
// its metadata, then the message goes to the inbound endpoint. The cloud's reply comes back
// unchanged; judging it is the caller's business. Without BlueBubbles settings nothing is
// downloaded. Fails with "No API key configured" before any traffic when no key is stored.
//
// `stored`, when given, carries what an attempt leaves for the next one of the same message: the
// storage path of each attachment already in the cloud's media store, by position. Those are
// listed again without being downloaded or uploaded a second time; the others are transferred.
struct StoredMedia {
  std::vector<std::optional<std::string>> storage_paths;
};

// A 2xx whose body does not read is an answer without `reply`: the cloud took the message.
boost::asio::awaitable<Result<kestrun_api::InboundAnswer>> relay_inbound(
    webhook_server::IncomingSms message, std::optional<bluebubbles::BlueBubblesConfig> settings,
    StoredMedia* stored = nullptr);

}  // namespace vessaro::relay
