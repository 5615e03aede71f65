#include "platform/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include "platform/close_on_exec.hpp"
#include "platform/io_strand.hpp"

namespace vessaro::http {

namespace asio = boost::asio;

namespace {

// libcurl's sockets, like ours, stay out of the programs this process starts.
int close_on_exec(void*, curl_socket_t fd, curlsocktype) {
  platform::set_close_on_exec(fd);
  return CURL_SOCKOPT_OK;
}

constexpr std::string_view kCancelled = "Operation cancelled";

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for a negative char.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Tab and DEL count as control characters; bytes from 0x80 up do not, so UTF-8 text passes.
bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Line ends are cut only at the back, since libcurl delivers header lines with their CRLF
// attached. The result is a view into `text` and lives no longer than its buffer.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Slash, semicolon, equals sign, blanks and quotes are not token characters, which is what makes
// validate_media_type's tokens stop at them.
bool is_token_char(char c) {
  auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u))
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Concurrent first callers wait for the one initialisation. Its result is kept, so a failure is
// reported to later callers too and not retried.
CURLcode global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// The bytes of one multipart part, read by libcurl as it sends them (no copy of the file).
struct PartSource {
  // Borrowed from Transfer::parts, which must stay unchanged while libcurl may still read.
  const std::string* data = nullptr;
  std::size_t offset = 0;

  static std::size_t read(char* buffer, std::size_t size, std::size_t count, void* arg) {
    auto* self = static_cast<PartSource*>(arg);
    // With 20 bytes of data, offset 16 and a 16-byte buffer this copies 4; the next call returns
    // 0, which libcurl takes as the end of the part.
    std::size_t n = std::min(size * count, self->data->size() - self->offset);
    std::copy_n(self->data->data() + self->offset, n, buffer);
    self->offset += n;
    return n;
  }

  // Lets libcurl rewind a part when it must send the body again, as after a reused connection
  // turned out to be dead.
  static int seek(void* arg, curl_off_t offset, int origin) {
    auto* self = static_cast<PartSource*>(arg);
    // The sign is tested before the cast, which would turn a negative offset into a huge one. An
    // offset equal to the size is valid: the next read returns 0.
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > self->data->size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    self->offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

// Only an absolute http or https URL is sent. libcurl on its own would guess "http://" for a
// text without a scheme (sending the bearer key in the clear to whatever host that names) and
// would speak any other protocol it was built with; both fail here, before any traffic.
std::expected<void, std::string> check_url(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr)
    return std::unexpected(std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
  std::expected<void, std::string> verdict;
  // Without flags the parser neither supplies a missing scheme nor accepts one libcurl does not
  // support, so "host/path" is an error here.
  if (CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0); code != CURLUE_OK) {
    verdict = std::unexpected(
        fmt::format("{}: {}", curl_easy_strerror(CURLE_URL_MALFORMAT), curl_url_strerror(code)));
  } else {
    char* scheme = nullptr;
    curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
    std::string_view name = scheme == nullptr ? std::string_view() : std::string_view(scheme);
    if (name != "http" && name != "https")
      verdict = std::unexpected(std::string(curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)));
    curl_free(scheme);
  }
  curl_url_cleanup(parsed);
  return verdict;
}

// The parts of a URL as libcurl reads them (scheme and host in its normal form, IPv4 in any
// spelling written as four decimals), so what is checked is what libcurl would connect to.
struct UrlParts {
  std::string scheme;
  std::string host;
  bool has_user = false;
};

std::optional<UrlParts> url_parts(std::string_view url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr)
    return std::nullopt;
  std::optional<UrlParts> parts;
  if (curl_url_set(parsed, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) ==
      CURLUE_OK) {
    auto get = [&](CURLUPart part) -> std::optional<std::string> {
      char* text = nullptr;
      if (curl_url_get(parsed, part, &text, 0) != CURLUE_OK || text == nullptr)
        return std::nullopt;
      std::string copy(text);
      curl_free(text);
      return copy;
    };
    parts = UrlParts{
        .scheme = get(CURLUPART_SCHEME).value_or(""),
        .host = get(CURLUPART_HOST).value_or(""),
        .has_user = get(CURLUPART_USER).has_value() || get(CURLUPART_PASSWORD).has_value()};
    std::transform(parts->scheme.begin(), parts->scheme.end(), parts->scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  curl_url_cleanup(parsed);
  return parts;
}

bool is_loopback_host(std::string_view host) {
  if (iequals(host, "localhost"))
    return true;
  std::string bare(host);
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, bare.c_str(), &v6) != 1)
      return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6))
      return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  in_addr v4{};
  return ::inet_pton(AF_INET, bare.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

// One request from its preparation to its completion. Owned by the client while libcurl runs
// it, and by the awaiting coroutine.
struct Transfer {
  // Moves only forward: Queued until start adds the transfer to the multi handle, Running while
  // transfers_ holds it, Done once finish has taken it. A transfer cancelled early goes from
  // Queued straight to Done.
  enum class State { Queued, Running, Done };

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  std::string url;
  std::string query;
  std::string post_body;
  std::vector<MultipartPart> parts;
  std::vector<PartSource> sources;
  std::optional<std::size_t> max_body;
  bool over_limit = false;
  char error_buffer[CURL_ERROR_SIZE] = {};
  Response response;
  State state = State::Queued;
  // The awaiting operation's completion, posted to its own executor. (Not Asio 1.81's
  // any_completion_handler: its move assignment recurses and it breaks cancellation slots.)
  std::move_only_function<void(Outcome)> complete;

  Transfer() = default;
  // libcurl holds pointers to this object and its members, so it must stay at one address.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // The easy handle goes first because it still refers to the MIME tree and the header list.
  ~Transfer() {
    if (easy != nullptr)
      curl_easy_cleanup(easy);
    if (mime != nullptr)
      curl_mime_free(mime);
    if (headers != nullptr)
      curl_slist_free_all(headers);
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* arg) {
    auto* self = static_cast<Transfer*>(arg);
    const std::size_t n = size * count;
    if (self->max_body && n > *self->max_body - self->response.body.size()) {
      // A short count makes libcurl abort the transfer.
      self->over_limit = true;
      return 0;
    }
    self->response.body.append(data, n);
    return n;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* arg) {
    auto* self = static_cast<Transfer*>(arg);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim (1xx) reply's headers are not the final reply's.
      self->response.headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      self->response.headers.push_back(Header{std::string(trim(line.substr(0, colon))),
                                              std::string(trim(line.substr(colon + 1)))});
    }
    return size * count;
  }

  // libcurl's own words, without anything that could repeat the URL (its query may hold a
  // password).
  std::string describe(CURLcode code) const {
    if (max_body && (over_limit || code == CURLE_FILESIZE_EXCEEDED))
      return fmt::format("reply body larger than {} bytes", *max_body);
    std::string text = curl_easy_strerror(code);
    std::string_view detail = trim(error_buffer);
    auto path_end = url.find('?');
    std::string_view bare_url = std::string_view(url).substr(0, path_end);
    bool mentions_url = (!bare_url.empty() && detail.find(bare_url) != std::string_view::npos) ||
                        (!query.empty() && detail.find(query) != std::string_view::npos);
    if (!detail.empty() && detail != text && !mentions_url) {
      text += ": ";
      text += detail;
    }
    return text;
  }
};

class Client::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::any_io_executor executor, ClientSettings settings)
      : executor_(executor),
        strand_(platform::make_io_strand(std::move(executor))),
        timer_(strand_),
        settings_(settings) {}

  ~Impl() {
    // Easy handles must leave the multi handle before it is cleaned up. These calls can still
    // invoke on_socket, so sockets_ is dealt with last. The descriptors left then are released,
    // not closed, because they belong to libcurl.
    if (multi_ != nullptr) {
      for (auto& [easy, transfer] : transfers_)
        curl_multi_remove_handle(multi_, easy);
      curl_multi_cleanup(multi_);
    }
    for (auto& [fd, socket] : sockets_) {
      socket->gone = true;
      socket->descriptor.release();
    }
  }

  // Kept apart from the constructor so that failure can be returned. It must succeed before a
  // transfer starts, since the other methods use multi_ unchecked.
  std::expected<void, std::string> init() {
    if (global_init() != CURLE_OK)
      return std::unexpected(std::string("libcurl failed to start"));
    multi_ = curl_multi_init();
    if (multi_ == nullptr)
      return std::unexpected(std::string("libcurl failed to start"));
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    // A raw pointer is enough here: the destructor cleans up the multi handle while the members
    // still exist.
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    if (settings_.max_idle_connections) {
      curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                        static_cast<long>(*settings_.max_idle_connections));
    }
    return {};
  }

  const ClientSettings& settings() const { return settings_; }

  std::expected<std::shared_ptr<Transfer>, std::string> prepare(Request& request) const;

  template <typename Token>
  auto async_run(std::shared_ptr<Transfer> transfer, Token&& token) {
    return asio::async_initiate<Token, void(Outcome)>(
        [self = shared_from_this(), transfer](auto handler) mutable {
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            // Emitted from the canceller's thread: all it may do is hand the work to the strand.
            slot.assign(
                [weak_self = std::weak_ptr<Impl>(self),
                 weak_transfer = std::weak_ptr<Transfer>(transfer)](asio::cancellation_type) {
                  auto self = weak_self.lock();
                  if (!self)
                    return;
                  asio::post(self->strand_, [self, weak_transfer] {
                    if (auto transfer = weak_transfer.lock()) {
                      self->finish(*transfer, std::unexpected(std::string(kCancelled)));
                    }
                  });
                });
          }
          auto executor = asio::get_associated_executor(handler, self->executor_);
          transfer->complete = [handler = std::move(handler), executor](Outcome outcome) mutable {
            // Posted, never run inline: the coroutine must not resume inside libcurl's loop.
            asio::post(executor, asio::append(std::move(handler), std::move(outcome)));
          };
          asio::post(self->strand_, [self, transfer] { self->start(transfer); });
        },
        token);
  }

 private:
  struct Socket {
    explicit Socket(asio::posix::stream_descriptor d) : descriptor(std::move(d)) {}
    asio::posix::stream_descriptor descriptor;
    // The latest CURL_POLL_* value. CURL_POLL_INOUT is the IN and OUT bits together, so it can be
    // tested bit by bit.
    int wanted = 0;
    bool reading = false;
    bool writing = false;
    // Handlers still queued share this object. The flag keeps them from acting on a descriptor
    // number that may by then belong to another socket.
    bool gone = false;
  };

  void start(const std::shared_ptr<Transfer>& transfer) {
    if (transfer->state != Transfer::State::Queued)
      return;  // cancelled before it began
    // Adding the handle makes libcurl ask on_timer for a very short time-out; that timer's handler
    // takes the first real step.
    CURLMcode code = curl_multi_add_handle(multi_, transfer->easy);
    if (code != CURLM_OK) {
      finish(*transfer, std::unexpected(std::string(curl_multi_strerror(code))));
      return;
    }
    transfer->state = Transfer::State::Running;
    // Registering after the add is early enough: the timer handler runs on this strand and cannot
    // look the transfer up before start returns.
    transfers_.emplace(transfer->easy, transfer);
  }

  // On the strand. Removing a running transfer from the multi handle makes libcurl close its
  // connection, so an abandoned request leaves nothing behind.
  void finish(Transfer& transfer, Outcome outcome) {
    // A result from libcurl and a cancellation may both arrive; the first wins and the second
    // stops here.
    if (transfer.state == Transfer::State::Done)
      return;
    // Takes over the map's ownership, so that erasing the entry cannot destroy `transfer` while it
    // is in use.
    std::shared_ptr<Transfer> keep;
    if (transfer.state == Transfer::State::Running) {
      curl_multi_remove_handle(multi_, transfer.easy);
      if (auto it = transfers_.find(transfer.easy); it != transfers_.end()) {
        keep = std::move(it->second);
        transfers_.erase(it);
      }
    }
    transfer.state = Transfer::State::Done;
    // Moved out so that the finished transfer no longer holds the handler and, through it, the
    // coroutine.
    auto complete = std::move(transfer.complete);
    complete(std::move(outcome));
  }

  // Needed after each curl_multi_socket_action, because libcurl announces finished transfers only
  // through this message queue.
  void collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE)
        continue;
      auto it = transfers_.find(message->easy_handle);
      if (it == transfers_.end())
        continue;
      auto transfer = it->second;
      // Copied now, since finish removes the handle and `message` is not valid after that.
      CURLcode code = message->data.result;
      // This means that the exchange worked, not that the server agreed: a 404 also arrives here
      // and reaches the caller as a Response with status 404.
      if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        transfer->response.status = static_cast<std::uint16_t>(status);
        finish(*transfer, std::move(transfer->response));
      } else {
        finish(*transfer, std::unexpected(transfer->describe(code)));
      }
    }
  }

  // Called from inside libcurl's own functions, so it only notes what to watch and must not call
  // back into the multi handle.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) {
      self->forget(fd);
      return 0;
    }
    // An unknown descriptor gets an empty entry, filled just below; a later call for the same one
    // only changes `wanted`.
    auto& socket = self->sockets_[fd];
    if (!socket) {
      socket = std::make_shared<Socket>(asio::posix::stream_descriptor(self->strand_, fd));
    }
    socket->wanted = what;
    self->arm(socket, fd);
    return 0;
  }

  void forget(curl_socket_t fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end())
      return;
    // Releasing ends the pending waits with an error, but a wait that has already succeeded may
    // still have its handler queued. The flag stops that one.
    it->second->gone = true;
    // libcurl owns the descriptor and closes it itself; we only stop watching it.
    it->second->descriptor.release();
    sockets_.erase(it);
  }

  // Keeps at most one wait pending per direction. An Asio wait fires once, while libcurl expects
  // events for as long as it is interested, so on_ready comes back here after handling each one.
  void arm(const std::shared_ptr<Socket>& socket, curl_socket_t fd) {
    if ((socket->wanted & CURL_POLL_IN) && !socket->reading) {
      socket->reading = true;
      socket->descriptor.async_wait(
          asio::posix::descriptor_base::wait_read,
          [weak_self = weak_from_this(), socket, fd](boost::system::error_code ec) {
            if (auto self = weak_self.lock())
              self->on_ready(socket, fd, ec, CURL_CSELECT_IN);
          });
    }
    if ((socket->wanted & CURL_POLL_OUT) && !socket->writing) {
      socket->writing = true;
      socket->descriptor.async_wait(
          asio::posix::descriptor_base::wait_write,
          [weak_self = weak_from_this(), socket, fd](boost::system::error_code ec) {
            if (auto self = weak_self.lock())
              self->on_ready(socket, fd, ec, CURL_CSELECT_OUT);
          });
    }
  }

  void on_ready(const std::shared_ptr<Socket>& socket, curl_socket_t fd,
                boost::system::error_code ec, int direction) {
    (direction == CURL_CSELECT_IN ? socket->reading : socket->writing) = false;
    if (ec || socket->gone)
      return;
    int wanted_bit = direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
    // libcurl may have changed its wishes while the wait was pending; an event it no longer wants
    // is dropped.
    if (socket->wanted & wanted_bit) {
      int running = 0;
      curl_multi_socket_action(multi_, fd, direction, &running);
      collect_finished();
    }
    // Checked again because the action above may have led to forget.
    if (!socket->gone)
      arm(socket, fd);
  }

  // libcurl wants one time-out per multi handle, so one timer is enough. Setting a new expiry
  // cancels the previous wait, and a negative value means that no time-out is wanted.
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    // Even a zero time-out goes through the timer: libcurl must not be re-entered from here.
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([weak_self = self->weak_from_this()](boost::system::error_code ec) {
      // A cancelled or replaced wait ends with an error and must not drive libcurl.
      if (ec)
        return;
      if (auto self = weak_self.lock()) {
        int running = 0;
        curl_multi_socket_action(self->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
        self->collect_finished();
      }
    });
    return 0;
  }

  asio::any_io_executor executor_;
  asio::any_io_executor strand_;
  asio::steady_timer timer_;
  ClientSettings settings_;
  CURLM* multi_ = nullptr;
  // Owns the running transfers, keyed by the handle under which libcurl reports them.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
};

std::expected<std::shared_ptr<Transfer>, std::string> Client::Impl::prepare(
    Request& request) const {
  auto transfer = std::make_shared<Transfer>();
  transfer->easy = curl_easy_init();
  if (transfer->easy == nullptr) {
    return std::unexpected(std::string("libcurl could not create a transfer"));
  }
  CURL* easy = transfer->easy;

  for (const auto& pair : request.query) {
    if (!transfer->query.empty())
      transfer->query += '&';
    transfer->query += form_encode(pair.name);
    transfer->query += '=';
    transfer->query += form_encode(pair.value);
  }
  transfer->url = request.url;
  if (!transfer->query.empty()) {
    transfer->url += request.url.find('?') == std::string::npos ? '?' : '&';
    transfer->url += transfer->query;
  }

  if (auto valid = check_url(transfer->url); !valid)
    return std::unexpected(std::move(valid.error()));
  curl_easy_setopt(easy, CURLOPT_URL, transfer->url.c_str());
  const char* protocols = request.https_only ? "https" : "http,https";
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (request.max_body_bytes) {
    transfer->max_body = request.max_body_bytes;
    // A declared length above the limit ends the transfer before its body; the count above
    // catches a body that declares nothing or less than it sends.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(*request.max_body_bytes));
  }
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &close_on_exec);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_buffer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  if (settings_.connect_timeout) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings_.connect_timeout->count()));
  }
  if (settings_.total_timeout) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_timeout->count()));
  }
  if (settings_.version == HttpVersion::Http1Only) {
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }

  auto add_header = [&](const std::string& line) {
    transfer->headers = curl_slist_append(transfer->headers, line.c_str());
  };
  if (request.bearer_token) {
    // A line break in the key would smuggle extra header lines into the request.
    if (has_control_character(*request.bearer_token)) {
      return std::unexpected(std::string("invalid header value: control character in token"));
    }
    add_header("Authorization: Bearer " + *request.bearer_token);
  }

  bool has_body = !std::holds_alternative<std::monostate>(request.body);
  switch (request.method) {
    case Method::Get:
      if (has_body)
        return std::unexpected(std::string("a GET request carries no body"));
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Post:
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      break;
    case Method::Delete:
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }

  if (auto* json = std::get_if<JsonBody>(&request.body)) {
    transfer->post_body = std::move(json->text);
    add_header("Content-Type: application/json");
  }
  if (auto* form = std::get_if<MultipartBody>(&request.body)) {
    transfer->parts = std::move(form->parts);
    for (const auto& part : transfer->parts) {
      if (part.content_type) {
        if (auto valid = validate_media_type(*part.content_type); !valid) {
          return std::unexpected(valid.error());
        }
      }
    }
    transfer->sources.resize(transfer->parts.size());
    transfer->mime = curl_mime_init(easy);
    for (std::size_t i = 0; i < transfer->parts.size(); ++i) {
      const auto& part = transfer->parts[i];
      transfer->sources[i].data = &part.data;
      curl_mimepart* mime_part = curl_mime_addpart(transfer->mime);
      curl_mime_name(mime_part, part.name.c_str());
      curl_mime_data_cb(mime_part, static_cast<curl_off_t>(part.data.size()), &PartSource::read,
                        &PartSource::seek, nullptr, &transfer->sources[i]);
      if (part.filename)
        curl_mime_filename(mime_part, part.filename->c_str());
      if (part.content_type)
        curl_mime_type(mime_part, part.content_type->c_str());
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, transfer->mime);
  } else if (request.method == Method::Post || has_body) {
    // Also for a POST without a body: libcurl would otherwise read the body from stdin.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->post_body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(transfer->post_body.size()));
  }
  if (transfer->headers != nullptr)
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);
  return transfer;
}

std::expected<Client, std::string> Client::create(asio::any_io_executor executor,
                                                  ClientSettings settings) {
  auto negative = [](const std::optional<std::chrono::milliseconds>& d) {
    return d && d->count() < 0;
  };
  if (negative(settings.connect_timeout) || negative(settings.total_timeout)) {
    return std::unexpected(std::string("negative time-out"));
  }
  // Must be a shared_ptr: async_run and the event handlers obtain their references through
  // enable_shared_from_this.
  auto impl = std::make_shared<Impl>(std::move(executor), settings);
  if (auto started = impl->init(); !started)
    return std::unexpected(started.error());
  return Client(std::move(impl));
}

asio::awaitable<Outcome> Client::send(Request request) const {
  // This copy lives in the coroutine frame, so the request can finish even if the Client is
  // destroyed meanwhile.
  auto impl = impl_;
  auto state = co_await asio::this_coro::cancellation_state;
  // A cancellation from before this point would not reach the slot that async_run connects later,
  // so it is looked for here.
  if (state.cancelled() != asio::cancellation_type::none) {
    co_return std::unexpected(std::string(kCancelled));
  }
  auto transfer = impl->prepare(request);
  if (!transfer)
    co_return std::unexpected(std::move(transfer.error()));
  co_return co_await impl->async_run(std::move(*transfer), asio::use_awaitable);
}

const ClientSettings& Client::settings() const {
  return impl_->settings();
}

// Case is ignored and the first match wins; further values of a repeated header are found only in
// `headers`. The view points into this Response.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name))
      return std::string_view(h.value);
  }
  return std::nullopt;
}

std::expected<void, std::string> check_outside_link(std::string_view url,
                                                    bool loopback_http_allowed) {
  auto parts = url_parts(url);
  if (!parts)
    return std::unexpected(std::string("link refused: not an absolute URL"));
  if (parts->has_user)
    return std::unexpected(std::string("link refused: it carries a user name or password"));
  if (parts->scheme == "https")
    return {};
  if (parts->scheme != "http")
    return std::unexpected(std::string("link refused: not https"));
  if (!loopback_http_allowed || !is_loopback_host(parts->host)) {
    return std::unexpected(
        std::string("link refused: plain http is fetched only from a loopback address while the "
                    "cloud itself is on one"));
  }
  return {};
}

bool is_loopback_url(std::string_view url) {
  auto parts = url_parts(url);
  return parts && (parts->scheme == "http" || parts->scheme == "https") &&
         is_loopback_host(parts->host);
}

// Works byte by byte, so "é" in UTF-8 becomes "%C3%A9". A literal plus becomes "%2B", which keeps
// it distinct from the "+" that stands for a space.
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    }
  }
  return out;
}

// Walks the text once with the cursor `i`, which the lambdas share: type, slash, subtype, then
// parameters. "text/plain; charset=utf-8" passes, and so does "text/plain;", while "text" fails
// for want of a slash.
std::expected<void, std::string> validate_media_type(std::string_view media_type) {
  auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
  // `i` must lie inside the text, so callers rule out the end first. An unprintable byte is shown
  // as hex, a line feed as "\x0A".
  auto invalid_at = [&](std::size_t i) {
    auto u = static_cast<unsigned char>(media_type[i]);
    std::string shown =
        u >= 0x20 && u < 0x7f ? std::string(1, media_type[i]) : fmt::format("\\x{:02X}", u);
    return fail(fmt::format("invalid character '{}' at position {}", shown, i));
  };
  if (media_type.empty())
    return fail("empty media type");
  std::size_t i = 0;
  // Returns the length consumed; 0 means that the cursor did not move.
  auto token = [&] {
    std::size_t start = i;
    while (i < media_type.size() && is_token_char(media_type[i]))
      ++i;
    return i - start;
  };
  if (token() == 0)
    return i < media_type.size() ? invalid_at(i) : fail("empty media type");
  if (i == media_type.size())
    return fail("missing a slash between the type and the subtype");
  if (media_type[i] != '/')
    return invalid_at(i);
  ++i;
  if (token() == 0)
    return i < media_type.size() ? invalid_at(i) : fail("missing the subtype");
  auto skip_blanks = [&] {
    while (i < media_type.size() && (media_type[i] == ' ' || media_type[i] == '\t'))
      ++i;
  };
  // Each turn takes one parameter with its leading semicolon; only the end of the text, before or
  // after a semicolon, leads to success.
  for (;;) {
    skip_blanks();
    if (i == media_type.size())
      return {};
    if (media_type[i] != ';')
      return invalid_at(i);
    ++i;
    skip_blanks();
    if (i == media_type.size())
      return {};
    // The end was ruled out just above, so `i` is a valid position for the message.
    if (token() == 0)
      return invalid_at(i);
    if (i == media_type.size())
      return fail("missing a parameter value");
    if (media_type[i] != '=')
      return invalid_at(i);
    ++i;
    if (i < media_type.size() && media_type[i] == '"') {
      ++i;
      for (;;) {
        if (i == media_type.size())
          return fail("unterminated quoted parameter value");
        char c = media_type[i];
        auto u = static_cast<unsigned char>(c);
        if (c == '"')
          break;
        // The backslash takes the next character with it, so an escaped quote does not end the
        // value.
        if (c == '\\') {
          ++i;
          if (i == media_type.size())
            return fail("unterminated quoted parameter value");
        } else if ((u < 0x20 && c != '\t') || u == 0x7f) {
          return invalid_at(i);
        }
        ++i;
      }
      // Steps over the closing quote.
      ++i;
    } else if (token() == 0) {
      return i < media_type.size() ? invalid_at(i) : fail("missing a parameter value");
    }
  }
}

std::string_view reason_phrase(std::uint16_t status) {
  auto phrase =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  std::string_view text(phrase.data(), phrase.size());
  // Beast describes a status it does not know with a text in angle brackets; callers get an empty
  // view instead.
  if (text.starts_with("<"))
    return {};
  return text;
}

}  // namespace vessaro::http
