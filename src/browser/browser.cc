#include "browser/browser.h"

#include <memory>
#include <optional>
#include <string>

#include "base/format.h"
#include "browser/launch.h"
#include "net/curl.h"
#include "net/url.h"

namespace browser {
namespace {

// The address in normal form, or nothing when it is not an http or https
// address with a host.
std::optional<std::string> normalise(std::string_view address) {
  if (!net::hostFollowsScheme(address)) return std::nullopt;
  // libcurl rejects control characters and white space in the host, and
  // escapes blanks and non-ASCII bytes in path and query. The path goes on
  // as written ("/a/../b"); the browser resolves it.
  base::Result<net::URL> u = net::URL::parse(address, {.PathAsIs = true, .EncodeSpace = true});
  if (!u.ok()) return std::nullopt;
  const std::optional<std::string> scheme = u->part(net::URL::Part::scheme);
  if (!scheme || (*scheme != "https" && *scheme != "http")) return std::nullopt;
  const std::optional<std::string> host = u->part(net::URL::Part::host);
  if (!host || host->empty()) return std::nullopt;
  const std::optional<std::string> url = u->part(net::URL::Part::full);
  if (!url) return std::nullopt;
  // libcurl leaves characters such as '"', '<', '\\' and non-ASCII bytes of
  // the host as they are. The handler gets a plain ASCII address with every
  // byte outside the URL alphabet escaped, escapes in upper-case hex and a
  // "%" that starts no escape written as "%25", so no quoting or unescaping
  // rule on the way to the browser can split or change it.
  return net::reencode(*url, net::keep::url, net::Escapes::upperCase);
}

}  // namespace

base::Error Launcher::openBrowser(std::string_view address) {
  if (base::Error err = net::curl::load()) return base::errorf("open browser: %w", err);
  const std::optional<std::string> url = normalise(address);
  if (!url) return base::errorf("refusing to open %q", address);
  if (base::Error err = launch(*url, waits_)) return base::errorf("open browser: %w", err);
  return {};
}

}  // namespace browser
