/*
 * Runs the credential store on a real folder with the key-file protector and checks what Save
 * writes, what Load accepts, the exact error texts, and what remains on disk after failures, races
 * and a killed process. The fixture holds both the store and its protector, so a test can open the
 * protected value without going through Load. Most tests save, look at the file's text, then load
 * and compare, while the decoding tests write the file by hand. The last test runs the crash
 * helper as a separate process on the same folder and key.
 */
#include "store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/file.h"
#include "store/protect.h"
#include "store/store_test_util.h"

// POSIX leaves this declaration to the program; posix_spawn needs it to hand the environment on to
// the helper.
extern char** environ;

namespace store {
namespace {

using ::testing::HasSubstr;
using test_util::listNames;
using test_util::modeOf;
using ::testing::Not;
using test_util::readFile;
using ::testing::StartsWith;
using test_util::TempDir;
using test_util::writeFile;

// Every member is set. The display name mixes characters that the file holds in escaped form
// (angle brackets, ampersand, quotes, U+2028) with a letter that stays as it is.
const Credentials kFull{.Server = "https://cloud.example.com/nextcloud",
                        .LoginName = "ann@example.com",
                        .AppPassword = "Ab3dE-fGh1j-KlM2n-oPq3r-StU4v",
                        .FromLoginFlow = true,
                        .UserID = "ann",
                        .DisplayName = "Ann <Lee> & \"Co\"\u2028Ütz"};
// The last three members have their default values, which Save leaves out of the file.
const Credentials kMinimal{.Server = "https://cloud.example.com",
                           .LoginName = "bob",
                           .AppPassword = "secret-app-password",
                           .FromLoginFlow = false,
                           .UserID = "",
                           .DisplayName = ""};

// A protector that always fails with its own error.
class FailingProtector final : public Protector {
 public:
  base::Result<std::string> protect(std::string_view) const override { return err; }
  base::Result<std::string> unprotect(std::string_view) const override { return err; }
  // Public, so that a test can check that Save's error wraps this very one.
  base::Error err = base::newError("protection is not available");
};

class StoreTest : public ::testing::Test {
 protected:
  // This is done here and not in a constructor because ASSERT returns from the function it is in,
  // which a constructor does not allow. NewStore also creates the data folder.
  void SetUp() override {
    paths_ = test_util::protectorIn(dir_);
    protector_ = test_util::newTestProtector(paths_);
    auto st = NewStore(folder_, protector_);
    ASSERT_TRUE(st.ok()) << st.error().text();
    store_ = std::move(*st);
  }

  // The protected value in the file, after checking that it is base64 in
  // the standard alphabet with padding.
  std::string protectedValue() {
    auto v = base::json::parse(readFile(store_->path()));
    EXPECT_TRUE(v.ok());
    // An empty result lets the caller go on to a failing comparison instead of reading a member
    // that is not there.
    if (!v.ok() || !v->contains("appPasswordProtected")) return "";
    const std::string value = (*v)["appPasswordProtected"].get<std::string>();
    // Groups of four, where the last may end in one or two "=". The 19-byte password of kMinimal
    // seals to 60 bytes, so 80 characters without padding; the 29 bytes of kFull seal to 70, so 96
    // characters ending in "==".
    EXPECT_TRUE(
        std::regex_match(value, std::regex("([A-Za-z0-9+/]{4})*([A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?")))
        << value;
    // Needed on its own, since the pattern also matches an empty string.
    EXPECT_FALSE(value.empty());
    return value;
  }

  std::vector<std::string> tempFiles() {
    std::vector<std::string> temps;
    for (const std::string& name : listNames(folder_)) {
      // Save builds its temporary names with this prefix. The leading dot keeps credentials.json
      // itself out of the list.
      if (name.starts_with(".credentials-")) temps.push_back(name);
    }
    return temps;
  }

  TempDir dir_;
  // Built from dir_, so it has to be declared after it; the members below are filled in SetUp.
  std::string folder_ = dir_ / "data";
  test_util::ProtectorPaths paths_;
  std::shared_ptr<const Protector> protector_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, SavedRecordLoadsEqual) {
  // The third password has an explicit length because it contains a NUL: 12 characters plus the
  // literal's ending NUL make 13, so it also ends in one. Its UserID is a tab, which is not empty
  // and so must be written and read back.
  const std::vector<Credentials> cases = {
      kFull,
      kMinimal,
      {.Server = "http://localhost:8080",
       .LoginName = "ü\u2029<x>",
       .AppPassword = std::string("pw\0with\"nul\\", 13),
       .FromLoginFlow = false,
       .UserID = "\t",
       .DisplayName = ""},
      {.Server = "https://x",
       .LoginName = "y",
       .AppPassword = std::string(300, 'z'),
       .FromLoginFlow = true,
       .UserID = "",
       .DisplayName = "Z"},
  };
  for (const Credentials& creds : cases) {
    SCOPED_TRACE(creds.LoginName);
    // Save returns an error object that is true on failure, so ASSERT_FALSE means that the save
    // worked.
    ASSERT_FALSE(store_->Save(creds));
    auto loaded = store_->Load();
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(**loaded, creds);
    EXPECT_THAT(readFile(store_->path()), Not(HasSubstr(creds.AppPassword)));
  }
}

TEST_F(StoreTest, FileLayoutIsExact) {
  struct Case {
    Credentials creds;
    std::string before;  // the file up to the protected value
    std::string after;   // the file after it
  };
  // The protected value differs on each save because of its fresh nonce, so the expected text is
  // split around it.
  const std::vector<Case> cases = {
      {kFull,
       "{\n"
       "  \"server\": \"https://cloud.example.com/nextcloud\",\n"
       "  \"loginName\": \"ann@example.com\",\n"
       "  \"appPasswordProtected\": \"",
       "\",\n"
       "  \"fromLoginFlow\": true,\n"
       "  \"userId\": \"ann\",\n"
       "  \"displayName\": \"Ann \\u003cLee\\u003e \\u0026 \\\"Co\\\"\\u2028Ütz\"\n"
       "}"},
      {kMinimal,
       "{\n"
       "  \"server\": \"https://cloud.example.com\",\n"
       "  \"loginName\": \"bob\",\n"
       "  \"appPasswordProtected\": \"",
       "\"\n"
       "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.creds.LoginName);
    ASSERT_FALSE(store_->Save(c.creds));
    const std::string value = protectedValue();
    // Comparing the whole file also pins down the order of the members and the absence of a line
    // end after the brace.
    EXPECT_EQ(readFile(store_->path()), c.before + value + c.after);
    auto plain = protector_->unprotect(value);
    ASSERT_TRUE(plain.ok()) << plain.error().text();
    EXPECT_EQ(*plain, c.creds.AppPassword);
  }
}

TEST_F(StoreTest, PlainPasswordIsReadAndReplacedOnSave) {
  // Member names in another case, an unknown member and a null are all accepted; the null leaves
  // the display name empty.
  writeFile(
      store_->path(),
      R"({"SERVER": "https://cloud.example.com", "loginname": "bob", "appPassword": "secret-app-password",)"
      R"( "extra": {"a": [1, 2]}, "displayName": null})");
  auto loaded = store_->Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, kMinimal);

  // Save writes the file anew from the record and merges nothing, so the plain password and the
  // unknown member both disappear.
  ASSERT_FALSE(store_->Save(**loaded));
  const std::string text = readFile(store_->path());
  // The closing quote is part of the search; without it "appPasswordProtected" would match too.
  EXPECT_THAT(text, Not(HasSubstr("\"appPassword\"")));
  EXPECT_THAT(text, Not(HasSubstr("extra")));
  EXPECT_THAT(text, Not(HasSubstr("secret-app-password")));
  // Called only for the checks inside it.
  protectedValue();
  loaded = store_->Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  // If nothing was loaded, the empty record makes the comparison fail, where dereferencing an
  // empty optional would be undefined.
  EXPECT_EQ(loaded->value_or(Credentials{}), kMinimal);
}

TEST_F(StoreTest, ProtectedValueWinsOverPlainOne) {
  ASSERT_FALSE(store_->Save(kMinimal));
  const std::string value = protectedValue();
  // The plain password differs from the sealed one, so the result shows which was used. Load first
  // takes the plain one and then overwrites it whenever a protected value is present.
  writeFile(store_->path(), R"({"server": "https://s", "loginName": "u", "appPassword": "plain",)"
                            R"( "appPasswordProtected": ")" +
                                value + "\"}");
  auto loaded = store_->Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->AppPassword, kMinimal.AppPassword);
}

TEST_F(StoreTest, NoRecordWithoutError) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
  };
  // In all the cases with a file the JSON decodes without error but leaves the server or the
  // password empty, so the record is incomplete and Load returns nullopt. An empty protected value
  // is not passed to the protector at all.
  const Case cases[] = {
      {"no file", nullptr},
      {"null", "null"},
      {"null with blanks", " \n null \n"},
      {"empty object", "{}"},
      {"no password", R"({"server": "https://s", "loginName": "u"})"},
      {"empty protected value and no plain one",
       R"({"server": "https://s", "loginName": "u", "appPasswordProtected": ""})"},
      {"no server", R"({"loginName": "u", "appPassword": "p"})"},
      {"members null", R"({"server": null, "loginName": "u", "appPassword": "p"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The outcome is ignored, as there is no file yet in the first round.
    std::remove(store_->path().c_str());
    if (c.content != nullptr) writeFile(store_->path(), c.content);
    auto loaded = store_->Load();
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    EXPECT_FALSE(loaded->has_value());
  }
}

TEST_F(StoreTest, DecodeFailures) {
  ASSERT_FALSE(store_->Save(kMinimal));
  const std::string good = protectedValue();
  std::string damaged = good;
  // Another base64 letter keeps the length and the form valid. Of 80 characters, number 40 holds
  // the top bits of byte 30, which lies in the ciphertext (bytes 25 to 43), so the failure comes
  // from opening and not from decoding.
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  // The value goes into the JSON unescaped, so a backslash and an "n" passed in reach the
  // protector as a real line break.
  const auto withValue = [](const std::string& value) {
    return R"({"server": "https://s", "loginName": "u", "appPasswordProtected": ")" + value + "\"}";
  };
  struct Case {
    const char* name;
    std::string content;
    std::string text;  // the whole error text, or its start when it ends in "..."
  };
  // The cases follow the order of Load's steps: JSON syntax, member types, base64 form, sealed
  // length, opening. The value cut short has 79 characters, not a multiple of four. "AQID" is good
  // base64 but gives only the bytes 1, 2 and 3, while even an empty secret seals to 41.
  const Case cases[] = {
      {"zero bytes", "", "decode credentials: json: parse error at line 1..."},
      {"byte-order mark", "\xEF\xBB\xBF{}",
       "decode credentials: json: invalid character 'ï' looking for beginning of value (byte-order mark)"},
      {"not JSON", "{\"server\": ", "decode credentials: json: parse error at line 1..."},
      {"two values", "{} {}", "decode credentials: json: parse error at line 1..."},
      {"array", "[]", "decode credentials: json: cannot unmarshal array into Credentials"},
      {"fromLoginFlow as text", R"({"fromLoginFlow": "true"})",
       "decode credentials: json: cannot unmarshal string into field fromLoginFlow of type bool"},
      {"server as number", R"({"Server": 5})",
       "decode credentials: json: cannot unmarshal number into field server of type string"},
      {"not base64", withValue("%%%%"), "decode credentials: protected app password is not valid base64"},
      {"base64 cut short", withValue(good.substr(0, good.size() - 1)),
       "decode credentials: protected app password is not valid base64"},
      {"base64 with a line break", withValue(good.substr(0, 40) + "\\n" + good.substr(40)),
       "decode credentials: protected app password is not valid base64"},
      {"base64 too short", withValue("AQID"), "decode credentials: protected app password is too short"},
      {"damaged value", withValue(damaged), "decode credentials: protected app password does not open..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(store_->path(), c.content);
    auto loaded = store_->Load();
    ASSERT_FALSE(loaded.ok());
    const std::string text = loaded.error().text();
    if (c.text.ends_with("...")) {
      EXPECT_THAT(text, StartsWith(c.text.substr(0, c.text.size() - 3)));
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST_F(StoreTest, ValueFromAnotherKeyOrMachineDoesNotOpen) {
  ASSERT_FALSE(store_->Save(kFull));
  const std::string saved = readFile(store_->path());

  const auto otherKey = test_util::protectorIn(dir_, "other");
  // Same key file as the fixture, so only the machine id differs.
  const auto otherMachine = test_util::ProtectorPaths{paths_.keyPath, dir_ / "machine-2"};
  writeFile(otherMachine.machineIdPath, "ffffffffffffffffffffffffffffffff\n");
  const test_util::ProtectorPaths cases[] = {otherKey, otherMachine};
  for (const auto& paths : cases) {
    SCOPED_TRACE(paths.keyPath + " " + paths.machineIdPath);
    auto protector = test_util::newTestProtector(paths);
    // Opening never creates a key file, so without this call the first case would fail on a
    // missing file and not on the wrong key. In the second case the key exists already and is
    // kept.
    ASSERT_TRUE(protector->protect("make the key file").ok());
    Store other(store_->path(), protector);
    auto loaded = other.Load();
    ASSERT_FALSE(loaded.ok());
    EXPECT_THAT(loaded.error().text(),
                StartsWith("decode credentials: protected app password does not open: "));
    // A failed load must not touch the file, because the right key can still open it.
    EXPECT_EQ(readFile(store_->path()), saved);
  }
}

TEST_F(StoreTest, MissingKeyFileFailsLoadAndIsNotCreated) {
  ASSERT_FALSE(store_->Save(kFull));
  ASSERT_EQ(::unlink(paths_.keyPath.c_str()), 0);
  auto loaded = store_->Load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().text(),
            "decode credentials: open " + paths_.keyPath + ": no such file or directory");
  // Load takes this code as "no record" only when the credentials file itself is missing. Coming
  // from the key file it must stay an error, or a saved account would look as if it had never
  // existed.
  EXPECT_TRUE(file::isOSError(loaded.error(), std::errc::no_such_file_or_directory));
  EXPECT_EQ(modeOf(paths_.keyPath), 0xFFFFu);

  // The next save makes a new key; the old value is lost for good.
  ASSERT_FALSE(store_->Save(kFull));
  loaded = store_->Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->value_or(Credentials{}), kFull);
}

TEST_F(StoreTest, PermissionsAreOwnerOnly) {
  const mode_t old = ::umask(0);  // the store must not rely on the umask
  const std::string nested = dir_ / "a/b/c";
  auto st = NewStore(nested, test_util::newTestProtector(test_util::protectorIn(dir_, "fresh")));
  // The outcome is stored and checked later: the umask belongs to the whole process, and an ASSERT
  // that returned before it was put back would change the tests that follow.
  const bool saved = st.ok() && !(*st)->Save(kMinimal);
  ::umask(old);
  ASSERT_TRUE(st.ok()) << st.error().text();
  ASSERT_TRUE(saved);
  EXPECT_EQ((*st)->path(), nested + "/credentials.json");
  // The folders created on the way count too, not just the innermost one.
  for (const std::string& folder :
       {dir_ / "a", dir_ / "a/b", nested, dir_ / "fresh", dir_ / "fresh/halvern-nextcloud-talk"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(modeOf(folder), 0700u);
  }
  EXPECT_EQ(modeOf((*st)->path()), 0600u);
  EXPECT_EQ(modeOf(dir_ / "fresh/halvern-nextcloud-talk/key"), 0600u);

  // An existing folder keeps its permission.
  ASSERT_EQ(::chmod(nested.c_str(), 0750), 0);
  // With no protector given the store takes the platform's; nothing is sealed through it here.
  ASSERT_TRUE(NewStore(nested).ok());
  EXPECT_EQ(modeOf(nested), 0750u);

  // A file saved over a more open one is owner-only again.
  ASSERT_EQ(::chmod((*st)->path().c_str(), 0644), 0);
  // Save renames a new file over the old one, so the old file's 0644 is not carried over.
  ASSERT_FALSE((*st)->Save(kFull));
  EXPECT_EQ(modeOf((*st)->path()), 0600u);
}

TEST_F(StoreTest, NewStoreFailures) {
  auto st = NewStore("");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "no data folder (HALVERN_PLUGIN_DATA is not set)");

  writeFile(dir_ / "plain", "x");
  st = NewStore(dir_ / "plain/data");
  ASSERT_FALSE(st.ok());
  // The error names the parent, because creating the folders already stops at "plain", which is a
  // file.
  EXPECT_EQ(st.error().text(), "create data folder: mkdir " + (dir_ / "plain") + ": not a directory");
  EXPECT_TRUE(file::isOSError(st.error(), std::errc::not_a_directory));
}

TEST_F(StoreTest, UnreadableFileFailsLoad) {
  // A folder in the file's place makes reading fail for root too, which permission bits would not.
  ASSERT_EQ(::mkdir(store_->path().c_str(), 0700), 0);
  auto loaded = store_->Load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().text(), "read credentials: read " + store_->path() + ": is a directory");
  EXPECT_TRUE(file::isOSError(loaded.error(), std::errc::is_a_directory));
}

TEST_F(StoreTest, FailedSaveLeavesOldFileAndNoTemporaryFile) {
  ASSERT_FALSE(store_->Save(kFull));
  const std::string saved = readFile(store_->path());

  // The protection fails: nothing is written.
  auto failing = std::make_shared<FailingProtector>();
  Store broken(store_->path(), failing);
  // Save seals the password before it creates its temporary file, so a failure at this point
  // leaves the folder untouched.
  base::Error err = broken.Save(kMinimal);
  EXPECT_EQ(err.text(), "save credentials: protection is not available");
  EXPECT_TRUE(isError(err, failing->err));
  EXPECT_EQ(readFile(store_->path()), saved);
  EXPECT_TRUE(tempFiles().empty());

  // The folder refuses new files. Root writes there anyway, so this case
  // only runs for other users.
  if (::geteuid() != 0) {
    // Mode 0500 still allows listing and reading but no new files. The old mode is put back right
    // after the save, before the checks, so that a failing check cannot leave the folder locked.
    ASSERT_EQ(::chmod(folder_.c_str(), 0500), 0);
    err = store_->Save(kMinimal);
    ::chmod(folder_.c_str(), 0700);
    EXPECT_THAT(err.text(), StartsWith("save credentials: open " + folder_ + "/.credentials-"));
    // Only a name clash makes Save try another name; any other error, such as this one, ends it at
    // the first attempt.
    EXPECT_TRUE(file::isOSError(err, std::errc::permission_denied));
    EXPECT_EQ(readFile(store_->path()), saved);
    EXPECT_TRUE(tempFiles().empty());
  } else {
    std::puts("note: running as root, the read-only folder case is left out");
  }
}

TEST_F(StoreTest, FailedRenameOntoFolderLeavesNoTemporaryFile) {
  // A folder in the file's place cannot be replaced by a file, not even by
  // root.
  ASSERT_EQ(::mkdir(store_->path().c_str(), 0700), 0);
  writeFile(store_->path() + "/inside", "kept");
  // The temporary file is fully written and closed by the time the rename fails, so this covers
  // the cleanup that runs when Save returns.
  base::Error err = store_->Save(kMinimal);
  EXPECT_THAT(err.text(), StartsWith("save credentials: rename " + folder_ + "/.credentials-"));
  // The random part of the temporary name is unknown, so the text is checked on both sides of it.
  EXPECT_THAT(err.text(), HasSubstr(".tmp " + store_->path() + ": is a directory"));
  EXPECT_TRUE(file::isOSError(err, std::errc::is_a_directory));
  EXPECT_EQ(readFile(store_->path() + "/inside"), "kept");
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(StoreTest, LeftoverTemporaryFileIsLeftAlone) {
  // Stands for what an interrupted save leaves behind. Its middle part has 9 characters where Save
  // uses 16, so no new name can clash with it.
  const std::string leftover = folder_ + "/.credentials-123456789.tmp";
  writeFile(leftover, "{\"server\": \"half");
  ASSERT_FALSE(store_->Save(kFull));
  ASSERT_FALSE(store_->Save(kMinimal));
  EXPECT_EQ(readFile(leftover), "{\"server\": \"half");
  EXPECT_EQ(tempFiles(), std::vector<std::string>{".credentials-123456789.tmp"});
  auto loaded = store_->Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->value_or(Credentials{}), kMinimal);
}

TEST_F(StoreTest, Delete) {
  // Missing, twice in a row.
  EXPECT_FALSE(store_->Delete());
  // A missing file counts as deleted, so repeating the call is no error.
  EXPECT_FALSE(store_->Delete());

  ASSERT_FALSE(store_->Save(kFull));
  EXPECT_FALSE(store_->Delete());
  EXPECT_EQ(modeOf(store_->path()), 0xFFFFu);
  auto loaded = store_->Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->has_value());

  ASSERT_EQ(::mkdir(store_->path().c_str(), 0700), 0);
  base::Error err = store_->Delete();
  EXPECT_EQ(err.text(), "delete credentials: remove " + store_->path() + ": is a directory");
  EXPECT_TRUE(file::isOSError(err, std::errc::is_a_directory));
  EXPECT_EQ(modeOf(store_->path()) & 0700, 0700u);
}

TEST_F(StoreTest, ConcurrentSavesNeverMix) {
  ASSERT_FALSE(store_->Save(kFull));  // the key file exists before the race
  constexpr int kRounds = 20;
  // One list per thread, so no lock is needed. Errors are collected as text and checked after the
  // joins.
  std::vector<std::string> errors[2];
  std::thread savers[2];
  // The two records differ in length, so a mix of both files would not load as either.
  const Credentials* records[2] = {&kFull, &kMinimal};
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value, since the loop changes it while the threads run; the rest is
    // shared by reference and outlives them through the joins.
    savers[i] = std::thread([&, i] {
      for (int n = 0; n < kRounds; ++n) {
        if (base::Error err = store_->Save(*records[i])) errors[i].push_back(err.text());
      }
    });
  }
  for (auto& t : savers) t.join();
  EXPECT_TRUE(errors[0].empty() && errors[1].empty());
  auto loaded = store_->Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  ASSERT_TRUE(loaded->has_value());
  // The later rename wins and either thread may be last, so both records are right.
  EXPECT_TRUE(**loaded == kFull || **loaded == kMinimal);
  EXPECT_TRUE(tempFiles().empty());
}

// Record n as the crash helper writes it.
void expectHelperRecord(const Credentials& c) {
  // Static, so the pattern is compiled once for all rounds.
  static const std::regex user("user-([0-9]+)");
  std::smatch m;
  // A failure here leaves only this function; the calling test goes on with its next round.
  ASSERT_TRUE(std::regex_match(c.LoginName, m, user)) << c.LoginName;
  const long n = std::stol(m[1]);
  // The number in the login name fixes all other members: "user-7" needs "app-password-7",
  // FromLoginFlow true and "Save 7", while "user-8" needs false and an empty display name.
  const bool odd = n % 2 == 1;
  EXPECT_EQ(c.Server, "https://cloud.example.com/nextcloud");
  EXPECT_EQ(c.AppPassword, "app-password-" + m[1].str());
  EXPECT_EQ(c.FromLoginFlow, odd);
  EXPECT_EQ(c.DisplayName, odd ? "Save " + m[1].str() : "");
  EXPECT_EQ(c.UserID, "");
}

TEST_F(StoreTest, KilledSaverLeavesOldOrNewRecord) {
  // The same record as the helper's number 0. The save also makes the key file, so the helper
  // finds one from the first round on.
  ASSERT_FALSE(store_->Save({.Server = "https://cloud.example.com/nextcloud",
                             .LoginName = "user-0",
                             .AppPassword = "app-password-0",
                             .FromLoginFlow = false,
                             .UserID = "",
                             .DisplayName = ""}));
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pauseMicros(0, 3000);
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Comparing raw text works even though the helper starts again at record 0 each round: the
    // fresh nonce makes two saves of the same record differ.
    const std::string before = readFile(store_->path());
    std::string helper = STORE_CRASH_HELPER;
    // The order is that of the helper's arguments: folder, key file, machine id file. posix_spawn
    // takes non-const pointers, hence the writable strings.
    char* argv[] = {helper.data(), folder_.data(), paths_.keyPath.data(), paths_.machineIdPath.data(),
                    nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv, environ), 0);

    // Wait until the helper is in its loop (the file has changed), then let
    // it run a moment more and kill it wherever it is.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool changed = false;
    int status = 0;
    bool ended = false;
    while (!changed && !ended && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      // Reading while the helper runs is possible because the file is replaced by a rename and not
      // written in place.
      changed = readFile(store_->path()) != before;
      // With WNOHANG the call returns 0 while the helper runs, and its pid once it has ended.
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
    }
    // An ended helper has already been waited for, so its pid may belong to another process and
    // must not be signalled.
    if (!ended) {
      // A random pause of 0 to 3000 microseconds spreads the kills over the steps of a save:
      // writing, flushing, renaming.
      std::this_thread::sleep_for(std::chrono::microseconds(pauseMicros(rng)));
      ::kill(pid, SIGKILL);
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    // The helper loops until it is killed, so any other end means that one of its saves or its
    // start failed.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "helper ended by itself: " << status;
    ASSERT_TRUE(changed) << "the helper saved nothing in time";

    // SIGKILL gives the helper no chance to clean up, so temporary files may remain and are not
    // checked; only the credentials file must be whole.
    auto loaded = store_->Load();
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    ASSERT_TRUE(loaded->has_value());
    expectHelperRecord(**loaded);
  }
}

}  // namespace
}  // namespace store
