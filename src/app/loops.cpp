#include "app/loops.hpp"

#include "app/app_handle.hpp"

namespace vessaro::app {

namespace {

// Each coroutine holds its own copy of the handle, so the event sink and the settings live as
// long as the loop does.

boost::asio::awaitable<void> inbound_processor(
    AppHandle app, std::shared_ptr<webhook_server::EventChannel> events) {
  auto settings = app.settings->loops.inbound;
  settings.inbound_record = app.inbound->record;
  co_await relay::inbound_processor(*app.events, std::move(events), app.state, std::move(settings));
}

boost::asio::awaitable<void> cloud_ping(AppHandle app) {
  co_await relay::ping_loop(app.state, *app.events, app.settings->loops.ping);
}

boost::asio::awaitable<void> outbound_poll(AppHandle app) {
  co_await relay::outbound_loop(app.state, *app.events, app.settings->loops.outbound);
}

boost::asio::awaitable<void> bluebubbles_health(AppHandle app) {
  co_await relay::bb_health_loop(app.state, *app.events, app.settings->loops.health);
}

boost::asio::awaitable<void> pending_outbound_reaper(AppHandle app) {
  co_await relay::pending_outbound_reaper_loop(app.state, app.settings->loops.reaper);
}

boost::asio::awaitable<void> imessage_checks(AppHandle app) {
  co_await imessage_check::imessage_check_loop(app.state, *app.events,
                                               app.settings->loops.imessage_checks);
}

boost::asio::awaitable<void> inbound_catchup(AppHandle app) {
  auto settings = app.settings->loops.catchup;
  settings.record = app.inbound->record;
  co_await relay::inbound_catchup_loop(app.state, std::move(settings));
}

}  // namespace

void start_loops(const AppHandle& app, std::shared_ptr<webhook_server::EventChannel> events) {
  // The channel is moved into the one coroutine that reads it. The others take the handle by
  // value, so the caller's `app` need not outlive this call.
  app.tasks->spawn("inbound processor", inbound_processor(app, std::move(events)));
  app.tasks->spawn("cloud ping", cloud_ping(app));
  app.tasks->spawn("outbound poll", outbound_poll(app));
  app.tasks->spawn("bluebubbles health", bluebubbles_health(app));
  app.tasks->spawn("pending-outbound reaper", pending_outbound_reaper(app));
  app.tasks->spawn("imessage checks", imessage_checks(app));
  app.tasks->spawn("inbound catch-up", inbound_catchup(app));
}

}  // namespace vessaro::app
