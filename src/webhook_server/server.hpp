#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "clock.hpp"
#include "error.hpp"
#include "webhook_server/queue.hpp"

namespace vessaro::webhook_server {

inline constexpr std::uint16_t kProductionPort = 7829;
inline constexpr std::size_t kBodyLimit = 1048576;

struct ServerSettings {
  // After a refusal whose body was left unread, how long the connection keeps draining what the
  // client still sends, so the client reads the refusal instead of a connection reset.
  std::chrono::milliseconds refusal_linger{2000};
  // How long a connection may take to deliver a request's head, counted from the moment it is
  // ready for one, so the idle time of a kept-alive connection counts too. Longer than the few
  // seconds for which HTTP clients keep an idle connection, so a client's next post does not
  // cross our close; a local process that opens connections and sends nothing (or a byte now
  // and then) holds each for no longer than this.
  std::chrono::milliseconds head_deadline{30000};
  // How long a post that passed the token check may take to deliver its body, and then to take
  // its reply; the wait for room in the queue does not count. A 1 MiB body crosses loopback in
  // milliseconds; this leaves a sender on a loaded machine 17 KiB/s.
  std::chrono::milliseconds body_deadline{60000};
  // Open connections beyond which each new one closes the connection idle the longest. A post
  // that passed the token check is never closed for this, so only BlueBubbles' own requests in
  // flight can hold the server above the bound.
  std::size_t max_connections = 128;
  // What stamps the arrival of each inbound message; empty means the system clock.
  std::shared_ptr<const Clock> clock{};
  // Takes each inbound message before it is queued (the relay holds it from then on); empty:
  // nothing does.
  std::function<void(IncomingSms&)> keep_inbound{};
};

// Why the server did not start.
struct StartFailure {
  VessaroError error;
  // Another socket listens on the port: most often the previous run, still exiting, or another
  // program. Unlike the other failures, it may end at any moment.
  bool port_in_use = false;
};

// Binds 127.0.0.1:{port} (0 picks a free port, for tests) and serves POST /bb/webhook and
// GET /health on the executor until its context stops. A POST whose `token` query value is not
// `token` is refused with 403 before its body is read: BlueBubbles signs nothing, and any local
// process or web page could otherwise post fake messages. Before any route, a request must name
// the server as 127.0.0.1, localhost or [::1] in its Host (421 otherwise) and carry no Origin
// (403), so a page in the user's browser gets nothing by DNS rebinding; a Transfer-Encoding other
// than chunked is 400 and ends the connection. Gives the bound port, or why it could not start.
std::expected<std::uint16_t, StartFailure> start(boost::asio::any_io_executor executor,
                                                 std::shared_ptr<EventChannel> events,
                                                 std::string token,
                                                 std::uint16_t port = kProductionPort,
                                                 ServerSettings settings = {});

}  // namespace vessaro::webhook_server
