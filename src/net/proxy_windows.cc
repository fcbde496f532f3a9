// The Windows proxy choice: the proxy environment variables when any is set
// (libcurl reads them itself), else the current user's settings through
// WinHTTP. WinHTTP takes and gives UTF-16, and the strings it gives are the
// caller's to free with GlobalFree.
#include "net/proxy.h"

#include <windows.h>

#include <winhttp.h>  // needs windows.h

#include <mutex>
#include <string>

#include "base/env.h"
#include "base/text.h"

namespace net {
namespace {

// A string that WinHTTP allocated; freed on every way out.
class GlobalString {
 public:
  GlobalString() = default;
  GlobalString(const GlobalString&) = delete;
  GlobalString& operator=(const GlobalString&) = delete;
  ~GlobalString() {
    if (p != nullptr) GlobalFree(p);
  }
  // The text in UTF-8; "" for none.
  base::Result<std::string> text() const { return p == nullptr ? std::string() : base::fromWide(p); }

  LPWSTR p = nullptr;
};

std::string errorText(const char* call, DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
      return base::sprintf("%s: the auto-config script could not be fetched (error %d)", call, code);
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
      return base::sprintf("%s: the auto-config script failed (error %d)", call, code);
    case ERROR_WINHTTP_TIMEOUT:
      return base::sprintf("%s: timed out (error %d)", call, code);
    default:
      return base::sprintf("%s: error %d", call, code);
  }
}

class WinHTTP final : public SystemProxyAPI {
 public:
  WinHTTP() = default;
  ~WinHTTP() override {
    if (session_ != nullptr) WinHttpCloseHandle(session_);
  }
  WinHTTP(const WinHTTP&) = delete;
  WinHTTP& operator=(const WinHTTP&) = delete;

  base::Result<SystemProxySettings> currentUser() override {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    const BOOL ok = WinHttpGetIEProxyConfigForCurrentUser(&config);
    const DWORD code = GetLastError();
    // Owned before anything else can return.
    GlobalString autoConfig, proxy, bypass;
    autoConfig.p = config.lpszAutoConfigUrl;
    proxy.p = config.lpszProxy;
    bypass.p = config.lpszProxyBypass;
    if (!ok) return base::newError(errorText("WinHttpGetIEProxyConfigForCurrentUser", code));
    SystemProxySettings s;
    s.AutoDetect = config.fAutoDetect != FALSE;
    for (auto [from, to] : {std::pair{&autoConfig, &s.AutoConfigURL}, {&proxy, &s.Proxy}, {&bypass, &s.Bypass}}) {
      base::Result<std::string> text = from->text();
      if (!text.ok()) return text.error();
      *to = std::move(*text);
    }
    return s;
  }

  base::Result<std::optional<AutoProxyAnswer>> autoProxy(const std::string& url, bool autoDetect,
                                                         const std::string& configURL) override {
    base::Result<HINTERNET> session = openSession();
    if (!session.ok()) return session.error();
    base::Result<std::wstring> wideURL = base::toWide(url);
    if (!wideURL.ok()) return wideURL.error();
    base::Result<std::wstring> wideConfig = base::toWide(configURL);
    if (!wideConfig.ok()) return wideConfig.error();

    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (autoDetect) {
      options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (!configURL.empty()) {
      options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = wideConfig->c_str();
    }
    // The system's advice: ask without the user's logon first, and with it
    // only when the script's server asks for a sign-in.
    for (BOOL logon : {FALSE, TRUE}) {
      options.fAutoLogonIfChallenged = logon;
      WINHTTP_PROXY_INFO info{};
      const BOOL ok = WinHttpGetProxyForUrl(*session, wideURL->c_str(), &options, &info);
      const DWORD code = GetLastError();
      GlobalString proxy, bypass;
      proxy.p = info.lpszProxy;
      bypass.p = info.lpszProxyBypass;
      if (!ok) {
        if (code == ERROR_WINHTTP_LOGIN_FAILURE && !logon) continue;
        // Detection found no script: the network has none, as most have.
        if (code == ERROR_WINHTTP_AUTODETECTION_FAILED) return std::optional<AutoProxyAnswer>();
        return base::newError(errorText("WinHttpGetProxyForUrl", code));
      }
      AutoProxyAnswer answer;
      if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
        base::Result<std::string> list = proxy.text();
        if (!list.ok()) return list.error();
        base::Result<std::string> bypassList = bypass.text();
        if (!bypassList.ok()) return bypassList.error();
        answer.Proxy = std::move(*list);
        answer.Bypass = std::move(*bypassList);
      }
      return std::optional<AutoProxyAnswer>(std::move(answer));
    }
    return base::newError(errorText("WinHttpGetProxyForUrl", ERROR_WINHTTP_LOGIN_FAILURE));
  }

 private:
  // The session for the look-ups, opened by the first one. Only the
  // resolver's worker calls autoProxy, one call at a time.
  base::Result<HINTERNET> openSession() {
    if (session_ == nullptr) {
      session_ = WinHttpOpen(L"Halvern Nextcloud Talk", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0);
      if (session_ == nullptr) return base::newError(errorText("WinHttpOpen", GetLastError()));
    }
    return session_;
  }

  HINTERNET session_ = nullptr;
};

std::string variable(std::string_view name) {
  base::Result<std::string> value = base::getenv(name);
  // A value that is not valid UTF-16 is still a value that libcurl reads.
  return value.ok() ? *value : std::string("?");
}

}  // namespace

std::shared_ptr<SystemProxyAPI> winHTTPProxyAPI() { return std::make_shared<WinHTTP>(); }

std::shared_ptr<ProxyResolver> platformProxies(LogFunc log) {
  if (proxyVariablesSet(variable)) return environmentProxies();
  return systemProxies(winHTTPProxyAPI(), std::move(log));
}

}  // namespace net
