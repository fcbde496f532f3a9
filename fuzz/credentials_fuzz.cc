// credentials.json: whatever the file holds, loading gives a complete record
// or none, and a loaded record saved again loads equal. A record made of the
// input saves and loads back equal, with bytes that are not valid UTF-8 read
// as U+FFFD. Files live in a folder in memory (/dev/shm) where there is one,
// so the flush of each save costs nothing.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "base/text.h"
#include "fuzz_check.h"
#include "store/protect_posix.h"
#include "store/store.h"

namespace {

struct World {
  World() {
    std::string pattern = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/hnt-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    std::ofstream(folder + "/machine-id") << "0123456789abcdef0123456789abcdef\n";
    store::PosixProtectorOptions options;
    options.keyPath = folder + "/key";
    options.machineIdPaths = {folder + "/machine-id"};
    store = std::make_unique<store::Store>(folder + "/credentials.json", store::newPosixProtector(options));
  }
  std::string folder;
  std::unique_ptr<store::Store> store;
};

World& world() {
  static World* w = new World();
  return *w;
}

store::Credentials valid(store::Credentials c) {
  for (std::string* s : {&c.Server, &c.LoginName, &c.UserID, &c.DisplayName}) *s = base::toValidUTF8(*s);
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  const store::Store& s = *w.store;

  // The input as the file.
  {
    std::ofstream(s.path(), std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                       static_cast<std::streamsize>(size));
    base::Result<std::optional<store::Credentials>> loaded = s.Load();
    if (loaded.ok() && *loaded) {
      FUZZ_CHECK((*loaded)->complete());
      FUZZ_CHECK(!s.Save(**loaded));
      base::Result<std::optional<store::Credentials>> again = s.Load();
      FUZZ_CHECK(again.ok() && *again && **again == **loaded);
    }
  }

  // The input as a record.
  FuzzedDataProvider in(data, size);
  store::Credentials c;
  c.Server = in.ConsumeRandomLengthString(200);
  c.LoginName = in.ConsumeRandomLengthString(100);
  c.AppPassword = in.ConsumeRandomLengthString(100);
  c.FromLoginFlow = in.ConsumeBool();
  c.UserID = in.ConsumeRandomLengthString(100);
  c.DisplayName = in.ConsumeRemainingBytesAsString();
  FUZZ_CHECK(!s.Save(c));
  base::Result<std::optional<store::Credentials>> back = s.Load();
  FUZZ_CHECK(back.ok());
  if (c.complete()) {
    FUZZ_CHECK(*back && **back == valid(c));
  } else {
    FUZZ_CHECK(!*back || (*back)->complete());
  }
  return 0;
}
