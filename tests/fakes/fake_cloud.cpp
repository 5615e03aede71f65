/*
 * Serves scripted replies by path. Each path has a queue of one-time replies, an optional handler
 * and a standing reply, consulted in that order. The setters change the script under the mutex and
 * register the route, and requests meet in answer, which picks the source.
 */
#include "fakes/fake_cloud.hpp"

namespace vessaro::fakes {

FakeCloud::FakeCloud(std::uint16_t port) : server_(port) {
  const std::pair<std::string_view, std::string_view> defaults[] = {
      {kPing, R"({"org_id":"org_1","org_name":"Test Org","flows":[]})"},
      {kOutboundPending, R"({"messages":[],"watch_phones":[]})"},
      {kOutboundAck, R"({"ok":true,"already_acked":false})"},
      {kInboundMessage, R"({"status":"ok","matched":true})"},
      {kMediaUpload, R"({"storage_path":"media/upload.bin"})"},
      {kLeads, R"({"leads":[],"next_cursor":null})"},
      {kMessageHistory, R"({"messages":[],"has_more":false})"},
      {kImessageCheckPending, R"({"checks":[]})"},
      {kImessageCheckAck, R"({"ok":true})"},
  };
  for (const auto& [path, body] : defaults) {
    scripts_[std::string(path)].standing = Reply::json(200, std::string(body));
    server_.route(std::string(path), [this, path = std::string(path)](const RecordedRequest& r) {
      return answer(path, r);
    });
  }
}

// Drops the handler, which would otherwise win over the new reply, but leaves queued replies in
// place: after pushing A and setting B, requests get A, then B.
void FakeCloud::set_reply(std::string_view path, Reply reply) {
  std::lock_guard lock(mutex_);
  auto& script = scripts_[std::string(path)];
  script.standing = std::move(reply);
  script.handler = nullptr;
  ensure_routed(path);
}

void FakeCloud::push_reply(std::string_view path, Reply reply) {
  std::lock_guard lock(mutex_);
  scripts_[std::string(path)].queued.push_back(std::move(reply));
  ensure_routed(path);
}

// The standing reply stays stored, so setting an empty handler brings it back.
void FakeCloud::set_handler(std::string_view path, Handler handler) {
  std::lock_guard lock(mutex_);
  scripts_[std::string(path)].handler = std::move(handler);
  ensure_routed(path);
}

// The route owns a string copy of the path, as the caller's view may not outlive the call.
void FakeCloud::ensure_routed(std::string_view path) {
  server_.route(std::string(path), [this, path = std::string(path)](const RecordedRequest& r) {
    return answer(path, r);
  });
}

Reply FakeCloud::answer(const std::string& path, const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    auto& script = scripts_[path];
    if (!script.queued.empty()) {
      Reply reply = std::move(script.queued.front());
      script.queued.pop_front();
      return reply;
    }
    if (!script.handler)
      return script.standing;
    // Copied so it can run unlocked and may itself change the script.
    handler = script.handler;
  }
  return handler(request);
}

}  // namespace vessaro::fakes
