#include "net/curl.h"

#include <mutex>
#include <string>

#include "base/format.h"

namespace net::curl {

namespace {

// The oldest libcurl the plug-in runs on. CURLOPT_PROTOCOLS_STR and
// CURLOPT_REDIR_PROTOCOLS_STR, which keep every transfer and every redirect
// to http and https, came with 7.85.0; an older libcurl refuses them, and
// its default redirect protocols include ftp.
constexpr unsigned int kOldestVersion = CURL_VERSION_BITS(7, 85, 0);
constexpr const char* kOldestVersionText = "7.85.0";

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

base::Error checkVersion(decltype(&::curl_version_info) versionInfo) {
  const curl_version_info_data* info = versionInfo(CURLVERSION_NOW);
  if (info != nullptr && info->version_num >= kOldestVersion) return base::Error();
  return base::errorf("load libcurl: libcurl %s is older than %s, which the plug-in needs",
                      info != nullptr && info->version != nullptr ? info->version : "(unknown)", kOldestVersionText);
}

base::Error OptionSetter::err() const {
  if (rc_ == CURLE_OK) return base::Error();
  const curl_easyoption* known = functions().easy_option_by_id(refused_);
  const std::string name = known != nullptr && known->name != nullptr
                               ? std::string(known->name)
                               : std::to_string(static_cast<long>(refused_));
  return base::errorf("set CURLOPT_%s: %s", name, functions().easy_strerror(rc_));
}

}  // namespace net::curl
