/*
 * Tests the protector that keeps its key in a file, working on real files in a temporary folder.
 * They cover sealing and opening a secret, the refusal of changed values and of key files open to
 * others, and the three inputs a sealed value depends on: key file, machine id and user. The
 * fixture derives the paths from its folder and the protector from those paths. No key file exists
 * until protect is first called, so a test that needs one calls protect before anything else.
 * Tests that alter a sealed value go through the two base64 helpers to reach its raw bytes.
 */
#include "store/protect_posix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "store/file.h"
#include "store/store_test_util.h"
#include "testing/scoped_env.h"

namespace store {
namespace {

using test_util::modeOf;
using test_util::readFile;
using ::testing::StartsWith;
using test_util::TempDir;
using test_util::writeFile;
using testing_env::ScopedEnv;

// Decoded bytes are fewer than the characters, so a buffer of the text's size is enough; len then
// gives the true size. A failure is reported with EXPECT, because ASSERT cannot be used in a
// function that returns a value.
std::string fromBase64(const std::string& text) {
  std::string bin(text.size(), '\0');
  std::size_t len = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(bin.data()), bin.size(), text.data(),
                              text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  bin.resize(len);
  return bin;
}

std::string toBase64(const std::string& bin) {
  std::string text(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the ending NUL: 3 bytes give 4 characters plus NUL, 5 in all, cut
  // back to 4 here.
  text.resize(text.size() - 1);
  return text;
}

class ProtectTest : public ::testing::Test {
 protected:
  // The order of these members matters: each initializer uses the member above it.
  TempDir dir_;
  test_util::ProtectorPaths paths_ = test_util::protectorIn(dir_);
  std::shared_ptr<const Protector> protector_ = test_util::newTestProtector(paths_);
};

TEST_F(ProtectTest, ProtectedFormTurnsBack) {
  // Covers an empty secret, a short one, and 5000 bytes that are not valid UTF-8, so the secret
  // has to be handled as raw bytes.
  for (const std::string& secret : {std::string(), std::string("app-password"), std::string(5000, '\xff')}) {
    SCOPED_TRACE(secret.size());
    auto a = protector_->protect(secret);
    auto b = protector_->protect(secret);
    ASSERT_TRUE(a.ok()) << a.error().text();
    ASSERT_TRUE(b.ok()) << b.error().text();
    EXPECT_NE(*a, *b);  // a fresh nonce each time
    const std::string sealed = fromBase64(*a);
    // One version byte, a 24-byte nonce, ciphertext as long as the secret and a 16-byte tag:
    // "app-password" with its 12 bytes gives 53.
    ASSERT_EQ(sealed.size(), 1 + 24 + secret.size() + 16);
    EXPECT_EQ(sealed[0], '\x01');
    for (const auto& text : {*a, *b}) {
      auto plain = protector_->unprotect(text);
      ASSERT_TRUE(plain.ok()) << plain.error().text();
      EXPECT_EQ(*plain, secret);
    }
  }
}

TEST_F(ProtectTest, ChangedBytesDoNotOpen) {
  auto text = protector_->protect("app-password");
  ASSERT_TRUE(text.ok());
  const std::string sealed = fromBase64(*text);
  struct Case {
    const char* name;
    // Offset into the raw sealed bytes, not into the base64 text.
    std::size_t at;
    std::string want;
  };
  // One byte from each part. For 12 secret bytes the nonce is at 1 to 24, the ciphertext at 25 to
  // 36 and the tag at 37 to 52, so the offsets 5, 27 and 52 hit one part each.
  const Case cases[] = {
      {"version", 0, "protected app password has unknown format 0"},
      {"nonce", 5, "protected app password does not open..."},
      {"ciphertext", 1 + 24 + 2, "protected app password does not open..."},
      {"tag", sealed.size() - 1, "protected app password does not open..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string changed = sealed;
    // The version becomes 0 because the expected text names that number; elsewhere flipping one
    // bit guarantees a different byte.
    changed[c.at] = static_cast<char>(c.at == 0 ? 0 : changed[c.at] ^ 0x20);
    auto plain = protector_->unprotect(toBase64(changed));
    ASSERT_FALSE(plain.ok());
    // A trailing "..." means that only the start of the text is compared.
    if (c.want.ends_with("...")) {
      EXPECT_THAT(plain.error().text(), StartsWith(c.want.substr(0, c.want.size() - 3)));
    } else {
      EXPECT_EQ(plain.error().text(), c.want);
    }
  }
}

TEST_F(ProtectTest, KeyFileIsCreatedByProtectOnly) {
  // 41 bytes with a leading 1 have the form of a sealed empty secret, so the call gets past the
  // format checks and fails on the absent key file.
  auto text = protector_->unprotect(toBase64(std::string(1 + 24 + 16, '\x01')));
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(file::isOSError(text.error(), std::errc::no_such_file_or_directory));
  // modeOf gives 0xFFFF for a path where nothing exists.
  EXPECT_EQ(modeOf(paths_.keyPath), 0xFFFFu);

  ASSERT_TRUE(protector_->protect("x").ok());
  EXPECT_EQ(modeOf(paths_.keyPath), 0600u);
  EXPECT_EQ(readFile(paths_.keyPath).size(), 32u);
  EXPECT_EQ(modeOf(dir_ / "config/halvern-nextcloud-talk"), 0700u);
  // Only the key file is left in its folder.
  EXPECT_EQ(test_util::listNames(dir_ / "config/halvern-nextcloud-talk"), std::vector<std::string>{"key"});

  // An existing key file is kept.
  const std::string key = readFile(paths_.keyPath);
  ASSERT_TRUE(protector_->protect("y").ok());
  EXPECT_EQ(readFile(paths_.keyPath), key);
}

TEST_F(ProtectTest, RacingCreatorsShareOneKey) {
  constexpr int kThreads = 4;
  // Each thread writes only its own element and the vector never grows, so no lock is needed; the
  // results are read after the joins.
  std::vector<base::Result<std::string>> results(kThreads,
                                                 base::Result<std::string>(base::newError("unset")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Separate protectors, as separate processes would have.
    threads.emplace_back([&, i] { results[i] = test_util::newTestProtector(paths_)->protect("secret"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().text();
    // The fixture's protector uses the key that ended up on disk. A creator that sealed with a key
    // of its own that lost the race would fail here.
    auto plain = protector_->unprotect(*r);
    ASSERT_TRUE(plain.ok()) << plain.error().text();
    EXPECT_EQ(*plain, "secret");
  }
  EXPECT_EQ(test_util::listNames(dir_ / "config/halvern-nextcloud-talk"), std::vector<std::string>{"key"});
}

TEST_F(ProtectTest, UnsafeKeyFilesAreRefused) {
  auto text = protector_->protect("app-password");
  ASSERT_TRUE(text.ok());
  const std::string key = readFile(paths_.keyPath);
  const std::string& path = paths_.keyPath;

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  };
  // Removing first matters: writing through a leftover symbolic link would change its target, and
  // a leftover folder cannot be written as a file.
  const auto restore = [&] {
    std::filesystem::remove_all(path);
    writeFile(path, key);
    ::chmod(path.c_str(), 0600);
  };
  // The arrange steps run later, in the loop, each on a freshly restored key file, so the order of
  // the cases does not matter.
  const Case cases[] = {
      {"group-readable", [&] { ::chmod(path.c_str(), 0640); },
       "key file " + path + " is open to group or others"},
      {"others-readable", [&] { ::chmod(path.c_str(), 0604); },
       "key file " + path + " is open to group or others"},
      {"group-writable", [&] { ::chmod(path.c_str(), 0620); },
       "key file " + path + " is open to group or others"},
      {"a folder",
       [&] {
         std::filesystem::remove(path);
         std::filesystem::create_directory(path);
         ::chmod(path.c_str(), 0700);
       },
       "key file " + path + " is not a regular file"},
      {"a symbolic link",
       [&] {
         // The target has the right bytes and mode 0600, which leaves the link itself as the only
         // ground for refusal.
         writeFile(dir_ / "elsewhere", key);
         ::chmod((dir_ / "elsewhere").c_str(), 0600);
         std::filesystem::remove(path);
         std::filesystem::create_symlink(dir_ / "elsewhere", path);
       },
       "key file " + path + " is not a regular file"},
      {"too short", [&] { writeFile(path, key.substr(0, 31)); },
       "key file " + path + " holds 31 bytes instead of 32"},
      {"too long", [&] { writeFile(path, key + "x"); }, "key file " + path + " holds 33 bytes instead of 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore();
    c.arrange();
    auto plain = protector_->unprotect(*text);
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error().text(), c.want);
    // Sealing must refuse as well, with the same text, instead of putting a new key in the place
    // of the bad one.
    auto again = protector_->protect("app-password");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text(), c.want);
  }
  restore();
  EXPECT_TRUE(protector_->unprotect(*text).ok());
}

TEST_F(ProtectTest, KeyIsBoundToTheUser) {
  ASSERT_TRUE(protector_->protect("x").ok());
  // Any id other than the caller's will do; for root this is 4242.
  const unsigned other = ::geteuid() + 4242;
  auto asOther =
      newPosixProtector({.keyPath = paths_.keyPath, .machineIdPaths = {paths_.machineIdPath}, .uid = other});
  auto refused = asOther->protect("x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "key file " + paths_.keyPath + " is not owned by user " + std::to_string(other));

  // Only root can give a file to another user, so the rest needs root.
  if (::geteuid() != 0) {
    std::puts("note: not running as root, the key of another owner cannot be made");
    return;
  }
  // The same key bytes owned by another user give another key.
  auto text = protector_->protect("app-password");
  ASSERT_TRUE(text.ok());
  const std::string copy = dir_ / "other-key";
  writeFile(copy, readFile(paths_.keyPath));
  ASSERT_EQ(::chmod(copy.c_str(), 0600), 0);
  ASSERT_EQ(::chown(copy.c_str(), other, 0), 0);
  auto copied = newPosixProtector({.keyPath = copy, .machineIdPaths = {paths_.machineIdPath}, .uid = other});
  // Shows that the copy is usable for its owner, so the failure below comes from the derived key
  // and not from the file.
  ASSERT_TRUE(copied->protect("works").ok());
  auto plain = copied->unprotect(*text);
  ASSERT_FALSE(plain.ok());
  EXPECT_THAT(plain.error().text(), StartsWith("protected app password does not open"));
}

TEST_F(ProtectTest, MachineIdSources) {
  ASSERT_TRUE(protector_->protect("x").ok());
  const std::string missing = dir_ / "no-such-id";
  const std::string empty = dir_ / "empty-id";
  writeFile(empty, "\n");

  // The first non-empty source counts; blanks around the id do not.
  const std::string padded = dir_ / "padded-id";
  writeFile(padded, "  0123456789abcdef0123456789abcdef  \n\n");
  auto text = protector_->protect("app-password");
  ASSERT_TRUE(text.ok());
  // Missing and empty sources are passed over. The value opens only because the padded id, once
  // trimmed, equals the fixture's.
  auto fallback =
      newPosixProtector({.keyPath = paths_.keyPath, .machineIdPaths = {missing, empty, padded}, .uid = {}});
  auto plain = fallback->unprotect(*text);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(*plain, "app-password");

  auto none = newPosixProtector({.keyPath = paths_.keyPath, .machineIdPaths = {missing, empty}, .uid = {}});
  auto failed = none->unprotect(*text);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "no machine id found (" + missing + ", " + empty + ")");
}

TEST_F(ProtectTest, DefaultKeyLocation) {
  struct Case {
    const char* name;
    const char* xdg;
    std::string want;
  };
  const std::string home = dir_ / "home";
  const Case cases[] = {
      {"XDG_CONFIG_HOME set", "", ""},  // filled below
      {"XDG_CONFIG_HOME empty", "", home + "/.config/halvern-nextcloud-talk/key"},
      {"XDG_CONFIG_HOME unset", nullptr, home + "/.config/halvern-nextcloud-talk/key"},
  };
  const std::string xdg = dir_ / "xdg";
  // A copy, since the first case gets its values here: its empty want marks it.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want.empty()) {
      c.xdg = xdg.c_str();
      c.want = xdg + "/halvern-nextcloud-talk/key";
    }
    // The last two cases expect the same path, so without this the third could pass on the
    // second's key file.
    std::filesystem::remove_all(home);
    std::filesystem::remove_all(xdg);
    ScopedEnv setHome("HOME", home.c_str());
    ScopedEnv setXdg("XDG_CONFIG_HOME", c.xdg);
    auto protector = newPosixProtector({.keyPath = "", .machineIdPaths = {paths_.machineIdPath}, .uid = {}});
    ASSERT_TRUE(protector->protect("x").ok());
    EXPECT_EQ(modeOf(c.want), 0600u);
  }

  ScopedEnv noHome("HOME", nullptr);
  // An empty XDG_CONFIG_HOME counts as unset, so with HOME gone no place is left.
  ScopedEnv noXdg("XDG_CONFIG_HOME", "");
  auto nowhere = newPosixProtector({.keyPath = "", .machineIdPaths = {paths_.machineIdPath}, .uid = {}});
  auto failed = nowhere->protect("x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "no place for the key file: neither XDG_CONFIG_HOME nor HOME is set");
}

}  // namespace
}  // namespace store
