// The Windows .exe under Wine with the system's proxy settings: the current
// user's settings written into the Wine prefix's registry (the values of
// "Internet Settings" and the binary "DefaultConnectionSettings" that
// WinHTTP reads), a recording proxy that maps the test names "cloud.test"
// and "cloudhost" to the fake Nextcloud, and the plug-in signing in and
// creating a conversation through it.
//
// A plug-in that ignored the proxy would look the test names up, so these
// tests run only in a network namespace of their own with nothing but
// loopback, where such a look-up fails at once (scripts/test-windows.sh
// runs them so, with a Wine server of their own inside it, and sets
// HNT_PRIVATE_NETWORK, which turns a skip into a failure); anywhere else
// each of them is skipped.
//
// What Wine shows and what it cannot:
// - Its WinHTTP reads the settings from "DefaultConnectionSettings" only;
//   "ProxyEnable", "ProxyServer" and "ProxyOverride" are written as the
//   system's dialogs write them, but Wine does not look at them.
// - It evaluates an auto-config script (fetched here from loopback); its
//   answer carries the first proxy of the script's list only. The order of a
//   longer list, and the fallback when a look-up hangs, are tested against
//   a fake of WinHTTP (nextcloud/proxy_test.cc).
// - Automatic detection (WPAD) finds nothing in a network without one;
//   that it is then passed over quietly is shown, a script it would find is
//   not.
// - Its SSPI makes the NTLM offer of the logged-on user through Samba's
//   ntlm_auth; the proxy here never answers it, and a real sign-in would
//   need winbind's cached logon. Negotiate cannot be shown: without a
//   Kerberos ticket Wine's makes no offer at all, where the system's falls
//   back to NTLM.
// - Its Schannel accepts the test certificate without a trusted issuer or
//   the right name, so the TLS inside the tunnel proves nothing about trust.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "main/e2e_fixture.h"
#include "testing/fake_nextcloud.h"
#include "testing/recording_proxy.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

constexpr char kAppPassword[] = "alice-app-password-0001";

// True when this process's network namespace has no interface but
// loopback (/proc/self/net/dev lists those of the reader's namespace).
bool onlyLoopback() {
  std::ifstream dev("/proc/self/net/dev");
  std::string line;
  int interfaces = 0;
  for (int n = 0; std::getline(dev, line); ++n) {
    if (n < 2) continue;  // two lines of headings
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo") return false;
    ++interfaces;
  }
  return interfaces == 1;
}

// The current user's proxy settings as the system's dialogs keep them.
struct Settings {
  std::string proxy;       // ProxyServer; empty: the fixed proxy is off
  std::string bypass;      // ProxyOverride
  std::string script;      // AutoConfigURL; empty for none
  bool detect = false;     // automatic detection
};

std::string hexBytes(const std::vector<unsigned char>& bytes) {
  std::ostringstream out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    static const char digits[] = "0123456789abcdef";
    if (i > 0) out << ',';
    out << digits[bytes[i] >> 4] << digits[bytes[i] & 0xf];
  }
  return out.str();
}

// "DefaultConnectionSettings": version 0x46, a counter, the flags (direct
// 0x1, proxy 0x2, script 0x4, detection 0x8), the proxy list, the bypass
// list and the script's address, each behind its length, then zeros.
std::vector<unsigned char> connectionSettings(const Settings& s) {
  std::vector<unsigned char> blob;
  const auto dword = [&blob](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  dword(0x46);
  dword(1);
  dword(0x1 | (s.proxy.empty() ? 0 : 0x2) | (s.script.empty() ? 0 : 0x4) | (s.detect ? 0x8 : 0));
  for (const std::string* text : {&s.proxy, &s.bypass, &s.script}) {
    dword(static_cast<std::uint32_t>(text->size()));
    blob.insert(blob.end(), text->begin(), text->end());
  }
  blob.insert(blob.end(), 32, 0);
  return blob;
}

// Writes the settings into the prefix's registry with Wine's reg.exe.
void writeSettings(const Sandbox& box, const Settings& s) {
  const std::string key = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  std::string reg = "REGEDIT4\n\n[" + key + "]\n";
  reg += "\"ProxyEnable\"=dword:" + std::string(s.proxy.empty() ? "00000000" : "00000001") + "\n";
  reg += "\"ProxyServer\"=\"" + s.proxy + "\"\n";
  reg += "\"ProxyOverride\"=\"" + s.bypass + "\"\n";
  reg += s.script.empty() ? "\"AutoConfigURL\"=-\n" : "\"AutoConfigURL\"=\"" + s.script + "\"\n";
  reg += "\n[" + key + "\\Connections]\n\"DefaultConnectionSettings\"=hex:" + hexBytes(connectionSettings(s)) + "\n";
  const std::string path = box.root() + "/settings.reg";
  writeFile(path, reg);
  std::string windowsPath = "Z:" + path;
  for (char& c : windowsPath) {
    if (c == '/') c = '\\';
  }
  const char* runner = std::getenv("HNT_PLUGIN_RUNNER");
  const std::string command =
      std::string("'") + runner + "' reg import '" + windowsPath + "' </dev/null >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The plug-in's environment without any proxy variable.
EnvChanges noProxyVariables() {
  EnvChanges env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    env[name] = std::nullopt;
  }
  return env;
}

fake::Options tlsNamed(std::string host) {
  fake::Options o;
  o.tls = true;
  o.host = std::move(host);
  return o;
}

// The message of an error answer line; "" for another line.
std::string errorMessage(const std::string& line) {
  const Json j = Json::parse(line, nullptr, false);
  if (!j.is_object() || !j.contains("error")) return "";
  return j["error"].value("message", "");
}

class WindowsProxyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!underWine() || !onlyLoopback()) {
      // Where the script has set them up to run, they must.
      if (std::getenv("HNT_PRIVATE_NETWORK") != nullptr) {
        FAIL() << "HNT_PRIVATE_NETWORK is set, but this is not the .exe under Wine in a network namespace "
                  "with loopback only";
      }
      GTEST_SKIP() << "needs the .exe under Wine in a network namespace with loopback only "
                      "(scripts/test-windows.sh)";
    }
    srv_.sim().addUser("alice", "alice-login-password", "Alice Example");
    srv_.sim().addAppPassword("alice", kAppPassword);
    proxy_.mapHost("cloud.test", srv_.port());
    proxy_.mapHost("cloudhost", srv_.port());
  }

  std::string proxyAddress() const { return "127.0.0.1:" + std::to_string(proxy_.port()); }

  // login.password against server, then a conversation; the lines of both.
  std::vector<std::string> signInAndCreate(const std::string& server, const EnvChanges& env = noProxyVariables()) {
    Plugin p(box_, env);
    std::vector<std::string> lines =
        p.call(1, "login.password", Json{{"server", server}, {"user", "alice"}, {"password", kAppPassword}}.dump());
    if (errorMessage(lines.back()).empty()) {
      const std::vector<std::string> more = p.call(2, "room.create", R"({"name":"Through the proxy"})");
      lines.insert(lines.end(), more.begin(), more.end());
    }
    return lines;
  }

  // The tunnels the proxy opened, as "CONNECT host:port", and every other
  // request it saw.
  std::set<std::string> proxied() const {
    std::set<std::string> out;
    for (const fake::ProxyRequest& r : proxy_.requests()) out.insert(r.method + " " + r.target);
    return out;
  }

  fake::Server srv_{tlsNamed("cloud.test")};
  fake::RecordingProxy proxy_;
  Sandbox box_;
};

TEST_F(WindowsProxyE2E, SystemSettingsCarryLoginAndConversation) {
  fake::Server scripts;  // plain http on loopback, for the auto-config script
  fake::Reply pac;
  pac.contentType = "application/x-ns-proxy-autoconfig";
  pac.body = "function FindProxyForURL(url, host) {\n"
             "  if (host == \"cloud.test\") return \"PROXY " + proxyAddress() + "; DIRECT\";\n"
             "  return \"DIRECT\";\n"
             "}\n";
  scripts.route("GET", "/proxy.pac", pac);
  struct Case {
    std::string name;
    Settings settings;
  };
  const Case cases[] = {
      {"fixed proxy", {proxyAddress(), "*.example.org;<local>", "", false}},
      {"per scheme", {"http=127.0.0.1:1;https=" + proxyAddress(), "", "", false}},
      {"detection finds nothing", {proxyAddress(), "", "", true}},
      {"auto-config script", {"", "", scripts.url() + "/proxy.pac", false}},
  };
  const std::string tunnel = "CONNECT cloud.test:" + std::to_string(srv_.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeSettings(box_, c.settings);
    proxy_.clearRequests();
    srv_.clearRequests();
    const std::vector<std::string> lines = signInAndCreate(srv_.url());
    ASSERT_GE(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines[1], StartsWith(R"({"jsonrpc":"2.0","id":1,"result":{"connected":true)"));
    EXPECT_THAT(lines.back(), StartsWith(R"({"jsonrpc":"2.0","id":2,"result":{"url":)"));
    for (const std::string& line : lines) EXPECT_THAT(line, ::testing::Not(HasSubstr("warn")));
    EXPECT_EQ(proxied(), std::set<std::string>{tunnel});
    EXPECT_GE(srv_.requests().size(), 3u);  // user, capabilities, conversation
  }
  EXPECT_EQ(srv_.sim().rooms().size(), std::size(cases));
}

// What the settings leave out of the proxy goes directly, where the test
// names cannot be found: the request fails without the proxy seeing it.
TEST_F(WindowsProxyE2E, BypassedServersGoDirectly) {
  fake::Server scripts;
  fake::Reply pac;
  pac.contentType = "application/x-ns-proxy-autoconfig";
  pac.body = "function FindProxyForURL(url, host) { return \"DIRECT\"; }\n";
  scripts.route("GET", "/proxy.pac", pac);
  const std::string cloudhost = "https://cloudhost:" + std::to_string(srv_.port());
  struct Case {
    std::string name;
    Settings settings;
    std::string server;
  };
  const Case cases[] = {
      {"bypass entry", {proxyAddress(), "intranet.example; cloud.test", "", false}, srv_.url()},
      {"bypass pattern", {proxyAddress(), "*.test", "", false}, srv_.url()},
      {"<local>", {proxyAddress(), "<local>", "", false}, cloudhost},
      {"no proxy for https", {"http=" + proxyAddress(), "", "", false}, srv_.url()},
      {"the script says DIRECT", {proxyAddress(), "", scripts.url() + "/proxy.pac", false}, srv_.url()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeSettings(box_, c.settings);
    proxy_.clearRequests();
    const std::vector<std::string> lines = signInAndCreate(c.server);
    EXPECT_NE(errorMessage(lines.back()), "") << lines.back();
    EXPECT_THAT(proxied(), ::testing::IsEmpty());
  }
  // The same host name without "<local>" goes through the proxy.
  writeSettings(box_, Settings{proxyAddress(), "", "", false});
  proxy_.clearRequests();
  const std::vector<std::string> lines = signInAndCreate(cloudhost);
  EXPECT_THAT(lines.back(), StartsWith(R"({"jsonrpc":"2.0","id":2,"result":{"url":)"));
  EXPECT_EQ(proxied(), std::set<std::string>{"CONNECT cloudhost:" + std::to_string(srv_.port())});
  EXPECT_TRUE(srv_.requests().size() >= 3u);
}

// A proxy variable decides as it does everywhere, whatever the system
// settings say.
TEST_F(WindowsProxyE2E, EnvironmentVariablesWin) {
  fake::RecordingProxy systemProxy;
  systemProxy.mapHost("cloud.test", srv_.port());
  writeSettings(box_, Settings{"127.0.0.1:" + std::to_string(systemProxy.port()), "", "", false});

  EnvChanges env = noProxyVariables();
  env["HTTPS_PROXY"] = "http://" + proxyAddress();
  std::vector<std::string> lines = signInAndCreate(srv_.url(), env);
  EXPECT_THAT(lines.back(), StartsWith(R"({"jsonrpc":"2.0","id":2,"result":{"url":)"));
  EXPECT_EQ(proxied(), std::set<std::string>{"CONNECT cloud.test:" + std::to_string(srv_.port())});

  // NO_PROXY alone: the environment decides, and names no proxy.
  proxy_.clearRequests();
  env = noProxyVariables();
  env["NO_PROXY"] = "intranet.example";
  lines = signInAndCreate(srv_.url(), env);
  EXPECT_NE(errorMessage(lines.back()), "") << lines.back();
  EXPECT_TRUE(systemProxy.requests().empty());
  EXPECT_TRUE(proxy_.requests().empty());
}

// A system proxy that asks for a sign-in gets the logged-on user's
// Negotiate or NTLM offer, never Basic. libcurl takes Negotiate where both
// are asked for; Wine's Negotiate, without a Kerberos ticket, makes no offer
// and does not fall back to NTLM as the system's does, so under Wine that
// case ends without one.
TEST_F(WindowsProxyE2E, ProxySignInAsTheLoggedOnUser) {
  writeSettings(box_, Settings{proxyAddress(), "", "", false});
  struct Case {
    std::vector<std::string> challenges;
    std::set<std::string> wantSchemes;
  };
  const Case cases[] = {
      {{"NTLM"}, {"", "NTLM"}},
      {{"Negotiate", "NTLM"}, {""}},
      {{"Basic realm=\"proxy\""}, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.challenges.front());
    proxy_.requireAuth(c.challenges);
    proxy_.acceptBasic("alice", "secret");
    proxy_.clearRequests();
    const std::vector<std::string> lines = signInAndCreate(srv_.url());
    EXPECT_THAT(errorMessage(lines.back()), StartsWith("The proxy server requires a sign-in")) << lines.back();
    std::set<std::string> schemes;
    for (const fake::ProxyRequest& r : proxy_.requests()) schemes.insert(r.proxyAuthScheme);
    EXPECT_EQ(schemes, c.wantSchemes);
  }
  EXPECT_TRUE(srv_.requests().empty());
}

// A system proxy that is not there is named as the cause.
TEST_F(WindowsProxyE2E, UnreachableSystemProxyIsNamed) {
  std::string gone;
  {
    fake::RecordingProxy proxy;
    gone = "127.0.0.1:" + std::to_string(proxy.port());
  }
  writeSettings(box_, Settings{gone, "", "", false});
  const std::vector<std::string> lines = signInAndCreate(srv_.url());
  EXPECT_THAT(errorMessage(lines.back()), StartsWith("The proxy server for the connection to Nextcloud cannot be reached"))
      << lines.back();
  EXPECT_TRUE(srv_.requests().empty());
}

// An auto-config script that cannot be fetched: the fixed proxy, and one
// warning that says so.
TEST_F(WindowsProxyE2E, FailedScriptFallsBackToTheFixedProxy) {
  fake::Server scripts;
  const std::string script = scripts.url() + "/missing.pac?token=secret";
  writeSettings(box_, Settings{proxyAddress(), "", script, false});
  const std::vector<std::string> lines = signInAndCreate(srv_.url());
  EXPECT_THAT(lines.back(), StartsWith(R"({"jsonrpc":"2.0","id":2,"result":{"url":)"));
  std::vector<std::string> warnings;
  for (const std::string& line : lines) {
    if (line.find(R"("level":"warn")") != std::string::npos) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_THAT(warnings[0], HasSubstr("proxy auto-configuration for https://cloud.test:" +
                                     std::to_string(srv_.port()) + " failed"));
  EXPECT_THAT(warnings[0], HasSubstr("using the fixed proxy http://" + proxyAddress()));
  EXPECT_THAT(warnings[0], ::testing::Not(HasSubstr("secret")));
  EXPECT_EQ(proxied(), std::set<std::string>{"CONNECT cloud.test:" + std::to_string(srv_.port())});
}

}  // namespace
}  // namespace e2e
