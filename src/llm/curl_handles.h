// Owners of libcurl's handles and checked option setting, for the files of llm/ that speak to
// the model server through libcurl (the rest of the program never sees libcurl). Owners are
// move-only values used by one thread at a time.
#pragma once

#include <curl/curl.h>

#include <memory>

#include "util/error.h"

namespace quirevo::curl {

// Each owner frees what it holds when it goes away.
struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiFree {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ShareFree {
  void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyFree>;
using MultiHandle = std::unique_ptr<CURLM, MultiFree>;
using ShareHandle = std::unique_ptr<CURLSH, ShareFree>;
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

// Sets one option of a handle. libcurl refuses an option only when it was built without it or
// is out of memory: a failure of this program (kind kInternal, "create request: option N: ..."),
// reported instead of running with a setting missing (a time limit, a callback's data).
template <typename T>
[[nodiscard]] Status SetOption(CURL* h, CURLoption option, T value) {
  CURLcode set = curl_easy_setopt(h, option, value);
  if (set == CURLE_OK) return Ok();
  return Failf("create request: option {}: {}", static_cast<int>(option), curl_easy_strerror(set));
}
template <typename T>
[[nodiscard]] Status SetOption(CURLM* h, CURLMoption option, T value) {
  CURLMcode set = curl_multi_setopt(h, option, value);
  if (set == CURLM_OK) return Ok();
  return Failf("create request: option {}: {}", static_cast<int>(option), curl_multi_strerror(set));
}
template <typename T>
[[nodiscard]] Status SetOption(CURLSH* h, CURLSHoption option, T value) {
  CURLSHcode set = curl_share_setopt(h, option, value);
  if (set == CURLSHE_OK) return Ok();
  return Failf("create request: share option {}: {}", static_cast<int>(option),
               curl_share_strerror(set));
}

// Appends a header line to the list it owns. Fails (kind kInternal) when libcurl has no memory
// for it; the list stays as it was.
[[nodiscard]] inline Status AppendHeader(HeaderList& list, const char* line) {
  curl_slist* longer = curl_slist_append(list.get(), line);
  if (longer == nullptr) return Fail("create request: cannot build the headers");
  // Appending to a list returns its unchanged head; to none, a new one.
  if (list == nullptr) list.reset(longer);
  return Ok();
}

}  // namespace quirevo::curl
