// The Windows half of the credential store: the file operations in
// file_windows.cc and the system's data protection in protect_windows.cc,
// through the store and on their own. Runs under Wine in CI.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "store/file.h"
#include "store/protect.h"
#include "store/store.h"

namespace store {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the user's temporary folder, removed afterwards.
// Paths are handed to the store as UTF-8, the way start-up does.
class StoreWindowsTest : public ::testing::Test {
 protected:
  // GoogleTest runs this before each test. A fatal failure here skips the test body, so no test
  // works with a root_ that was not created.
  void SetUp() override {
    wchar_t tmp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
    // GetTempPathW returns the length without the terminating null, or 0 on failure; that length
    // then bounds the string built from tmp.
    ASSERT_GT(n, 0u);
    // The process id keeps test processes that run side by side apart, and the tick count
    // separates this run from an earlier one that had the same id.
    root_ = fs::path(std::wstring(tmp, n)) /
            (L"hnt-store-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64()));
    // create_directories returns true only if it made a folder, so a leftover folder of the same
    // name stops the test instead of lending it old files.
    ASSERT_TRUE(fs::create_directories(root_));
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failure there instead of throwing, so a folder that
    // cannot be removed does not fail the test.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string utf8(const fs::path& p) const {
    // The ASSERT macros return without a value and so cannot stand in a function that returns a
    // string. A failed conversion is recorded by EXPECT, and the caller goes on with an empty
    // path.
    base::Result<std::string> s = base::fromWide(p.wstring());
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : std::string();
  }
  std::string folder() const { return utf8(root_); }

  // Binary mode matters: text mode would turn CR LF into LF on Windows and hide the very bytes
  // that the line-end check looks for. A file that cannot be opened reads as an empty string.
  static std::string readWide(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Names in the folder, as UTF-8.
  std::vector<std::string> names(const fs::path& dir) const {
    std::vector<std::string> out;
    // The iteration order is unspecified, so a test that expects more than one name has to sort
    // the result first.
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(utf8(e.path().filename()));
    return out;
  }

  // The umlauts in the login name, password and display name make each round trip a test of text
  // outside ASCII as well.
  static Credentials sample() {
    return Credentials{.Server = "https://cloud.example.com",
                       .LoginName = "\u00fctz",
                       .AppPassword = "app-\u00e4\u00f6\u00fc-password",
                       .FromLoginFlow = true,
                       .UserID = "uetz",
                       .DisplayName = "\u00dctz M\u00fcller"};
  }

  fs::path root_;
};

TEST_F(StoreWindowsTest, UnsupportedPermissionCallIsReportedAsUnsupported) {
  // The store ignores exactly this condition; any other code made every
  // save fail on Windows.
  const std::string path = utf8(root_ / L"x.tmp");
  base::Result<std::unique_ptr<file::WriteFile>> f = file::WriteFile::createExclusive(path);
  ASSERT_TRUE(f.ok()) << f.error().text();
  base::Error err = (*f)->setOwnerOnly();
  EXPECT_TRUE(file::isOSError(err, std::errc::operation_not_supported)) << err.text();
  // An empty error text stands for success. Comparing the text, not a flag, puts the message into
  // the test's output on failure. The file must still close normally after the refused permission
  // call.
  EXPECT_EQ((*f)->close().text(), "");
}

TEST_F(StoreWindowsTest, SaveAndLoadUnderNonASCIIFolder) {
  // A user name outside ASCII in the profile path: the folder must reach the
  // system as UTF-16, not through the ANSI code page.
  const fs::path data = root_ / L"\u00dctz \u4e2d\U0001F600" / L"Halvern" / L"data";
  // SetUp made only root_, so NewStore has to create all three levels below it.
  base::Result<std::unique_ptr<Store>> st = NewStore(utf8(data), nullptr);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_TRUE(fs::is_directory(data));

  ASSERT_EQ((*st)->Save(sample()).text(), "");
  EXPECT_EQ(names(data), std::vector<std::string>{"credentials.json"}) << "no temporary file is left";

  const std::string text = readWide(data / L"credentials.json");
  // The sample password starts with "app-", and standard base64 has no '-', so the protected value
  // cannot contain this text by chance.
  EXPECT_EQ(text.find("app-"), std::string::npos) << "the app password never stands in plain text";
  EXPECT_EQ(text.find('\r'), std::string::npos) << "lines end in LF alone";
  // rfind with position 0 can match only at the start, which makes this a prefix check. The
  // protected value is not fixed text, so the test pins down what stands before it here and what
  // follows it below.
  EXPECT_EQ(text.rfind("{\n  \"server\": \"https://cloud.example.com\",\n  \"loginName\": \"\u00fctz\",\n"
                       "  \"appPasswordProtected\": \"",
                       0),
            0u)
      << text;
  EXPECT_TRUE(text.ends_with("\",\n  \"fromLoginFlow\": true,\n  \"userId\": \"uetz\",\n"
                             "  \"displayName\": \"\u00dctz M\u00fcller\"\n}"))
      << text;

  base::Result<std::optional<Credentials>> loaded = (*st)->Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, sample());
}

TEST_F(StoreWindowsTest, SaveReplacesAndLeavesForeignTemporaryFilesAlone) {
  base::Result<std::unique_ptr<Store>> st = NewStore(folder(), nullptr);
  ASSERT_TRUE(st.ok()) << st.error().text();
  // The stream is a temporary that closes at the end of the statement, so the file is complete and
  // no longer held open when Save runs.
  std::ofstream(root_ / L".credentials-leftover.tmp") << "crash";
  Credentials first = sample();
  first.DisplayName = "first";
  ASSERT_EQ((*st)->Save(first).text(), "");
  ASSERT_EQ((*st)->Save(sample()).text(), "") << "a second save replaces the existing file";
  base::Result<std::optional<Credentials>> loaded = (*st)->Load();
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->DisplayName, sample().DisplayName);
  std::vector<std::string> left = names(root_);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".credentials-leftover.tmp", "credentials.json"}));
}

// A login with an app password and a browser login may save at the same
// moment; both saves succeed and the later one wins.
TEST_F(StoreWindowsTest, ConcurrentSavesAllSucceed) {
  base::Result<std::unique_ptr<Store>> st = NewStore(folder(), nullptr);
  ASSERT_TRUE(st.ok()) << st.error().text();
  constexpr int kThreads = 4;
  constexpr int kSaves = 15;
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The store is shared by reference, but t is copied, since the loop changes it while the
    // threads run.
    threads.emplace_back([&, t] {
      Credentials c = sample();
      for (int i = 0; i < kSaves; ++i) {
        c.DisplayName = "user-" + std::to_string(t) + "-" + std::to_string(i);
        // An Error converts to true when it holds a failure. Each thread appends only to its own
        // vector, so no lock is needed, and the vectors are read only after the joins.
        if (base::Error err = (*st)->Save(c)) failures[t].push_back(err.text());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // The message is evaluated only if the check fails, so front() is never called on an empty
  // vector.
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(failures[t].empty()) << failures[t].front();
  base::Result<std::optional<Credentials>> loaded = (*st)->Load();
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  // Each thread saves in ascending order, so whichever save comes last overall is its thread's
  // final one. With 15 saves the name ends in "-14", while the thread number is left open.
  EXPECT_TRUE((*loaded)->DisplayName.ends_with("-" + std::to_string(kSaves - 1))) << (*loaded)->DisplayName;
  EXPECT_EQ(names(root_), std::vector<std::string>{"credentials.json"});
}

TEST_F(StoreWindowsTest, FailuresKeepTheOldStateAndRemoveTheTemporaryFile) {
  base::Result<std::unique_ptr<Store>> st = NewStore(folder(), nullptr);
  ASSERT_TRUE(st.ok()) << st.error().text();

  // Nothing saved: no record, and deleting twice is fine.
  base::Result<std::optional<Credentials>> none = (*st)->Load();
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ((*st)->Delete().text(), "");
  EXPECT_EQ((*st)->Delete().text(), "");

  // A folder where the file belongs: the rename fails, and so do reading
  // and removing.
  ASSERT_TRUE(fs::create_directory(root_ / L"credentials.json"));
  base::Error err = (*st)->Save(sample());
  EXPECT_EQ(err.text().rfind("save credentials: rename ", 0), 0u) << err.text();
  EXPECT_EQ(names(root_), std::vector<std::string>{"credentials.json"}) << "the temporary file is removed";
  EXPECT_TRUE(fs::is_directory(root_ / L"credentials.json"));
  base::Result<std::optional<Credentials>> loaded = (*st)->Load();
  // A record that cannot be read must come back as an error, not as the empty optional that means
  // nothing was saved.
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().text().rfind("read credentials: ", 0), 0u) << loaded.error().text();
  EXPECT_EQ((*st)->Delete().text().rfind("delete credentials: remove ", 0), 0u);

  // A data folder whose name is a file.
  std::ofstream(root_ / L"plain") << "x";
  base::Result<std::unique_ptr<Store>> bad = NewStore(utf8(root_ / L"plain" / L"data"), nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("create data folder: mkdir ", 0), 0u) << bad.error().text();
}

TEST_F(StoreWindowsTest, PathsThatAreNotUTF8AreRefusedBeforeAnySystemCall) {
  // The bytes 0xFF and 0xFE occur in no valid UTF-8 text. The folder before them exists, so only
  // the tail can cause the refusal.
  const std::string bad = folder() + "\\\xff\xfe";
  const struct {
    const char* name;
    base::Error err;
  } cases[] = {
      {"mkdir", file::makeFolders(bad)},
      {"open", file::readAll(bad).error()},
      {"open", file::WriteFile::createExclusive(bad).error()},
      {"remove", file::remove(bad)},
      {"rename", file::replace(bad, bad + "x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(file::isOSError(c.err, std::errc::illegal_byte_sequence)) << c.err.text();
    // Each error text begins with the name of the operation that failed.
    EXPECT_EQ(c.err.text().rfind(c.name, 0), 0u) << c.err.text();
  }
  EXPECT_TRUE(names(root_).empty());
}

TEST_F(StoreWindowsTest, CreateExclusiveNeverOpensAnExistingFile) {
  const std::string path = utf8(root_ / L".credentials-x.tmp");
  std::ofstream(root_ / L".credentials-x.tmp") << "old";
  base::Result<std::unique_ptr<file::WriteFile>> f = file::WriteFile::createExclusive(path);
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(file::isOSError(f.error(), std::errc::file_exists)) << f.error().text();
  // The old content shows that the refused call did not truncate the file either.
  EXPECT_EQ(readWide(root_ / L".credentials-x.tmp"), "old");
}

TEST(ProtectWindowsTest, RoundTripAndDamagedValues) {
  std::shared_ptr<const Protector> p = platformProtector();
  // The 300-byte secret alone would make 400 base64 characters, long enough for an encoder that
  // wraps its lines to show up in the alphabet check below.
  for (const std::string& secret :
       std::vector<std::string>{"p@ss", "app-\u00e4\u00f6\u00fc-password \U0001F600", std::string(300, 'x')}) {
    SCOPED_TRACE(secret);
    base::Result<std::string> sealed = p->protect(secret);
    ASSERT_TRUE(sealed.ok()) << sealed.error().text();
    EXPECT_EQ(sealed->find(secret), std::string::npos);
    EXPECT_EQ(sealed->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos)
        << "standard base64, no line breaks: " << *sealed;
    base::Result<std::string> opened = p->unprotect(*sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(*opened, secret);
  }

  base::Result<std::string> sealed = p->protect("secret");
  ASSERT_TRUE(sealed.ok());
  // Damage the blob inside (its data and check value near the end), keeping
  // the text valid base64.
  std::string damaged = *sealed;
  // Eight characters from the end is the start of the second-to-last group of four. Padding can
  // stand only in the last group, so a data character is replaced here.
  const std::size_t at = damaged.size() - 8;
  // Choosing between two letters guarantees a change whatever stood there.
  damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
  const struct {
    std::string text;
    std::string error;
  } bad[] = {
      {damaged, "protected app password does not open: "},
      {"AAAA", "protected app password does not open: "},
      {"not base64!", "protected app password is not valid base64"},
      {sealed->substr(0, sealed->size() - 1), "protected app password is not valid base64"},
      {" " + *sealed, "protected app password is not valid base64"},
  };
  // "AAAA" is valid base64 for three zero bytes, so it passes decoding and fails only on opening.
  // Cutting off one character leaves a length that is no multiple of four, which decoding itself
  // refuses.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    base::Result<std::string> opened = p->unprotect(c.text);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text().rfind(c.error, 0), 0u) << opened.error().text();
  }
}

}  // namespace
}  // namespace store
