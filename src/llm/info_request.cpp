#include "llm/info_request.h"

#include <curl/curl.h>

#include <memory>

namespace quirevo {
namespace {

struct Collected {
  std::string body;
  size_t max = 0;
};

size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<Collected*>(user);
  size_t n = size * count;
  if (out->body.size() + n > out->max) return CURL_WRITEFUNC_ERROR;
  out->body.append(data, n);
  return n;
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<std::string> AskModelServer(const std::string& url, const std::string& api_key,
                                   const std::string* post, const InfoRequestLimits& limits) {
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) return Fail("create request: cannot create a transfer");
  std::string auth = "Authorization: Bearer " + api_key;
  curl_slist* raw = curl_slist_append(nullptr, "Accept: application/json");
  if (!api_key.empty()) raw = curl_slist_append(raw, auth.c_str());
  if (post != nullptr) raw = curl_slist_append(raw, "Content-Type: application/json");
  std::unique_ptr<curl_slist, SlistFree> headers(raw);
  Collected collected{{}, limits.max_body};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (post != nullptr) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &collected);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quirevo");
  CURLcode result = curl_easy_perform(c);
  if (result != CURLE_OK) return Failf("send request: {}", curl_easy_strerror(result));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return Failf("status {}", status);
  return std::move(collected.body);
}

}  // namespace quirevo
