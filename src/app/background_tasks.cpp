/*
 * Runs named coroutines, each on its own strand, and can cancel them all and wait for their end.
 * The mutex guards the task list, the running count and the stopping flag, which spawn, the
 * completion handler and stop_and_wait share.
 */
#include "app/background_tasks.hpp"

#include <exception>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "app/log.hpp"
#include "platform/io_strand.hpp"

namespace vessaro::app {

namespace asio = boost::asio;

struct BackgroundTasks::Task {
  Task(std::string task_name, asio::any_io_executor executor)
      : name(std::move(task_name)), strand(platform::make_io_strand(std::move(executor))) {}

  std::string name;
  asio::any_io_executor strand;
  // Emitted only on the strand, where the task's own operations run: the signal is not
  // thread-safe.
  asio::cancellation_signal signal;
};

BackgroundTasks::BackgroundTasks(asio::any_io_executor executor) : executor_(std::move(executor)) {}

BackgroundTasks::~BackgroundTasks() = default;

void BackgroundTasks::spawn(std::string name, asio::awaitable<void> task) {
  auto entry = std::make_shared<Task>(std::move(name), executor_);
  bool cancel_at_once = false;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(entry);
    ++running_;
    // Read under the lock that adds the entry, so a task is either in the copy stop_and_wait takes
    // or sees the flag here; none is missed.
    cancel_at_once = stopping_;
  }
  // Holding `entry` keeps the signal alive as long as the coroutine bound to its slot.
  auto on_end = [this, entry](std::exception_ptr failure) {
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      stopping = stopping_;
    }
    // While stopping, an exception is the expected result of the cancellation and is not logged.
    if (failure && !stopping) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& error) {
        facade_log(LogLevel::Error, kLogTarget,
                   fmt::format("Background task {} ended: {}", entry->name, error.what()));
      } catch (...) {
        facade_log(LogLevel::Error, kLogTarget,
                   fmt::format("Background task {} ended", entry->name));
      }
    }
    std::lock_guard lock(mutex_);
    --running_;
    // Notified with the mutex held, so the waiter cannot return, and let this object be destroyed,
    // before the call is over.
    ended_.notify_all();
  };
  asio::co_spawn(entry->strand, std::move(task),
                 asio::bind_cancellation_slot(entry->signal.slot(), std::move(on_end)));
  if (cancel_at_once) {
    asio::post(entry->strand, [entry] { entry->signal.emit(asio::cancellation_type::terminal); });
  }
}

// Blocks its thread, so other threads must be running the executor meanwhile.
void BackgroundTasks::stop_and_wait() {
  std::vector<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    tasks = tasks_;
  }
  for (const auto& task : tasks) {
    asio::post(task->strand, [task] { task->signal.emit(asio::cancellation_type::terminal); });
  }
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return running_ == 0; });
}

std::vector<std::string> BackgroundTasks::started() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& task : tasks_) {
    names.push_back(task->name);
  }
  return names;
}

}  // namespace vessaro::app
