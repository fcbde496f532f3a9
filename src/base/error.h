// Go-like error values: an Error carries its text and may wrap one or several
// other errors. Chains are searched depth first, the error itself first, then
// each wrapped error in wrapping order. Sentinels are matched by identity
// (copies share one node), typed errors by kind through findError<Kind>.
// Errors are immutable once made and safe to share between threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace base {

class Error;

// One link of a chain. Typed errors (RPCError, ServerError, NetworkError)
// derive from it and keep their fields public.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The full text, prefixes included.
  virtual std::string text() const = 0;
  // Direct causes, in wrapping order.
  virtual std::span<const Error> wrapped() const;
};

// Empty means "no error".
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  std::string text() const;
  const ErrorNode* node() const { return node_.get(); }

  // Identity: two errors are equal when they share the same node.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A plain error: carries its text and wraps nothing.
Error newError(std::string text);
// An error with a fixed text that wraps the given errors in order.
Error wrapErrors(std::string text, std::vector<Error> wrapped);

template <class Kind, class... Args>
Error makeError(Args&&... args) {
  return Error(std::make_shared<const Kind>(std::forward<Args>(args)...));
}

// Visits err and its chain depth first; returns the first node for which
// match holds, or nullptr.
const ErrorNode* findInChain(const Error& err, const std::function<bool(const ErrorNode&)>& match);

// True when target (by identity) is err or anywhere in its chain.
bool isError(const Error& err, const Error& target);

// The first error of kind Kind in the chain, or nullptr.
template <class Kind>
const Kind* findError(const Error& err) {
  const ErrorNode* n = findInChain(err, [](const ErrorNode& node) {
    return dynamic_cast<const Kind*>(&node) != nullptr;
  });
  return dynamic_cast<const Kind*>(n);
}

// A value or a non-empty Error, the subset of std::expected the code uses.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit like expected
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // Empty when ok().
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base
