/*
 * Builds one fixed text send without attachments, so that entries differ only in the id and the
 * clock's time.
 */
#pragma once

// The send both record benchmarks put through the record of sends.

#include <string>

#include "clock.hpp"
#include "relay/outbound/send_record.hpp"

namespace vessaro::bench {

// Neither outcome nor acked_at is set, as for a send still under way; the caller settles the entry
// or fills both in.
inline relay::RecordedSend bench_send(const std::string& id, const Clock& clock) {
  return relay::RecordedSend{.message_id = id,
                             .chat_guid = "iMessage;-;+15551234567",
                             .text_hash = relay::sent_text_hash("Your viewing is at 3pm"),
                             .temp_guid = "0b7f4c2e-8d1a-4e6b-9f3c-2a5d7e9b1c40",
                             .started_at = clock.system_now(),
                             .attachments = 0,
                             .outcome = std::nullopt,
                             .acked_at = std::nullopt};
}

}  // namespace vessaro::bench
