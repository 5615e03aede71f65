// The real webhook server on 127.0.0.1 with a consumer that drains the queue, for load tests.
// Usage: webhook_bench_server [port] [token] [threads] [debug file] [record folder] [inbound];
// prints the bound port, stops on SIGINT or SIGTERM. With a record folder, messages also go
// through a record of sends there on the server's own threads, one after another without a pause
// (begin, settle, acknowledgement accepted), as the outbound loop's would at its busiest; their
// number is printed to standard error at the end. With "inbound" instead of that load, every
// incoming message is held in the inbound record there as the program holds it, and the consumer
// lets go of each about 20 ms after it took it, as the cloud's answer would; the number held is
// printed at the end.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench_send.hpp"
#include "clock.hpp"
#include "log_capture.hpp"
#include "relay/inbound/inbound_record.hpp"
#include "relay/outbound/send_record.hpp"
#include "webhook_server/server.hpp"

namespace asio = boost::asio;
namespace ws = vessaro::webhook_server;

// The ids the consumer took, let go of by `forget_taken` a moment later.
struct Taken {
  std::mutex mutex;
  std::vector<std::uint64_t> ids;
};

asio::awaitable<void> drain(std::shared_ptr<ws::EventChannel> events,
                            std::shared_ptr<Taken> taken) {
  for (;;) {
    auto [error, event] = co_await ws::receive_event(*events);
    if (error) {
      co_return;
    }
    if (auto* message = std::get_if<ws::IncomingSms>(&event); message && message->record_id) {
      std::lock_guard lock(taken->mutex);
      taken->ids.push_back(*message->record_id);
    }
  }
}

asio::awaitable<void> forget_taken(std::shared_ptr<vessaro::relay::InboundRecord> record,
                                   std::shared_ptr<Taken> taken) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    std::vector<std::uint64_t> ids;
    {
      std::lock_guard lock(taken->mutex);
      ids.swap(taken->ids);
    }
    for (const auto id : ids) {
      record->forget(id);
    }
  }
}

asio::awaitable<void> drive_record(std::shared_ptr<vessaro::relay::SendRecord> record,
                                   std::atomic<std::uint64_t>& messages) {
  namespace relay = vessaro::relay;
  const auto& clock = vessaro::SystemClock::instance();
  const relay::RecordedOutcome sent{"sent", std::nullopt, std::nullopt, "iMessage"};
  for (std::uint64_t i = 0;; ++i) {
    const auto id = "bench-" + std::to_string(i);
    auto begun = record->begin(vessaro::bench::bench_send(id, clock));
    if (!begun) {
      std::fprintf(stderr, "webhook_bench_server: %s\n", begun.error().display().c_str());
      co_return;
    }
    record->settle(id, sent);
    record->ack_accepted(id);
    messages.fetch_add(1, std::memory_order_relaxed);
    // The loop's steps are separated by awaits of the network; here by a turn of the runtime.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

int main(int argc, char** argv) {
  const auto port = static_cast<std::uint16_t>(argc > 1 ? std::stoi(argv[1]) : 0);
  const std::string token = argc > 2 ? argv[2] : "bench-token";
  const int threads = argc > 3 ? std::stoi(argv[3]) : 4;
  if (argc > 4) {
    vessaro::log_capture::set_debug_file_path(argv[4]);
  }

  // As in the product: the facade's records go to the capture ring, not to standard output.
  vessaro::log_capture::init();
  asio::io_context io(threads);
  auto events = ws::make_event_queue(io.get_executor());
  const bool inbound = argc > 6 && std::string(argv[6]) == "inbound";
  std::shared_ptr<vessaro::relay::InboundRecord> inbound_record;
  std::atomic<std::uint64_t> held = 0;
  ws::ServerSettings settings;
  if (inbound) {
    inbound_record = vessaro::relay::InboundRecord::open(
        std::filesystem::path(argv[5]) / vessaro::relay::kSendRecordFileName,
        vessaro::SystemClock::instance());
    settings.keep_inbound = [&held, record = inbound_record](ws::IncomingSms& message) {
      message.record_id = record->keep(message);
      held.fetch_add(1, std::memory_order_relaxed);
    };
  }
  auto bound = ws::start(io.get_executor(), events, token, port, settings);
  if (!bound) {
    std::fprintf(stderr, "webhook_bench_server: %s\n", bound.error().error.display().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(*bound));
  std::fflush(stdout);

  auto taken = std::make_shared<Taken>();
  asio::co_spawn(io, drain(events, taken), asio::detached);
  if (inbound_record) {
    asio::co_spawn(io, forget_taken(inbound_record, taken), asio::detached);
  }
  std::atomic<std::uint64_t> messages = 0;
  std::shared_ptr<vessaro::relay::SendRecord> record;
  if (argc > 5 && !inbound) {
    record = vessaro::relay::SendRecord::open(
        std::filesystem::path(argv[5]) / vessaro::relay::kSendRecordFileName,
        vessaro::SystemClock::instance());
    asio::co_spawn(io, drive_record(record, messages), asio::detached);
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, auto) { io.stop(); });

  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) {
    pool.emplace_back([&] { io.run(); });
  }
  io.run();
  for (auto& thread : pool) {
    thread.join();
  }
  if (record) {
    std::fprintf(stderr, "record messages: %llu\n",
                 static_cast<unsigned long long>(messages.load()));
  }
  if (inbound_record) {
    inbound_record->close();
    std::fprintf(stderr, "inbound messages held: %llu\n",
                 static_cast<unsigned long long>(held.load()));
  }
  return 0;
}
