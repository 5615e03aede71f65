#pragma once

// A scriptable HTTP/1.1 server on 127.0.0.1 for tests of our clients against a real peer.
// It listens on an ephemeral port, serves on a thread of its own, records every request and
// answers each from a handler (which may delay its reply or never give one).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vessaro::fakes {

using NameValue = std::pair<std::string, std::string>;

struct RecordedRequest {
  std::string method;  // "GET", "POST", …
  std::string target;  // path and query as sent
  std::string path;    // the target before "?", still percent-encoded
  std::string raw_query;
  // The query pairs in order, form-decoded ("+" as space, %XX as the byte).
  std::vector<NameValue> query;
  std::vector<NameValue> headers = {};
  std::string body = {};

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // The value of the first query pair of that name.
  std::optional<std::string> query_value(std::string_view name) const;
};

struct Reply {
  unsigned status = 200;
  std::vector<NameValue> headers = {};
  std::string body = {};
  // Wait this long before answering (the connection is watched meanwhile).
  std::chrono::milliseconds delay{0};
  // Hold the connection open and never answer, until the client goes away.
  bool never_answer = false;
  // Close the connection at once without answering: a peer that went away mid-request.
  bool hang_up = false;

  static Reply json(unsigned status, std::string body);
  static Reply text(unsigned status, std::string body, std::string content_type = "text/plain");
  static Reply silent();
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class HttpServer {
 public:
  // Starts listening at once on 127.0.0.1:`port` (0: a free port); without a route or default
  // handler every request gets 404.
  explicit HttpServer(std::uint16_t port = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}"
  std::string base_url() const;

  // The handler for requests whose path (percent-encoded, without the query) is `path`, any
  // method. A later call for the same path replaces it.
  void route(std::string path, Handler handler);
  // The handler for every request no route takes.
  void set_default_handler(Handler handler);

  // Every request so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  void clear_requests();

  // Connections accepted so far.
  std::size_t connections_accepted() const;
  // Requests whose connection the client closed before the reply was written (a delayed or
  // silent reply that the client gave up on).
  std::size_t abandoned_requests() const;

  // Waits (up to `timeout`) until `done` holds; re-checked after every server event.
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 that refuses every connection: bound but never listening, and held, so that
// no other program can take it meanwhile and answer in the place of a peer that is gone.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A TCP listener on 127.0.0.1 that never accepts and whose backlog is already full, so a
// further connection attempt is never completed: the peer for connect time-outs.
class UnansweredListener {
 public:
  UnansweredListener();
  ~UnansweredListener();
  UnansweredListener(const UnansweredListener&) = delete;
  UnansweredListener& operator=(const UnansweredListener&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

}  // namespace vessaro::fakes
