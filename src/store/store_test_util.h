// Helpers for the store's tests: a temporary folder, whole-file reads and
// writes, and a protector whose key and machine id live in that folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "store/protect_posix.h"

// Not store::testing: inside namespace store that name would hide
// GoogleTest's ::testing, and every testing:: in the store's tests would find
// this one instead.
namespace store::test_util {

// A fresh folder under the system's temporary folder, removed with all it
// holds when the test ends (permissions are restored first).
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "store-test-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(path_.c_str(), 0700);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

// The names in folder, sorted.
inline std::vector<std::string> listNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The key file and machine id of a test protector inside one folder.
struct ProtectorPaths {
  std::string keyPath;
  std::string machineIdPath;
};

inline ProtectorPaths protectorIn(const TempDir& dir, const std::string& name = "config",
                                  const std::string& machineId = "0123456789abcdef0123456789abcdef") {
  ProtectorPaths paths{dir / (name + "/halvern-nextcloud-talk/key"), dir / (name + "-machine-id")};
  writeFile(paths.machineIdPath, machineId + "\n");
  return paths;
}

inline std::shared_ptr<const Protector> newTestProtector(const ProtectorPaths& paths) {
  return newPosixProtector({.keyPath = paths.keyPath, .machineIdPaths = {paths.machineIdPath}, .uid = {}});
}

}  // namespace store::test_util
