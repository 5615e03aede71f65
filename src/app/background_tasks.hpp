#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vessaro::app {

// The owner of the start-up task and the background loops. The program never stops them: they
// run until the process ends. Tests stop them so that one test's loops do not poll the next
// test's fakes.
class BackgroundTasks {
 public:
  explicit BackgroundTasks(boost::asio::any_io_executor executor);
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Starts `task` on a strand of its own. A task that ends by an exception is logged under
  // `name`.
  void spawn(std::string name, boost::asio::awaitable<void> task);

  // Cancels every task at its next wait and returns once all of them have ended. Tasks spawned
  // afterwards are cancelled as they start.
  void stop_and_wait();

  // The tasks started so far, in the order they were started.
  std::vector<std::string> started() const;

 private:
  struct Task;

  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<std::shared_ptr<Task>> tasks_;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace vessaro::app
