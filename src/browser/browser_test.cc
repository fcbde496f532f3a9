/*
 * The tests put a shell script in the place of the system's opener and check what it was started
 * with. The fixture writes the script into a fresh directory at the front of PATH, where the
 * launcher finds it by name. A run leaves a record file, which takeRecords waits for, parses and
 * deletes, so that the next step counts from zero. The files "hold" and "release" keep a run alive
 * for tests about waiting and reaping. PATH belongs to the whole process, so it is changed through
 * ScopedPath and put back afterwards.
 */
#include "browser/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

#if defined(__APPLE__)
// The script is stored under this name and the expected error texts quote it, so it has to match
// what the launcher looks up on the platform.
constexpr char kProgram[] = "open";
#else
constexpr char kProgram[] = "xdg-open";
#endif

// A descriptor number the test opens without close-on-exec; the child must
// not have it.
constexpr int kProbeFd = 213;

// What one run of the fake program saw.
struct Record {
  // Taken from the name of the record file, not from its text.
  pid_t pid = 0;
  std::vector<std::string> args;
  // The lines other than "arg=", by key: argc, the three streams and the probe.
  std::map<std::string, std::string> fields;
};

// Puts a directory first on PATH for the life of the object and restores
// the old value afterwards.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    // Copied before setenv, which may invalidate the pointer. A PATH that was not set leaves old_
    // empty, and the destructor then removes the variable instead of setting it to "".
    if (const char* old = std::getenv("PATH")) old_ = old;
    setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      setenv("PATH", old_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }
  // A copy would put the old value back a second time, at the wrong moment.
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;
  const std::optional<std::string>& old() const { return old_; }

 private:
  std::optional<std::string> old_;
};

void writeFile(const fs::path& p, const std::string& text, fs::perms perms) {
  // The temporary stream closes at the end of this statement, so the text is written and the file
  // no longer open for writing before anything runs it.
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

// Signal 0 delivers nothing and just checks the pid. Another error, such as EPERM, would mean that
// a process is there.
bool processGone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

// Polls cond every 10 ms for at most 10 s.
template <class F>
bool eventually(F cond) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a buffer it can write to.
    std::string tmpl = (fs::temp_directory_path() / "browser-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    bin_ = dir_ / "bin";
    fs::create_directory(bin_);
    // Each run writes its own record file under its pid, atomically by
    // renaming, and lingers while a "hold" file exists until "release" shows
    // up (at most 10 s).
    const std::string d = dir_.string();
    // The script reads its streams before the braces redirect its output to the record. It asks
    // through /proc/$$, which names the script's own shell; inside $( ) the standard output is a
    // pipe.
    writeFile(bin_ / kProgram,
              "#!/bin/sh\n"
              "d='" + d + "'\n"
              "in=$(readlink /proc/$$/fd/0)\n"
              "out=$(readlink /proc/$$/fd/1)\n"
              "err=$(readlink /proc/$$/fd/2)\n"
              "if [ -e /proc/$$/fd/" + std::to_string(kProbeFd) + " ]; then probe=open; else probe=closed; fi\n"
              "{\n"
              "  echo \"argc=$#\"\n"
              "  for a in \"$@\"; do echo \"arg=$a\"; done\n"
              "  echo \"stdin=$in\"; echo \"stdout=$out\"; echo \"stderr=$err\"; echo \"probe=$probe\"\n"
              "} > \"$d/rec.$$.tmp\"\n"
              "mv \"$d/rec.$$.tmp\" \"$d/rec.$$\"\n"
              "if [ -e \"$d/hold\" ]; then\n"
              "  i=0\n"
              "  while [ ! -e \"$d/release\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
              "fi\n",
              fs::perms::owner_all);
    // This saves the old PATH and sets the directory alone; the next line adds the old value
    // behind it, because the script needs readlink, mv and sleep. What is restored later is the
    // value saved here.
    path_.emplace(bin_.string());
    if (path_->old()) setenv("PATH", (bin_.string() + ":" + *path_->old()).c_str(), 1);
  }

  void TearDown() override {
    // PATH goes back first, so that it does not name a directory that is gone.
    path_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::vector<fs::path> recordFiles() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      // A name ending in ".tmp" is a record still being written. The directory also holds bin and
      // the hold and release files.
      if (name.starts_with("rec.") && !name.ends_with(".tmp")) out.push_back(e.path());
    }
    return out;
  }

  // Waits for n runs of the fake program, then reads and removes their records.
  std::vector<Record> takeRecords(std::size_t n) {
    std::vector<Record> out;
    // Waits for at least n but reads whatever is there, so the result can be longer than n;
    // callers check the size to notice a run too many. After a timeout the result is empty.
    if (!eventually([&] { return recordFiles().size() >= n; })) {
      ADD_FAILURE() << "fake program ran " << recordFiles().size() << " times, want " << n;
      return out;
    }
    for (const fs::path& p : recordFiles()) {
      Record r;
      // The extension of "rec.123" is ".123"; substr drops the dot.
      r.pid = static_cast<pid_t>(std::stol(p.extension().string().substr(1)));
      std::ifstream in(p);
      for (std::string line; std::getline(in, line);) {
        // The first "=" ends the key, so an address with "?user=a" in it stays whole.
        const std::size_t eq = line.find('=');
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        // This key repeats, once per argument, and the order matters; in the map a later one would
        // replace the earlier.
        if (key == "arg") {
          r.args.push_back(value);
        } else {
          r.fields[key] = value;
        }
      }
      EXPECT_EQ(r.fields["argc"], std::to_string(r.args.size()));
      fs::remove(p);
      out.push_back(std::move(r));
    }
    return out;
  }

  fs::path dir_;
  fs::path bin_;
  // Optional, because PATH can change only once SetUp knows the directory, and has to be back
  // before the fixture itself is destroyed.
  std::optional<ScopedPath> path_;
  // Destroyed after TearDown, together with the fixture; that joins the tasks that still wait for
  // a script.
  Launcher launcher_;
};

TEST_F(BrowserTest, RefusesAnythingButWebAddressesWithAHost) {
  struct Case {
    std::string address;
    // The raw strings below carry the delimiter t because some texts contain )" themselves, which
    // would end a plain raw string.
    std::string text;
  };
  // The last row gives its length because a C string would end at the NUL: 20 characters of
  // address, the NUL and "evil" make 25. The expected texts show control characters as escapes,
  // since the message quotes the address.
  const std::vector<Case> cases = {
      {"file:///etc/passwd", R"t(refusing to open "file:///etc/passwd")t"},
      {"ftp://example.com/pub", R"t(refusing to open "ftp://example.com/pub")t"},
      {"javascript:alert(1)", R"t(refusing to open "javascript:alert(1)")t"},
      {"JavaScript://example.com/%0Aalert(1)", R"t(refusing to open "JavaScript://example.com/%0Aalert(1)")t"},
      {"https://", R"t(refusing to open "https://")t"},
      {"https:///login", R"t(refusing to open "https:///login")t"},
      {"http://:8080/", R"t(refusing to open "http://:8080/")t"},
      {"https://user@/x", R"t(refusing to open "https://user@/x")t"},
      {"https://?q=1", R"t(refusing to open "https://?q=1")t"},
      {"https:example.com", R"t(refusing to open "https:example.com")t"},
      {"https:/example.com/login", R"t(refusing to open "https:/example.com/login")t"},
      {"example.com/login", R"t(refusing to open "example.com/login")t"},
      {"", R"t(refusing to open "")t"},
      {"https://ex ample.com/", R"t(refusing to open "https://ex ample.com/")t"},
      {"https://example.com/a\x01" "b", R"t(refusing to open "https://example.com/a\x01b")t"},
      {"https://example.com/\nx", R"t(refusing to open "https://example.com/\nx")t"},
      {"https://exa\tmple.com/", R"t(refusing to open "https://exa\tmple.com/")t"},
      {std::string("https://example.com/\0evil", 25), R"t(refusing to open "https://example.com/\x00evil")t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    base::Error err = launcher_.openBrowser(c.address);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.text);
  }
  // A sentinel run afterwards: had any refused address started the program,
  // it would have been started earlier and show up as a second record.
  ASSERT_FALSE(launcher_.openBrowser("https://example.com/sentinel"));
  const std::vector<Record> runs = takeRecords(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_THAT(runs[0].args, ElementsAre("https://example.com/sentinel"));
}

TEST_F(BrowserTest, HandsOnTheNormalisedAddressAsTheOnlyArgument) {
  struct Case {
    std::string address;
    std::string handedOn;
  };
  // Escapes already present change just the case of their digits and are not escaped again: %c3
  // becomes %C3, not %25c3. In "%4?" a single hex digit follows the percent sign, so that one
  // becomes %254.
  const std::vector<Case> cases = {
      {"https://cloud.example.com/index.php/login/v2/flow/Ab12", "https://cloud.example.com/index.php/login/v2/flow/Ab12"},
      {"HTTPS://cloud.example.com/login/v2/flow/x?user=a&b=c#top", "https://cloud.example.com/login/v2/flow/x?user=a&b=c#top"},
      {"HtTp://localhost:8080/a b", "http://localhost:8080/a%20b"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"https://example.com", "https://example.com/"},
      {"https://example.com/a\"b<c>\\d`{|}^", "https://example.com/a%22b%3Cc%3E%5Cd%60%7B%7C%7D%5E"},
      {"https://example.com/%c3%a4%2f", "https://example.com/%C3%A4%2F"},
      {"https://exämple.com/grüße", "https://ex%C3%A4mple.com/gr%C3%BC%C3%9Fe"},
      // A "%" that starts no escape stands for itself (found by fuzzing).
      {"https://example.com/%zz%4?q=%#%4", "https://example.com/%25zz%254?q=%25#%254"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ASSERT_FALSE(launcher_.openBrowser(c.address));
    const std::vector<Record> runs = takeRecords(1);
    ASSERT_EQ(runs.size(), 1u);
    // ElementsAre with one value also fails when the program got further arguments.
    EXPECT_THAT(runs[0].args, ElementsAre(c.handedOn));
  }
}

TEST_F(BrowserTest, ProgramGetsTheNullDeviceAndNoOtherDescriptors) {
#if !defined(__linux__)
  GTEST_SKIP() << "the fake program reads its descriptors from /proc";
#else
  // F_GETFD fails on a number that is not open, so the test does not overwrite a descriptor in
  // use.
  ASSERT_EQ(fcntl(kProbeFd, F_GETFD), -1) << "descriptor " << kProbeFd << " already in use";
  const int fd = open("/dev/null", O_RDONLY);  // deliberately inheritable
  ASSERT_GE(fd, 0);
  // The copy dup2 makes has no close-on-exec flag, so a plain fork and exec would pass it on.
  ASSERT_EQ(dup2(fd, kProbeFd), kProbeFd);
  close(fd);
  // The test's own streams may already be the null device; give it a pipe
  // for the call so an inherited stream shows.
  int fds[2];
  // With close-on-exec on the pipe's own ends, the child could get the pipe only through the
  // copies on 0 to 2.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  int saved[3];
  // Copies numbered 10 or higher stay clear of the three streams replaced next, and close-on-exec
  // keeps them out of the child.
  for (int i = 0; i < 3; ++i) saved[i] = fcntl(i, F_DUPFD_CLOEXEC, 10);
  dup2(fds[0], STDIN_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  dup2(fds[1], STDERR_FILENO);
  // The result is judged after the streams are back: an ASSERT that returned here would leave the
  // test's output going into the pipe.
  const base::Error err = launcher_.openBrowser("https://example.com/");
  for (int i = 0; i < 3; ++i) {
    dup2(saved[i], i);
    close(saved[i]);
  }
  close(fds[0]);
  close(fds[1]);
  close(kProbeFd);
  ASSERT_FALSE(err);
  const std::vector<Record> runs = takeRecords(1);
  ASSERT_EQ(runs.size(), 1u);
  // A copy that is not const, since operator[] on a map may insert.
  std::map<std::string, std::string> fields = runs[0].fields;
  EXPECT_EQ(fields["stdin"], "/dev/null");
  EXPECT_EQ(fields["stdout"], "/dev/null");
  EXPECT_EQ(fields["stderr"], "/dev/null");
  EXPECT_EQ(fields["probe"], "closed");
#endif
}

TEST_F(BrowserTest, ReturnsAtOnceAndReapsTheProgramWhenItEnds) {
  // Has to exist before the launch, or the script could end before the test looks at it.
  writeFile(dir_ / "hold", "", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(launcher_.openBrowser("https://example.com/"));
  // The script writes its record before it starts to linger, so the pid is known while it still
  // runs.
  const std::vector<Record> runs = takeRecords(1);
  ASSERT_EQ(runs.size(), 1u);
  const pid_t pid = runs[0].pid;
  // Still lingering, so the call did not wait for it.
  EXPECT_FALSE(processGone(pid));
  writeFile(dir_ / "release", "", fs::perms::owner_read | fs::perms::owner_write);
  // An unreaped child would stay a zombie, which kill(pid, 0) still finds.
  EXPECT_TRUE(eventually([&] { return processGone(pid); })) << "pid " << pid << " was not reaped";
}

// The launcher's end does not wait for a program that still runs: it stops
// waiting for it, and the program runs on.
TEST_F(BrowserTest, EndDoesNotWaitForAProgramThatStillRuns) {
  writeFile(dir_ / "hold", "", fs::perms::owner_read | fs::perms::owner_write);
  // A launcher of its own instead of the fixture's, so that its end can be triggered and timed
  // within the test.
  auto launcher = std::make_unique<Launcher>();
  ASSERT_FALSE(launcher->openBrowser("https://example.com/"));
  const std::vector<Record> runs = takeRecords(1);
  ASSERT_EQ(runs.size(), 1u);
  const pid_t pid = runs[0].pid;
  const auto start = std::chrono::steady_clock::now();
  launcher.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // the program lingers up to 10 s
  EXPECT_FALSE(processGone(pid));
  // Written before waitpid, which blocks until the script ends.
  writeFile(dir_ / "release", "", fs::perms::owner_read | fs::perms::owner_write);
  // Nobody else collects it now: this process, its parent, can.
  int status = 0;
  // Getting the pid back shows that the program was still an uncollected child, so the launcher
  // had let go of it without reaping it.
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
}

TEST_F(BrowserTest, SeveralCallsAtOnce) {
  std::vector<std::thread> threads;
  // Sized before the threads start: each writes its own element and the vector does not move. The
  // elements are read after the joins.
  std::vector<base::Error> errs(4);
  for (std::size_t i = 0; i < errs.size(); ++i) {
    threads.emplace_back(
        [this, &errs, i] { errs[i] = launcher_.openBrowser("https://example.com/" + std::to_string(i)); });
  }
  for (std::thread& t : threads) t.join();
  for (const base::Error& err : errs) EXPECT_FALSE(err) << err.text();
  std::vector<std::string> seen;
  for (const Record& r : takeRecords(errs.size())) {
    ASSERT_EQ(r.args.size(), 1u);
    seen.push_back(r.args[0]);
  }
  // The records come in directory order, which says nothing about the order of the calls.
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre("https://example.com/0", "https://example.com/1",
                                                     "https://example.com/2", "https://example.com/3"));
}

TEST_F(BrowserTest, ProgramThatCannotBeStarted) {
  const fs::path empty = dir_ / "empty";
  const fs::path plain = dir_ / "plain";
  const fs::path folder = dir_ / "folder";
  const fs::path broken = dir_ / "broken";
  for (const fs::path& p : {empty, plain, folder, broken}) fs::create_directory(p);
  // The right name but no execute permission; the folder case next to it has a directory of that
  // name.
  writeFile(plain / kProgram, "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directory(folder / kProgram);
  // Executable but neither a script with "#!" nor a binary the system runs.
  writeFile(broken / kProgram, std::string("\x7f" "ELF\x01\x01\x01", 7), fs::perms::owner_all);

  const std::string notFound = std::string("open browser: \"") + kProgram + "\" not found on the search path";
  struct Case {
    std::string name;
    std::string path;
    std::string text;  // exact, or empty to check the prefix only
  };
  const std::vector<Case> cases = {
      {"empty directory", empty.string(), notFound},
      {"not executable", plain.string(), notFound},
      {"a directory", folder.string(), notFound},
      {"empty search path", "", notFound},
      {"not runnable", broken.string(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole PATH, so the working script in bin_ is out of reach. The fixture's value
    // returns at the end of each round.
    ScopedPath path(c.path);
    const base::Error err = launcher_.openBrowser("https://example.com/");
    ASSERT_TRUE(err);
    EXPECT_THAT(err.text(), StartsWith("open browser: "));
    if (!c.text.empty()) {
      EXPECT_EQ(err.text(), c.text);
    }
    // The cause stays reachable behind the prefix.
    ASSERT_NE(err.node(), nullptr);
    EXPECT_EQ(err.node()->wrapped().size(), 1u);
  }
}

}  // namespace
}  // namespace browser
