#include "base/tasks.h"

#include <iterator>
#include <system_error>
#include <utility>

namespace base {

TaskGroup::TaskGroup() : group_(withCancel(Context::background())) {}

TaskGroup::~TaskGroup() {
  stop();
  join();
}

Error TaskGroup::go(std::function<void(const Context&)> fn) {
  reap();
  std::lock_guard l(mu_);
  const auto task = tasks_.emplace(tasks_.end());
  try {
    // The thread waits for mu_ before it counts itself as ended, so it finds
    // its thread stored and counted. Its captures go with the thread, so
    // they are gone once it has been joined.
    task->thread = std::thread([this, task, fn = std::move(fn)] {
      fn(group_.ctx);
      std::lock_guard done(mu_);
      task->done = true;
      --running_;
      ended_.notify_all();
    });
  } catch (const std::system_error& e) {
    tasks_.erase(task);
    return newError(e.what());
  }
  ++running_;
  return Error();
}

bool TaskGroup::waitFor(Clock::duration limit) {
  bool none = false;
  {
    std::unique_lock l(mu_);
    none = ended_.wait_for(l, limit, [this] { return running_ == 0; });
  }
  reap();
  return none;
}

void TaskGroup::stop() { group_.cancel(); }

void TaskGroup::join() {
  // Until no task is left: a task may start another while it is joined.
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard l(mu_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    for (Task& t : all) t.thread.join();
  }
}

void TaskGroup::reap() {
  std::list<Task> ended;
  {
    std::lock_guard l(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      const auto next = std::next(it);
      if (it->done) ended.splice(ended.end(), tasks_, it);
      it = next;
    }
  }
  for (Task& t : ended) t.thread.join();
}

}  // namespace base
