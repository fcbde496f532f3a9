// Server address rules: the canonical "scheme://host[:port][/base]" form that
// is stored and put in front of every API path.
//
// The address is parsed by libcurl's URL API. Where curl is more lenient than
// an address needs to be, the difference is handled here: curl also takes
// "https:/host" and "https:///host", reports an empty "?" as an empty query,
// leaves malformed percent escapes and characters that a path must not carry
// as they are, and writes the host and port back in a form of its own, so
// they are taken from the text as typed.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/text.h"
#include "net/curl.h"
#include "net/url.h"
#include "nextcloud/client.h"
#include "nextcloud/errors.h"

namespace nextcloud {

namespace {

constexpr std::string_view kIndexPHP = "/index.php";

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// RFC 3986's unreserved characters.
bool isUnreserved(char c) { return isAlnum(c) || net::keep::unreserved.find(c) != std::string_view::npos; }

// An IPv6 zone ("[fe80::1%25eth0]") holds only unreserved characters and
// escapes (RFC 6874); curl takes anything there, blanks included.
bool validZone(std::string_view hostPort) {
  if (!hostPort.starts_with('[')) return true;
  const std::string_view literal = hostPort.substr(0, hostPort.find(']'));
  const std::size_t percent = literal.find('%');
  if (percent == std::string_view::npos) return true;
  std::string_view zone = literal.substr(percent);
  zone.remove_prefix(zone.starts_with("%25") ? 3 : 1);
  if (zone.empty()) return false;
  for (std::size_t i = 0; i < zone.size(); ++i) {
    const char c = zone[i];
    if (c == '%') {
      if (i + 2 >= zone.size() || !isHexDigit(zone[i + 1]) || !isHexDigit(zone[i + 2])) return false;
      i += 2;
    } else if (!isUnreserved(c)) {
      return false;
    }
  }
  return true;
}

// Whether the text holds white space. curl takes a host of non-ASCII
// blanks, and one that ended in them would not pass the rules again, as the
// blanks around an address are trimmed.
bool hasSpace(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const base::DecodedRune d = base::decodeRune(text, i);
    if (base::isSpace(d.rune)) return true;
    i += d.size;
  }
  return false;
}

// The host in a host and port as typed: without the port (a ":" followed
// by nothing but digits, possibly none, at the end).
std::string_view withoutPort(std::string_view host) {
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos &&
      host.find_first_not_of("0123456789", colon + 1) == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return host;
}

// Consumes a run of characters that pass the test; false when there is none.
template <class Test>
bool takeRun(std::string_view& s, Test test) {
  std::size_t n = 0;
  while (n < s.size() && test(s[n])) ++n;
  s.remove_prefix(n);
  return n > 0;
}

// Whether the address is in the plainest normal form, which every address
// typed as a host name and an optional port and base path takes:
// "https://" and dot-separated names of letters, digits and "-", or "http://"
// and a loopback name; then an optional port up to 65535; then "/"-separated
// segments of letters, digits and "-._~", of which the last is not
// "index.php" (the rules take that off). The rules give such an address
// back unchanged, without libcurl.
bool plainNormalForm(std::string_view s) {
  if (s.ends_with(kIndexPHP)) return false;
  const auto isNameChar = [](char c) { return isAlnum(c) || c == '-'; };
  if (s.starts_with("https://")) {
    s.remove_prefix(8);
    for (;;) {
      if (!takeRun(s, isNameChar)) return false;
      if (s.empty() || s.front() != '.') break;
      s.remove_prefix(1);
    }
  } else if (s.starts_with("http://")) {
    s.remove_prefix(7);
    const std::string_view host = s.substr(0, s.starts_with('[') ? s.find(']') + 1 : s.find_first_of(":/"));
    if (!net::isLoopbackHost(host)) return false;
    s.remove_prefix(host.size());
  } else {
    return false;
  }
  if (!s.empty() && s.front() == ':') {
    s.remove_prefix(1);
    unsigned long port = 0;
    std::size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9' && digits < 5) {
      port = port * 10 + static_cast<unsigned long>(s[digits] - '0');
      ++digits;
    }
    if (digits == 0 || port > 65535) return false;
    s.remove_prefix(digits);
  }
  while (!s.empty()) {
    if (s.front() != '/') return false;
    s.remove_prefix(1);
    if (!takeRun(s, isUnreserved)) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> NormalizeSavedServer(std::string_view address) {
  if (plainNormalForm(address)) return std::string(address);
  return NormalizeServer(address);
}

base::Result<std::string> NormalizeServer(std::string_view address) {
  const std::string_view trimmed = base::trimSpace(address);
  if (trimmed.empty()) return base::newError("empty server address");
  const auto invalid = [address] { return base::errorf("invalid server address %q", address); };
  // curl reads the address as a C string: at a NUL byte it would stop, and
  // "https://host\0.evil.example/x" would pass as "https://host". Control
  // characters have no place in an address at all.
  if (std::any_of(trimmed.begin(), trimmed.end(), [](char c) { return (c >= 0 && c < 0x20) || c == 0x7F; })) {
    return invalid();
  }

  std::string text(trimmed);
  if (text.find("://") == std::string::npos) text = "https://" + text;

  // Without libcurl no address can be checked, nor any server reached: that
  // is a failure of the network side, not of the address.
  if (base::Error err = net::curl::load()) {
    return newNetworkError(base::sprintf("check server address: %v", err), false, err);
  }
  // Any scheme parses, so that "ftp://..." is told to use https rather than
  // called invalid. Dot segments and blanks stay as written; blanks are
  // escaped below.
  base::Result<net::URL> url = net::URL::parse(text, {.AnyScheme = true, .PathAsIs = true, .AllowSpace = true});
  if (!url.ok()) return invalid();

  const std::optional<std::string> scheme = url->part(net::URL::Part::scheme);
  const std::optional<std::string> host = url->part(net::URL::Part::host);
  if (!scheme || !host || host->empty() || !net::hostFollowsScheme(text)) return invalid();
  const std::string_view rest = std::string_view(text).substr(scheme->size());
  if (!rest.starts_with("://")) return invalid();

  // The rules test, and the normal form keeps, the host and port as typed:
  // curl rewrites "127.1" as "127.0.0.1", "[0::1]" as "[::1]" and ":08080"
  // as ":8080". They stand between "://" and the first "/", "?" or "#",
  // behind any user information.
  std::string_view hostPort = rest.substr(3, rest.find_first_of("/?#", 3) - 3);
  if (const std::size_t at = hostPort.rfind('@'); at != std::string_view::npos) hostPort.remove_prefix(at + 1);
  if (hostPort.empty()) return invalid();

  if (*scheme != "https" && !(*scheme == "http" && net::isLoopbackHost(withoutPort(hostPort)))) {
    return base::errorf("server address %q must use https", address);
  }

  if (url->part(net::URL::Part::user) || url->part(net::URL::Part::password) || url->part(net::URL::Part::options)) {
    return invalid();
  }
  // An empty query or fragment ("https://host/?") is no query or fragment.
  for (const net::URL::Part part : {net::URL::Part::query, net::URL::Part::fragment}) {
    if (std::optional<std::string> value = url->part(part); value && !value->empty()) return invalid();
  }

  // Existing escapes are kept, every other byte that a path cannot carry
  // (blanks, non-ASCII, "{", ...) is escaped, as curl returns a path.
  const std::optional<std::string> rawPath = url->part(net::URL::Part::path);
  std::optional<std::string> path = net::reencode(rawPath.value_or(""), net::keep::path, net::Escapes::asWritten);
  if (!path) return invalid();
  while (!path->empty() && path->back() == '/') path->pop_back();
  if (path->size() >= kIndexPHP.size() && path->ends_with(kIndexPHP)) path->resize(path->size() - kIndexPHP.size());

  if (!validZone(hostPort) || hasSpace(hostPort)) return invalid();
  return *scheme + "://" + std::string(hostPort) + *path;
}

namespace {

// Where the path of an address starts: after "scheme://" and the host, at
// the first "/"; npos when there is none before a query or fragment.
std::size_t pathStart(std::string_view text) {
  const std::size_t scheme = text.find("://");
  const std::size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = text.find_first_of("/?#", host);
  if (end == std::string_view::npos || text[end] != '/') return std::string_view::npos;
  return end;
}

}  // namespace

std::string CutPageAddress(std::string_view typed) {
  const std::size_t start = pathStart(typed);
  if (start == std::string_view::npos) return std::string(typed);
  const std::string_view path = typed.substr(start);
  std::size_t cut = std::string_view::npos;
  // Markers that end with "/" stand inside a path; the others must be whole
  // segments ("/login" but not "/logins").
  for (const std::string_view marker : {"/index.php", "/apps/", "/call/", "/login", "/s/", "/f/"}) {
    for (std::size_t at = path.find(marker); at != std::string_view::npos; at = path.find(marker, at + 1)) {
      const std::size_t after = at + marker.size();
      const bool whole = marker.back() == '/' || after == path.size() ||
                         std::string_view("/?#").find(path[after]) != std::string_view::npos;
      if (whole) {
        cut = std::min(cut, at);
        break;
      }
    }
  }
  // A query or fragment ends the path: markers behind it are not in it.
  const std::size_t pathEnd = path.find_first_of("?#");
  if (cut == std::string_view::npos || cut > pathEnd) return std::string(typed);
  return std::string(typed.substr(0, start + cut));
}

std::vector<std::string> ServerRootCandidates(const std::string& server, std::size_t max) {
  std::vector<std::string> out;
  std::string candidate = server;
  const std::size_t start = pathStart(candidate);
  while (out.size() < max) {
    out.push_back(candidate);
    if (start == std::string::npos || candidate.size() <= start) break;
    candidate.resize(candidate.rfind('/'));
  }
  return out;
}

}  // namespace nextcloud
