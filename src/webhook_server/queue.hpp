#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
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

}  // namespace vessaro::webhook_server
