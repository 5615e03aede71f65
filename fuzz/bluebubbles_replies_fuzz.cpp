// Feeds arbitrary bodies to the readers of BlueBubbles' replies (send, chat history, server info,
// handles, webhook listing, availability) and to the log line a send reply gets. Besides crashes
// and sanitizer reports, a value nested too deep for the stack among them, it checks what the
// readers promise and that the log line stays one line of printable text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bluebubbles/log.hpp"
#include "bluebubbles/matching.hpp"
#include "bluebubbles/replies.hpp"
#include "bluebubbles/rest_client.hpp"
#include "json/strict.hpp"
#include "log_capture.hpp"
#include "utf8.hpp"

namespace {

namespace bb = vessaro::bluebubbles;

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// Written out the way the error texts and the window do, which recurses once per level.
void write_out(const nlohmann::json& value) {
  (void)value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_one_printable_line(std::string_view line) {
  for (std::size_t at = 0; at < line.size(); ++at) {
    const auto byte = static_cast<unsigned char>(line[at]);
    const bool c1 = byte == 0xC2 && at + 1 < line.size() &&
                    static_cast<unsigned char>(line[at + 1]) >= 0x80 &&
                    static_cast<unsigned char>(line[at + 1]) <= 0x9F;
    if (byte < 0x20 || byte == 0x7F || c1) {
      return false;
    }
  }
  return !vessaro::utf8::first_fault(line).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto document = vessaro::json::parse_lenient(body);

  if (auto info = bb::read_server_info(body)) {
    check(document.has_value());
  }
  for (const nlohmann::json& message : bb::read_chat_messages(body)) {
    check(document.has_value());
    write_out(message);
  }
  if (auto available = bb::read_availability(body)) {
    check(document.has_value());
  }
  if (auto phone = bb::read_phone_handle(body)) {
    check(phone->starts_with('+'));
  }
  const auto listing = bb::read_webhook_listing(body, bb::local_webhook_url(7829, "t"));
  check(listing.ours || (!listing.complete && !listing.id));
  check(!listing.ours || listing.webhooks > 0);

  // A send reply: read from curl's output, then logged.
  const std::string text = vessaro::utf8::lossy(body);
  const nlohmann::json reply = vessaro::json::parse_lenient(text).value_or(nlohmann::json());
  write_out(reply);
  (void)bb::parse_actual_service(reply);
  const std::string excerpt = bb::detail::reply_excerpt(text);
  check(excerpt.size() <= bb::detail::kReplyExcerptBytes + 32);
  // Only a reply's own final line feeds may end its line, as for any message.
  const std::string logged = vessaro::log_capture::escaped_for_log(excerpt);
  std::string_view line = logged;
  line = line.substr(0, line.find_last_not_of('\n') + 1);
  check(is_one_printable_line(line));
  return 0;
}
