/*
 * Builds text errors and searches the chains they form. Both factories make the same node type,
 * one with an empty list of causes. isError is findInChain with a test on the node's address, so
 * it matches identity, not text.
 */
#include "base/error.h"

namespace base {

std::span<const Error> ErrorNode::wrapped() const { return {}; }

std::string Error::text() const { return node_ ? node_->text() : std::string(); }

namespace {

class TextError final : public ErrorNode {
 public:
  TextError(std::string text, std::vector<Error> wrapped)
      : text_(std::move(text)), wrapped_(std::move(wrapped)) {}
  std::string text() const override { return text_; }
  std::span<const Error> wrapped() const override { return wrapped_; }

 private:
  std::string text_;
  std::vector<Error> wrapped_;
};

}  // namespace

Error newError(std::string text) { return makeError<TextError>(std::move(text), std::vector<Error>{}); }

Error wrapErrors(std::string text, std::vector<Error> wrapped) {
  // Empty errors are dropped, so wrapping {empty, e} stores just e.
  std::erase_if(wrapped, [](const Error& e) { return !e; });
  return makeError<TextError>(std::move(text), std::move(wrapped));
}

const ErrorNode* findInChain(const Error& err, const std::function<bool(const ErrorNode&)>& match) {
  const ErrorNode* node = err.node();
  if (node == nullptr) return nullptr;
  if (match(*node)) return node;
  // Each cause's whole subtree is searched before the next cause, and the first match stops the
  // search.
  for (const Error& inner : node->wrapped()) {
    if (const ErrorNode* found = findInChain(inner, match)) return found;
  }
  return nullptr;
}

bool isError(const Error& err, const Error& target) {
  // An empty target has no node to find, so it matches only an empty err.
  if (!target) return !err;
  return findInChain(err, [&](const ErrorNode& n) { return &n == target.node(); }) != nullptr;
}

}  // namespace base
