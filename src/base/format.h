// Printf-style formatting with the verbs the system's texts use:
//   %v  plain text form (an error's text, a text unchanged, a number)
//   %s  a text;  %d a whole number;  %q a Go-style quoted text
//   %w  like %v, and errorf makes the new error wrap the argument
//   %%  a percent sign
// A verb without an argument prints "%!v(MISSING)"; unused arguments are
// ignored. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace base {

// One formatting argument; owns its value so a list of them can be kept.
class FormatArg {
 public:
  FormatArg(const Error& err) : v_(err) {}                       // NOLINT
  FormatArg(std::string s) : v_(std::move(s)) {}                  // NOLINT
  FormatArg(std::string_view s) : v_(std::string(s)) {}           // NOLINT
  FormatArg(const char* s) : v_(std::string(s)) {}                // NOLINT
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
  FormatArg(I i) : v_(static_cast<std::int64_t>(i)) {}  // NOLINT
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
  FormatArg(I i) : v_(static_cast<std::uint64_t>(i)) {}  // NOLINT
  FormatArg(bool b) : v_(std::string(b ? "true" : "false")) {}  // NOLINT

  std::string plain() const;                 // %v, %s, %d
  const Error* error() const { return std::get_if<Error>(&v_); }

 private:
  std::variant<std::string, std::int64_t, std::uint64_t, Error> v_;
};

using FormatArgs = std::vector<FormatArg>;

std::string formatArgs(std::string_view format, const FormatArgs& args);
// Formats like formatArgs; the error wraps every %w argument in order.
Error errorfArgs(std::string_view format, const FormatArgs& args);

template <class... Args>
std::string sprintf(std::string_view format, const Args&... args) {
  return formatArgs(format, FormatArgs{FormatArg(args)...});
}

template <class... Args>
Error errorf(std::string_view format, const Args&... args) {
  return errorfArgs(format, FormatArgs{FormatArg(args)...});
}

}  // namespace base
