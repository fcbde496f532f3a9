#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include "base/thread.h"

namespace base {

namespace {

void* start(void* arg) noexcept {  // an exception out of fn ends the process, as with std::thread
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

Thread::Thread(std::function<void()> fn, std::size_t stackSize) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) throw std::system_error(rc, std::generic_category(), "thread");
  // Too small a size for the system is refused; the default stands then.
  static_cast<void>(pthread_attr_setstacksize(&attr, stackSize));
  auto arg = std::make_unique<std::function<void()>>(std::move(fn));
  const int rc = pthread_create(&thread_, &attr, &start, arg.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "thread");
  static_cast<void>(arg.release());  // the thread owns it now
  joinable_ = true;
}

Thread::Thread(Thread&& other) noexcept
    : thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (joinable_) std::terminate();
  thread_ = other.thread_;
  joinable_ = std::exchange(other.joinable_, false);
  return *this;
}

Thread::~Thread() {
  if (joinable_) std::terminate();
}

bool Thread::joinable() const noexcept { return joinable_; }

void Thread::join() {
  if (!joinable_) throw std::system_error(EINVAL, std::generic_category(), "thread not joinable");
  if (int rc = pthread_join(thread_, nullptr); rc != 0) throw std::system_error(rc, std::generic_category(), "join");
  joinable_ = false;
}

}  // namespace base
