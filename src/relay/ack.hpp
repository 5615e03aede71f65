#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kestrun_api/wire_types.hpp"

namespace vessaro::relay {

struct AckSettings {
  // The wait after failed attempt n is n times this: 2 s, then 4 s.
  std::chrono::milliseconds retry_step{2000};
  // How a wait is spent; empty means a timer on the caller's executor. Tests put a recorder here.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> wait;
};

inline constexpr int kAckAttempts = 3;

// Tells the cloud what became of one outbound message, with up to three attempts. Every caller
// goes on as if the acknowledgement had arrived, and a lost one comes back through the cloud's
// outbound queue; the result (true once the cloud took it) only lets the record of sends forget
// the message in time. Each attempt reads the cloud base URL afresh. Holds no lock.
boost::asio::awaitable<bool> ack_with_retries(std::string api_key, kestrun_api::OutboundAck ack,
                                              AckSettings settings = {});

}  // namespace vessaro::relay
