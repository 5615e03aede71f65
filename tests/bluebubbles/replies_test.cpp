/*
 * Feeds the fuzz target's seed replies to the reply readers and checks what each one yields. This
 * keeps the seeds meaningful: a seed that no longer parsed as its kind of reply would give the
 * fuzzer a poor start.
 */
#include "bluebubbles/replies.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "bluebubbles/rest_client.hpp"
#include "fakes/log_recorder.hpp"

namespace vessaro::bluebubbles {
namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = fs::path(VESSARO_TEST_SOURCE_DIR) / ".." / "fuzz";

// Reads in binary mode so that the bytes reach the readers unchanged on every platform. A path
// that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string seed(const char* name) {
  return read_file(kFuzzDir / "corpus-bluebubbles" / name);
}

// The fuzz target's seeds are replies as BlueBubbles gives them; each reads as what it is.
TEST(ReplySeeds, ReadAsTheRepliesTheyStandFor) {
  fakes::LogRecorder logs;
  EXPECT_EQ(read_server_info(seed("server_info.json")),
            (ServerInfo{200, "Successfully fetched server info"}));
  EXPECT_EQ(read_chat_messages(seed("chat_messages.json")).size(), 2u);
  EXPECT_EQ(read_availability(seed("availability.json")), true);
  EXPECT_EQ(read_phone_handle(seed("handles.json")), "+14155550132");
  // The listing is searched for our exact URL, so this port and token must stay in step with the
  // row in the seed.
  const auto listing = read_webhook_listing(seed("webhooks.json"), local_webhook_url(7829, "t"));
  EXPECT_EQ(listing.webhooks, 2u);
  EXPECT_TRUE(listing.ours && listing.complete);
  EXPECT_EQ(listing.id, "4");
  EXPECT_TRUE(read_chat_messages(seed("nested.json")).empty());
  EXPECT_FALSE(read_availability(seed("not_found.html")).has_value());
}

}  // namespace
}  // namespace vessaro::bluebubbles
