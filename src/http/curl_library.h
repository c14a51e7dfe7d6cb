// Internal to the http package: only its sources include curl.
// libcurl, loaded when the first request is made rather than when the
// program starts: most commands (and every hook call that needs no review)
// never touch the network, and loading libcurl with everything it links
// costs several times the rest of start-up.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace velmor::http {

// The libcurl entry points the transport uses.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// Loads libcurl and runs its global initialisation, once per process; the
// same table (or the same error) every later call.
base::Result<const CurlLibrary*> LoadCurl();

// The loaded table; only valid after LoadCurl succeeded.
const CurlLibrary& Curl();

}  // namespace velmor::http
