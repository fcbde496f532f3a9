#include "browser/browser.h"

#include <memory>
#include <optional>
#include <string>

#include "base/format.h"
#include "browser/launch.h"
#include "net/curl.h"

namespace browser {
namespace {

struct UrlDelete {
  void operator()(CURLU* u) const { net::curl::url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { net::curl::free(p); }
};
using CurlString = std::unique_ptr<char, CurlFree>;

std::optional<std::string> urlPart(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (net::curl::url_get(u, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  CurlString owned(raw);
  return std::string(owned.get());
}

// libcurl accepts one to three slashes after the scheme and then takes the
// first path segment as the host ("https:///evil" names host "evil"). Only
// the standard form "scheme://host..." counts as an address with a host.
bool hasAuthority(std::string_view address) {
  const std::size_t colon = address.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view rest = address.substr(colon + 1);
  return rest.size() > 2 && rest.starts_with("//") && rest[2] != '/';
}

bool isUrlChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // Unreserved, general and sub-delimiters, and '%' of existing escapes.
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char upper(char c) { return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c; }

// libcurl leaves characters such as '"', '<', '\\' and non-ASCII bytes of the
// host as they are. The handler gets a plain ASCII address with every byte
// outside the URL alphabet escaped, escapes in upper-case hex and a "%" that
// starts no escape written as "%25", so no quoting or unescaping rule on the
// way to the browser can split or change it.
std::string escapeRest(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c == '%' && i + 2 < url.size() && isHex(url[i + 1]) && isHex(url[i + 2])) {
      out += '%';
      out += upper(url[i + 1]);
      out += upper(url[i + 2]);
      i += 2;
    } else if (isUrlChar(c) && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

// The address in normal form, or nothing when it is not an http or https
// address with a host.
std::optional<std::string> normalise(std::string_view address) {
  // A NUL would cut the text short on its way into libcurl.
  if (address.find('\0') != std::string_view::npos || !hasAuthority(address)) return std::nullopt;
  std::unique_ptr<CURLU, UrlDelete> u(net::curl::url());
  if (!u) return std::nullopt;
  // libcurl rejects control characters and white space in the host; with
  // CURLU_URLENCODE it escapes spaces and non-ASCII bytes in path and query.
  const std::string text(address);
  // CURLU_PATH_AS_IS: hand on "/a/../b" as written; the browser resolves it.
  if (net::curl::url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_URLENCODE | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return std::nullopt;
  }
  const std::optional<std::string> scheme = urlPart(u.get(), CURLUPART_SCHEME);
  if (!scheme || (*scheme != "https" && *scheme != "http")) return std::nullopt;
  const std::optional<std::string> host = urlPart(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  const std::optional<std::string> url = urlPart(u.get(), CURLUPART_URL);
  if (!url) return std::nullopt;
  return escapeRest(*url);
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
