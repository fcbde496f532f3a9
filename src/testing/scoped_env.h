// Sets or removes an environment variable for one scope, for tests. Tests
// change the environment only while no other thread of theirs runs: the
// C library's environment is not safe against a change during a read.
//
// The test helpers of src/testing live in namespaces named after what they
// are (fake, testing_process, testing_env), not after their folder: ::testing
// belongs to GoogleTest, and names of ours in it could clash with its own.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace testing_env {

class ScopedEnv {
 public:
  // Sets name to value; a null value removes the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // Puts back the value from before, or removes the variable if it had none.
  ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }

 private:
  void set(const char* value) {
#if defined(_WIN32)
    // An empty value removes the variable on Windows.
    ::_putenv_s(name_.c_str(), value != nullptr ? value : "");
#else
    if (value != nullptr) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
#endif
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace testing_env
