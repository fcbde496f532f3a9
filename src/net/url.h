// URLs: parsing with libcurl's URL API, a URL's origin, the rule for names
// of this machine, and percent-encoding. The address rules, the transport
// and the browser launcher all read URLs through here, so that libcurl's
// leniencies are met in one place.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// libcurl's handle of a parsed URL (curl/urlapi.h), kept out of this header.
struct Curl_URL;

namespace net {

// Which of libcurl's liberties a parse allows.
struct ParseFlags {
  bool AnyScheme = false;    // a scheme libcurl does not speak parses too ("ftp://", "foo://")
  bool PathAsIs = false;     // dot segments stay as written
  bool AllowSpace = false;   // blanks are taken as they are
  bool EncodeSpace = false;  // blanks and non-ASCII bytes of path and query come back escaped
};

// Where a URL leads: scheme and host in lower case (an IPv6 host in
// brackets, as libcurl writes it), and the port, the scheme's default when
// none is written.
struct Origin {
  std::string Scheme;
  std::string Host;
  std::string Port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// A URL as libcurl parsed it. Move only; not for use from several threads
// at once.
class URL {
 public:
  enum class Part { scheme, user, password, options, host, port, path, query, fragment, full };

  // Loads libcurl (the loader's errors unchanged) and parses text. A NUL
  // byte is refused here, since libcurl would read only the text before it.
  // Errors: "parse %q: %s" with libcurl's reason.
  static base::Result<URL> parse(std::string_view text, ParseFlags flags = {});
  // target read relative to base, as a Location header is read; target
  // may also be absolute. Errors as parse's.
  static base::Result<URL> parse(std::string_view base, std::string_view target, ParseFlags flags = {});

  URL(URL&&) noexcept;
  URL& operator=(URL&&) noexcept;
  ~URL();

  // One part as libcurl gives it; nullopt when the URL has none. Part::full
  // is the whole URL in libcurl's normal form.
  std::optional<std::string> part(Part which) const;
  // The port, or the scheme's default when none is written.
  std::optional<std::string> portOrDefault() const;
  // nullopt when the scheme or host is missing.
  std::optional<Origin> origin() const;
  // Takes the user name, the password and the login options out.
  void clearUserInfo();

 private:
  explicit URL(Curl_URL* handle) : handle_(handle) {}
  struct Free {
    void operator()(Curl_URL* u) const;
  };
  std::unique_ptr<Curl_URL, Free> handle_;
};

// True when the text names a host right after "scheme://": libcurl also
// finds one after a single slash ("https:/host") or behind a third one
// ("https:///host", "https://\\host"), which no address should mean.
bool hostFollowsScheme(std::string_view text);

// Names of this machine: "localhost", "127.0.0.1" and "[::1]", compared byte
// for byte with a host as a URL writes it (IPv6 in brackets). Other
// spellings that reach loopback ("127.1", "[0::1]") are not these names.
bool isLoopbackHost(std::string_view host);

// True for a host that names this computer in any spelling that reaches it:
// "localhost" and the names below it (a final dot aside), the IPv4
// addresses 127.0.0.0/8 and 0.0.0.0, and the IPv6 addresses ::1 and ::,
// also as IPv4-mapped forms of those. host as an Origin gives it (lower
// case, IPv6 in brackets). Names that only resolve to such an address are
// not recognised: nothing is looked up.
bool isThisComputer(std::string_view host);

// Whether a server at from may send the plug-in on to `to`: a redirect, or an
// address that the server's answer names (a login page, a poll endpoint, the
// server of a granted login). https to a host elsewhere is fine; this
// computer, and plain http (to this computer only, as the address rules
// allow it), only when from is itself on this computer. Gives the reason of
// a refusal, or "" when to may be used.
std::string leadRefusal(const Origin& from, const Origin& to);

// ---- Secrets in texts -------------------------------------------------------

// text with the user information of every address in it hidden: each
// "scheme://userinfo@" becomes "scheme://***@". The user information runs
// from "://" to the last "@" before the next blank, quote or the text's end,
// so that an "@" in a password hides more rather than less.
std::string hideUserInfo(std::string_view text);

// The secrets that an address as a setting holds it (a proxy variable, a
// proxy of the system settings) carries: its user information, from "://"
// (or the start) to its last "@", whole, and each piece of it between ":",
// "@", "#", "/", "?" and blanks, where a reader such as libcurl may cut it.
// Empty for an address without "@".
std::vector<std::string> userInfoSecrets(std::string_view address);

// text with every whole occurrence of one of secrets replaced by "***", in
// any case, the longest first: where a secret starts or ends with an ASCII
// letter or digit, the text must not go on with one there (a secret "p"
// hides "p" and "(p)", not the p of "proxy"). Empty secrets are passed
// over.
std::string hideSecrets(std::string_view text, std::vector<std::string> secrets);

// The characters besides ASCII letters and digits that percent-encoding
// leaves as they are, by where the text goes (RFC 3986).
namespace keep {
// Unreserved: what a form value and a query value keep.
inline constexpr std::string_view unreserved = "-._~";
// One path segment that carries a token: unreserved and "$&+:=@".
inline constexpr std::string_view segment = "-._~$&+:=@";
// A whole path: unreserved, sub-delimiters, ":", "@" and "/".
inline constexpr std::string_view path = "-._~!$&'()*+,;=:@/";
// A whole URL: unreserved, general and sub-delimiters.
inline constexpr std::string_view url = "-._~:/?#[]@!$&'()*+,;=";
}  // namespace keep

// Every byte of text outside ASCII letters, digits and kept becomes "%XX"
// (hex digits in upper case); "%" too, unless kept names it.
std::string percentEncode(std::string_view text, std::string_view kept);

// Form encoding of one value (application/x-www-form-urlencoded): unreserved
// characters stay, a blank becomes "+", every other byte "%XX".
std::string formEncode(std::string_view text);

// How reencode treats the escapes already in a text.
enum class Escapes {
  upperCase,  // "%xx" stays with its hex in upper case; a "%" that starts no escape becomes "%25"
  asWritten,  // "%xx" stays as written; a "%" that starts no escape fails
};

// percentEncode for a text that may already hold escapes, which stay.
// nullopt only for Escapes::asWritten and a "%" that starts no escape.
std::optional<std::string> reencode(std::string_view text, std::string_view kept, Escapes escapes);

}  // namespace net
