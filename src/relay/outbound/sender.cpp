#include "relay/outbound/sender.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "bluebubbles/debug_form.hpp"
#include "bluebubbles/matching.hpp"
#include "bluebubbles/rest_client.hpp"
#include "bluebubbles/verification.hpp"
#include "kestrun_api/client.hpp"
#include "log_capture.hpp"
#include "platform/http.hpp"
#include "platform/private_temp.hpp"
#include "time_format.hpp"
#include "utf8.hpp"

namespace vessaro::relay {
namespace {

using bluebubbles::debug_form;
using bluebubbles::SendResult;
using kestrun_api::OutboundAck;
using kestrun_api::OutboundAttachment;
using kestrun_api::OutboundMessage;

constexpr std::string_view kTarget = "relay";

void log(std::string_view level, std::string_view message) {
  log_capture::direct_log(level, kTarget, message);
}

// What one call has gathered so far; the last failure wins.
struct Outcome {
  std::optional<VessaroError> error;
  std::optional<std::string> guid;
  std::optional<std::string> service;

  void take_claim(const SendClaim& claim) {
    guid = claim.guid;
    service = claim.service;
  }

  void fill_absent(const SendResult& result) {
    if (!guid) {
      guid = result.message_guid;
    }
    if (!service) {
      service = result.actual_service;
    }
  }
};

// Built apart from the co_await that sends it: g++ 12 mishandles temporaries with destructors
// inside a co_await expression.
OutboundAck make_ack(const OutboundMessage& message, const std::string& relay_id,
                     std::string status, std::optional<std::string> error,
                     std::optional<std::string> guid, std::optional<std::string> service,
                     const Clock& clock) {
  return OutboundAck{
      .message_id = message.message_id,
      .relay_id = relay_id,
      .status = std::move(status),
      .error = std::move(error),
      .sent_at = time_format::to_rfc3339(
          std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.system_now())),
      .bb_message_guid = std::move(guid),
      .actual_service = std::move(service),
  };
}

std::string status_for(const std::optional<VessaroError>& error) {
  if (!error) {
    return "sent";
  }
  const auto text = error->display();
  if (text.find(kTimeoutUnverified) != std::string::npos ||
      text.find(kSendUnconfirmed) != std::string::npos) {
    return "uncertain";
  }
  return "failed";
}

std::string http_status_text(std::uint16_t status) {
  const auto reason = http::reason_phrase(status);
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

// A file that could not be written whole is removed at once, so that the bytes of a part-written
// copy do not sit on the disk until the folder goes.
std::expected<void, std::string> write_temp_file(const std::filesystem::path& path,
                                                 std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const std::string reason = std::strerror(errno);
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(reason);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(path.c_str());
    return std::unexpected(reason);
  }
  return {};
}

// A folder of this send's own for the attachment's file: in the shared temporary directory a
// file name is anyone's to take first, and the file is readable there by every user.
std::expected<platform::PrivateTempDir, std::string> attachment_folder(
    const OutboundSenderSettings& settings) {
  return platform::PrivateTempDir::create(
      settings.attachment_folder_parent.value_or(platform::temp_dir()), kAttachmentFolderPrefix);
}

struct Downloaded {
  std::string bytes;
};

// The attachment's bytes from the cloud's URL, on a client of its own: no connect limit, only
// the whole-transfer one, and no authorisation (the URL carries its own). Whoever can queue a
// message names the URL, so it must not reach into this machine or its network: https only,
// plain http only to this machine while the cloud itself is here (a local emulator).
boost::asio::awaitable<Result<Downloaded>> download(const std::string& url,
                                                    const OutboundSenderSettings& settings) {
  const bool cloud_is_local = http::is_loopback_url(kestrun_api::base_url());
  if (auto allowed = http::check_outside_link(url, cloud_is_local); !allowed) {
    log("ERROR", fmt::format("Attachment download failed: {}", allowed.error()));
    co_return fail(VessaroError::network(allowed.error()));
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  http::ClientSettings own;
  own.total_timeout = settings.attachment_download_timeout;
  auto client = http::Client::create(executor, own);
  if (!client) {
    client = http::Client::create(executor, http::ClientSettings{});
  }
  if (!client) {
    log("ERROR", fmt::format("Attachment download failed: {}", client.error()));
    co_return fail(VessaroError::network(client.error()));
  }
  http::Request request;
  request.method = http::Method::Get;
  request.url = url;
  request.max_body_bytes = settings.attachment_download_limit;
  request.https_only = !cloud_is_local;
  auto reply = co_await client->send(std::move(request));
  if (!reply) {
    log("ERROR", fmt::format("Attachment download failed: {}", reply.error()));
    co_return fail(VessaroError::network(reply.error()));
  }
  if (reply->status < 200 || reply->status > 299) {
    const auto status = http_status_text(reply->status);
    log("ERROR", fmt::format("Attachment download failed: HTTP {}", status));
    co_return fail(VessaroError::other(fmt::format("attachment download: HTTP {}", status)));
  }
  co_return Downloaded{std::move(reply->body)};
}

// `NotRecorded`: the record could not note the message's first `curl` run, so nothing was sent.
enum class Continue { Next, StopAttachments, NotRecorded };

void log_claimed(const OutboundMessage& message) {
  log("INFO", fmt::format("BB POST failed for {} but the webhook already acked it — not "
                          "sending again",
                          message.message_id));
}

// Notes the message in the record of sends before its first `curl` run, once per message.
class SendStart {
 public:
  SendStart(SendRecord& record, const OutboundMessage& message, const Clock& clock)
      : record_(record), message_(message), clock_(clock) {}

  // The wall time the run begins at, once the record holds the send; absent when the record
  // could not be written, and then no `curl` run may start.
  std::optional<Clock::system_time> before_curl(const std::string& chat_guid,
                                                const std::string& temp_guid) {
    const auto now = clock_.system_now();
    if (!recorded_) {
      auto noted = record_.begin(RecordedSend{
          .message_id = message_.message_id,
          .chat_guid = chat_guid,
          .text_hash = sent_text_hash(message_.body),
          .temp_guid = temp_guid,
          .started_at = now,
          .attachments = message_.attachments ? message_.attachments->size() : 0,
          .outcome = std::nullopt,
          .acked_at = std::nullopt,
      });
      if (!noted) {
        return std::nullopt;
      }
      recorded_ = true;
    }
    return now;
  }

  Clock::system_time now() const { return clock_.system_now(); }

  // Whether any `curl` run began, so that some of the message may have reached BlueBubbles.
  bool recorded() const { return recorded_; }

 private:
  SendRecord& record_;
  const OutboundMessage& message_;
  const Clock& clock_;
  bool recorded_ = false;
};

VessaroError not_recorded() {
  return VessaroError::other(std::string(kSendNotRecorded));
}

// One attachment: download, temporary file, send, settle. Only a failed write stops the rest.
boost::asio::awaitable<Continue> send_one_attachment(const OutboundAttachment& attachment,
                                                     const OutboundMessage& message,
                                                     const bluebubbles::BlueBubblesConfig& config,
                                                     const std::string& route,
                                                     const OutboundSenderSettings& settings,
                                                     SendStart& start, Outcome& outcome) {
  if (!attachment.download_url || attachment.download_url->empty()) {
    log("WARN", fmt::format("Skipping attachment with no download URL: {}",
                            debug_form(attachment.filename)));
    co_return Continue::Next;
  }
  const std::string name = attachment.filename.value_or("attachment");
  const std::string mime = attachment.mime_type.value_or("application/octet-stream");
  log("INFO", fmt::format("Downloading outbound attachment: {} ({})", name, mime));

  auto downloaded = co_await download(*attachment.download_url, settings);
  if (!downloaded) {
    outcome.error = std::move(downloaded.error());
    co_return Continue::Next;
  }

  // Removed with the file in it however this attachment ends.
  auto folder = attachment_folder(settings);
  std::expected<void, std::string> written;
  std::filesystem::path path;
  if (folder) {
    path = folder->path() / temp_attachment_file_name(name);
    written = write_temp_file(path, downloaded->bytes);
  } else {
    written = std::unexpected(std::move(folder.error()));
  }
  if (!written) {
    log("ERROR", fmt::format("Failed to write temp file: {}", written.error()));
    outcome.error = VessaroError::other(fmt::format("temp file write: {}", written.error()));
    co_return Continue::StopAttachments;
  }
  downloaded->bytes.clear();
  downloaded->bytes.shrink_to_fit();

  const auto temp_guid = bluebubbles::new_temp_guid();
  const auto path_text = utf8::lossy(path.native());
  auto began = start.now();
  Result<SendResult> sent;
  auto chat = co_await bluebubbles::resolve_send_chat_guid(config, message.phone, route);
  if (chat) {
    // Refused before the record notes it: nothing of this attachment can have gone out.
    if (auto sendable = bluebubbles::check_attachment_send(config, *chat, path_text, temp_guid);
        !sendable) {
      log("ERROR", fmt::format("Attachment not sent: {}", sendable.error().display()));
      outcome.error = std::move(sendable.error());
      co_return Continue::Next;
    }
    const auto noted = start.before_curl(*chat, temp_guid);
    if (!noted) {
      co_return Continue::NotRecorded;
    }
    began = *noted;
    sent = co_await bluebubbles::send_attachment_to_chat(config, *chat, path_text, name, temp_guid,
                                                         settings.sends);
  } else {
    sent = fail(std::move(chat.error()));
  }
  if (sent) {
    log("INFO", fmt::format("BB send_attachment OK for {} → guid={}", message.message_id,
                            debug_form(sent->message_guid)));
    outcome.fill_absent(*sent);
  } else {
    // With an empty body only a copy carrying this attachment's own GUID can match.
    const std::string no_body;
    auto copy = co_await bluebubbles::locate_sent_copy(config, message.phone, no_body, temp_guid,
                                                       route, began);
    if (copy && copy->copy) {
      log("INFO", fmt::format("Attachment POST failed for {} but it is already in chat guid={} — "
                              "not sending again",
                              message.message_id, debug_form(copy->copy->message_guid)));
      outcome.fill_absent(*copy->copy);
    } else {
      const auto text = sent.error().display();
      log("WARN", fmt::format("Attachment POST failed for {} and no copy is in chat — acking "
                              "UNCERTAIN, no second send: {}",
                              message.message_id, text));
      outcome.error = VessaroError::bluebubbles(fmt::format("{}: {}", kSendUnconfirmed, text));
    }
  }
  co_return Continue::Next;
}

}  // namespace

boost::asio::awaitable<Result<RecordedOutcome>> settle_interrupted_send(
    bluebubbles::BlueBubblesConfig config, RecordedSend send, bluebubbles::OtherSends others) {
  auto messages = co_await bluebubbles::list_recent_chat_messages(config, send.chat_guid, 25);
  if (!messages) {
    co_return fail(std::move(messages.error()));
  }
  const auto not_before = bluebubbles::copy_created_not_before(send.started_at);
  const bool has_text = send.text_hash != sent_text_hash("");
  const auto same_text = [&](std::string_view text) {
    return has_text && sent_text_hash(text) == send.text_hash;
  };
  std::optional<std::string> shared;
  bool any_shared = false;
  for (const nlohmann::json& message : *messages) {
    const auto chat = bluebubbles::chat_guid_on_message(message).value_or(send.chat_guid);
    const auto verdict =
        bluebubbles::judge_sent_copy(message, send.temp_guid, not_before, same_text, chat, others);
    if (verdict == bluebubbles::CopyVerdict::NotOurs) {
      continue;
    }
    auto guid = bluebubbles::message_guid(message);
    if (verdict == bluebubbles::CopyVerdict::Shared) {
      if (!any_shared) {
        shared = std::move(guid);
        any_shared = true;
      }
      continue;
    }
    auto service = bluebubbles::service_label_for_chat(chat);
    // A message of one attachment and no text is whole once that attachment's copy is there.
    const bool whole = !has_text && send.attachments == 1 &&
                       bluebubbles::match_sent_copy(message, send.temp_guid, not_before) ==
                           bluebubbles::CopyMatch::ByTempGuid;
    if (send.attachments > 0 && !whole) {
      auto error = VessaroError::bluebubbles(
          fmt::format("{}: the relay stopped while sending this message; a part of it is in chat "
                      "(guid={}), its {} attachment(s) may not all have gone",
                      kSendUnconfirmed, debug_form(guid), send.attachments));
      co_return RecordedOutcome{"uncertain", error.display(), std::move(guid), std::move(service)};
    }
    co_return RecordedOutcome{"sent", std::nullopt, std::move(guid), std::move(service)};
  }
  if (any_shared) {
    auto error = VessaroError::bluebubbles(
        fmt::format("{}: the relay stopped while sending this message; the text is in chat {} "
                    "(guid={}) but another send of the same text may have made that copy",
                    kSendUnconfirmed, send.chat_guid, debug_form(shared)));
    co_return RecordedOutcome{"uncertain", error.display(), std::nullopt, std::nullopt};
  }
  auto error = VessaroError::bluebubbles(
      fmt::format("{}: the relay stopped while sending this message and no copy is in chat {}",
                  kSendUnconfirmed, send.chat_guid));
  co_return RecordedOutcome{"uncertain", error.display(), std::nullopt, std::nullopt};
}

std::string temp_attachment_file_name(std::string_view name) {
  return platform::fit_file_name("vessaro_" + platform::safe_file_name(name));
}

boost::asio::awaitable<Result<SendResult>> process_outbound_message(
    std::string api_key, std::string relay_id, OutboundMessage message,
    std::optional<bluebubbles::BlueBubblesConfig> settings, RelayState state,
    OutboundSenderSettings sender_settings) {
  const Clock& clock = state.clock();

  if (!settings) {
    constexpr std::string_view kNotConfigured = "BlueBubbles not configured";
    auto ack = make_ack(message, relay_id, "failed", std::string(kNotConfigured), std::nullopt,
                        std::nullopt, clock);
    co_await ack_with_retries(api_key, std::move(ack), sender_settings.ack);
    co_return fail(VessaroError::bluebubbles(std::string(kNotConfigured)));
  }
  const auto& config = *settings;

  std::string route = state.resolve_effective_type(message.phone, message.type);
  if (message.imessage_gated) {
    // The organisation sends gated messages by iMessage or not at all, whatever was asked.
    auto available = co_await bluebubbles::check_imessage_availability(message.phone, config);
    if (!available) {
      const auto text = available.error().display();
      auto ack =
          make_ack(message, relay_id, "failed",
                   fmt::format("iMessage availability check failed for gated send: {}", text),
                   std::nullopt, std::nullopt, clock);
      co_await ack_with_retries(api_key, std::move(ack), sender_settings.ack);
      log("ERROR", fmt::format("iMessage GATE probe failed for {}: {} — acked as failed (will "
                               "retry once BB is healthy)",
                               message.message_id, text));
      co_return fail(std::move(available.error()));
    }
    if (!*available) {
      state.update_phone_cache(message.phone, "SMS");
      auto ack = make_ack(message, relay_id, "skipped_non_imessage",
                          "Lead is not iMessage-capable; skipped per org policy", std::nullopt,
                          "SMS", clock);
      co_await ack_with_retries(api_key, std::move(ack), sender_settings.ack);
      log("INFO", fmt::format("iMessage GATE skip for {}: lead is non-iMessage, acked as "
                              "skipped_non_imessage",
                              message.message_id));
      co_return fail(VessaroError::other(std::string(kImessageGatedSkip)));
    }
    route = "imessage";
    state.update_phone_cache(message.phone, "iMessage");
    log("INFO", fmt::format("iMessage GATE pass for {}: routing as iMessage", message.message_id));
  } else if (route == "auto") {
    auto available = co_await bluebubbles::check_imessage_availability(message.phone, config);
    if (!available) {
      log("WARN", fmt::format("iMessage availability check failed for {}: {} — defaulting to "
                              "iMessage",
                              message.phone, available.error().display()));
      route = "imessage";
    } else if (*available) {
      log("INFO", fmt::format("iMessage available for {} — routing as iMessage", message.phone));
      route = "imessage";
      state.update_phone_cache(message.phone, "iMessage");
    } else {
      log("INFO", fmt::format("iMessage NOT available for {} — routing as SMS", message.phone));
      route = "sms";
      state.update_phone_cache(message.phone, "SMS");
    }
  }

  auto record = state.send_record();
  SendStart start(*record, message, clock);
  Outcome outcome;
  // A text `curl` could not be handed whole fails before anything of it goes out.
  auto text_sendable = message.body.empty() ? Result<void>() : bluebubbles::check_text_send(config);
  if (!text_sendable) {
    log("ERROR", fmt::format("Text of {} not sent: {}", message.message_id,
                             text_sendable.error().display()));
    outcome.error = std::move(text_sendable.error());
  } else if (!message.body.empty()) {
    const auto temp_guid = bluebubbles::new_temp_guid();
    auto began = start.now();
    Result<SendResult> sent;
    auto chat = co_await bluebubbles::resolve_send_chat_guid(config, message.phone, route);
    if (chat) {
      const auto noted = start.before_curl(*chat, temp_guid);
      if (!noted) {
        co_return fail(not_recorded());
      }
      began = *noted;
      // Only now, with the send in the record, may BlueBubbles' event for the sent copy claim
      // it: a copy made before the send began is never its own.
      state.register_pending_outbound(message, temp_guid, began);
      // Apart from the co_await: g++ 12 mishandles temporaries with destructors there.
      auto others = state.other_sends(message.message_id, message.phone, message.body, began);
      sent = co_await bluebubbles::send_sms_to_chat(config, *chat, message.body, temp_guid, began,
                                                    sender_settings.sends, std::move(others));
    } else {
      sent = fail(std::move(chat.error()));
    }
    if (sent) {
      state.clear_pending_outbound(temp_guid);
      state.remember_recent_send(message.phone, message.body, sent->message_guid);
      log("INFO", fmt::format("BB send_sms OK for {} → guid={} service={}", message.message_id,
                              debug_form(sent->message_guid), debug_form(sent->actual_service)));
      outcome.guid = sent->message_guid;
      outcome.service = sent->actual_service;
    } else if (auto claim = state.pending_outbound_claim(temp_guid)) {
      // The request may have arrived: whatever failed, the text is never sent a second time.
      state.clear_pending_outbound(temp_guid);
      log_claimed(message);
      outcome.take_claim(*claim);
    } else {
      const auto text = sent.error().display();
      auto others = state.other_sends(message.message_id, message.phone, message.body, began);
      auto copy = co_await bluebubbles::locate_sent_copy(
          config, message.phone, message.body, temp_guid, route, began, std::move(others));
      if (copy && copy->copy) {
        state.clear_pending_outbound(temp_guid);
        state.remember_recent_send(message.phone, message.body, copy->copy->message_guid);
        log("INFO", fmt::format("POST failed for {} but the text is already in chat guid={} — "
                                "not sending again",
                                message.message_id, debug_form(copy->copy->message_guid)));
        outcome.guid = copy->copy->message_guid;
        outcome.service = copy->copy->actual_service;
      } else if (auto late = state.give_up_pending_outbound(temp_guid)) {
        // Claimed while the chat was looked at: the claim wins over "uncertain".
        log_claimed(message);
        outcome.take_claim(*late);
      } else if (copy && copy->shared) {
        // The pending entry stays: a late webhook event still tells whose copy it is.
        log("WARN", fmt::format("POST failed for {} and the text in chat (guid={}) may be another "
                                "send's of the same text — acking UNCERTAIN, no second send: {}",
                                message.message_id, debug_form(copy->shared->message_guid), text));
        outcome.error = VessaroError::bluebubbles(
            fmt::format("{}: {}; the copy of the text in chat (guid={}) may be another send's",
                        kSendUnconfirmed, text, debug_form(copy->shared->message_guid)));
      } else if (copy) {
        log("WARN", fmt::format("POST failed for {} and no copy is in chat — acking UNCERTAIN, no "
                                "second send: {}",
                                message.message_id, text));
        outcome.error = VessaroError::bluebubbles(fmt::format("{}: {}", kSendUnconfirmed, text));
      } else {
        const auto lookup = copy.error().display();
        log("WARN", fmt::format("POST failed for {} and chat lookup failed — acking UNCERTAIN, no "
                                "second send: {}; {}",
                                message.message_id, text, lookup));
        outcome.error = VessaroError::bluebubbles(
            fmt::format("{}: {}; lookup: {}", kSendUnconfirmed, text, lookup));
      }
    }
    // A request that was refused or cut off may still be carried out: until its copy is known,
    // a copy of its text may be its own.
    state.end_text_send(message.message_id, outcome.guid,
                        outcome.error && !outcome.guid ? LateCopies::Possible : LateCopies::None);
  }

  if (message.attachments && !message.attachments->empty() && !outcome.error) {
    for (const auto& attachment : *message.attachments) {
      const auto next = co_await send_one_attachment(attachment, message, config, route,
                                                     sender_settings, start, outcome);
      if (next == Continue::NotRecorded) {
        co_return fail(not_recorded());
      }
      if (next == Continue::StopAttachments) {
        break;
      }
    }
  }

  auto status = status_for(outcome.error);
  if (!outcome.error && outcome.service) {
    state.update_phone_cache(message.phone, *outcome.service);
  }
  std::optional<std::string> error_text;
  if (outcome.error) {
    error_text = outcome.error->display();
  }
  // A message of which something may have reached BlueBubbles keeps its outcome, so it is
  // acknowledged again, never sent again; one of which nothing went out may be tried again.
  if (start.recorded()) {
    // A "sent" the webhook path recorded meanwhile stays, and is what the cloud hears.
    auto written = record->settle(
        message.message_id, RecordedOutcome{status, error_text, outcome.guid, outcome.service});
    if (!written) {
      // The cloud hears only what the record holds: the loop writes it, then acknowledges it.
      log("WARN", fmt::format("{} settled as {}, but the record of sends cannot take it ({}) — it "
                              "is acknowledged once it can, and not sent again",
                              message.message_id, status, written.error().display()));
      if (outcome.error) {
        co_return fail(std::move(*outcome.error));
      }
      co_return SendResult{.temp_guid = "",
                           .message_guid = std::move(outcome.guid),
                           .actual_service = std::move(outcome.service)};
    }
    const auto& in_force = *written;
    if (in_force && in_force->status == "sent" && status != "sent") {
      log("INFO", fmt::format("{} was confirmed by the webhook meanwhile — acking it sent "
                              "(bb_guid={}), not {}",
                              message.message_id, debug_form(in_force->bb_message_guid), status));
      status = in_force->status;
      error_text.reset();
      outcome.error.reset();
      outcome.guid = in_force->bb_message_guid;
      outcome.service = in_force->actual_service;
    }
  }
  auto ack = make_ack(message, relay_id, std::move(status), std::move(error_text), outcome.guid,
                      outcome.service, clock);
  const bool accepted = co_await ack_with_retries(api_key, std::move(ack), sender_settings.ack);
  if (accepted && start.recorded()) {
    record->ack_accepted(message.message_id);
  }

  if (outcome.error) {
    co_return fail(std::move(*outcome.error));
  }
  co_return SendResult{.temp_guid = "",
                       .message_guid = std::move(outcome.guid),
                       .actual_service = std::move(outcome.service)};
}

}  // namespace vessaro::relay
