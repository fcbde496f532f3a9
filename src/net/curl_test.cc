#include "net/curl.h"

#include <memory>
#include <string>

#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace net::curl {
namespace {

using ::testing::IsEmpty;
using ::testing::Not;

TEST(LoadTest, ParsesAndReportsThroughTheTable) {
  ASSERT_FALSE(load());
  EXPECT_FALSE(load());  // the later calls give the first result

  std::unique_ptr<CURLU, void (*)(CURLU*)> u(url(), url_cleanup);
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(url_set(u.get(), CURLUPART_URL, "HTTPS://Cloud.Example.com:8443/a/b?q", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(url_get(u.get(), CURLUPART_HOST, &host, 0), CURLUE_OK);
  std::unique_ptr<char, void (*)(void*)> owned(host, net::curl::free);
  EXPECT_STREQ(host, "Cloud.Example.com");
  const CURLUcode rc = url_set(u.get(), CURLUPART_URL, "halvern://cloud.example.com/", 0);
  EXPECT_EQ(rc, CURLUE_UNSUPPORTED_SCHEME);
  EXPECT_THAT(std::string(url_strerror(rc)), Not(IsEmpty()));

  std::unique_ptr<CURL, void (*)(CURL*)> easy(easy_init(), easy_cleanup);
  ASSERT_NE(easy, nullptr);
  EXPECT_EQ(easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 1000L), CURLE_OK);
  EXPECT_EQ(easy_setopt(easy.get(), CURLOPT_URL, "https://cloud.example.com/"), CURLE_OK);
  EXPECT_EQ(easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}), CURLE_OK);
  long code = -1;
  EXPECT_EQ(easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code), CURLE_OK);
  EXPECT_EQ(code, 0);
  EXPECT_THAT(std::string(easy_strerror(CURLE_COULDNT_RESOLVE_HOST)), Not(IsEmpty()));
}

// The first option that libcurl refuses is reported by its name (its number
// where libcurl has no name for it), with libcurl's text for the refusal.
TEST(OptionSetterTest, ReportsTheFirstRefusal) {
  ASSERT_FALSE(load());
  std::unique_ptr<CURL, void (*)(CURL*)> easy(easy_init(), easy_cleanup);
  ASSERT_NE(easy, nullptr);

  OptionSetter taken(easy.get());
  taken.set(CURLOPT_TIMEOUT_MS, 1000L);
  taken.set(CURLOPT_PROTOCOLS_STR, "http,https");
  EXPECT_FALSE(taken.err());

  OptionSetter badValue(easy.get());
  badValue.set(CURLOPT_TIMEOUT_MS, 1000L);
  badValue.set(CURLOPT_MAXREDIRS, -2L);  // -1 is the lowest limit
  badValue.set(static_cast<CURLoption>(9999), 1L);
  EXPECT_EQ(badValue.err().text(),
            std::string("set CURLOPT_MAXREDIRS: ") + easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT));

  OptionSetter unknown(easy.get());
  unknown.set(static_cast<CURLoption>(9999), 1L);
  EXPECT_EQ(unknown.err().text(), std::string("set CURLOPT_9999: ") + easy_strerror(CURLE_UNKNOWN_OPTION));
}

#ifndef _WIN32
// The loader's own text for a failed dlopen of file, or for the first
// function looked for (the version) missing from it.
std::string loaderText(const char* file) {
  void* library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return dlerror();
  std::string text = dlsym(library, "curl_version_info") == nullptr ? dlerror() : "";
  dlclose(library);
  return text;
}

TEST(OpenLibraryTest, Failures) {
  const char* cases[] = {
      "libhnt-no-such-library.so.0",
      "libc.so.6",  // there, but no libcurl
  };
  for (const char* file : cases) {
    SCOPED_TRACE(file);
    const std::string want = loaderText(file);
    ASSERT_FALSE(want.empty());
    base::Result<Functions> f = openLibrary(file);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().text(), "load libcurl: " + want);
  }
}

TEST(OpenLibraryTest, FillsEveryFunction) {
  base::Result<Functions> f = openLibrary("libcurl.so.4");
  ASSERT_TRUE(f.ok()) << f.error().text();
#define HNT_CURL_CHECK(name) EXPECT_NE(f->name, nullptr) << #name;
  HNT_CURL_FUNCTIONS(HNT_CURL_CHECK)
#undef HNT_CURL_CHECK
}
#endif

}  // namespace
}  // namespace net::curl
