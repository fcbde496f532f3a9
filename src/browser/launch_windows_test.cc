// The Windows launcher under test: a probe program stands in for rundll32
// (copied under that name into a folder that is put on PATH) and reports
// the command line it received and what its standard streams are.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/text.h"
#include "browser/browser.h"
#include "browser/launch.h"

namespace browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path ownFolder() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH + 1);
  return fs::path(std::wstring(buf, n)).parent_path();
}

class LaunchWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
    ASSERT_GT(n, 0u);
    // A blank in the folder name: the program's path must be quoted.
    std::wstring name = L"hnt launch ";
    name += std::to_wstring(GetCurrentProcessId());
    name += L'-';
    name += std::to_wstring(GetTickCount64());
    root_ = fs::path(std::wstring(tmp, n)) / name;
    ASSERT_TRUE(fs::create_directories(root_));
    fs::copy_file(ownFolder() / L"launch_probe.exe", root_ / L"rundll32.exe");
    DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    savedPath_.resize(size);
    size = GetEnvironmentVariableW(L"PATH", savedPath_.data(), size);
    savedPath_.resize(size);
    // A relative entry first: it must not count, even if it held the program.
    std::wstring path = L".;";
    path += root_.wstring();
    setPath(path);
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"PATH", savedPath_.c_str());
    std::error_code ec;
    // The probe may still be ending.
    for (int i = 0; i < 50 && fs::remove_all(root_, ec) == static_cast<std::uintmax_t>(-1); ++i) {
      std::this_thread::sleep_for(100ms);
    }
  }
  static void setPath(const std::wstring& path) { ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", path.c_str())); }

  // The probe's report, once it has written it completely.
  std::optional<std::string> report() const {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream in(root_ / L"report.txt", std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      if (s.str().ends_with("end\n")) return s.str();
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  std::string programUTF8() const {
    base::Result<std::string> s = base::fromWide((root_ / L"rundll32.exe").wstring());
    return s.ok() ? *s : "";
  }

  fs::path root_;
  std::wstring savedPath_;
  Launcher launcher_;
  base::TaskGroup waits_;
};

TEST_F(LaunchWindowsTest, CommandLineAndNullStreams) {
  const struct {
    std::string given;  // to openBrowser, or to launch when direct
    std::string sent;   // the address rundll32 receives
    bool direct;
  } cases[] = {
      {"https://cloud.example.com/login/v2/flow/abc?x=1&y=2", "https://cloud.example.com/login/v2/flow/abc?x=1&y=2",
       false},
      {"HTTPS://Cloud.Example.com/index.php/login", "https://Cloud.Example.com/index.php/login", false},
      {"https://b\u00fccher.example/\u00e4", "https://b%C3%BCcher.example/%C3%A4", false},
      // Text outside ASCII crosses into the process start as UTF-16, not
      // through the ANSI code page.
      {"https://example.com/\u00dctz/\u4e2d\U0001F600", "https://example.com/\u00dctz/\u4e2d\U0001F600", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    std::error_code ec;
    fs::remove(root_ / L"report.txt", ec);
    ASSERT_EQ((c.direct ? launch(c.given, waits_) : launcher_.openBrowser(c.given)).text(), "");
    std::optional<std::string> got = report();
    ASSERT_TRUE(got.has_value()) << "the probe did not report";
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on a chain
    // of + that starts with a literal.
    std::string want(1, '"');
    want += programUTF8();
    want += "\" url.dll,FileProtocolHandler ";
    want += c.sent;
    want += "\nstdin nul\nstdout nul\nstderr nul\nend\n";
    EXPECT_EQ(*got, want);
  }
}

// The launcher's end does not wait for a program that still runs: it stops
// waiting for it, and the program runs on.
TEST_F(LaunchWindowsTest, EndDoesNotWaitForAProgramThatStillRuns) {
  std::ofstream(root_ / L"hold").close();
  auto launcher = std::make_unique<Launcher>();
  ASSERT_EQ(launcher->openBrowser("https://cloud.example.com/").text(), "");
  ASSERT_TRUE(report().has_value()) << "the probe did not report";
  const auto start = std::chrono::steady_clock::now();
  launcher.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // the probe lingers up to 10 s
  fs::remove(root_ / L"hold");
}

TEST_F(LaunchWindowsTest, MissingProgram) {
  std::wstring path = L".;relative\\dir;";
  path += (root_ / L"empty").wstring();
  setPath(path);
  EXPECT_EQ(launcher_.openBrowser("https://cloud.example.com/").text(),
            "open browser: \"rundll32\" not found on the search path");
  EXPECT_EQ(launcher_.openBrowser("file:///C:/x").text(), "refusing to open \"file:///C:/x\"");
}

}  // namespace
}  // namespace browser
