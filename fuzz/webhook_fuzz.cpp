// Feeds arbitrary bodies to the webhook body handler: the readers, the dispatch and the queue.
// Besides crashes and sanitizer reports, it checks that the text and parsed-value reading paths
// agree and that every reply is one of the replies the endpoint may give.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "json/strict.hpp"
#include "webhook_server/dispatch.hpp"

namespace {

namespace asio = boost::asio;
namespace ws = vessaro::webhook_server;

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context io;
  static auto events = ws::make_event_queue(io.get_executor());
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  auto parsed = vessaro::json::parse_strict(body);
  auto from_text = ws::read_webhook(ws::JsonText{body});
  if (parsed) {
    check(from_text == ws::read_webhook(*parsed));
    auto integer = ws::flexible_i64(ws::JsonText{body});
    check(integer.has_value() && *integer == ws::flexible_i64(*parsed));
    auto flag = ws::flexible_bool(ws::JsonText{body});
    check(flag.has_value() && *flag == ws::flexible_bool(*parsed));
  } else {
    check(!from_text.has_value());
  }

  ws::WebhookReply reply;
  bool done = false;
  asio::co_spawn(io, ws::handle_webhook_bytes(body, events),
                 [&](std::exception_ptr failure, ws::WebhookReply r) {
                   check(!failure);
                   reply = std::move(r);
                   done = true;
                 });
  io.run();
  io.restart();
  check(done);
  check(!(reply.skipped && reply.outbound_confirmed));
  check(!reply.skipped || !ws::to_json(reply).empty());

  std::size_t queued = 0;
  while (events->try_receive([](boost::system::error_code, ws::WebhookEvent) {})) {
    ++queued;
  }
  check(queued == (reply.skipped ? 0u : 1u));
  return 0;
}
