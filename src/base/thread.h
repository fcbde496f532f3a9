// A thread with a stack of a chosen size; otherwise like std::thread, which
// always takes the platform's default: 8 MiB on Linux, where making a thread
// then also sets up page tables for a stack that large. The channel's
// request workers come by the thousand in a burst and need little stack.
// Join a thread before it goes; like std::thread, the destructor ends the
// process when it was not. Not safe for use by several threads at once.
#pragma once

#ifdef _WIN32
#include <thread>
#else
#include <pthread.h>
#endif

#include <cstddef>
#include <functional>

namespace base {

class Thread {
 public:
  Thread() noexcept = default;
  // Runs fn on a new thread whose stack holds at least stackSize bytes (on
  // Windows: the program's default, which only reserves the address space).
  // Throws std::system_error when the system makes no thread, as
  // std::thread does.
  Thread(std::function<void()> fn, std::size_t stackSize);
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();

  bool joinable() const noexcept;
  void join();

 private:
#ifdef _WIN32
  std::thread thread_;
#else
  pthread_t thread_{};
  bool joinable_ = false;
#endif
};

}  // namespace base
