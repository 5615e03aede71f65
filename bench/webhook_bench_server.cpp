// The real webhook server on 127.0.0.1 with a consumer that drains the queue, for load tests.
// Usage: webhook_bench_server [port] [token] [threads] [debug file] [record folder]; prints the
// bound port, stops on SIGINT or SIGTERM. With a record folder, messages also go through a record
// of sends there on the server's own threads, one after another without a pause (begin, settle,
// acknowledgement accepted), as the outbound loop's would at its busiest; their number is printed
// to standard error at the end.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench_send.hpp"
#include "clock.hpp"
#include "log_capture.hpp"
#include "relay/outbound/send_record.hpp"
#include "webhook_server/server.hpp"

namespace asio = boost::asio;
namespace ws = vessaro::webhook_server;

asio::awaitable<void> drain(std::shared_ptr<ws::EventChannel> events) {
  for (;;) {
    auto [error, event] = co_await ws::receive_event(*events);
    if (error) {
      co_return;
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
  auto bound = ws::start(io.get_executor(), events, token, port);
  if (!bound) {
    std::fprintf(stderr, "webhook_bench_server: %s\n", bound.error().error.display().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(*bound));
  std::fflush(stdout);

  asio::co_spawn(io, drain(events), asio::detached);
  std::atomic<std::uint64_t> messages = 0;
  std::shared_ptr<vessaro::relay::SendRecord> record;
  if (argc > 5) {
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
  return 0;
}
