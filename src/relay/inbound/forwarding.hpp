#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "bluebubbles/types.hpp"
#include "error.hpp"
#include "kestrun_api/wire_types.hpp"
#include "webhook_server/events.hpp"

namespace vessaro::relay {

// Carries one inbound message to the cloud: photos and videos are moved from BlueBubbles into
// the cloud's media store, every other attachment (and any transfer that fails) is described by
// its metadata, then the message goes to the inbound endpoint. The cloud's reply comes back
// unchanged; judging it is the caller's business. Without BlueBubbles settings nothing is
// downloaded. Fails with "No API key configured" before any traffic when no key is stored.
boost::asio::awaitable<Result<kestrun_api::InboundMessageResponse>> relay_inbound(
    webhook_server::IncomingSms message, std::optional<bluebubbles::BlueBubblesConfig> settings);

}  // namespace vessaro::relay
