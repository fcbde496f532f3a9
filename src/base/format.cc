/*
 * Expands percent verbs in one left-to-right pass shared by both entry points. formatArgs passes
 * no list for wrapped errors; errorfArgs passes one, which the pass fills with the %w errors for
 * wrapErrors. Arguments are taken in order and turned into text by FormatArg::plain, whatever
 * their verb.
 */
#include "base/format.h"

#include "base/text.h"

namespace base {

std::string FormatArg::plain() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return std::to_string(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return std::to_string(*u);
  const Error& e = std::get<Error>(v_);
  return e ? e.text() : std::string("<nil>");
}

namespace {

std::string format(std::string_view format, const FormatArgs& args, std::vector<Error>* wrapped) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A lone % at the very end is copied as it stands, which keeps the read of the verb below in
    // range.
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next++];
    if (verb == 'q') {
      out += quote(arg.plain());
    } else {
      out += arg.plain();
      // A %w argument that holds no error, or an Error that tests false, still prints but is not
      // wrapped.
      if (verb == 'w' && wrapped != nullptr && arg.error() != nullptr && *arg.error()) {
        wrapped->push_back(*arg.error());
      }
    }
  }
  return out;
}

}  // namespace

std::string formatArgs(std::string_view fmt, const FormatArgs& args) { return format(fmt, args, nullptr); }

Error errorfArgs(std::string_view fmt, const FormatArgs& args) {
  std::vector<Error> wrapped;
  std::string text = format(fmt, args, &wrapped);
  return wrapErrors(std::move(text), std::move(wrapped));
}

}  // namespace base
