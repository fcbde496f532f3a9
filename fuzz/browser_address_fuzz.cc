// The browser launcher's check on any text. In place of the platform
// launcher this file records what would be started: only an http or https
// address made of URL characters, with every "%" starting an escape.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "browser/browser.h"
#include "browser/launch.h"
#include "fuzz_check.h"

namespace browser {
namespace {
std::optional<std::string> launched;
}  // namespace

base::Error launch(const std::string& address, base::TaskGroup&) {
  launched = address;
  return base::Error();
}

}  // namespace browser

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

bool isUrlChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static browser::Launcher launcher;
  browser::launched.reset();
  base::Error err = launcher.openBrowser(text);
  if (err) {
    FUZZ_CHECK(!browser::launched);
    FUZZ_CHECK(err.text().starts_with("refusing to open \""));
    return 0;
  }
  FUZZ_CHECK(browser::launched);
  const std::string& address = *browser::launched;
  FUZZ_CHECK(address.starts_with("https://") || address.starts_with("http://"));
  for (std::size_t i = 0; i < address.size(); ++i) {
    FUZZ_CHECK(isUrlChar(address[i]));
    if (address[i] == '%') FUZZ_CHECK(i + 2 < address.size() && isHex(address[i + 1]) && isHex(address[i + 2]));
  }
  return 0;
}
