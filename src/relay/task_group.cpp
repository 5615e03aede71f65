#include "relay/task_group.hpp"

#include <exception>
#include <list>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/io_strand.hpp"

namespace vessaro::relay {

namespace asio = boost::asio;

struct TaskGroup::State {
  explicit State(asio::any_io_executor executor)
      : strand(platform::make_io_strand(std::move(executor))), idle(strand) {}

  void cancel_all() {
    stopping = true;
    for (auto& signal : signals) {
      signal.emit(asio::cancellation_type::terminal);
    }
  }

  asio::any_io_executor strand;
  // Everything below is touched only on the strand, where the tasks run too: neither a
  // cancellation signal nor a timer is thread-safe.
  std::list<asio::cancellation_signal> signals;
  bool stopping = false;
  // Woken when the last task has ended.
  asio::steady_timer idle;
};

TaskGroup::TaskGroup(asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {}

TaskGroup::~TaskGroup() {
  cancel();
}

void TaskGroup::cancel() {
  asio::post(state_->strand, [state = state_] { state->cancel_all(); });
}

void TaskGroup::spawn(asio::awaitable<void> task) {
  asio::post(state_->strand, [state = state_, task = std::move(task)]() mutable {
    const auto signal = state->signals.emplace(state->signals.end());
    // A task's own failure is its business; an exception that escapes it only ends it.
    auto on_end = [state, signal](const std::exception_ptr&) {
      // Later, not here: the signal is still bound to the completion now running.
      asio::post(state->strand, [state, signal] {
        state->signals.erase(signal);
        if (state->signals.empty()) {
          state->idle.cancel();
        }
      });
    };
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), std::move(on_end)));
    if (state->stopping) {
      signal->emit(asio::cancellation_type::terminal);
    }
  });
}

asio::awaitable<void> TaskGroup::stop() {
  co_await asio::co_spawn(state_->strand, end_all(state_), asio::use_awaitable);
}

asio::awaitable<void> TaskGroup::end_all(std::shared_ptr<State> state) {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  state->cancel_all();
  while (!state->signals.empty()) {
    state->idle.expires_at(asio::steady_timer::time_point::max());
    co_await state->idle.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace vessaro::relay
