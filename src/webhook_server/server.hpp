#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "error.hpp"
#include "webhook_server/queue.hpp"

namespace vessaro::webhook_server {

inline constexpr std::uint16_t kProductionPort = 7829;
inline constexpr std::size_t kBodyLimit = 1048576;

struct ServerSettings {
  // After a refusal whose body was left unread, how long the connection keeps draining what the
  // client still sends, so the client reads the refusal instead of a connection reset.
  std::chrono::milliseconds refusal_linger{2000};
};

// Binds 127.0.0.1:{port} (0 picks a free port, for tests) and serves POST /bb/webhook and
// GET /health on the executor until its context stops. A POST whose `token` query value is not
// `token` is refused with 403 before its body is read: BlueBubbles signs nothing, and any local
// process or web page could otherwise post fake messages. Gives the bound port, or the bind error.
Result<std::uint16_t> start(boost::asio::any_io_executor executor,
                            std::shared_ptr<EventChannel> events, std::string token,
                            std::uint16_t port = kProductionPort, ServerSettings settings = {});

}  // namespace vessaro::webhook_server
