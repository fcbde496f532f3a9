#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "nextcloud/client.h"

namespace nextcloud {
namespace {

struct Case {
  std::string input;
  std::string want;       // the normalised address, when no error is expected
  std::string wantError;  // the exact error text, when one is expected
};

std::string invalid(const std::string& input) { return "invalid server address " + base::quote(input); }
std::string mustUseHTTPS(const std::string& input) { return "server address " + base::quote(input) + " must use https"; }

TEST(NormalizeServerTest, Table) {
  const std::string host = "cloud.example.com";
  const Case cases[] = {
      {host, "https://cloud.example.com", ""},
      {"  " + host + "\t\n", "https://cloud.example.com", ""},
      {"\u00a0" + host + "\u3000", "https://cloud.example.com", ""},  // Unicode blanks
      {host + "/", "https://cloud.example.com", ""},
      {host + ":8080", "https://cloud.example.com:8080", ""},
      {"HTTPS://" + host + "/", "https://cloud.example.com", ""},
      {host + "/nextcloud/index.php", "https://cloud.example.com/nextcloud", ""},
      {"https://" + host + "/nextcloud/index.php/", "https://cloud.example.com/nextcloud", ""},
      {"https://" + host + "/index.php", "https://cloud.example.com", ""},
      {"https://" + host + "/index.php/index.php", "https://cloud.example.com/index.php", ""},
      {"https://" + host + "/cloud//index.php", "https://cloud.example.com/cloud/", ""},
      {"https://" + host + "/Index.php", "https://cloud.example.com/Index.php", ""},
      {"https://" + host + "/a%20b/", "https://cloud.example.com/a%20b", ""},
      {"https://" + host + "/?", "https://cloud.example.com", ""},
      {"https://" + host + "#", "https://cloud.example.com", ""},
      {"http://localhost:8080/", "http://localhost:8080", ""},
      {"http://127.0.0.1", "http://127.0.0.1", ""},
      {"http://[::1]:8080/nextcloud", "http://[::1]:8080/nextcloud", ""},
      // Beyond the rules' own examples: the host keeps its case, the path is
      // given in escaped form and keeps its dot segments.
      {"https://Cloud.Example.COM/NC", "https://Cloud.Example.COM/NC", ""},
      {"https://" + host + "/my cloud/\xc3\xa4", "https://cloud.example.com/my%20cloud/%C3%A4", ""},
      {"https://" + host + "/a/../b", "https://cloud.example.com/a/../b", ""},
      {"https://" + host + ":443/", "https://cloud.example.com:443", ""},
      // The host and port stay as typed, also where curl would write them
      // otherwise.
      {"https://127.1:8443/nc/", "https://127.1:8443/nc", ""},
      {"https://[0::1]", "https://[0::1]", ""},
      {"https://[0:0::1]:8443", "https://[0:0::1]:8443", ""},
      {"https://" + host + ":08080", "https://cloud.example.com:08080", ""},
      {"http://[::1]", "http://[::1]", ""},
      {"http://localhost:", "http://localhost:", ""},

      {"", "", "empty server address"},
      {" \t\u2003 ", "", "empty server address"},
      {"https://", "", invalid("https://")},
      {host + ":abc", "", invalid(host + ":abc")},
      {"https://" + host + "/?a=1", "", invalid("https://" + host + "/?a=1")},
      {"https://" + host + "/#top", "", invalid("https://" + host + "/#top")},
      {"https://alice@" + host, "", invalid("https://alice@" + host)},
      {"https://:secret@" + host, "", invalid("https://:secret@" + host)},
      {host + "/path?next=https://other.example.org", "", invalid(host + "/path?next=https://other.example.org")},
      {"https:///" + host, "", invalid("https:///" + host)},
      {"https://" + host + "/a%zzb", "", invalid("https://" + host + "/a%zzb")},
      {" https://" + host + "/?a=1 ", "", invalid(" https://" + host + "/?a=1 ")},  // quoted as received
      {"http://" + host, "", mustUseHTTPS("http://" + host)},
      {"http://LOCALHOST", "", mustUseHTTPS("http://LOCALHOST")},
      {"http://127.0.0.2", "", mustUseHTTPS("http://127.0.0.2")},
      // Loopback means these three names byte for byte, not every spelling
      // of the loopback address.
      {"http://127.1:8080", "", mustUseHTTPS("http://127.1:8080")},
      {"http://[0::1]", "", mustUseHTTPS("http://[0::1]")},
      {"http://[0:0:0:0:0:0:0:1]:8080/nc", "", mustUseHTTPS("http://[0:0:0:0:0:0:0:1]:8080/nc")},
      {"http://127.000.000.001", "", mustUseHTTPS("http://127.000.000.001")},
      {"http://2130706433", "", mustUseHTTPS("http://2130706433")},
      {"http://alice@127.1", "", mustUseHTTPS("http://alice@127.1")},
      {"ftp://" + host, "", mustUseHTTPS("ftp://" + host)},
      {"http://alice@" + host, "", mustUseHTTPS("http://alice@" + host)},
      {"\thttp://" + host + " ", "", mustUseHTTPS("\thttp://" + host + " ")},
      // Every byte counts: a NUL would cut the address short for curl, and
      // no control character belongs in one, wherever it stands.
      {"http://127.0.0.1:8080" + std::string(1, '\0') + ".evil.example/x?y#z", "",
       invalid("http://127.0.0.1:8080" + std::string(1, '\0') + ".evil.example/x?y#z")},
      {"https://" + host + std::string(1, '\0') + ".evil.org/path", "",
       invalid("https://" + host + std::string(1, '\0') + ".evil.org/path")},
      {"https://" + host + "/a\tb", "", invalid("https://" + host + "/a\tb")},
      {"https://" + host + "\r\n.evil.org", "", invalid("https://" + host + "\r\n.evil.org")},
      {"https://" + host + "/\x1f", "", invalid("https://" + host + "/\x1f")},
      {"https://" + host + "/\x7f", "", invalid("https://" + host + "/\x7f")},
      {"http://" + host + "/\x01", "", invalid("http://" + host + "/\x01")},
      // An IPv6 zone holds unreserved characters and escapes only (found by
      // fuzzing: curl takes blanks and more there).
      {"https://[fe80::1%25eth0]/nc", "https://[fe80::1%25eth0]/nc", ""},
      {"https://[fe80::1%25a b]/", "", invalid("https://[fe80::1%25a b]/")},
      {"[::1%C1%C1%C1( 0tt:e]/", "", invalid("[::1%C1%C1%C1( 0tt:e]/")},
      // Blanks in the host (found by fuzzing: curl takes non-ASCII ones, and
      // an address that ended in them was not accepted again).
      {"https://\u202f\u202f//", "", invalid("https://\u202f\u202f//")},
      {"https://cloud\u00a0example.com", "", invalid("https://cloud\u00a0example.com")},
      // Near the edges of the plain form that a saved address may have.
      {"https://cloud-1.example.com:65535/a.b/c_d~e-f", "https://cloud-1.example.com:65535/a.b/c_d~e-f", ""},
      {"https://" + host + ":65536", "", invalid("https://" + host + ":65536")},
      {"https://" + host + ":0", "https://cloud.example.com:0", ""},
      {"https://" + host + ":1", "https://cloud.example.com:1", ""},
      {"https://999999999999", "https://999999999999", ""},
      {"https://256.256.256.256", "https://256.256.256.256", ""},
      {"https://a..b", "https://a..b", ""},
      {"https://" + host + "//a", "https://cloud.example.com//a", ""},
      {"https://" + host + "/a/", "https://cloud.example.com/a", ""},
      {"https://" + host + ":8443/a/index.php", "https://cloud.example.com:8443/a", ""},
      {"http://localhost/index.php", "http://localhost", ""},
      {"http://[::1]:8080/a", "http://[::1]:8080/a", ""},
      {"http://localhost.", "", mustUseHTTPS("http://localhost.")},
      {"http://[127.0.0.1]", "", invalid("http://[127.0.0.1]")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::quote(c.input));
    base::Result<std::string> got = NormalizeServer(c.input);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().text(), c.wantError);
      EXPECT_TRUE(got.error().node()->wrapped().empty());
    }
    // A saved address comes back in the same normal form, or fails with the
    // same text.
    base::Result<std::string> saved = NormalizeSavedServer(c.input);
    if (c.wantError.empty()) {
      ASSERT_TRUE(saved.ok()) << saved.error().text();
      EXPECT_EQ(*saved, c.want);
    } else {
      ASSERT_FALSE(saved.ok()) << *saved;
      EXPECT_EQ(saved.error().text(), c.wantError);
    }
  }
}

// Addresses copied from the browser lose the page part, query and fragment
// included; anything else is left to the address rules.
TEST(PastedAddressTest, CutAtThePage) {
  const std::pair<std::string, std::string> rows[] = {
      {"https://cloud.example.com/index.php/apps/spreed/", "https://cloud.example.com"},
      {"https://cloud.example.com/nextcloud/apps/files/?dir=/", "https://cloud.example.com/nextcloud"},
      {"cloud.example.com/call/abc123#top", "cloud.example.com"},
      {"https://cloud.example.com/nc/login?redirect_url=/x", "https://cloud.example.com/nc"},
      {"https://cloud.example.com/s/AbC", "https://cloud.example.com"},
      {"https://cloud.example.com/f/42", "https://cloud.example.com"},
      {"https://cloud.example.com/nextcloud/index.php", "https://cloud.example.com/nextcloud"},
      {"  https://cloud.example.com/apps/spreed  ", "  https://cloud.example.com"},
      // Not pages: left as they are.
      {"https://cloud.example.com/logins/x", "https://cloud.example.com/logins/x"},
      {"https://cloud.example.com/index.phpx", "https://cloud.example.com/index.phpx"},
      {"https://cloud.example.com/apps", "https://cloud.example.com/apps"},
      {"https://apps.example.com/nextcloud", "https://apps.example.com/nextcloud"},
      {"https://cloud.example.com/nc?next=/apps/x", "https://cloud.example.com/nc?next=/apps/x"},
      {"https://cloud.example.com?x=/call/y", "https://cloud.example.com?x=/call/y"},
      {"", ""},
  };
  for (const auto& [typed, want] : rows) EXPECT_EQ(CutPageAddress(typed), want) << typed;
}

TEST(PastedAddressTest, RootCandidatesGoUpFolderByFolder) {
  EXPECT_EQ(ServerRootCandidates("https://h.example/a/b/c/d", 4),
            (std::vector<std::string>{"https://h.example/a/b/c/d", "https://h.example/a/b/c", "https://h.example/a/b",
                                      "https://h.example/a"}));
  EXPECT_EQ(ServerRootCandidates("https://h.example:8443/nextcloud", 4),
            (std::vector<std::string>{"https://h.example:8443/nextcloud", "https://h.example:8443"}));
  EXPECT_EQ(ServerRootCandidates("http://[::1]:8080", 4), std::vector<std::string>{"http://[::1]:8080"});
}

}  // namespace
}  // namespace nextcloud
