#include "curlapi/curlapi.h"

#include <mutex>

#include "base/format.h"

namespace curlapi {

namespace {

// Written once, inside the call_once of load(); read-only after it.
std::once_flag loaded;
Functions table;
base::Error loadErr;

}  // namespace

base::Error load() {
  std::call_once(loaded, [] {
    base::Result<Functions> found = systemFunctions();
    if (!found.ok()) {
      loadErr = found.error();
      return;
    }
    // Under the once flag, before any other use: libcurl's set-up is not
    // safe to run beside its other functions.
    if (CURLcode rc = found->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      loadErr = base::errorf("initialise libcurl: %s", found->easy_strerror(rc));
      return;
    }
    table = *found;
  });
  return loadErr;
}

const Functions& functions() { return table; }

}  // namespace curlapi
