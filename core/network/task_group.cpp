#include "core/network/task_group.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>

#include "core/network/async_signal.h"
#include "core/foundations/coroutine_frames.h"

namespace halvoren {

namespace asio = boost::asio;

std::shared_ptr<TaskGroup> TaskGroup::create(asio::any_io_executor executor, std::function<void(std::exception_ptr)> on_error) {
  return std::shared_ptr<TaskGroup>(new TaskGroup(std::move(executor), std::move(on_error)));
}

TaskGroup::TaskGroup(asio::any_io_executor executor, std::function<void(std::exception_ptr)> on_error)
    : executor_(executor), on_error_(std::move(on_error)), ended_(std::make_unique<AsyncSignal>(executor)) {}

TaskGroup::~TaskGroup() = default;

void TaskGroup::spawn(asio::awaitable<void> task) {
  if (cancelled_) return;
  tasks_.emplace_back();
  auto it = std::prev(tasks_.end());
  // The group outlives its tasks: each completion holds it.
  asio::co_spawn(executor_, std::move(task),
                 asio::bind_cancellation_slot(it->slot(), [self = shared_from_this(), it](std::exception_ptr error) {
                   self->finished(it, error);
                 }));
}

void TaskGroup::finished(std::list<asio::cancellation_signal>::iterator task, std::exception_ptr error) {
  tasks_.erase(task);
  if (error && on_error_) {
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error &e) {
      if (e.code() != asio::error::operation_aborted) on_error_(error);
    } catch (...) {
      on_error_(error);
    }
  }
  if (tasks_.empty()) ended_->pulse();
}

void TaskGroup::cancel() {
  cancelled_ = true;
  for (auto &signal : tasks_) signal.emit(asio::cancellation_type::terminal);
}

asio::awaitable<bool> TaskGroup::join(std::chrono::steady_clock::duration timeout) {
  auto self = shared_from_this();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!tasks_.empty() && std::chrono::steady_clock::now() < deadline)
    co_await ended_->wait(deadline - std::chrono::steady_clock::now());
  co_return tasks_.empty();
}

}  // namespace halvoren
