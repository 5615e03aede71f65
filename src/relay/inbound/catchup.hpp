#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "relay/state.hpp"

namespace vessaro::relay {

class InboundRecord;

struct CatchupSettings {
  std::chrono::milliseconds first_delay{std::chrono::seconds(20)};
  // Counted from the end of a pass, so passes never overlap.
  std::chrono::milliseconds period{std::chrono::seconds(120)};
  // How the loop waits. Empty: a timer on the loop's executor. Tests put a recorder here.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> wait = {};
  // Holds each message a pass forwards until the cloud has taken it; empty: nothing does.
  std::shared_ptr<InboundRecord> record = {};
};

// Phones scanned per pass; more are taken in turn by later passes.
inline constexpr std::size_t kCatchupWindow = 10;
// Messages read from each of a phone's two chats, newest first.
inline constexpr std::uint32_t kCatchupMessagesPerChat = 15;

// Re-reads the recent chats of the watched phones for the life of the process and forwards every
// inbound message whose event was missed. Never returns on its own; it ends only when the
// coroutine is cancelled.
boost::asio::awaitable<void> inbound_catchup_loop(RelayState state, CatchupSettings settings = {});

// One pass over the next window of watched phones. Succeeds silently when the relay is not
// ready; fails only when the credentials cannot be read.
boost::asio::awaitable<Result<void>> inbound_catchup_once(RelayState state,
                                                          InboundRecord* record = nullptr);

}  // namespace vessaro::relay
