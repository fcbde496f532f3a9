#include "base/env.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// Sets or removes a variable with the platform's own call: the wide one on
// Windows, so the test sees what a host's environment block holds.
#ifdef _WIN32
void setVariable(const wchar_t* name, const wchar_t* value) { ASSERT_EQ(_wputenv_s(name, value), 0); }
#define HNT_NAME(s) L##s
#else
void setVariable(const char* name, const char* value) {
  if (*value == '\0') {
    ASSERT_EQ(unsetenv(name), 0);
  } else {
    ASSERT_EQ(setenv(name, value, 1), 0);
  }
}
#define HNT_NAME(s) s
#endif

TEST(EnvTest, ValuesComeAsUTF8) {
  // A user name with a letter outside ASCII in the profile path is common;
  // the ANSI code page would turn it into another byte or a "?".
  setVariable(HNT_NAME("HNT_ENV_TEST"), HNT_NAME("C:\\Users\u00dctz \u4e2d\U0001F600\\data"));
  Result<std::string> value = getenv("HNT_ENV_TEST");
  ASSERT_TRUE(value.ok()) << value.error().text();
  EXPECT_EQ(*value, "C:\\Users\u00dctz \u4e2d\U0001F600\\data");

  setVariable(HNT_NAME("HNT_ENV_TEST"), HNT_NAME(""));
  value = getenv("HNT_ENV_TEST");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "") << "unset reads as empty";
  value = getenv("HNT_ENV_TEST_NEVER_SET");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "");
}

#ifdef _WIN32
TEST(EnvTest, UnpairedSurrogateIsAnError) {
  const wchar_t value[] = {L'C', L':', L'\\', static_cast<wchar_t>(0xD800), L'x', 0};
  setVariable(L"HNT_ENV_TEST", value);
  Result<std::string> got = getenv("HNT_ENV_TEST");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "environment variable HNT_ENV_TEST: invalid UTF-16 at unit 3");
  setVariable(L"HNT_ENV_TEST", L"");
}
#endif

}  // namespace
}  // namespace base
