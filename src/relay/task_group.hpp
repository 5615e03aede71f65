#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vessaro::relay {

// Coroutines started on behalf of one owner, which can stop them all and wait for their end, so
// work that outlives the call that began it is never left without an owner.
class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor executor);
  // Cancels the tasks still running without waiting for them; what they hold they own.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Cancels every task at its next wait, without waiting for them.
  void cancel();

  // Starts `task`. A task started after stop() has begun is cancelled as it starts.
  void spawn(boost::asio::awaitable<void> task);

  // Cancels every task at its next wait and completes once all of them have ended. Not itself
  // cancellable: an owner that is being cancelled still waits for its tasks.
  boost::asio::awaitable<void> stop();

 private:
  struct State;
  // Runs on the strand of the tasks.
  static boost::asio::awaitable<void> end_all(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace vessaro::relay
