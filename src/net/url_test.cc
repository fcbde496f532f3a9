#include "net/url.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace net {
namespace {

TEST(PercentEncodingTest, EachSetKeepsItsCharacters) {
  struct Row {
    std::string_view text;
    std::string_view kept;
    std::string_view want;
  };
  const Row rows[] = {
      {"aZ09-._~", keep::unreserved, "aZ09-._~"},
      {"a b/c?d&e=f%", keep::unreserved, "a%20b%2Fc%3Fd%26e%3Df%25"},
      {"tok$&+:=@/?#", keep::segment, "tok$&+:=@%2F%3F%23"},
      {"/a b/{x}:@!", keep::path, "/a%20b/%7Bx%7D:@!"},
      {"https://h/p?q#f[]", keep::url, "https://h/p?q#f[]"},
      {std::string_view("\0\xff\"", 3), keep::url, "%00%FF%22"},
  };
  for (const Row& r : rows) EXPECT_EQ(percentEncode(r.text, r.kept), r.want) << r.text;
}

TEST(PercentEncodingTest, FormValues) {
  EXPECT_EQ(formEncode("a b+c&d=e"), "a+b%2Bc%26d%3De");
  EXPECT_EQ(formEncode("  "), "++");
  EXPECT_EQ(formEncode(""), "");
}

TEST(PercentEncodingTest, TextsWithEscapes) {
  struct Row {
    std::string_view text;
    Escapes escapes;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"/a%2fb c", Escapes::asWritten, "/a%2fb%20c"},
      {"/a%2fb c", Escapes::upperCase, "/a%2Fb%20c"},
      {"/100%", Escapes::asWritten, std::nullopt},
      {"/100%", Escapes::upperCase, "/100%25"},
      {"/%zz%4", Escapes::upperCase, "/%25zz%254"},
      {"/%4", Escapes::asWritten, std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(reencode(r.text, keep::path, r.escapes), r.want) << r.text;
}

TEST(URLRulesTest, LoopbackNamesAreExact) {
  for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) EXPECT_TRUE(isLoopbackHost(host)) << host;
  for (std::string_view host : {"::1", "127.1", "[0::1]", "LOCALHOST", "localhost.", "127.0.0.2", ""}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
}

TEST(URLRulesTest, ThisComputerInAnySpelling) {
  for (std::string_view host : {"localhost", "LOCALHOST", "localhost.", "app.localhost", "127.0.0.1", "127.1.2.3",
                                "0.0.0.0", "[::1]", "[0:0::1]", "[::]", "[::ffff:127.0.0.1]", "[::ffff:7f00:2]"}) {
    EXPECT_TRUE(isThisComputer(host)) << host;
  }
  for (std::string_view host : {"cloud.example.com", "localhost.example.com", "mylocalhost", "128.0.0.1",
                                "10.0.0.1", "[::2]", "[fe80::1%25lo]", "[::ffff:10.0.0.1]", "[2001:db8::1]", ""}) {
    EXPECT_FALSE(isThisComputer(host)) << host;
  }
}

TEST(URLRulesTest, WhereAServerMayLead) {
  const Origin cloud{"https", "cloud.example.com", "443"};
  const Origin local{"http", "127.0.0.1", "8080"};
  const struct {
    Origin from;
    Origin to;
    bool allowed;
  } rows[] = {
      {cloud, {"https", "login.example.org", "443"}, true},  // behind a reverse proxy, under another name
      {cloud, {"https", "cloud.example.com", "8443"}, true},
      {cloud, {"http", "cloud.example.com", "80"}, false},
      {cloud, {"https", "127.0.0.1", "7443"}, false},
      {cloud, {"http", "localhost", "9080"}, false},
      {cloud, {"https", "[::1]", "443"}, false},
      {cloud, {"ftp", "cloud.example.com", "21"}, false},
      {local, {"http", "localhost", "9081"}, true},
      {local, {"https", "127.0.0.1", "9443"}, true},
      {local, {"https", "cloud.example.com", "443"}, true},
      {local, {"http", "evil.example.com", "9081"}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.from.Scheme + "://" + r.from.Host + " -> " + r.to.Scheme + "://" + r.to.Host + ":" + r.to.Port);
    EXPECT_EQ(leadRefusal(r.from, r.to).empty(), r.allowed);
  }
}

TEST(URLRulesTest, HostMustFollowTheScheme) {
  for (std::string_view text : {"https://h", "http://h/x", "x://[::1]"}) EXPECT_TRUE(hostFollowsScheme(text)) << text;
  for (std::string_view text : {"https:/h", "https:///h", "https://\\h", "https://", "https:h", "h/x"}) {
    EXPECT_FALSE(hostFollowsScheme(text)) << text;
  }
}

TEST(SecretsTest, UserInformationIsHidden) {
  const struct {
    std::string_view text;
    std::string_view want;
  } rows[] = {
      {"Unsupported proxy syntax in 'http://puser:S3cret@proxy.test:99999'",
       "Unsupported proxy syntax in 'http://***@proxy.test:99999'"},
      {"htp://puser:S3cret@proxy.test:3999", "htp://***@proxy.test:3999"},
      {"\"http://puser:p@ss#w0rd@proxy.test:3999\"", "\"http://***@proxy.test:3999\""},
      {"a https://u@h/x and http://v:w@h2 too", "a https://***@h/x and http://***@h2 too"},
      {"http://h/path@x", "http://***@x"},  // more rather than less
      {"http://proxy.test:3128 https://cloud.example.com/a b@c",
       "http://proxy.test:3128 https://cloud.example.com/a b@c"},
      {"http://@h", "http://@h"},
      {"no address here, x@y", "no address here, x@y"},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(hideUserInfo(r.text), r.want) << r.text;
}

TEST(SecretsTest, SecretsOfAProxyAddress) {
  using Pieces = std::vector<std::string>;
  EXPECT_EQ(userInfoSecrets("http://puser:S3cret@proxy.test:3128"), (Pieces{"puser:S3cret", "puser", "S3cret"}));
  EXPECT_EQ(userInfoSecrets("http://puser:p@ss#w0rd@proxy.test:3999"),
            (Pieces{"puser:p@ss#w0rd", "puser", "p", "ss", "w0rd"}));
  EXPECT_EQ(userInfoSecrets("pu ser:S3 cret@proxy.test"), (Pieces{"pu ser:S3 cret", "pu", "ser", "S3", "cret"}));
  EXPECT_EQ(userInfoSecrets("http://proxy.test:3128"), Pieces{});
  EXPECT_EQ(userInfoSecrets(""), Pieces{});
}

TEST(SecretsTest, WholeSecretsAreHidden) {
  const std::vector<std::string> secrets = userInfoSecrets("http://puser:p@ss#w0rd@proxy.test:3999");
  const struct {
    std::string_view text;
    std::string_view want;
  } rows[] = {
      {"Could not resolve proxy: ss", "Could not resolve proxy: ***"},
      {"Could not resolve proxy: SS.", "Could not resolve proxy: ***."},
      {"user puser:p@ss#w0rd at the proxy", "user *** at the proxy"},
      {"(p) p=w0rd", "(***) ***=***"},
      {"proxy press pass sss", "proxy press pass sss"},
  };
  for (const auto& r : rows) EXPECT_EQ(hideSecrets(r.text, secrets), r.want) << r.text;
  EXPECT_EQ(hideSecrets("x", {""}), "x");
}

TEST(URLTest, PartsOriginAndRelativeTargets) {
  base::Result<URL> u = URL::parse("HTTPS://Cloud.Example.com/a/b?q=1");
  ASSERT_TRUE(u.ok()) << u.error().text();
  EXPECT_EQ(u->part(URL::Part::path), "/a/b");
  EXPECT_EQ(u->part(URL::Part::query), "q=1");
  EXPECT_EQ(u->part(URL::Part::port), std::nullopt);
  EXPECT_EQ(u->origin(), (Origin{"https", "cloud.example.com", "443"}));

  base::Result<URL> moved = URL::parse("http://[::1]:8080/a/b", "../c");
  ASSERT_TRUE(moved.ok()) << moved.error().text();
  EXPECT_EQ(moved->part(URL::Part::full), "http://[::1]:8080/c");
  EXPECT_EQ(moved->origin(), (Origin{"http", "[::1]", "8080"}));

  base::Result<URL> elsewhere = URL::parse("https://a.example/x", "https://b.example:8443/y");
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.error().text();
  EXPECT_EQ(elsewhere->origin(), (Origin{"https", "b.example", "8443"}));
}

TEST(URLTest, RefusesWhatLibcurlWouldMisread) {
  EXPECT_FALSE(URL::parse(std::string_view("https://h\0.evil.example/", 24)).ok());
  EXPECT_FALSE(URL::parse("https://h/", std::string_view("/x\0y", 4)).ok());
  EXPECT_FALSE(URL::parse("foo://h/").ok());
  EXPECT_TRUE(URL::parse("foo://h/", {.AnyScheme = true}).ok());
  EXPECT_FALSE(URL::parse("https://h/a b").ok());
  EXPECT_TRUE(URL::parse("https://h/a b", {.AllowSpace = true}).ok());
}

}  // namespace
}  // namespace net
