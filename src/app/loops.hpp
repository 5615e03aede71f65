#pragma once

#include <memory>

#include "imessage_check/check_loop.hpp"
#include "relay/connection_loops.hpp"
#include "relay/inbound/catchup.hpp"
#include "relay/inbound/processor.hpp"
#include "relay/outbound/loop.hpp"
#include "webhook_server/queue.hpp"

namespace vessaro::app {

struct AppHandle;

// The waits of the seven background loops; the defaults are the program's own.
struct LoopSettings {
  relay::InboundProcessorSettings inbound = {};
  relay::PingLoopSettings ping = {};
  relay::OutboundLoopSettings outbound = {};
  relay::HealthLoopSettings health = {};
  relay::ReaperSettings reaper = {};
  imessage_check::CheckLoopSettings imessage_checks = {};
  relay::CatchupSettings catchup = {};
};

// Starts the seven loops, each with its own copy of what it needs: inbound processor (the only
// reader of `events`), cloud ping, outbound poll, BlueBubbles health, pending-outbound reaper,
// iMessage-availability checks, inbound catch-up.
void start_loops(const AppHandle& app, std::shared_ptr<webhook_server::EventChannel> events);

}  // namespace vessaro::app
