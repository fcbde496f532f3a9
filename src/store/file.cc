#include "store/file.h"

#include <cctype>

#include "base/format.h"

namespace store::file {
namespace {

#ifdef _WIN32
constexpr std::string_view kSeparators = "\\/";
constexpr char kSeparator = '\\';
#else
constexpr std::string_view kSeparators = "/";
constexpr char kSeparator = '/';
#endif

}  // namespace

std::string OSError::text() const {
  std::string cause = Code.message();
  // The C library starts its messages with a capital ("No such file or
  // directory"); inside a longer error text the lower-case form reads right.
  if (cause.size() > 1 && std::isupper(static_cast<unsigned char>(cause[0])) &&
      std::islower(static_cast<unsigned char>(cause[1]))) {
    cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  }
  return base::sprintf("%s %s: %s", Op, Path, cause);
}

base::Error osError(std::string_view op, std::string_view path, int errnum) {
  return base::makeError<OSError>(std::string(op), std::string(path),
                                  std::error_code(errnum, std::generic_category()));
}

bool isOSError(const base::Error& err, std::errc cond) {
  const OSError* os = base::findError<OSError>(err);
  return os != nullptr && os->Code == cond;
}

std::string join(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (!out.empty() && kSeparators.find(out.back()) == std::string_view::npos) out += kSeparator;
  out += name;
  return out;
}

std::string parent(const std::string& path) {
  const std::size_t sep = path.find_last_of(kSeparators);
  if (sep == std::string::npos) return ".";
  std::size_t end = sep;
  while (end > 0 && kSeparators.find(path[end - 1]) != std::string_view::npos) --end;
  if (end == 0) return path.substr(0, 1);  // the root
  std::string out = path.substr(0, end);
  // On Windows "C:" alone would mean the drive's current folder.
  if (kSeparator == '\\' && out.back() == ':') out += kSeparator;
  return out;
}

}  // namespace store::file
