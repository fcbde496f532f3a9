// libcurl from the system's shared library, opened at run time, so that its
// security updates reach the plug-in with the system's.
#include <dlfcn.h>

#include "base/format.h"
#include "net/curl.h"

namespace net::curl {

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

std::string loaderError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

base::Result<Functions> openLibrary(const char* file) {
  // RTLD_LOCAL: libcurl's symbols, and those of the libraries it brings,
  // stay out of the way of the plug-in's own.
  void* library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return base::errorf("load libcurl: %s", loaderError());
  // First the version: a libcurl that is too old lacks some of the newer
  // functions below, and is better named for what it is.
  void* versionInfo = dlsym(library, "curl_version_info");
  base::Error tooOld = versionInfo == nullptr ? base::errorf("load libcurl: %s", loaderError())
                                              : checkVersion(reinterpret_cast<decltype(&::curl_version_info)>(versionInfo));
  if (tooOld) {
    dlclose(library);
    return tooOld;
  }
  Functions f;
#define HNT_CURL_RESOLVE(name)                                                  \
  if (void* symbol = dlsym(library, "curl_" #name); symbol != nullptr) {        \
    f.name = reinterpret_cast<decltype(f.name)>(symbol);                        \
  } else {                                                                      \
    base::Error err = base::errorf("load libcurl: %s", loaderError());          \
    dlclose(library);                                                           \
    return err;                                                                 \
  }
  HNT_CURL_FUNCTIONS(HNT_CURL_RESOLVE)
#undef HNT_CURL_RESOLVE
  return f;  // the library stays open for the rest of the process
}

base::Result<Functions> systemFunctions() { return openLibrary(kLibrary); }

}  // namespace net::curl
