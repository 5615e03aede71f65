#include "relay/inbound/forwarding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay/inbound/support.hpp"

namespace vessaro::testing::inbound {
namespace {

using fakes::FakeCloud;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using webhook_server::IncomingAttachment;
using webhook_server::IncomingSms;

IncomingSms text_message(std::string body = "Hello there") {
  return IncomingSms{.phone = std::string(kPhone),
                     .body = std::move(body),
                     .timestamp = "2024-05-01T10:00:00.250+00:00",
                     .attachments = {},
                     .bb_guid = "bb-guid-1"};
}

IncomingAttachment attachment(std::string guid, std::string filename, std::string category,
                              std::string mime, std::int64_t size = 4) {
  return IncomingAttachment{.guid = std::move(guid),
                            .mime_type = std::move(mime),
                            .filename = std::move(filename),
                            .media_category = std::move(category),
                            .size_bytes = size};
}

class InboundForwarding : public InboundFixture {
 protected:
  // The cloud's reply; these tests give only replies that read.
  Result<kestrun_api::InboundMessageResponse> forward(
      IncomingSms message, std::optional<bluebubbles::BlueBubblesConfig> settings) {
    auto answer = run(relay::relay_inbound(std::move(message), std::move(settings)));
    if (!answer) {
      return fail(std::move(answer.error()));
    }
    EXPECT_TRUE(answer->reply.has_value()) << answer->unread_because;
    return answer->reply.value_or(kestrun_api::InboundMessageResponse{});
  }
  Result<kestrun_api::InboundMessageResponse> forward(IncomingSms message) {
    return forward(std::move(message), bb_.config());
  }

  // The paths of BlueBubbles' requests, in order.
  std::vector<std::string> downloads() const {
    std::vector<std::string> paths;
    for (const auto& request : bb_.http().requests()) {
      paths.push_back(request.path);
    }
    return paths;
  }
};

TEST_F(InboundForwarding, PostsATextMessageWithItsKeyAndRelayIdAndNoAttachmentsKey) {
  cloud_.set_reply(FakeCloud::kInboundMessage,
                   fakes::Reply::json(200, R"({"status":"ok","matched":true,"lead_name":"Ann"})"));

  auto reply = forward(text_message());

  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->status, "ok");
  EXPECT_EQ(reply->lead_name, "Ann");
  const auto posts = cloud_.requests_to(FakeCloud::kInboundMessage);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer key-1");
  EXPECT_EQ(posts[0].body, R"({"phone":"+15551234567","body":"Hello there",)"
                           R"("timestamp":"2024-05-01T10:00:00.250+00:00","relay_id":")" +
                               relay_id_ + R"(","bb_guid":"bb-guid-1"})");
  EXPECT_THAT(bb_.http().requests(), IsEmpty());
}

TEST_F(InboundForwarding, TransfersPhotosAndVideosAndDescribesEverythingElseInMessageOrder) {
  // BlueBubbles names another content type than the event: the event's is the one uploaded.
  bb_.set_attachment("att-photo", "JPEG", "application/octet-stream");
  bb_.set_attachment("att-video", "MOV!", "video/quicktime");
  // "att-gone" is unknown to BlueBubbles, so its download fails.
  cloud_.push_reply(FakeCloud::kMediaUpload,
                    fakes::Reply::json(200, R"({"storage_path":"media/p.jpg","size_bytes":999,)"
                                            R"("mime_type":"image/png"})"));
  cloud_.push_reply(FakeCloud::kMediaUpload,
                    fakes::Reply::json(200, R"({"storage_path":"media/v.mov"})"));
  auto message = text_message("");
  message.attachments = {
      attachment("att-photo", "p.jpg", "photo", "image/jpeg"),
      attachment("att-gone", "gone.jpg", "photo", "image/jpeg"),
      attachment("att-voice", "memo.caf", "voice_memo", "audio/x-caf"),
      attachment("att-other", "doc.pdf", "other", "application/pdf"),
      attachment("att-case", "P.JPG", "Photo", "image/jpeg"),
      attachment("att-huge", "big.mov", "video", "video/quicktime", 100 * 1024 * 1024 + 1),
      attachment("att-video", "v.mov", "video", "video/quicktime"),
  };

  auto reply = forward(std::move(message));

  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  const auto posts = inbound_posts();
  ASSERT_EQ(posts.size(), 1u);
  auto entry = [](json storage, std::string mime, std::string name, std::int64_t size,
                  std::string category) {
    return json{{"storage_path", storage},
                {"mime_type", mime},
                {"filename", name},
                {"size_bytes", size},
                {"media_category", category}};
  };
  EXPECT_EQ(
      posts[0]["attachments"],
      json::array({entry("media/p.jpg", "image/jpeg", "p.jpg", 4, "photo"),
                   entry(nullptr, "image/jpeg", "gone.jpg", 4, "photo"),
                   entry(nullptr, "audio/x-caf", "memo.caf", 4, "voice_memo"),
                   entry(nullptr, "application/pdf", "doc.pdf", 4, "other"),
                   entry(nullptr, "image/jpeg", "P.JPG", 4, "Photo"),
                   entry(nullptr, "video/quicktime", "big.mov", 100 * 1024 * 1024 + 1, "video"),
                   entry("media/v.mov", "video/quicktime", "v.mov", 4, "video")}));

  // Only the two that exist were downloaded; the oversize video was refused before any request.
  EXPECT_THAT(downloads(), ElementsAre("/api/v1/attachment/att-photo/download",
                                       "/api/v1/attachment/att-gone/download",
                                       "/api/v1/attachment/att-video/download"));
  const auto uploads = cloud_.requests_to(FakeCloud::kMediaUpload);
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_THAT(uploads[0].body, HasSubstr("JPEG"));
  EXPECT_THAT(uploads[0].body, HasSubstr("Content-Type: image/jpeg"));
  EXPECT_THAT(uploads[0].body, Not(HasSubstr("application/octet-stream")));
  EXPECT_THAT(uploads[1].body, HasSubstr("MOV!"));

  const auto lines = logs_.messages("inbound");
  EXPECT_THAT(lines, ::testing::Contains("Uploaded p.jpg (photo) → media/p.jpg"));
  EXPECT_THAT(lines,
              ::testing::Contains(::testing::StartsWith("Failed to download gone.jpg from BB: ")));
  EXPECT_THAT(lines, ::testing::Contains("Attachment metadata only: memo.caf (voice_memo)"));
  EXPECT_THAT(lines, ::testing::Contains("Attachment metadata only: doc.pdf (other)"));
  EXPECT_THAT(lines, ::testing::Contains("Attachment metadata only: P.JPG (Photo)"));
  EXPECT_THAT(lines, ::testing::Contains(::testing::AllOf(
                         ::testing::StartsWith("Failed to download big.mov from BB: "),
                         HasSubstr("too large"))));
  EXPECT_THAT(lines, ::testing::Contains("Uploaded v.mov (video) → media/v.mov"));
}

TEST_F(InboundForwarding, DescribesAPhotoByMetadataWhenItsUploadFailsOrNoSettingsAreStored) {
  bb_.set_attachment("att-photo", "JPEG", "image/jpeg");
  cloud_.set_reply(FakeCloud::kMediaUpload, fakes::Reply::json(500, R"({"error":"boom"})"));
  auto message = text_message("look");
  message.attachments = {attachment("att-photo", "p.jpg", "photo", "image/jpeg")};

  ASSERT_TRUE(forward(message).has_value());
  ASSERT_TRUE(forward(message, std::nullopt).has_value());

  const auto posts = inbound_posts();
  ASSERT_EQ(posts.size(), 2u);
  for (const auto& post : posts) {
    ASSERT_EQ(post["attachments"].size(), 1u);
    EXPECT_TRUE(post["attachments"][0]["storage_path"].is_null());
  }
  EXPECT_EQ(cloud_.requests_to(FakeCloud::kMediaUpload).size(), 1u);
  EXPECT_EQ(bb_.http().requests().size(), 1u);
  const auto lines = logs_.messages("inbound");
  EXPECT_THAT(lines,
              ::testing::Contains(::testing::StartsWith("Failed to upload p.jpg to Kestrun: ")));
  EXPECT_THAT(lines, ::testing::Contains("Attachment metadata only: p.jpg (photo)"));
}

TEST_F(InboundForwarding, FailsWithoutAnyTrafficWhenNoApiKeyIsStored) {
  remove_api_key();
  auto message = text_message();
  message.attachments = {attachment("att-photo", "p.jpg", "photo", "image/jpeg")};

  auto reply = forward(std::move(message));

  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), VessaroError::other("No API key configured"));
  EXPECT_THAT(cloud_.requests(), IsEmpty());
  EXPECT_THAT(bb_.http().requests(), IsEmpty());
}

TEST_F(InboundForwarding, GivesThePostsErrorAfterTheUploadsWereMade) {
  bb_.set_attachment("att-photo", "JPEG", "image/jpeg");
  cloud_.set_reply(FakeCloud::kInboundMessage, fakes::Reply::json(503, R"({"message":"down"})"));
  auto message = text_message();
  message.attachments = {attachment("att-photo", "p.jpg", "photo", "image/jpeg")};

  auto reply = forward(std::move(message));

  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().is<errors::Api>()) << reply.error().display();
  EXPECT_EQ(cloud_.requests_to(FakeCloud::kMediaUpload).size(), 1u);
}

TEST_F(InboundForwarding, AnAttemptAfterAFailedPostListsTheStoredMediaAndTransfersOnlyTheRest) {
  bb_.set_attachment("att-photo", "JPEG", "image/jpeg");
  cloud_.push_reply(FakeCloud::kInboundMessage, fakes::Reply::json(503, R"({"message":"down"})"));
  cloud_.push_reply(FakeCloud::kMediaUpload,
                    fakes::Reply::json(200, R"({"storage_path":"media/p.jpg"})"));
  cloud_.push_reply(FakeCloud::kMediaUpload,
                    fakes::Reply::json(200, R"({"storage_path":"media/late.jpg"})"));
  auto message = text_message("");
  // "att-late" is not on BlueBubbles yet: the first attempt describes it by metadata only.
  message.attachments = {attachment("att-photo", "p.jpg", "photo", "image/jpeg"),
                         attachment("att-late", "late.jpg", "photo", "image/jpeg")};
  relay::StoredMedia stored;

  auto first = run(relay::relay_inbound(message, bb_.config(), &stored));
  ASSERT_FALSE(first.has_value());
  bb_.set_attachment("att-late", "LATE", "image/jpeg");
  auto second = run(relay::relay_inbound(message, bb_.config(), &stored));

  ASSERT_TRUE(second.has_value()) << second.error().display();
  const auto posts = inbound_posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1]["attachments"][0]["storage_path"], "media/p.jpg");
  EXPECT_EQ(posts[1]["attachments"][1]["storage_path"], "media/late.jpg");
  EXPECT_THAT(downloads(), ElementsAre("/api/v1/attachment/att-photo/download",
                                       "/api/v1/attachment/att-late/download",
                                       "/api/v1/attachment/att-late/download"));
  EXPECT_EQ(cloud_.requests_to(FakeCloud::kMediaUpload).size(), 2u);
}

}  // namespace
}  // namespace vessaro::testing::inbound
