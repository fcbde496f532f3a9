/*
 * Checks the libcurl function table by two routes: load(), which fills one shared table once per
 * process, and openLibrary(), which gives a table or an error for a named library file. The shared
 * table stays empty until load() succeeds, so load() must come before any call through it.
 */
#include "curlapi/curlapi.h"

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace curlapi {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(LoadTest, ParsesAndReportsThroughTheTable) {
  ASSERT_FALSE(load());
  EXPECT_FALSE(load());  // the later calls give the first result

  std::unique_ptr<CURLU, void (*)(CURLU*)> u(url(), url_cleanup);
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(url_set(u.get(), CURLUPART_URL, "HTTPS://Cloud.Example.com:8443/a/b?q", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(url_get(u.get(), CURLUPART_HOST, &host, 0), CURLUE_OK);
  // libcurl allocated the host string, so its own free function has to release it.
  std::unique_ptr<char, void (*)(void*)> owned(host, curlapi::free);
  // The host comes back without port 8443 and with its capitals kept.
  EXPECT_STREQ(host, "Cloud.Example.com");
  const CURLUcode rc = url_set(u.get(), CURLUPART_URL, "halvern://cloud.example.com/", 0);
  EXPECT_EQ(rc, CURLUE_UNSUPPORTED_SCHEME);
  EXPECT_STREQ(url_strerror(rc), "Unsupported URL scheme");

  std::unique_ptr<CURL, void (*)(CURL*)> easy(easy_init(), easy_cleanup);
  ASSERT_NE(easy, nullptr);
  // easy_setopt is variadic in libcurl, so each value must have the exact type its option reads:
  // long here, curl_off_t for the _LARGE option below.
  EXPECT_EQ(easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 1000L), CURLE_OK);
  EXPECT_EQ(easy_setopt(easy.get(), CURLOPT_URL, "https://cloud.example.com/"), CURLE_OK);
  EXPECT_EQ(easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}), CURLE_OK);
  // Starts at -1 so that the 0 expected before any transfer proves the call wrote it.
  long code = -1;
  EXPECT_EQ(easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code), CURLE_OK);
  EXPECT_EQ(code, 0);
  EXPECT_STREQ(easy_strerror(CURLE_COULDNT_RESOLVE_HOST), "Couldn't resolve host name");
}

#ifndef _WIN32
TEST(OpenLibraryTest, Failures) {
  struct Case {
    const char* file;
    std::string wantText;  // part of the loader's text
  };
  const Case cases[] = {
      {"libhnt-no-such-library.so.0", "libhnt-no-such-library.so.0: cannot open shared object file"},
      // A library that is there but is no libcurl: the first function of the
      // table is missing.
      {"libc.so.6", "undefined symbol: curl_global_init"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    base::Result<Functions> f = openLibrary(c.file);
    ASSERT_FALSE(f.ok());
    EXPECT_THAT(f.error().text(), AllOf(StartsWith("load libcurl: "), HasSubstr(c.wantText)));
  }
}

TEST(OpenLibraryTest, FillsEveryFunction) {
  base::Result<Functions> f = openLibrary("libcurl.so.4");
  ASSERT_TRUE(f.ok()) << f.error().text();
// Expanded once per name in the HNT_CURL_FUNCTIONS list; #name puts the missing function into the
// failure text.
#define HNT_CURL_CHECK(name) EXPECT_NE(f->name, nullptr) << #name;
  HNT_CURL_FUNCTIONS(HNT_CURL_CHECK)
#undef HNT_CURL_CHECK
}
#endif

}  // namespace
}  // namespace curlapi
