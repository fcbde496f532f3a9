// The system's proxy settings as WinHTTP reads them: the current user's
// settings written into the registry the way the system's own dialogs do,
// and an auto-config script served over loopback. Each test puts the
// user's settings back as they were. The scripts name IP addresses only,
// so that no name is looked up.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "net/proxy.h"
#include "testing/fake_nextcloud.h"

namespace net {
namespace {

constexpr wchar_t kConnections[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr wchar_t kValue[] = L"DefaultConnectionSettings";

enum Flags : std::uint32_t { kDirect = 0x1, kProxy = 0x2, kScript = 0x4, kDetect = 0x8 };

// The binary form in which the system keeps the settings: a version
// (0x46), a change counter, the flags, then the proxy list, the bypass list
// and the script's address, each behind its length, then zeros.
std::vector<BYTE> connectionSettings(std::uint32_t flags, const std::string& proxy, const std::string& bypass,
                                     const std::string& script) {
  std::vector<BYTE> blob;
  const auto dword = [&blob](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<BYTE>(v >> (8 * i)));
  };
  dword(0x46);
  dword(1);
  dword(flags);
  for (const std::string* s : {&proxy, &bypass, &script}) {
    dword(static_cast<std::uint32_t>(s->size()));
    blob.insert(blob.end(), s->begin(), s->end());
  }
  blob.insert(blob.end(), 32, 0);
  return blob;
}

// Writes the current user's connection settings, and puts back what was
// there when it goes.
class SettingsScope {
 public:
  SettingsScope() {
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_,
                              nullptr),
              ERROR_SUCCESS);
    DWORD size = 0;
    if (RegQueryValueExW(key_, kValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      old_.emplace(size);
      if (RegQueryValueExW(key_, kValue, nullptr, nullptr, old_->data(), &size) != ERROR_SUCCESS) old_.reset();
    }
  }
  ~SettingsScope() {
    if (old_) {
      RegSetValueExW(key_, kValue, 0, REG_BINARY, old_->data(), static_cast<DWORD>(old_->size()));
    } else {
      RegDeleteValueW(key_, kValue);
    }
    RegCloseKey(key_);
  }
  SettingsScope(const SettingsScope&) = delete;
  SettingsScope& operator=(const SettingsScope&) = delete;

  void write(std::uint32_t flags, const std::string& proxy, const std::string& bypass = "",
             const std::string& script = "") {
    const std::vector<BYTE> blob = connectionSettings(flags, proxy, bypass, script);
    ASSERT_EQ(RegSetValueExW(key_, kValue, 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size())),
              ERROR_SUCCESS);
  }

 private:
  HKEY key_ = nullptr;
  std::optional<std::vector<BYTE>> old_;
};

ProxyTarget server(const std::string& host) {
  return ProxyTarget{"https://" + host + "/ocs/v2.php/cloud/user", "https", host, "443"};
}

TEST(WinHTTPProxiesTest, CurrentUserSettings) {
  struct Case {
    std::uint32_t flags;
    std::string proxy, bypass, script;
    SystemProxySettings want;
  };
  const Case cases[] = {
      {kDirect | kProxy, "proxy.corp:8080", "*.corp;<local>", "", {false, "", "proxy.corp:8080", "*.corp;<local>"}},
      {kDirect | kProxy, "http=a:8080;https=b:8443", "", "", {false, "", "http=a:8080;https=b:8443", ""}},
      {kDirect | kScript, "", "", "http://127.0.0.1:1/proxy.pac", {false, "http://127.0.0.1:1/proxy.pac", "", ""}},
      {kDirect | kDetect, "", "", "", {true, "", "", ""}},
      {kDirect, "", "", "", {false, "", "", ""}},
  };
  SettingsScope scope;
  const std::shared_ptr<SystemProxyAPI> api = winHTTPProxyAPI();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy + " | " + c.bypass + " | " + c.script + " | " + std::to_string(c.flags));
    scope.write(c.flags, c.proxy, c.bypass, c.script);
    base::Result<SystemProxySettings> got = api->currentUser();
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->AutoDetect, c.want.AutoDetect);
    EXPECT_EQ(got->AutoConfigURL, c.want.AutoConfigURL);
    EXPECT_EQ(got->Proxy, c.want.Proxy);
    EXPECT_EQ(got->Bypass, c.want.Bypass);
  }
}

TEST(WinHTTPProxiesTest, AutoConfigScript) {
  fake::Server scripts;
  fake::Reply pac;
  pac.contentType = "application/x-ns-proxy-autoconfig";
  pac.body =
      "function FindProxyForURL(url, host) {\n"
      "  if (host == \"127.0.0.5\") return \"PROXY 127.0.0.1:3128; DIRECT\";\n"
      "  return \"DIRECT\";\n"
      "}\n";
  scripts.route("GET", "/proxy.pac", pac);
  const std::shared_ptr<SystemProxyAPI> api = winHTTPProxyAPI();
  const std::string script = scripts.url() + "/proxy.pac";

  base::Result<std::optional<AutoProxyAnswer>> got = api->autoProxy("https://127.0.0.5/", false, script);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(autoProxyChoice((*got)->Proxy), (ProxyChoice{ProxyChoice::Kind::proxy, "http://127.0.0.1:3128"}));

  got = api->autoProxy("https://127.0.0.6/", false, script);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Proxy, "");

  got = api->autoProxy("https://127.0.0.5/", false, scripts.url() + "/missing.pac");
  EXPECT_FALSE(got.ok());
}

// The platform's resolver reads the settings per request and leaves the
// choice to libcurl when a proxy variable is set.
TEST(WinHTTPProxiesTest, PlatformChoice) {
  SettingsScope scope;
  scope.write(kDirect | kProxy, "proxy.corp:8080", "*.corp.example;<local>");
  {
    const std::shared_ptr<ProxyResolver> resolver = platformProxies(nullptr);
    const base::Context ctx = base::Context::background();
    EXPECT_EQ(resolver->choose(ctx, server("cloud.example.com")),
              (ProxyChoice{ProxyChoice::Kind::proxy, "http://proxy.corp:8080"}));
    EXPECT_EQ(resolver->choose(ctx, server("cloud.corp.example")), (ProxyChoice{ProxyChoice::Kind::direct, ""}));
    EXPECT_EQ(resolver->choose(ctx, server("intranet")), (ProxyChoice{ProxyChoice::Kind::direct, ""}));
  }
  ASSERT_TRUE(SetEnvironmentVariableW(L"HTTPS_PROXY", L"http://127.0.0.1:3128"));
  const std::shared_ptr<ProxyResolver> resolver = platformProxies(nullptr);
  SetEnvironmentVariableW(L"HTTPS_PROXY", nullptr);
  EXPECT_EQ(resolver->choose(base::Context::background(), server("cloud.example.com")), ProxyChoice{});
}

}  // namespace
}  // namespace net
