// The plug-in binary with a libcurl other than the system's: missing or
// broken, too old, or one that refuses an option the plug-in relies on.
// Stand-ins (src/testing/curl_standin.cc) take the place of libcurl.so.4
// through LD_LIBRARY_PATH, so these tests run on Linux only.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "main/e2e_fixture.h"
#include "testing/fake_nextcloud.h"
#include "testing/socket_util.h"

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

constexpr char kNetworkError[] = "The Nextcloud server cannot be reached";
constexpr char kLoadPrefix[] = "check server address: load libcurl: ";

const std::string kStandins = HNT_CURL_STANDIN_DIR;

// The "message" member of a "log" line's params; "" when the line is none.
std::string logMessage(const std::string& line, const std::string& level) {
  const Json j = Json::parse(line, nullptr, false);
  if (!j.is_object() || j.value("method", "") != "log") return "";
  const Json& params = j["params"];
  if (params.value("level", "") != level) return "";
  return params.value("message", "");
}

// A listener on 127.0.0.1 that greets as an FTP server would and counts the
// connections that reach it; it stops with the test.
class FtpListener {
 public:
  int port() const { return acceptor_.port(); }
  int connections() const { return connections_.load(); }

 private:
  std::atomic<int> connections_{0};
  // Last, so that it stops before the counter goes.
  fake::LoopbackAcceptor acceptor_{[this](int conn) {
    ++connections_;
    (void)!::write(conn, "220 ready\r\n", 11);
  }};
};

struct LibraryCase {
  std::string name;
  std::string file;      // bytes written as libcurl.so.4 into a folder of the sandbox; unused when folder is set
  std::string folder;    // a stand-in's folder
  std::string version;   // the version the stand-in reports; empty: the system's
  std::string wantText;  // the load failure's text; empty: any text after the prefix
};

// A libcurl that cannot be used is a network failure, not a bad address:
// "login.password" and "login.start" log the load failure and answer with
// the network text and the failure in parentheses. Nothing reaches the
// server.
TEST(LibcurlE2E, LoadFailureIsANetworkFailure) {
  if (windowsPlugin()) GTEST_SKIP() << "Windows links libcurl in";
  std::mt19937 bytes(19);  // random, but the same in every run
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(bytes());
  const LibraryCase cases[] = {
      {"empty file", "", "", "", ""},
      {"random bytes", noise, "", "", ""},
      {"no curl_free", "", kStandins + "/without-free", "", ""},
      {"libcurl 7.84.0", "", kStandins + "/forwarding", "7.84.0",
       "libcurl 7.84.0 is older than 7.85.0, which the plug-in needs"},
      // Named as too old, though it also lacks a function of the table.
      {"libcurl 7.68.0", "", kStandins + "/without-free", "7.68.0",
       "libcurl 7.68.0 is older than 7.85.0, which the plug-in needs"},
  };
  fake::Server srv;
  srv.sim().addUser("alice", "login-password");
  const std::string server = jsonString(srv.url());
  for (const LibraryCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    std::string folder = c.folder;
    if (folder.empty()) {
      folder = box.root() + "/lib";
      ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
      writeFile(folder + "/libcurl.so.4", c.file);
    }
    EnvChanges env = {{"LD_LIBRARY_PATH", folder}};
    if (!c.version.empty()) env["HNT_CURL_STANDIN_VERSION"] = c.version;
    Plugin p(box, env);
    const std::pair<const char*, std::string> requests[] = {
        {"login.password", R"({"server":)" + server + R"(,"user":"alice","password":"login-password"})"},
        {"login.start", R"({"server":)" + server + "}"},
    };
    long long id = 0;
    for (const auto& [method, params] : requests) {
      SCOPED_TRACE(method);
      const std::vector<std::string> lines = p.call(++id, method, params);
      ASSERT_EQ(lines.size(), 2u);
      const std::string detail = logMessage(lines[0], "error");
      if (c.wantText.empty()) {
        EXPECT_THAT(detail, StartsWith(kLoadPrefix));
        EXPECT_GT(detail.size(), std::string(kLoadPrefix).size());
      } else {
        EXPECT_EQ(detail, kLoadPrefix + c.wantText);
      }
      EXPECT_EQ(lines[1], errorAnswer(id, -32000, std::string(kNetworkError) + " (" + detail + ")"));
    }
    EXPECT_THAT(p.call(3, "status"), ElementsAre(answer(3, R"({"connected":false})")));
    EXPECT_EQ(p.finish().status, 0);
  }
  EXPECT_TRUE(srv.requests().empty());
}

// With a saved account, libcurl is first loaded by a request: a libcurl that
// is too old fails "room.create" as a network failure, logged as every
// failed creation is.
TEST(LibcurlE2E, OldLibcurlFailsTheFirstRequest) {
  if (windowsPlugin()) GTEST_SKIP() << "Windows links libcurl in";
  fake::Server srv;
  Sandbox box;
  ASSERT_EQ(mkdir(box.dataFolder().c_str(), 0700), 0);
  writeFile(box.credentialsPath(),
            R"({"server":)" + jsonString(srv.url()) + R"(,"loginName":"bob","appPassword":"app-password"})");
  Plugin p(box, {{"LD_LIBRARY_PATH", kStandins + "/forwarding"}, {"HNT_CURL_STANDIN_VERSION", "7.81.0"}});
  const std::string tooOld = "load libcurl: libcurl 7.81.0 is older than 7.85.0, which the plug-in needs";
  const std::vector<std::string> lines = p.call(1, "room.create", R"({"name":"Team"})");
  ASSERT_FALSE(lines.empty());
  const std::string creation = logMessage(lines[lines.size() - 2], "error");
  EXPECT_THAT(creation, StartsWith("create conversation: "));
  EXPECT_THAT(creation, HasSubstr(tooOld));
  const Json error = Json::parse(lines.back())["error"];
  EXPECT_EQ(error.value("code", 0), -32000);
  EXPECT_THAT(error.value("message", ""), StartsWith(std::string(kNetworkError) + " ("));
  EXPECT_THAT(error.value("message", ""), HasSubstr(tooOld));
  EXPECT_EQ(p.finish().status, 0);
  EXPECT_TRUE(srv.requests().empty());
}

// An option that libcurl refuses ends the request before anything is sent,
// with the network text naming the option, instead of a request that goes
// out without what the option protects.
TEST(LibcurlE2E, RefusedOptionEndsTheRequest) {
  if (windowsPlugin()) GTEST_SKIP() << "Windows links libcurl in";
  const struct {
    CURLoption option;
    const char* name;
  } cases[] = {
      {CURLOPT_PROTOCOLS_STR, "PROTOCOLS_STR"},
      {CURLOPT_REDIR_PROTOCOLS_STR, "REDIR_PROTOCOLS_STR"},
      {CURLOPT_FOLLOWLOCATION, "FOLLOWLOCATION"},
      {CURLOPT_MAXREDIRS, "MAXREDIRS"},
      {CURLOPT_NOPROXY, "NOPROXY"},  // set for loopback servers only, as this one is
      {CURLOPT_SSL_VERIFYPEER, "SSL_VERIFYPEER"},
      {CURLOPT_SSL_VERIFYHOST, "SSL_VERIFYHOST"},
      {CURLOPT_HEADERFUNCTION, "HEADERFUNCTION"},
      {CURLOPT_WRITEFUNCTION, "WRITEFUNCTION"},
  };
  fake::Server srv;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    Plugin p(box, {{"LD_LIBRARY_PATH", kStandins + "/forwarding"},
                   {"HNT_CURL_STANDIN_REFUSE", std::to_string(static_cast<long>(c.option))}});
    const std::vector<std::string> lines = p.call(1, "login.start", R"({"server":)" + jsonString(srv.url()) + "}");
    ASSERT_EQ(lines.size(), 1u);
    const Json error = Json::parse(lines[0])["error"];
    EXPECT_EQ(error.value("code", 0), -32000);
    const std::string message = error.value("message", "");
    EXPECT_THAT(message, StartsWith(std::string(kNetworkError) + " (POST " +
                                    jsonString(srv.url() + "/index.php/login/v2") + ": set CURLOPT_" + c.name + ": "));
    EXPECT_EQ(p.finish().status, 0);
  }
  EXPECT_TRUE(srv.requests().empty());
}

// A libcurl that refuses the protocol limits (as those before 7.85 do) must
// not follow a redirect to another protocol: the login fails as a network
// failure, and the FTP listener the redirect names sees no connection.
TEST(LibcurlE2E, NoRedirectElsewhereWithoutTheProtocolLimits) {
  if (windowsPlugin()) GTEST_SKIP() << "Windows links libcurl in";
  FtpListener ftp;
  fake::Server srv;
  fake::Reply redirect{307, "", "", {{"Location", "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/secret"}}};
  srv.route("POST", "/index.php/login/v2", redirect);
  Sandbox box;
  Plugin p(box, {{"LD_LIBRARY_PATH", kStandins + "/forwarding"},
                 {"HNT_CURL_STANDIN_REFUSE", std::to_string(static_cast<long>(CURLOPT_PROTOCOLS_STR)) + "," +
                                                 std::to_string(static_cast<long>(CURLOPT_REDIR_PROTOCOLS_STR))}});
  const std::vector<std::string> lines = p.call(1, "login.start", R"({"server":)" + jsonString(srv.url()) + "}");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(std::string(kNetworkError) + " ("));
  EXPECT_EQ(p.finish().status, 0);
  EXPECT_EQ(ftp.connections(), 0);
}

}  // namespace
}  // namespace e2e
