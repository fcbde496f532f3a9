#include <utility>

#include "base/thread.h"

namespace base {

// A stack on Windows is reserved address space, committed as it is used, so
// the size costs nothing when the thread is made; the program's default
// stays.
Thread::Thread(std::function<void()> fn, std::size_t) : thread_(std::move(fn)) {}

Thread::Thread(Thread&& other) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept = default;

Thread::~Thread() = default;

bool Thread::joinable() const noexcept { return thread_.joinable(); }

void Thread::join() { thread_.join(); }

}  // namespace base
