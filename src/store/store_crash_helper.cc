// Saves numbered records into a folder as fast as it can until it is killed.
// Record n has LoginName "user-n", AppPassword "app-password-n", and for odd
// n FromLoginFlow and DisplayName "Save n", so that old and new files differ
// in length and any mix of two records shows.
//
// Usage: store_crash_helper FOLDER KEY_FILE MACHINE_ID_FILE
#include <cstdio>
#include <string>

#include "store/protect_posix.h"
#include "store/store.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s FOLDER KEY_FILE MACHINE_ID_FILE\n", argv[0]);
    return 2;
  }
  auto protector = store::newPosixProtector({.keyPath = argv[2], .machineIdPaths = {argv[3]}, .uid = {}});
  auto st = store::NewStore(argv[1], protector);
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  for (long n = 0;; ++n) {
    const std::string num = std::to_string(n);
    store::Credentials creds{.Server = "https://cloud.example.com/nextcloud",
                             .LoginName = "user-" + num,
                             .AppPassword = "app-password-" + num,
                             .FromLoginFlow = n % 2 == 1,
                             .UserID = "",
                             .DisplayName = n % 2 == 1 ? "Save " + num : ""};
    if (base::Error err = (*st)->Save(creds)) {
      std::fprintf(stderr, "%s\n", err.text().c_str());
      return 1;
    }
  }
}
