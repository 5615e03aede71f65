// The real webhook server on 127.0.0.1 with a consumer that drains the queue, for load tests.
// Usage: webhook_bench_server [port] [token] [threads] [debug file]; prints the bound port, stops
// on SIGINT.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "log_capture.hpp"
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
    std::fprintf(stderr, "webhook_bench_server: %s\n", bound.error().display().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(*bound));
  std::fflush(stdout);

  asio::co_spawn(io, drain(events), asio::detached);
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
  return 0;
}
