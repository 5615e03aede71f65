#pragma once

// The async runtime as tests use it: one io_context run by worker threads (as in the product),
// and a way for a test body to run a coroutine on it and wait for its result.

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace vessaro::fakes {

class TestRuntime {
 public:
  explicit TestRuntime(int threads = 3) : work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }
  ~TestRuntime() { stop(); }
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Ends the threads; the context itself (and whatever still refers to its executor) stays until
  // the runtime is destroyed.
  void stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
      t.join();
    threads_.clear();
  }

  // Runs `task` on the runtime and waits for it; a task that hangs fails the test instead of
  // hanging the suite.
  template <typename T>
  T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish within " << limit.count() << " s";
      std::terminate();
    }
    return future.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace vessaro::fakes
