// The data folder's lock on both platforms (under Wine for Windows).
#include "store/folder_lock.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/file.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::StartsWith;

// What the lock leaves in the folder.
#ifdef _WIN32
const std::vector<std::string> kLockFiles = {".lock"};
#else
const std::vector<std::string> kLockFiles = {};
#endif

std::string utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// A child process that inherits whatever this process lets programs it
// starts inherit, as long as the object lives. POSIX: "sleep" started with
// posix_spawnp and no file actions, so every descriptor without
// close-on-exec stays open in it. Windows: this test program, created
// suspended with handle inheritance on; the handles are inherited as the
// process is made, and it never runs.
class Child {
 public:
  Child() {
#ifdef _WIN32
    wchar_t self[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return;
    std::wstring command = L"\"" + std::wstring(self, n) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    started_ = CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &si,
                              &info_) != 0;
#else
    char program[] = "sleep";
    char seconds[] = "60";
    char* argv[] = {program, seconds, nullptr};
    started_ = ::posix_spawnp(&pid_, program, nullptr, nullptr, argv, environ) == 0;
#endif
  }
  ~Child() {
    if (!started_) return;
#ifdef _WIN32
    TerminateProcess(info_.hProcess, 1);
    WaitForSingleObject(info_.hProcess, 30000);
    CloseHandle(info_.hThread);
    CloseHandle(info_.hProcess);
#else
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
#endif
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return started_; }

 private:
  bool started_ = false;
#ifdef _WIN32
  PROCESS_INFORMATION info_{};
#else
  pid_t pid_ = -1;
#endif
};

// A fresh folder under the system's temporary folder, removed afterwards.
class FolderLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && root_.empty(); ++attempt) {
      const fs::path p = fs::temp_directory_path() / ("hnt-folder-lock-" + std::to_string(random()));
      if (fs::create_directory(p)) root_ = p;
    }
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string folder() const { return utf8(root_); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_)) out.push_back(utf8(e.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
};

// While one lock is held, another on the same folder fails with FolderInUse,
// at once or after its wait, also inside one process; once the first is
// released it succeeds. The lock puts nothing in the folder but its file.
TEST_F(FolderLockTest, HeldUntilReleased) {
  base::Result<std::unique_ptr<FolderLock>> first = LockFolder(folder(), 0ms);
  ASSERT_TRUE(first.ok()) << first.error().text();
  for (const std::chrono::milliseconds wait : {0ms, 200ms}) {
    SCOPED_TRACE(wait.count());
    base::Result<std::unique_ptr<FolderLock>> second = LockFolder(folder(), wait);
    ASSERT_FALSE(second.ok());
    EXPECT_NE(base::findError<FolderInUse>(second.error()), nullptr) << second.error().text();
    EXPECT_EQ(second.error().text(), "data folder " + folder() + " is in use by another running plug-in");
  }
  EXPECT_EQ(names(), kLockFiles);

  first->reset();
  base::Result<std::unique_ptr<FolderLock>> again = LockFolder(folder(), 0ms);
  EXPECT_TRUE(again.ok()) << again.error().text();
}

// A lock asked for while another is held is taken once that one goes,
// within its wait.
TEST_F(FolderLockTest, WaiterGetsTheLockOnceReleased) {
  base::Result<std::unique_ptr<FolderLock>> first = LockFolder(folder(), 0ms);
  ASSERT_TRUE(first.ok()) << first.error().text();
  std::atomic<bool> releasing{false};
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    releasing = true;
    first->reset();
  });
  base::Result<std::unique_ptr<FolderLock>> waiter = LockFolder(folder(), 30s);
  releaser.join();
  EXPECT_TRUE(waiter.ok()) << waiter.error().text();
  EXPECT_TRUE(releasing);
}

// A program started while the lock is held does not keep it: once the
// holder lets go, the lock is free while the program still runs.
TEST_F(FolderLockTest, StartedProgramsDoNotInheritIt) {
  base::Result<std::unique_ptr<FolderLock>> first = LockFolder(folder(), 0ms);
  ASSERT_TRUE(first.ok()) << first.error().text();
  Child child;
  ASSERT_TRUE(child.started());
  first->reset();
  base::Result<std::unique_ptr<FolderLock>> again = LockFolder(folder(), 0ms);
  EXPECT_TRUE(again.ok()) << again.error().text();
}

// A folder that cannot be locked at all is not "in use", and its failure
// ends the tries at once instead of after the wait.
TEST_F(FolderLockTest, OtherFailuresAreNotFolderInUse) {
  std::ofstream(root_ / "plain") << "x";
  const struct {
    const char* name;
    std::string folder;
  } cases[] = {
      {"missing", file::join(folder(), "missing")},
      {"a regular file", file::join(folder(), "plain")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    base::Result<std::unique_ptr<FolderLock>> lock = LockFolder(c.folder, 60s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(base::findError<FolderInUse>(lock.error()), nullptr);
    EXPECT_NE(base::findError<file::OSError>(lock.error()), nullptr);
    EXPECT_THAT(lock.error().text(), StartsWith("lock data folder: open " + c.folder));
  }
}

}  // namespace
}  // namespace store
