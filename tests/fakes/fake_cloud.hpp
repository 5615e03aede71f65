#pragma once

// A fake of the Kestrun cloud: a real HTTP server on 127.0.0.1 that records every request and
// answers each path from a script. Out of the box every path answers a small valid reply, so a
// test scripts only what it is about. Point the cloud client at `base_url()` through
// `kestrun_api::set_base_url`.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/http_server.hpp"

namespace vessaro::fakes {

class FakeCloud {
 public:
  static constexpr std::string_view kPing = "/vessaroPing";
  static constexpr std::string_view kOutboundPending = "/vessaroOutboundPending";
  static constexpr std::string_view kOutboundAck = "/vessaroOutboundAck";
  static constexpr std::string_view kInboundMessage = "/vessaroInboundMessage";
  static constexpr std::string_view kMediaUpload = "/vessaroMediaUpload";
  static constexpr std::string_view kLeads = "/vessaroLeads";
  static constexpr std::string_view kMessageHistory = "/vessaroMessageHistory";
  static constexpr std::string_view kImessageCheckPending = "/vessaroImessageCheckPending";
  static constexpr std::string_view kImessageCheckAck = "/vessaroImessageCheckAck";

  // On a free port, or on `port` (the address the window's emulator switch names, say).
  explicit FakeCloud(std::uint16_t port = 0);

  std::string base_url() const { return server_.base_url(); }

  // Every later request to `path` gets `reply` (until replaced).
  void set_reply(std::string_view path, Reply reply);
  // The next request to `path` gets `reply`; queued replies go before the standing one.
  void push_reply(std::string_view path, Reply reply);
  // Every later request to `path` is answered by `handler` (until replaced by a reply).
  void set_handler(std::string_view path, Handler handler);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::vector<RecordedRequest> requests_to(std::string_view path) const {
    return server_.requests_to(path);
  }
  void clear_requests() { server_.clear_requests(); }

  HttpServer& server() { return server_; }

 private:
  Reply answer(const std::string& path, const RecordedRequest& request);
  void ensure_routed(std::string_view path);

  struct Script {
    std::deque<Reply> queued;
    Reply standing;
    Handler handler;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Script, std::less<>> scripts_;
  HttpServer server_;
};

}  // namespace vessaro::fakes
