/*
 * Parses addresses through libcurl's URL API, and judges, hides and escapes their text. URL::parse
 * makes the handle that a URL owns; its other methods read or change that handle. leadRefusal
 * weighs one origin against another with isThisComputer. The functions after it work on plain text
 * without a handle, and formEncode and reencode build on percentEncode.
 */
#include "net/url.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "net/curl.h"

namespace net {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

char upperHex(char c) { return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c; }

unsigned int curlFlags(ParseFlags flags) {
  unsigned int f = 0;
  if (flags.AnyScheme) f |= CURLU_NON_SUPPORT_SCHEME;
  if (flags.PathAsIs) f |= CURLU_PATH_AS_IS;
  if (flags.AllowSpace) f |= CURLU_ALLOW_SPACE;
  if (flags.EncodeSpace) f |= CURLU_URLENCODE;
  return f;
}

CURLUPart curlPart(URL::Part which) {
  switch (which) {
    case URL::Part::scheme: return CURLUPART_SCHEME;
    case URL::Part::user: return CURLUPART_USER;
    case URL::Part::password: return CURLUPART_PASSWORD;
    case URL::Part::options: return CURLUPART_OPTIONS;
    case URL::Part::host: return CURLUPART_HOST;
    case URL::Part::port: return CURLUPART_PORT;
    case URL::Part::path: return CURLUPART_PATH;
    case URL::Part::query: return CURLUPART_QUERY;
    case URL::Part::fragment: return CURLUPART_FRAGMENT;
    case URL::Part::full: return CURLUPART_URL;
  }
  return CURLUPART_URL;
}

// A part the URL lacks and a failed call both give nullopt. The string is libcurl's allocation,
// hence the copy and curl::free.
std::optional<std::string> get(CURLU* u, CURLUPart part, unsigned int flags) {
  char* raw = nullptr;
  if (curl::url_get(u, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::string out(raw);
  curl::free(raw);
  return out;
}

}  // namespace

void URL::Free::operator()(Curl_URL* u) const { curl::url_cleanup(u); }

URL::URL(URL&&) noexcept = default;
URL& URL::operator=(URL&&) noexcept = default;
URL::~URL() = default;

base::Result<URL> URL::parse(std::string_view text, ParseFlags flags) { return parse(text, "", flags); }

base::Result<URL> URL::parse(std::string_view base, std::string_view target, ParseFlags flags) {
  if (base::Error err = curl::load()) return err;
  for (const std::string_view text : {base, target}) {
    // c_str below would end at a NUL, and libcurl would judge only the text in front of it.
    if (text.find('\0') != std::string_view::npos) return base::errorf("parse %q: invalid control character in URL", text);
  }
  CURLU* handle = curl::url();
  if (handle == nullptr) return base::newError("out of memory");
  // From here u owns the handle, so a later error return frees it.
  URL u(handle);
  const auto set = [&](std::string_view text) -> base::Error {
    const std::string owned(text);
    if (CURLUcode rc = curl::url_set(handle, CURLUPART_URL, owned.c_str(), curlFlags(flags)); rc != CURLUE_OK) {
      return base::errorf("parse %q: %s", text, curl::url_strerror(rc));
    }
    return base::Error();
  };
  if (base::Error err = set(base)) return err;
  // With a URL already in the handle, libcurl resolves the next one against it: path /a/b and
  // target c give /a/c. An absolute target replaces the base.
  if (!target.empty()) {
    if (base::Error err = set(target)) return err;
  }
  return u;
}

std::optional<std::string> URL::part(Part which) const { return get(handle_.get(), curlPart(which), 0); }

std::optional<std::string> URL::portOrDefault() const {
  return get(handle_.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

std::optional<Origin> URL::origin() const {
  std::optional<std::string> scheme = part(Part::scheme);
  std::optional<std::string> host = part(Part::host);
  std::optional<std::string> port = portOrDefault();
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{base::lowerASCII(*scheme), base::lowerASCII(*host), *port};
}

void URL::clearUserInfo() {
  for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    curl::url_set(handle_.get(), part, nullptr, 0);
  }
}

bool hostFollowsScheme(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view rest = text.substr(colon + 1);
  return rest.size() > 2 && rest.starts_with("//") && rest[2] != '/' && rest[2] != '\\';
}

bool isLoopbackHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

namespace {

// An IPv4 address, as 4 bytes, of this computer: 127.0.0.0/8 or 0.0.0.0.
bool isThisComputerIPv4(const unsigned char* a) {
  return a[0] == 127 || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);
}

}  // namespace

// The text alone decides; no name is looked up. IPv6 counts only in brackets; anything else is
// tried as dotted IPv4, then as a name.
bool isThisComputer(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string literal(host.substr(1, host.size() - 2));
    // A zone ("fe80::1%25eth0") names an interface of this computer's
    // link, not this computer.
    if (literal.find('%') != std::string::npos) return false;
    unsigned char a[16] = {};
    if (inet_pton(AF_INET6, literal.c_str(), a) != 1) return false;
    static constexpr unsigned char kZero[16] = {};
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(a, kZero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
    return std::memcmp(a, kMapped, 12) == 0 && isThisComputerIPv4(a + 12);
  }
  const std::string name = base::lowerASCII(host);
  unsigned char a[4] = {};
  if (inet_pton(AF_INET, name.c_str(), a) == 1) return isThisComputerIPv4(a);
  std::string_view n = name;
  if (!n.empty() && n.back() == '.') n.remove_suffix(1);
  return n == "localhost" || n.ends_with(".localhost");
}

// Gives the reason for a refusal, or an empty string when the step is allowed. From a server
// elsewhere, localhost is refused over http and https alike; from this computer, plain http to
// localhost passes, but to another host it does not.
std::string leadRefusal(const Origin& from, const Origin& to) {
  const bool fromHere = isThisComputer(from.Host);
  const bool toHere = isThisComputer(to.Host);
  if (to.Scheme != "https" && to.Scheme != "http") return "neither https nor http";
  if (toHere && !fromHere) return "this computer, for a server elsewhere";
  if (to.Scheme == "http" && !toHere) return "plain http to another computer";
  return std::string();
}

namespace {

// Where an address written in a text ends.
bool endsAddress(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '`';
}

bool cutsUserInfo(char c) {
  return c == ':' || c == '@' || c == '#' || c == '/' || c == '?' || c == ' ' || c == '\t' || c == '\r' ||
         c == '\n';
}

}  // namespace

std::string hideUserInfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (std::size_t sep = text.find("://"); sep != std::string_view::npos; sep = text.find("://", done)) {
    const std::size_t start = sep + 3;
    std::size_t end = start;
    while (end < text.size() && !endsAddress(text[end])) ++end;
    // The last @ counts, so a password that holds an unescaped @ or / is covered whole; an @ in
    // the path widens the hidden stretch up to it.
    const std::size_t at = text.substr(start, end - start).rfind('@');
    out.append(text.substr(done, start - done));
    if (at != std::string_view::npos && at > 0) {
      out += "***";
      done = start + at;
    } else {
      // Resumes right behind ://, so that an address nested in this one, say in its query, is
      // still found.
      done = start;
    }
  }
  out.append(text.substr(done));
  return out;
}

// Gives the whole user information, then its pieces: bob:pw@h yields bob:pw, bob and pw. Without a
// delimiter the single piece repeats the whole.
std::vector<std::string> userInfoSecrets(std::string_view address) {
  const std::size_t sep = address.find("://");
  const std::string_view rest = sep == std::string_view::npos ? address : address.substr(sep + 3);
  const std::size_t at = rest.rfind('@');
  if (at == std::string_view::npos || at == 0) return {};
  const std::string_view userInfo = rest.substr(0, at);
  std::vector<std::string> out{std::string(userInfo)};
  std::size_t start = 0;
  for (std::size_t i = 0; i <= userInfo.size(); ++i) {
    if (i == userInfo.size() || cutsUserInfo(userInfo[i])) {
      if (i > start) out.emplace_back(userInfo.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string hideSecrets(std::string_view text, std::vector<std::string> secrets) {
  // An empty secret would match without moving i, and the loop below would not end.
  std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
  if (secrets.empty()) return std::string(text);
  // Longest first: with the secrets bob and bob:pw, the text bob:pw becomes one *** and not
  // ***:pw.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool hidden = false;
    const bool afterWord = i > 0 && isAlnum(text[i - 1]);
    for (const std::string& secret : secrets) {
      const std::size_t end = i + secret.size();
      if (end > text.size() || !base::equalFoldASCII(text.substr(i, secret.size()), secret)) continue;
      // A word boundary where the secret's own edge is part of a word.
      if (afterWord && isAlnum(secret.front())) continue;
      // The secret bob thus stays visible in bobby but is hidden in bob@h; one that ends in ! is
      // hidden even before a letter.
      if (end < text.size() && isAlnum(text[end]) && isAlnum(secret.back())) continue;
      out += "***";
      i = end;
      hidden = true;
      break;
    }
    if (!hidden) out += text[i++];
  }
  return out;
}

std::string percentEncode(std::string_view text, std::string_view kept) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    if (isAlnum(ch) || (ch != '\0' && kept.find(ch) != std::string_view::npos)) {
      out += ch;
    } else {
      // char may be signed, and a byte such as 0xC3 would then give a negative index into kHex;
      // unsigned, it gives %C3.
      const auto c = static_cast<unsigned char>(ch);
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string formEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  // Blanks are cut out before percentEncode sees the text, so a b gives a+b, and two blanks give
  // two plus signs.
  for (std::size_t blank = text.find(' '); blank != std::string_view::npos; blank = text.find(' ', start)) {
    out += percentEncode(text.substr(start, blank - start), keep::unreserved);
    out += '+';
    start = blank + 1;
  }
  out += percentEncode(text.substr(start), keep::unreserved);
  return out;
}

// Keeps the escapes already there, so %20 does not become %2520, and encodes the text between
// them. With upperCase, %2f becomes %2F.
std::optional<std::string> reencode(std::string_view text, std::string_view kept, Escapes escapes) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t percent = text.find('%'); percent != std::string_view::npos; percent = text.find('%', start)) {
    out += percentEncode(text.substr(start, percent - start), kept);
    // Both digits must lie inside the text. In 100% the sign is at 3 and 5 is not below 4, so the
    // result is 100%25, or nullopt under asWritten.
    if (percent + 2 < text.size() && isHexDigit(text[percent + 1]) && isHexDigit(text[percent + 2])) {
      out += '%';
      out += escapes == Escapes::upperCase ? upperHex(text[percent + 1]) : text[percent + 1];
      out += escapes == Escapes::upperCase ? upperHex(text[percent + 2]) : text[percent + 2];
      start = percent + 3;
    } else if (escapes == Escapes::asWritten) {
      return std::nullopt;
    } else {
      out += "%25";
      start = percent + 1;
    }
  }
  out += percentEncode(text.substr(start), kept);
  return out;
}

}  // namespace net
