// A stand-in for libcurl.so.4, for end-to-end tests of how the plug-in deals
// with a libcurl other than the one it was built with. It forwards each
// function that the plug-in loads to the system's libcurl, except that
//   HNT_CURL_STANDIN_VERSION="7.81.0"  makes curl_version_info report that
//                                      version, and
//   HNT_CURL_STANDIN_REFUSE="318,319"  makes curl_easy_setopt refuse those
//                                      option numbers (here
//                                      CURLOPT_PROTOCOLS_STR and
//                                      CURLOPT_REDIR_PROTOCOLS_STR) with
//                                      CURLE_UNKNOWN_OPTION, as a libcurl
//                                      that does not know them does.
// Built with HNT_CURL_STANDIN_WITHOUT_FREE it lacks curl_free: a library of
// that name that is no complete libcurl.
//
// The tests put its folder first in LD_LIBRARY_PATH, where the loader finds
// it before the system's; it has no soname of its own, so the system's
// libcurl, opened here by its full path, is not taken for it. It defines the
// functions of the plug-in's table (net/curl.h) and no others.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <type_traits>

// curl.h makes these three macros that call themselves, to check the
// number of arguments; here they are defined.
#undef curl_easy_setopt
#undef curl_easy_getinfo
#undef curl_share_setopt

// curl's variadic functions name an enum last before the "...", which clang
// warns of for va_start; the enums are int-sized, as curl itself relies on.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

namespace {

void* systemLibrary() {
  static void* library = [] {
    void* l = dlopen(HNT_SYSTEM_LIBCURL, RTLD_NOW | RTLD_LOCAL);
    if (l == nullptr) {
      std::fprintf(stderr, "curl stand-in: %s\n", dlerror());
      std::abort();
    }
    return l;
  }();
  return library;
}

template <class F>
F* systemFunction(const char* name) {
  void* symbol = dlsym(systemLibrary(), name);
  if (symbol == nullptr) {
    std::fprintf(stderr, "curl stand-in: %s\n", dlerror());
    std::abort();
  }
  return reinterpret_cast<F*>(symbol);
}

// The system's function of the same name, looked up once.
#define SYSTEM(name)                                                                   \
  ([] {                                                                                \
    static auto* const f = systemFunction<std::remove_pointer_t<decltype(&::name)>>(#name); \
    return f;                                                                          \
  }())

const std::set<long>& refusedOptions() {
  static const std::set<long> refused = [] {
    std::set<long> options;
    const char* list = std::getenv("HNT_CURL_STANDIN_REFUSE");
    for (const char* p = list; p != nullptr && *p != '\0';) {
      char* end = nullptr;
      options.insert(std::strtol(p, &end, 10));
      if (end == p) break;
      p = *end == ',' ? end + 1 : end;
    }
    return options;
  }();
  return refused;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return SYSTEM(curl_global_init)(flags); }

#ifndef HNT_CURL_STANDIN_WITHOUT_FREE
void curl_free(void* p) { SYSTEM(curl_free)(p); }
#endif

curl_version_info_data* curl_version_info(CURLversion age) {
  curl_version_info_data* info = SYSTEM(curl_version_info)(age);
  const char* version = std::getenv("HNT_CURL_STANDIN_VERSION");
  if (info == nullptr || version == nullptr) return info;
  static const curl_version_info_data reported = [info, version] {
    static const std::string text = version;
    unsigned int major = 0, minor = 0, patch = 0;
    std::sscanf(version, "%u.%u.%u", &major, &minor, &patch);
    curl_version_info_data copy = *info;
    copy.version = text.c_str();
    copy.version_num = CURL_VERSION_BITS(major, minor, patch);
    return copy;
  }();
  return const_cast<curl_version_info_data*>(&reported);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) { return SYSTEM(curl_slist_append)(list, text); }
void curl_slist_free_all(curl_slist* list) { SYSTEM(curl_slist_free_all)(list); }

CURL* curl_easy_init() { return SYSTEM(curl_easy_init)(); }
void curl_easy_cleanup(CURL* easy) { SYSTEM(curl_easy_cleanup)(easy); }
void curl_easy_reset(CURL* easy) { SYSTEM(curl_easy_reset)(easy); }

CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
  if (refusedOptions().contains(static_cast<long>(option))) return CURLE_UNKNOWN_OPTION;
  va_list args;
  va_start(args, option);
  CURLcode rc;
  // The value's type follows from the option's number range; data and
  // function pointers travel alike on the platforms this runs on.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = SYSTEM(curl_easy_setopt)(easy, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_OFF_T || option >= CURLOPTTYPE_BLOB) {
    rc = SYSTEM(curl_easy_setopt)(easy, option, va_arg(args, void*));
  } else {
    rc = SYSTEM(curl_easy_setopt)(easy, option, va_arg(args, curl_off_t));
  }
  va_end(args);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  const CURLcode rc = SYSTEM(curl_easy_getinfo)(easy, info, va_arg(args, void*));
  va_end(args);
  return rc;
}

const char* curl_easy_strerror(CURLcode code) { return SYSTEM(curl_easy_strerror)(code); }
const curl_easyoption* curl_easy_option_by_id(CURLoption id) { return SYSTEM(curl_easy_option_by_id)(id); }

CURLM* curl_multi_init() { return SYSTEM(curl_multi_init)(); }
CURLMcode curl_multi_cleanup(CURLM* multi) { return SYSTEM(curl_multi_cleanup)(multi); }
CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) { return SYSTEM(curl_multi_add_handle)(multi, easy); }
CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) { return SYSTEM(curl_multi_remove_handle)(multi, easy); }
CURLMcode curl_multi_perform(CURLM* multi, int* running) { return SYSTEM(curl_multi_perform)(multi, running); }
CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) { return SYSTEM(curl_multi_info_read)(multi, queued); }
CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd* extra, unsigned int extraCount, int timeoutMs, int* ready) {
  return SYSTEM(curl_multi_poll)(multi, extra, extraCount, timeoutMs, ready);
}
CURLMcode curl_multi_wakeup(CURLM* multi) { return SYSTEM(curl_multi_wakeup)(multi); }
const char* curl_multi_strerror(CURLMcode code) { return SYSTEM(curl_multi_strerror)(code); }

CURLSH* curl_share_init() { return SYSTEM(curl_share_init)(); }
CURLSHcode curl_share_cleanup(CURLSH* share) { return SYSTEM(curl_share_cleanup)(share); }

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  va_list args;
  va_start(args, option);
  CURLSHcode rc;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    rc = SYSTEM(curl_share_setopt)(share, option, va_arg(args, int));  // a curl_lock_data, promoted
  } else {
    rc = SYSTEM(curl_share_setopt)(share, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

CURLU* curl_url() { return SYSTEM(curl_url)(); }
void curl_url_cleanup(CURLU* u) { SYSTEM(curl_url_cleanup)(u); }
CURLUcode curl_url_set(CURLU* u, CURLUPart part, const char* text, unsigned int flags) {
  return SYSTEM(curl_url_set)(u, part, text, flags);
}
CURLUcode curl_url_get(CURLU* u, CURLUPart part, char** text, unsigned int flags) {
  return SYSTEM(curl_url_get)(u, part, text, flags);
}
const char* curl_url_strerror(CURLUcode code) { return SYSTEM(curl_url_strerror)(code); }

}  // extern "C"
