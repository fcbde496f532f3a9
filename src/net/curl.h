// libcurl, reached through a table of its functions that is filled on first
// use. On Linux the plug-in does not link libcurl: load() opens the system's
// shared libcurl.so.4 (and with it TLS and everything else libcurl needs)
// only when the first URL is parsed or the first request goes out, so start-up
// and an idle process pay nothing for it. On Windows the static libcurl is
// linked in and load() only runs the one-time set-up.
//
// load() is safe from any thread; the table is written once, inside load(),
// and only read after that. Include this header from .cc files only.
#pragma once

#include <curl/curl.h>

#include <type_traits>

#include "base/error.h"

namespace net::curl {

// The libcurl functions the plug-in calls, by their names without "curl_".
// Each table member has the exact type of the libcurl function it stands
// for.
#define HNT_CURL_FUNCTIONS(X)                                                                       \
  X(global_init)                                                                                    \
  X(free)                                                                                           \
  X(version_info)                                                                                   \
  X(slist_append)                                                                                   \
  X(slist_free_all)                                                                                 \
  X(easy_init) X(easy_cleanup) X(easy_reset) X(easy_setopt) X(easy_getinfo) X(easy_strerror)       \
  X(easy_option_by_id)                                                                              \
  X(multi_init) X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle) X(multi_perform)       \
  X(multi_info_read) X(multi_poll) X(multi_wakeup) X(multi_strerror)                                \
  X(share_init) X(share_cleanup) X(share_setopt)                                                    \
  X(url) X(url_cleanup) X(url_set) X(url_get) X(url_strerror)

struct Functions {
#define HNT_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  HNT_CURL_FUNCTIONS(HNT_CURL_MEMBER)
#undef HNT_CURL_MEMBER
};

// Fills the process's table and runs curl_global_init(CURL_GLOBAL_DEFAULT),
// both on the first call only; every later call gives the first call's
// result. Every use of libcurl starts here, and the functions below may be
// called only after a call that returned no error. Errors: "load libcurl:
// %s" with the loader's text (no libcurl.so.4, or one without a function of
// the table), checkVersion's for an older libcurl, "initialise libcurl:
// %s".
base::Error load();

// The table that load() filled.
const Functions& functions();

// The functions of the platform's libcurl, without set-up: on Linux from
// libcurl.so.4, opened anew (the loader shares a library that is open
// already); on Windows the linked ones. load() calls this once. Errors as
// openLibrary's, and checkVersion's on Windows.
base::Result<Functions> systemFunctions();

#ifndef _WIN32
// The functions of the shared library `file`, which stays open on success.
// Its version is checked before the other functions are looked for, so that
// an older libcurl, which lacks some of them, is named as such. Errors:
// "load libcurl: %s" with the loader's text, checkVersion's.
base::Result<Functions> openLibrary(const char* file);
#endif

// Refuses a libcurl older than 7.85.0, by what its curl_version_info
// reports: "load libcurl: libcurl %s is older than 7.85.0, which the plug-in
// needs". The platform's loader calls it.
base::Error checkVersion(decltype(&::curl_version_info) versionInfo);

// Calls through the table, named as libcurl names them without "curl_", so
// libcurl's documentation reads straight onto the call sites.

namespace internal {

// libcurl reads an option's value with va_arg as the type that the option's
// number range stands for, so the value must have exactly that type: long,
// a data pointer, a function pointer or curl_off_t.
template <class T>
consteval bool fitsOption(long option) {
  if (option < CURLOPTTYPE_OBJECTPOINT) return std::is_same_v<T, long>;
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>;
  if (option < CURLOPTTYPE_OFF_T) return std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>;
  if (option < CURLOPTTYPE_BLOB) return std::is_same_v<T, curl_off_t>;
  return std::is_same_v<T, curl_blob*>;
}

// The same for curl_easy_getinfo, which writes through a pointer.
template <class T>
consteval bool fitsInfo(long info) {
  switch (info & CURLINFO_TYPEMASK) {
    case CURLINFO_STRING:
      return std::is_same_v<T, const char**> || std::is_same_v<T, char**>;
    case CURLINFO_LONG:
      return std::is_same_v<T, long*>;
    case CURLINFO_DOUBLE:
      return std::is_same_v<T, double*>;
    case CURLINFO_OFF_T:
      return std::is_same_v<T, curl_off_t*>;
    case CURLINFO_SOCKET:
      return std::is_same_v<T, curl_socket_t*>;
    default:  // CURLINFO_PTR and CURLINFO_SLIST
      return std::is_pointer_v<T> && std::is_pointer_v<std::remove_pointer_t<T>>;
  }
}

// An option checked against the value's type at compile time: a mismatch
// fails to compile ("call to consteval function is not a constant
// expression").
template <class T>
struct Option {
  consteval Option(CURLoption o) : value(o) {  // NOLINT: implicit, so call sites name the option only
    if (!fitsOption<T>(o)) throw "the value's type does not fit this option";
  }
  CURLoption value;
};

template <class T>
struct Info {
  consteval Info(CURLINFO i) : value(i) {  // NOLINT
    if (!fitsInfo<T>(i)) throw "the pointer's type does not fit this information";
  }
  CURLINFO value;
};

}  // namespace internal

inline void free(void* p) { functions().free(p); }
inline curl_slist* slist_append(curl_slist* list, const char* text) { return functions().slist_append(list, text); }
inline void slist_free_all(curl_slist* list) { functions().slist_free_all(list); }

inline CURL* easy_init() { return functions().easy_init(); }
inline void easy_cleanup(CURL* easy) { functions().easy_cleanup(easy); }
inline void easy_reset(CURL* easy) { functions().easy_reset(easy); }
// easy_setopt(easy, CURLOPT_NOSIGNAL, 1L), with the value's type checked.
template <class T>
CURLcode easy_setopt(CURL* easy, internal::Option<std::type_identity_t<T>> option, T value) {
  return functions().easy_setopt(easy, option.value, value);
}
// easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code), with code's type checked.
template <class T>
CURLcode easy_getinfo(CURL* easy, internal::Info<std::type_identity_t<T>> info, T out) {
  return functions().easy_getinfo(easy, info.value, out);
}
inline const char* easy_strerror(CURLcode code) { return functions().easy_strerror(code); }

// Sets options on one easy handle and keeps the first one that libcurl
// refuses (an older or differently built libcurl may not know an option);
// the options after it are not set. A caller that relies on its options
// checks err() before the transfer: a refused option would otherwise let
// the transfer go out without what it protects. Each value's type is
// checked as easy_setopt checks it.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* easy) : easy_(easy) {}

  template <class T>
  void set(internal::Option<std::type_identity_t<T>> option, T value) {
    if (rc_ != CURLE_OK) return;
    rc_ = functions().easy_setopt(easy_, option.value, value);
    if (rc_ != CURLE_OK) refused_ = option.value;
  }

  // None when every option was taken; else "set CURLOPT_%s: %s" with the
  // option's name (its number where libcurl does not know it) and libcurl's
  // text for the refusal.
  base::Error err() const;

 private:
  CURL* easy_;
  CURLcode rc_ = CURLE_OK;
  CURLoption refused_{};
};

inline CURLM* multi_init() { return functions().multi_init(); }
inline CURLMcode multi_cleanup(CURLM* multi) { return functions().multi_cleanup(multi); }
inline CURLMcode multi_add_handle(CURLM* multi, CURL* easy) { return functions().multi_add_handle(multi, easy); }
inline CURLMcode multi_remove_handle(CURLM* multi, CURL* easy) { return functions().multi_remove_handle(multi, easy); }
inline CURLMcode multi_perform(CURLM* multi, int* running) { return functions().multi_perform(multi, running); }
inline CURLMsg* multi_info_read(CURLM* multi, int* queued) { return functions().multi_info_read(multi, queued); }
inline CURLMcode multi_poll(CURLM* multi, curl_waitfd* extra, unsigned int extraCount, int timeoutMs, int* ready) {
  return functions().multi_poll(multi, extra, extraCount, timeoutMs, ready);
}
inline CURLMcode multi_wakeup(CURLM* multi) { return functions().multi_wakeup(multi); }
inline const char* multi_strerror(CURLMcode code) { return functions().multi_strerror(code); }

inline CURLSH* share_init() { return functions().share_init(); }
inline CURLSHcode share_cleanup(CURLSH* share) { return functions().share_cleanup(share); }
// CURLSHOPT_SHARE and CURLSHOPT_UNSHARE take a curl_lock_data, the lock
// options a curl_lock_function or curl_unlock_function, CURLSHOPT_USERDATA
// a void*.
inline CURLSHcode share_setopt(CURLSH* share, CURLSHoption option, curl_lock_data data) {
  return functions().share_setopt(share, option, data);
}
inline CURLSHcode share_setopt(CURLSH* share, CURLSHoption option, curl_lock_function fn) {
  return functions().share_setopt(share, option, fn);
}
inline CURLSHcode share_setopt(CURLSH* share, CURLSHoption option, curl_unlock_function fn) {
  return functions().share_setopt(share, option, fn);
}
inline CURLSHcode share_setopt(CURLSH* share, CURLSHoption option, void* user) {
  return functions().share_setopt(share, option, user);
}

inline CURLU* url() { return functions().url(); }
inline void url_cleanup(CURLU* u) { functions().url_cleanup(u); }
inline CURLUcode url_set(CURLU* u, CURLUPart part, const char* text, unsigned int flags) {
  return functions().url_set(u, part, text, flags);
}
inline CURLUcode url_get(CURLU* u, CURLUPart part, char** text, unsigned int flags) {
  return functions().url_get(u, part, text, flags);
}
inline const char* url_strerror(CURLUcode code) { return functions().url_strerror(code); }

}  // namespace net::curl
