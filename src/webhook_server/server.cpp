// The only translation unit of the webhook server that includes Beast: it compiles slowly.
#include "webhook_server/server.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <list>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/close_on_exec.hpp"
#include "webhook_server/dispatch.hpp"
#include "webhook_server/facade_log.hpp"

namespace vessaro::webhook_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// What a lingering close reads at most before it gives up on the client.
constexpr std::size_t kLingerDrainLimit = 2 * kBodyLimit;
// The most the HTTP parser asks of one read.
constexpr std::size_t kLargestRead = 65536;
// What a connection's buffer holds from the start.
constexpr std::size_t kFirstRead = 4096;

using Clock = std::chrono::steady_clock;

// One accepted connection. Its socket, timer, deadline and `closed` are touched only on the
// connection's strand: by its serving coroutine, its watchdog, and a close the accept loop posts
// there.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(tcp::socket accepted)
      : socket(std::move(accepted)), watchdog(socket.get_executor()) {}

  // The watchdog closes the connection once this passes. Moving it later costs nothing (the
  // watchdog wakes at the old time and waits on); only an earlier one re-arms the timer, so a
  // kept-alive connection's requests set no timer at all.
  void set_deadline(Clock::time_point when) {
    deadline = when;
    if (when < watchdog.expiry()) {
      watchdog.cancel();
    }
  }

  void close() {
    closed = true;
    error_code ignored;
    socket.close(ignored);
    watchdog.cancel();
  }

  tcp::socket socket;
  asio::steady_timer watchdog;
  Clock::time_point deadline = Clock::time_point::max();
  bool closed = false;
  // True while it serves a post that passed the token check: such a connection is never closed
  // to make room. Read by the accept loop as a hint; the close itself checks it again.
  std::atomic<bool> busy{false};
  // When it last became ready for a request: the longest idle is closed first.
  std::atomic<Clock::rep> idle_since{Clock::now().time_since_epoch().count()};
  // Guarded by the registry's mutex.
  bool listed = false;
  std::list<Connection*>::iterator entry;
};

// The open connections, for the bound on their number. Touched once when a connection opens
// and once when it ends, never per request.
class Registry : public std::enable_shared_from_this<Registry> {
 public:
  explicit Registry(std::size_t bound) : bound_(bound) {}

  // Counts the new connection in; past the bound, closes the connection idle the longest.
  void add(Connection& connection) {
    std::shared_ptr<Connection> victim;
    {
      std::lock_guard lock(mutex_);
      list(connection);
      if (open_.size() > bound_) {
        victim = longest_idle(connection);
        if (victim) {
          unlist(*victim);
        }
      }
    }
    if (victim) {
      asio::post(victim->socket.get_executor(), [self = shared_from_this(), victim] {
        // It may have taken a post that passed the token check since it was chosen.
        if (victim->closed) {
          return;
        }
        if (victim->busy.load(std::memory_order_relaxed)) {
          std::lock_guard lock(self->mutex_);
          self->list(*victim);
          return;
        }
        victim->close();
      });
    }
  }

  void remove(Connection& connection) {
    std::lock_guard lock(mutex_);
    unlist(connection);
  }

 private:
  void list(Connection& connection) {
    if (!connection.listed) {
      connection.entry = open_.insert(open_.end(), &connection);
      connection.listed = true;
    }
  }

  void unlist(Connection& connection) {
    if (connection.listed) {
      open_.erase(connection.entry);
      connection.listed = false;
    }
  }

  std::shared_ptr<Connection> longest_idle(const Connection& newcomer) {
    Connection* oldest = nullptr;
    Clock::rep oldest_since = 0;
    for (Connection* candidate : open_) {
      if (candidate == &newcomer || candidate->busy.load(std::memory_order_relaxed)) {
        continue;
      }
      const auto since = candidate->idle_since.load(std::memory_order_relaxed);
      if (!oldest || since < oldest_since) {
        oldest = candidate;
        oldest_since = since;
      }
    }
    // Listed connections are alive: each leaves the list before its last owner lets go.
    return oldest ? oldest->shared_from_this() : nullptr;
  }

  std::mutex mutex_;
  std::list<Connection*> open_;
  const std::size_t bound_;
};

struct Shared {
  std::shared_ptr<EventChannel> events;
  std::string token;
  ServerSettings settings;
  std::shared_ptr<Registry> registry;
};

// Closes the connection when its deadline passes.
asio::awaitable<void> watch(std::shared_ptr<Connection> connection) {
  while (!connection->closed) {
    if (Clock::now() >= connection->deadline) {
      connection->close();
      co_return;
    }
    connection->watchdog.expires_at(connection->deadline);
    co_await connection->watchdog.async_wait(kTuple);
  }
}

enum class Route { webhook, health, not_allowed, refused };

Route route_of(http::verb method, std::string_view path) {
  if (method == http::verb::post && path == "/bb/webhook") {
    return Route::webhook;
  }
  if (method == http::verb::get && path == "/health") {
    return Route::health;
  }
  // Every route tests its method first, so a wrong method or an unknown path is never a 404.
  return Route::not_allowed;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The first `token` value of the query, decoded.
std::optional<std::string> token_of(std::string_view query) {
  while (!query.empty()) {
    auto end = query.find('&');
    auto pair = query.substr(0, end);
    auto equals = pair.find('=');
    if (percent_decode(pair.substr(0, equals)) == "token") {
      return equals == std::string_view::npos ? std::string()
                                              : percent_decode(pair.substr(equals + 1));
    }
    if (end == std::string_view::npos) {
      break;
    }
    query.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Takes as long for every wrong token of a given length, so the token cannot be guessed byte by
// byte from response times.
bool same_secret(std::string_view given, std::string_view expected) {
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    difference |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
  }
  return difference == 0;
}

// The names under which BlueBubbles and local clients reach the loopback address we bind, with
// or without a port. A web page whose own name the DNS points at 127.0.0.1 (rebinding) still
// sends that name, so it cannot read or post anything here.
bool is_loopback_host(std::string_view host) {
  for (const std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (host.size() < name.size() || !beast::iequals(host.substr(0, name.size()), name)) {
      continue;
    }
    auto port = host.substr(name.size());
    if (port.empty()) {
      return true;
    }
    if (port.front() != ':') {
      return false;
    }
    port.remove_prefix(1);
    return !port.empty() && port.size() <= 5 &&
           std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

struct Screening {
  http::status status;
  std::string_view text;
  // The body's length is unknown, so nothing after this request can be read as a request.
  bool framing_lost = false;
};

// What every request must pass before any route sees it; looks up fields without copying them.
std::optional<Screening> screen(const http::request_header<>& header) {
  // Beast decodes only chunked; under any other coding it would read the body as no body and
  // the body as the next request.
  if (const auto coding = header.find(http::field::transfer_encoding); coding != header.end()) {
    if (header.count(http::field::transfer_encoding) != 1 ||
        !beast::iequals(coding->value(), "chunked")) {
      return Screening{http::status::bad_request, "Unsupported transfer encoding", true};
    }
  }
  const auto host = header.find(http::field::host);
  if (host == header.end() || header.count(http::field::host) != 1) {
    return Screening{http::status::bad_request, "A single Host header is required"};
  }
  if (!is_loopback_host(host->value())) {
    return Screening{http::status::misdirected_request, "Unknown host"};
  }
  // Only browsers send one; BlueBubbles does not.
  if (header.find(http::field::origin) != header.end()) {
    return Screening{http::status::forbidden, "Cross-origin requests are not allowed"};
  }
  return std::nullopt;
}

http::response<http::string_body> make_response(http::status status, unsigned version,
                                                std::string_view content_type, std::string body) {
  http::response<http::string_body> response{status, version};
  response.set(http::field::content_type, content_type);
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

http::response<http::string_body> refusal(http::status status, unsigned version, std::string text) {
  return make_response(status, version, "text/plain; charset=utf-8", std::move(text));
}

// Parses what the buffer already holds of the body, which for a small post is all of it: it came
// with the head, and reading it through the socket would cost one more round through the
// scheduler for no bytes. Leaves the rest for a read.
error_code parse_buffered(http::request_parser<http::string_body>& parser,
                          beast::flat_buffer& buffer) {
  error_code error;
  while (!parser.is_done() && buffer.size() > 0) {
    const std::size_t used = parser.put(buffer.data(), error);
    buffer.consume(used);
    if (error == http::error::need_more) {
      return {};
    }
    if (error || used == 0) {
      return error;
    }
  }
  return error;
}

// Sends the reply straight away when the socket takes it whole, as it does unless the client
// stopped reading; only the rest, if any, waits in the scheduler for room.
asio::awaitable<error_code> write_response(tcp::socket& socket,
                                           http::response<http::string_body>& response) {
  http::serializer<false, http::string_body> serializer{response};
  error_code error;
  http::write(socket, serializer, error);
  if (error == asio::error::would_block || error == asio::error::try_again) {
    auto [rest_error, n] = co_await http::async_write(socket, serializer, kTuple);
    (void)n;
    error = rest_error;
  }
  co_return error;
}

// Closes after a refusal whose body is unread: sending a reset while the client is still
// writing would make it lose the refusal, so the rest of its upload is read and thrown away for
// a short while first (the watchdog ends the wait).
asio::awaitable<void> lingering_close(Connection& connection, std::chrono::milliseconds linger) {
  error_code ignored;
  connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
  connection.set_deadline(Clock::now() + linger);
  std::array<char, 16384> scratch{};
  std::size_t drained = 0;
  while (drained < kLingerDrainLimit) {
    auto [error, n] = co_await connection.socket.async_read_some(asio::buffer(scratch), kTuple);
    if (error) {
      break;
    }
    drained += n;
  }
  connection.close();
}

asio::awaitable<void> serve_requests(Connection& connection, const Shared& shared) {
  auto& socket = connection.socket;
  const ServerSettings& settings = shared.settings;
  beast::flat_buffer buffer;
  // Room for a whole post of a few kilobytes, as BlueBubbles' are, in one read: without it the
  // parser reads 512 bytes at a time.
  buffer.reserve(kFirstRead);
  for (;;) {
    const auto ready = Clock::now();
    connection.busy.store(false, std::memory_order_relaxed);
    connection.idle_since.store(ready.time_since_epoch().count(), std::memory_order_relaxed);
    connection.set_deadline(ready + settings.head_deadline);
    http::request_parser<http::string_body> parser;
    // The body limit applies once the request is known to be ours; until then nothing of the
    // body is read.
    parser.body_limit(boost::none);
    auto [read_error, header_bytes] =
        co_await http::async_read_header(socket, buffer, parser, kTuple);
    (void)header_bytes;
    if (connection.closed) {
      co_return;
    }
    const bool bad_length = read_error == http::error::bad_content_length;
    if (read_error && !bad_length) {
      // A request that is not HTTP gets a plain 400; a peer that went away gets nothing.
      const bool unreadable =
          read_error.category() == http::make_error_code(http::error::bad_method).category() &&
          read_error != http::error::end_of_stream && read_error != http::error::partial_message;
      if (unreadable) {
        auto response = refusal(http::status::bad_request, 11, "Bad Request");
        response.keep_alive(false);
        co_await http::async_write(socket, response, kTuple);
      }
      co_await lingering_close(connection, settings.refusal_linger);
      co_return;
    }

    auto& request = parser.get();
    const unsigned version = request.version();
    const std::string_view target = request.target();
    const auto question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    const bool body_unread =
        bad_length || parser.chunked() || parser.content_length().value_or(0) > 0;

    std::optional<http::response<http::string_body>> response;
    const auto screened = screen(request.base());
    if (screened) {
      response = refusal(screened->status, version, std::string(screened->text));
    }
    switch (screened ? Route::refused : route_of(request.method(), path)) {
      case Route::refused:
        break;
      case Route::health:
        response =
            make_response(http::status::ok, version, "application/json", R"({"status":"ok"})");
        break;
      case Route::not_allowed:
        response = refusal(http::status::method_not_allowed, version, "HTTP method not allowed");
        break;
      case Route::webhook: {
        auto token = token_of(query);
        if (!token || !same_secret(*token, shared.token)) {
          response = refusal(http::status::forbidden, version, "Invalid webhook token");
          break;
        }
        if (bad_length || !parser.content_length()) {
          response = refusal(http::status::length_required, version,
                             "A content-length header is required");
          break;
        }
        if (*parser.content_length() > kBodyLimit) {
          response =
              refusal(http::status::payload_too_large, version, "The request payload is too large");
          break;
        }
        connection.busy.store(true, std::memory_order_relaxed);
        connection.set_deadline(Clock::now() + settings.body_deadline);
        if (beast::iequals(request[http::field::expect], "100-continue")) {
          http::response<http::empty_body> proceed{http::status::continue_, version};
          auto [error, n] = co_await http::async_write(socket, proceed, kTuple);
          (void)n;
          if (error) {
            co_return;
          }
        }
        parser.body_limit(kBodyLimit);
        auto body_error = parse_buffered(parser, buffer);
        if (!body_error && !parser.is_done()) {
          // The parser reads into whatever room the buffer has beyond its 512-byte minimum, up
          // to 64 KiB a read: room made now takes a 1 MiB body in 16 reads instead of 2,000.
          buffer.reserve(std::min<std::uint64_t>(*parser.content_length(), kLargestRead));
          auto [read_error, body_bytes] = co_await http::async_read(socket, buffer, parser, kTuple);
          (void)body_bytes;
          body_error = read_error;
          if (connection.closed) {
            co_return;
          }
        }
        if (body_error) {
          response = refusal(http::status::bad_request, version,
                             fmt::format("Request body read error: {}", body_error.message()));
          break;
        }
        // BlueBubbles is answered only once its event is queued, however long that takes.
        connection.set_deadline(Clock::time_point::max());
        const vessaro::Clock& arrival_clock =
            settings.clock ? *settings.clock : vessaro::SystemClock::instance();
        auto reply = co_await handle_webhook_bytes(request.body(), shared.events, arrival_clock,
                                                   settings.keep_inbound);
        connection.set_deadline(Clock::now() + settings.body_deadline);
        response = make_response(http::status::ok, version, "application/json", to_json(reply));
        response->keep_alive(request.keep_alive());
        auto write_error = co_await write_response(socket, *response);
        if (write_error || !request.keep_alive()) {
          co_return;
        }
        continue;
      }
    }
    connection.busy.store(false, std::memory_order_relaxed);

    // The health reply and the refusals: the connection stays open only when no unread body
    // sits in front of the next request.
    const bool keep_alive =
        request.keep_alive() && !body_unread && !(screened && screened->framing_lost);
    response->keep_alive(keep_alive);
    auto write_error = co_await write_response(socket, *response);
    if (write_error) {
      co_return;
    }
    if (!keep_alive) {
      co_await lingering_close(connection, settings.refusal_linger);
      co_return;
    }
  }
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> connection,
                                       std::shared_ptr<const Shared> shared) {
  // Also on the way out of an exception, so the registry never holds a connection that is gone.
  struct Leave {
    Connection& connection;
    Registry& registry;
    ~Leave() {
      registry.remove(connection);
      connection.close();
    }
  } leave{*connection, *shared->registry};
  co_await serve_requests(*connection, *shared);
}

void log_failure(std::exception_ptr failure) {
  if (!failure) {
    return;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    detail::facade_log(spdlog::level::err, fmt::format("Webhook connection failed: {}", e.what()));
  } catch (...) {
    detail::facade_log(spdlog::level::err, "Webhook connection failed");
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<const Shared> shared) {
  for (;;) {
    // Each connection on a strand of its own: its coroutine never runs on two threads at once,
    // while connections run in parallel.
    auto strand = asio::make_strand(acceptor.get_executor());
    auto [error, socket] = co_await acceptor.async_accept(strand, kTuple);
    if (error == asio::error::operation_aborted) {
      co_return;
    }
    if (error) {
      // Out of descriptors and the like: wait a moment instead of spinning on the same failure.
      detail::facade_log(spdlog::level::warn,
                         fmt::format("Webhook server accept failed: {}", error.message()));
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    platform::set_close_on_exec(socket.native_handle());
    // The replies' direct sends must not wait for room: a socket that cannot promise that would
    // hold a runtime thread, and is closed instead.
    if (socket.non_blocking(true, error); error) {
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    shared->registry->add(*connection);
    // Serving first: it sets the first deadline before the watchdog arms its timer.
    asio::co_spawn(strand, serve_connection(connection, shared), log_failure);
    asio::co_spawn(strand, watch(connection), log_failure);
  }
}

}  // namespace

std::expected<std::uint16_t, StartFailure> start(asio::any_io_executor executor,
                                                 std::shared_ptr<EventChannel> events,
                                                 std::string token, std::uint16_t port,
                                                 ServerSettings settings) {
  if (token.empty()) {
    return std::unexpected(
        StartFailure{.error = VessaroError::other("webhook server needs a non-empty token")});
  }
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  tcp::acceptor acceptor(executor);
  error_code error;
  auto failed = [&](std::string_view step) {
    return std::unexpected(StartFailure{
        .error = VessaroError::other(
            fmt::format("cannot {} 127.0.0.1:{}: {}", step, port, error.message())),
        .port_in_use = error == asio::error::address_in_use,
    });
  };
  if (acceptor.open(endpoint.protocol(), error); error) {
    return failed("open a socket for");
  }
  platform::set_close_on_exec(acceptor.native_handle());
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), error); error) {
    return failed("configure the socket for");
  }
  if (acceptor.bind(endpoint, error); error) {
    return failed("bind");
  }
  if (acceptor.listen(asio::socket_base::max_listen_connections, error); error) {
    return failed("listen on");
  }
  const std::uint16_t bound = acceptor.local_endpoint(error).port();
  if (error) {
    return failed("read the port of");
  }

  auto shared = std::make_shared<const Shared>(
      Shared{.events = std::move(events),
             .token = std::move(token),
             .settings = settings,
             .registry = std::make_shared<Registry>(settings.max_connections)});
  asio::co_spawn(executor, accept_loop(std::move(acceptor), std::move(shared)), log_failure);
  detail::facade_log(spdlog::level::info,
                     fmt::format("Webhook server listening on 127.0.0.1:{}", bound));
  return bound;
}

}  // namespace vessaro::webhook_server
