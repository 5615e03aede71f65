#include "relay/inbound/forwarding.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bluebubbles/rest_client.hpp"
#include "kestrun_api/operations.hpp"
#include "keychain.hpp"
#include "log_capture.hpp"

namespace vessaro::relay {
namespace {

constexpr std::string_view kTarget = "inbound";

kestrun_api::InboundAttachment metadata_only(const webhook_server::IncomingAttachment& attachment) {
  return kestrun_api::InboundAttachment{.storage_path = std::nullopt,
                                        .mime_type = attachment.mime_type,
                                        .filename = attachment.filename,
                                        .size_bytes = attachment.size_bytes,
                                        .media_category = attachment.media_category};
}

// Only these two are worth the cloud's storage; the comparison is exact on purpose, so a
// category in another letter case is described, not transferred.
bool is_transferred_category(std::string_view category) {
  return category == "photo" || category == "video";
}

// One attachment's entry in the request. A failed download or upload never fails the message:
// the cloud still learns that the attachment existed.
boost::asio::awaitable<kestrun_api::InboundAttachment> forward_attachment(
    webhook_server::IncomingAttachment attachment,
    std::optional<bluebubbles::BlueBubblesConfig> settings, std::string api_key,
    std::string relay_id) {
  if (!settings || !is_transferred_category(attachment.media_category)) {
    log_capture::direct_log("INFO", kTarget,
                            fmt::format("Attachment metadata only: {} ({})", attachment.filename,
                                        attachment.media_category));
    co_return metadata_only(attachment);
  }
  auto downloaded = co_await bluebubbles::download_attachment(
      *settings, attachment.guid, attachment.mime_type, attachment.size_bytes);
  if (!downloaded) {
    log_capture::direct_log("ERROR", kTarget,
                            fmt::format("Failed to download {} from BB: {}", attachment.filename,
                                        downloaded.error().display()));
    co_return metadata_only(attachment);
  }
  // The event's MIME type, not the download's content type: that is what the cloud files the
  // media under.
  auto uploaded = co_await kestrun_api::upload_media(std::move(api_key), std::move(relay_id),
                                                     std::move(downloaded->bytes),
                                                     attachment.filename, attachment.mime_type);
  if (!uploaded) {
    log_capture::direct_log("ERROR", kTarget,
                            fmt::format("Failed to upload {} to Kestrun: {}", attachment.filename,
                                        uploaded.error().display()));
    co_return metadata_only(attachment);
  }
  log_capture::direct_log("INFO", kTarget,
                          fmt::format("Uploaded {} ({}) → {}", attachment.filename,
                                      attachment.media_category, uploaded->storage_path));
  auto entry = metadata_only(attachment);
  entry.storage_path = std::move(uploaded->storage_path);
  co_return entry;
}

}  // namespace

boost::asio::awaitable<Result<kestrun_api::InboundAnswer>> relay_inbound(
    webhook_server::IncomingSms message, std::optional<bluebubbles::BlueBubblesConfig> settings,
    StoredMedia* stored) {
  auto api_key = keychain::get_api_key();
  if (!api_key) {
    co_return fail(api_key.error());
  }
  if (!*api_key) {
    co_return fail(VessaroError::other("No API key configured"));
  }
  auto relay_id = keychain::get_relay_id();
  if (!relay_id) {
    co_return fail(relay_id.error());
  }

  kestrun_api::InboundMessageRequest request{.phone = message.phone,
                                             .body = message.body,
                                             .timestamp = message.timestamp,
                                             .relay_id = *relay_id,
                                             .attachments = std::nullopt,
                                             .bb_guid = message.bb_guid};
  if (!message.attachments.empty()) {
    std::vector<kestrun_api::InboundAttachment> entries;
    entries.reserve(message.attachments.size());
    if (stored) {
      stored->storage_paths.resize(message.attachments.size());
    }
    // One after another: only one attachment's bytes are held in memory at a time.
    for (std::size_t i = 0; i < message.attachments.size(); ++i) {
      const auto& attachment = message.attachments[i];
      if (stored && stored->storage_paths[i]) {
        auto entry = metadata_only(attachment);
        entry.storage_path = stored->storage_paths[i];
        entries.push_back(std::move(entry));
        continue;
      }
      entries.push_back(co_await forward_attachment(attachment, settings, **api_key, *relay_id));
      if (stored) {
        stored->storage_paths[i] = entries.back().storage_path;
      }
    }
    request.attachments = std::move(entries);
  }
  co_return co_await kestrun_api::post_inbound_message(std::move(**api_key), std::move(request));
}

}  // namespace vessaro::relay
