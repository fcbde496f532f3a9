// libcurl linked in statically: the table holds the linked functions.
#include "net/curl.h"

namespace net::curl {

base::Result<Functions> systemFunctions() {
  if (base::Error err = checkVersion(&::curl_version_info)) return err;
  Functions f;
#define HNT_CURL_LINKED(name) f.name = &::curl_##name;
  HNT_CURL_FUNCTIONS(HNT_CURL_LINKED)
#undef HNT_CURL_LINKED
  return f;
}

}  // namespace net::curl
