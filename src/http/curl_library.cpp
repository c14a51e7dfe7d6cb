/*
 * Loads libcurl at run time and keeps its functions in one table of pointers for the process.
 * LoadCurl fills the table once and remembers the outcome, and Curl hands out the table without
 * loading anything. LoadCurl therefore has to succeed before a pointer from Curl is called.
 */
#include "http/curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "http/http.h"

namespace velmor::http {
namespace {

CurlLibrary g_library;
base::Status g_loaded;

// Notes only the first name that can't be found, so the error stays short while the remaining
// lookups go on.
template <class F>
bool Resolve(void* handle, const char* name, F& out, std::string& missing) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  if (!out && missing.empty()) missing = name;
  return out != nullptr;
}

base::Status Load() {
  // RTLD_LOCAL keeps the library's symbols from resolving those of libraries loaded later. The
  // handle is not closed after success, since the pointers need the library to stay mapped.
  void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return base::Fail(std::string("load libcurl: ") + (why ? why : "unknown error"));
  }
  std::string missing;
  CurlLibrary& l = g_library;
  Resolve(handle, "curl_global_init", l.global_init, missing);
  Resolve(handle, "curl_easy_init", l.easy_init, missing);
  Resolve(handle, "curl_easy_cleanup", l.easy_cleanup, missing);
  Resolve(handle, "curl_easy_reset", l.easy_reset, missing);
  Resolve(handle, "curl_easy_setopt", l.easy_setopt, missing);
  Resolve(handle, "curl_easy_getinfo", l.easy_getinfo, missing);
  Resolve(handle, "curl_easy_strerror", l.easy_strerror, missing);
  Resolve(handle, "curl_multi_init", l.multi_init, missing);
  Resolve(handle, "curl_multi_cleanup", l.multi_cleanup, missing);
  Resolve(handle, "curl_multi_setopt", l.multi_setopt, missing);
  Resolve(handle, "curl_multi_add_handle", l.multi_add_handle, missing);
  Resolve(handle, "curl_multi_remove_handle", l.multi_remove_handle, missing);
  Resolve(handle, "curl_multi_perform", l.multi_perform, missing);
  Resolve(handle, "curl_multi_poll", l.multi_poll, missing);
  Resolve(handle, "curl_multi_info_read", l.multi_info_read, missing);
  Resolve(handle, "curl_multi_strerror", l.multi_strerror, missing);
  Resolve(handle, "curl_slist_append", l.slist_append, missing);
  Resolve(handle, "curl_slist_free_all", l.slist_free_all, missing);
  if (!missing.empty()) return base::Fail("load libcurl: missing " + missing);
  // Runs after the check for missing names, because global_init is itself one of the pointers
  // looked up.
  if (l.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return base::Fail("load libcurl: initialisation failed");
  return base::Ok();
}

}  // namespace

base::Result<const CurlLibrary*> LoadCurl() {
  static std::once_flag once;
  // Concurrent first callers wait for the same load. A failure is kept as well: later calls return
  // the stored error and don't try again.
  std::call_once(once, [] { g_loaded = Load(); });
  if (!g_loaded) return base::Fail(g_loaded.error());
  return &g_library;
}

const CurlLibrary& Curl() { return g_library; }

// Lets a caller pay for the load early. The result can be dropped because the next LoadCurl
// reports the same one.
void PreloadNetworkLibrary() { (void)LoadCurl(); }

}  // namespace velmor::http
