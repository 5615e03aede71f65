#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "webhook_server/events.hpp"

namespace vessaro::webhook_server {

// The one channel between the webhook server and the inbound processor. Senders wait while it is
// full, so BlueBubbles' post is answered only once its event is queued. The receiving side ends
// its life by closing the channel; sends then fail and their events are logged as dropped. A
// consumer that must stop while events may still be buffered is told so by a marker (an item
// sent with an error code), since closing discards what the buffer holds.
using EventChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, WebhookEvent)>;

inline constexpr std::size_t kEventQueueCapacity = 64;

inline std::shared_ptr<EventChannel> make_event_queue(boost::asio::any_io_executor executor,
                                                      std::size_t capacity = kEventQueueCapacity) {
  return std::make_shared<EventChannel>(std::move(executor), capacity);
}

// Puts an item on the queue, waiting while it is full; fails only once the channel is closed.
// Use this rather than the channel's own async_send: that one completes through the sender's
// executor even when there is room, one more scheduled hand-off per event, and every runtime
// thread then queues behind the channel's lock and the scheduler's to get it.
inline boost::asio::awaitable<boost::system::error_code> send_event(
    EventChannel& events, WebhookEvent event, boost::system::error_code code = {}) {
  // try_send takes the event only when it succeeds; a refused event is still whole here.
  if (events.try_send(code, std::move(event))) {
    co_return boost::system::error_code{};
  }
  auto [error] = co_await events.async_send(code, std::move(event),
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return error;
}

// Takes the next item, waiting while the queue is empty. The error code is the item's own (a
// stop marker) or the channel's once it is closed and empty.
inline boost::asio::awaitable<std::tuple<boost::system::error_code, WebhookEvent>> receive_event(
    EventChannel& events) {
  // A buffered item is taken at once rather than through a completion posted to the executor.
  std::optional<std::tuple<boost::system::error_code, WebhookEvent>> taken;
  if (events.try_receive([&taken](boost::system::error_code code, WebhookEvent event) {
        taken.emplace(code, std::move(event));
      })) {
    co_return std::move(*taken);
  }
  // Woken as a continuation: the sending thread runs the receiver once it is done with its own
  // handler, instead of waking a sleeping thread of the pool for every event, which at a steady
  // trickle of posts costs a handful of system calls each.
  const auto executor = boost::asio::prefer(co_await boost::asio::this_coro::executor,
                                            boost::asio::execution::relationship.continuation);
  co_return co_await events.async_receive(
      boost::asio::bind_executor(executor, boost::asio::as_tuple(boost::asio::use_awaitable)));
}

}  // namespace vessaro::webhook_server
