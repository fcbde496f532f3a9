// Background tasks with an owner, in the manner of Go's errgroup with its
// context: each task runs on a thread of its own and gets the group's
// context, which ends when the owner stops the group. The owner joins every
// task before the group goes (the destructor stops and joins), so no task
// outlives the objects it uses. All operations are safe from any thread; a
// task may start tasks and stop its own group, but must not wait for it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace base {

class TaskGroup {
 public:
  TaskGroup();
  // Stops the group and joins every task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Live until stop. Work that must outlive a cancelled request but not the
  // owner (clean-up, say) takes its context from here.
  const Context& context() const { return group_.ctx; }

  // Runs fn with context() on a thread of its own and returns at once. When
  // no thread can be started, fn does not run and the error carries the
  // system's text. After stop, fn still runs, with an ended context.
  Error go(std::function<void(const Context&)> fn);

  // Waits until no task runs, at most limit; true when none runs.
  bool waitFor(Clock::duration limit);

  // Ends context(); the tasks are to return soon. Idempotent.
  void stop();

  // Waits until no task runs and joins their threads.
  void join();

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };

  // Joins the threads of the tasks that have ended.
  void reap();

  const Derived group_;

  std::mutex mu_;
  std::condition_variable ended_;  // a task has ended
  // Guarded by mu_
  std::list<Task> tasks_;  // running, or ended and not yet joined
  std::size_t running_ = 0;
};

}  // namespace base
