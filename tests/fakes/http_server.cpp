/*
 * Runs a scriptable HTTP/1 server on the loopback address for tests, plus two sockets for
 * connection failures: one that leaves connects unanswered and one that refuses them. A single
 * background thread accepts connections and serves each as a coroutine: it reads a request,
 * records it, looks up a handler by path, and then replies, waits or hangs up as the returned
 * `Reply` says. Test threads reach the same routes, recorded requests and counters through
 * `HttpServer`, so one mutex guards these. A condition variable wakes waiting tests when a request
 * or connection arrives or a client gives up. Handlers run on the server's thread, so one that
 * blocks holds up every connection.
 */
#include "fakes/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vessaro::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Gives -1 for anything that is not a hex digit, which `form_decode` uses to tell a real escape
// from a stray percent sign.
int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Decodes leniently: a `%` without two hex digits after it stays as it is, so "100%" and "%zz"
// come through unchanged, while "a%2Bb+c" becomes "a+b c".
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Splits before decoding, so an escaped `&` or `=` stays inside its value. Order and duplicates
// are kept: "a=1&&b&c=x=y" gives (a, "1"), (b, "") and (c, "x=y"), the empty piece being dropped
// and only the first `=` separating.
std::vector<NameValue> parse_query(std::string_view query) {
  std::vector<NameValue> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty())
      continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_decode(piece), "");
    } else {
      pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

Reply not_found() {
  return Reply::json(404, R"({"error":"not_found"})");
}

}  // namespace

// Header names match in any case, as HTTP requires; when a header was sent twice, the first one
// wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name))
      return v;
  }
  return std::nullopt;
}

// Compares the decoded name exactly, case included, and returns the first match. A name present
// without a value gives an empty string, not nullopt.
std::optional<std::string> RecordedRequest::query_value(std::string_view name) const {
  for (const auto& [n, v] : query) {
    if (n == name)
      return v;
  }
  return std::nullopt;
}

Reply Reply::json(unsigned status, std::string body) {
  return Reply{status, {{"Content-Type", "application/json"}}, std::move(body), {}, false, false};
}

Reply Reply::text(unsigned status, std::string body, std::string content_type) {
  return Reply{status, {{"Content-Type", std::move(content_type)}}, std::move(body), {}, false,
               false};
}

// The session still records the request and then holds the connection open, so the client's own
// timeout has to end the wait.
Reply Reply::silent() {
  Reply reply;
  reply.never_answer = true;
  return reply;
}

// The sockets belong to the thread that runs `io_`. The public members are shared with the test's
// threads and need `mutex_`, except `port_`, which is set before that thread starts and never
// changes.
class HttpServer::Impl {
 public:
  // Binding and listening happen here, so a taken port throws from the constructor and a client
  // may connect as soon as it returns.
  explicit Impl(std::uint16_t port) : acceptor_(io_) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    // Port 0 lets the kernel choose, so the real number has to be read back from the socket.
    port_ = acceptor_.local_endpoint().port();
    // Spawned before the thread starts, because `run()` returns at once when the context has no
    // work.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Impl() {
    // The accept loop keeps the context busy, so without the stop the join would wait forever. A
    // handler already running finishes first.
    io_.stop();
    thread_.join();
  }

  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Handler, std::less<>> routes_;
  Handler default_handler_;
  std::vector<RecordedRequest> requests_;
  std::size_t accepted_ = 0;
  std::size_t abandoned_ = 0;

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec)
        co_return;
      {
        std::lock_guard lock(mutex_);
        ++accepted_;
      }
      changed_.notify_all();
      // Each connection gets its own coroutine, so a delayed or silent reply on one does not keep
      // the others waiting.
      asio::co_spawn(io_, session(std::move(socket)), asio::detached);
    }
  }

  // Returns a copy, so the handler runs without the lock: it may call the server's own methods,
  // and a test may replace the route meanwhile.
  Handler handler_for(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (auto it = routes_.find(path); it != routes_.end())
      return it->second;
    return default_handler_;
  }

  void record(const RecordedRequest& request) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    changed_.notify_all();
  }

  void note_abandoned() {
    {
      std::lock_guard lock(mutex_);
      ++abandoned_;
    }
    changed_.notify_all();
  }

  asio::awaitable<void> session(tcp::socket socket) {
    auto token = asio::as_tuple(asio::use_awaitable);
    // Lives across requests, since a read may already have taken in the start of the next one on a
    // kept-alive connection.
    beast::flat_buffer buffer;
    for (;;) {
      // A Beast parser handles one message only, hence a new one for each request.
      bhttp::request_parser<bhttp::string_body> parser;
      // Beast limits request bodies by default; lifting the limit lets tests send large uploads.
      parser.body_limit(boost::none);
      auto [read_ec, head_bytes] = co_await bhttp::async_read_header(socket, buffer, parser, token);
      if (read_ec)
        break;
      // The header is read separately from the body for this: a client such as curl may hold a
      // large body back until it sees the interim reply, which would slow the request down.
      if (iequals(parser.get()[bhttp::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(
            socket, asio::buffer(kContinue.data(), kContinue.size()), token);
        if (ec)
          break;
      }
      auto [body_ec, body_bytes] = co_await bhttp::async_read(socket, buffer, parser, token);
      if (body_ec)
        break;
      const auto& req = parser.get();

      RecordedRequest recorded;
      recorded.method = std::string(req.method_string());
      recorded.target = std::string(req.target());
      auto question = recorded.target.find('?');
      // Handlers are looked up by this part alone: "/a?x=1" is served by the route "/a". Without a
      // `?` the position is npos and the whole target is taken.
      recorded.path = recorded.target.substr(0, question);
      if (question != std::string::npos)
        recorded.raw_query = recorded.target.substr(question + 1);
      recorded.query = parse_query(recorded.raw_query);
      for (const auto& field : req) {
        recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      recorded.body = req.body();
      // Recorded before the handler is called, so the handler finds its own request in
      // `requests()` and a waiting test sees it even if no reply ever follows.
      record(recorded);

      auto handler = handler_for(recorded.path);
      Reply reply = handler ? handler(recorded) : not_found();
      if (reply.hang_up) {
        break;
      }

      if (reply.never_answer || reply.delay.count() > 0) {
        // Watch the connection while waiting, so a client that gives up is seen doing so.
        asio::steady_timer timer(socket.get_executor());
        timer.expires_after(reply.never_answer ? std::chrono::hours(24) : reply.delay);
        char byte = 0;
        // Whichever finishes first cancels the other. Errors arrive as values because of
        // `as_tuple`, so index 1 means the read ended in any way: end of stream, an error or a
        // byte. If the timer wins, the reply goes out below.
        auto outcome = co_await (timer.async_wait(token) ||
                                 socket.async_read_some(asio::buffer(&byte, 1), token));
        if (outcome.index() == 1) {
          note_abandoned();
          break;
        }
      }

      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status),
                                              req.version()};
      for (const auto& [name, value] : reply.headers)
        res.insert(name, value);
      res.body() = std::move(reply.body);
      res.keep_alive(req.keep_alive());
      // Sets the Content-Length from the body, so it has to come after the body is in place.
      res.prepare_payload();
      auto [write_ec, written] = co_await bhttp::async_write(socket, res, token);
      if (write_ec || !res.keep_alive())
        break;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  // The acceptor is built on `io_`, so `io_` must be declared first. On destruction `io_` goes
  // last of these three and takes the suspended sessions with it, while the mutex and records
  // declared above still exist.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

HttpServer::HttpServer(std::uint16_t port) : impl_(std::make_unique<Impl>(port)) {}
HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::port() const {
  return impl_->port_;
}

std::string HttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

void HttpServer::route(std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex_);
  impl_->routes_[std::move(path)] = std::move(handler);
}

void HttpServer::set_default_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex_);
  impl_->default_handler_ = std::move(handler);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->requests_;
}

std::vector<RecordedRequest> HttpServer::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests_) {
    if (r.path == path)
      out.push_back(r);
  }
  return out;
}

// Forgets the recorded requests only; routes and both counters keep their values.
void HttpServer::clear_requests() {
  std::lock_guard lock(impl_->mutex_);
  impl_->requests_.clear();
}

// Counts connections, not requests: a client that reuses one connection for three requests adds
// one.
std::size_t HttpServer::connections_accepted() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->accepted_;
}

std::size_t HttpServer::abandoned_requests() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->abandoned_;
}

// Returns true as soon as `done` holds, and otherwise what it says once the deadline has passed.
// With a timeout of 50 ms and no events, it is asked at roughly 0, 20, 40 and 50 ms.
bool HttpServer::wait_until(const std::function<bool()>& done,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // `done` usually calls methods such as `requests()`, which take this same non-recursive mutex,
    // so it must run unlocked.
    lock.unlock();
    bool ok = done();
    lock.lock();
    if (ok)
      return true;
    // Re-check now and then too: `done` may watch something other than this server.
    auto next =
        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    // A notification sent while `done` ran unlocked is missed; the short slice limits the cost of
    // that to about 20 ms.
    impl_->changed_.wait_until(lock, next);
    if (std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      return done();
    }
  }
}

// Nothing ever accepts from this listener, so its queue stays full once filled and a later client
// hangs while connecting instead of being refused.
UnansweredListener::UnansweredListener() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0)
    throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 0) != 0) {
    throw std::runtime_error("bind or listen failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // With a backlog of 0 the kernel queues one connection; these fill the queue, after which
  // every further handshake is left unanswered.
  for (int i = 0; i < 3; ++i) {
    int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    ::fcntl(filler, F_SETFL, ::fcntl(filler, F_GETFL) | O_NONBLOCK);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers_.push_back(filler);
  }
  // Let the queued handshakes finish, so the next attempt is the one left unanswered.
  for (int filler : fillers_) {
    // A filler whose handshake completes turns writable at once; one left unanswered uses up its
    // whole 100 ms, so this loop takes at most about 300 ms.
    pollfd entry{filler, POLLOUT, 0};
    ::poll(&entry, 1, 100);
  }
}

UnansweredListener::~UnansweredListener() {
  for (int fd : fillers_)
    ::close(fd);
  ::close(listener_);
}

std::string UnansweredListener::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// The socket is bound but never listens, so connects to its port are refused, and holding it keeps
// the kernel from giving the port to someone else. Close-on-exec stops programs started by the
// test from inheriting it. A failure here does not throw; `port_` is then simply not assigned.
RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port_ = ntohs(address.sin_port);
  }
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

}  // namespace vessaro::fakes
