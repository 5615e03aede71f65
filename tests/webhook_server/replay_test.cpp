/*
 * Replays stored fuzz inputs against the webhook code. Each input goes through both read_webhook
 * overloads, whose results must match, and then through handle_webhook_bytes on an io_context and
 * event queue of its own, where the reply and the queue must agree.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "json/strict.hpp"
#include "webhook_server/dispatch.hpp"

namespace vessaro::webhook_server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The fuzz target's corpus and every input that once crashed it, through both reading paths
// and the whole body handler.
TEST(FuzzReplay, HandlesTheCorpusAndEveryPastCrashingInput) {
  const fs::path fuzz_dir = fs::path(VESSARO_TEST_SOURCE_DIR) / ".." / "fuzz";
  std::size_t replayed = 0;
  for (const char* folder : {"corpus", "regressions"}) {
    for (const auto& entry : fs::directory_iterator(fuzz_dir / folder)) {
      if (entry.path().extension() == ".md") {
        continue;
      }
      const std::string body = read_file(entry.path());
      SCOPED_TRACE(entry.path().string());

      auto from_text = read_webhook(JsonText{body});
      // A body that strict parsing rejects has no parsed value to compare, so there the text path
      // must fail too.
      if (auto parsed = json::parse_strict(body)) {
        EXPECT_EQ(from_text, read_webhook(*parsed));
      } else {
        EXPECT_FALSE(from_text.has_value());
      }

      asio::io_context io;
      auto events = make_event_queue(io.get_executor());
      std::optional<WebhookReply> reply;
      asio::co_spawn(io, handle_webhook_bytes(body, events),
                     [&](std::exception_ptr failure, WebhookReply r) {
                       EXPECT_FALSE(failure);
                       reply = std::move(r);
                     });
      // run() returns once the context has no work left, so a reply still empty after it means the
      // completion handler never ran.
      io.run();
      ASSERT_TRUE(reply.has_value());
      // A reply without a skip reason must have left an event behind, and a skipped one must not.
      bool queued = events->try_receive([](boost::system::error_code, WebhookEvent) {});
      EXPECT_EQ(queued, !reply->skipped.has_value());
      ++replayed;
    }
  }
  // Without this the test would pass on folders that hold nothing but .md files.
  EXPECT_GT(replayed, 0u);
}

}  // namespace
}  // namespace vessaro::webhook_server
