/*
 * Runs one blocking libcurl transfer and hands back the body of a 200 answer, or an error whose
 * kind tells how it failed. AskModelServer builds the handle and headers, Configure sets the
 * options, and curl_easy_perform then calls Collect on the calling thread for each piece of body.
 * libcurl keeps pointers to the header list, the posted body and the Collected value, so all three
 * must stay alive and in place until the perform call returns.
 */
#include "llm/info_request.h"

#include <curl/curl.h>

#include "llm/curl_handles.h"

namespace quirevo {
namespace {

struct Collected {
  std::string body;
  size_t max = 0;
};

// The size is checked before the append, so the body never grows past max, and one of exactly max
// bytes still passes. CURL_WRITEFUNC_ERROR makes the transfer fail with a write error, which
// AskModelServer reports as kUpstream.
size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<Collected*>(user);
  size_t n = size * count;
  if (out->body.size() + n > out->max) return CURL_WRITEFUNC_ERROR;
  out->body.append(data, n);
  return n;
}

// Sets up the transfer; every option is checked.
Status Configure(CURL* c, const std::string& url, const curl_slist* headers,
                 const std::string* post, Collected& collected, const InfoRequestLimits& limits) {
  using curl::SetOption;
  QUIREVO_TRY(SetOption(c, CURLOPT_URL, url.c_str()));
  QUIREVO_TRY(SetOption(c, CURLOPT_PROTOCOLS_STR, "http,https"));
  QUIREVO_TRY(SetOption(c, CURLOPT_HTTPHEADER, headers));
  if (post != nullptr) {
    // This option makes the request a POST and does not copy the bytes. The size is set beside it
    // so that libcurl does not measure the body as a C string, which would end it at a zero byte.
    QUIREVO_TRY(SetOption(c, CURLOPT_POSTFIELDS, post->data()));
    QUIREVO_TRY(SetOption(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->size())));
  }
  QUIREVO_TRY(SetOption(c, CURLOPT_WRITEFUNCTION, &Collect));
  QUIREVO_TRY(SetOption(c, CURLOPT_WRITEDATA, static_cast<void*>(&collected)));
  // Keeps libcurl from using signals for its time-outs, which are not fit for a process that runs
  // transfers on several threads.
  QUIREVO_TRY(SetOption(c, CURLOPT_NOSIGNAL, 1L));
  QUIREVO_TRY(SetOption(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count())));
  QUIREVO_TRY(SetOption(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count())));
  QUIREVO_TRY(SetOption(c, CURLOPT_USERAGENT, "quirevo"));
  return Ok();
}

}  // namespace

Result<std::string> AskModelServer(const std::string& url, const std::string& api_key,
                                   const std::string* post, const InfoRequestLimits& limits) {
  curl::EasyHandle handle(curl_easy_init());
  if (!handle) return Fail("create request: cannot create a transfer");
  std::string auth = "Authorization: Bearer " + api_key;
  curl::HeaderList headers;
  QUIREVO_TRY(curl::AppendHeader(headers, "Accept: application/json"));
  if (!api_key.empty()) QUIREVO_TRY(curl::AppendHeader(headers, auth.c_str()));
  if (post != nullptr) QUIREVO_TRY(curl::AppendHeader(headers, "Content-Type: application/json"));
  Collected collected{{}, limits.max_body};
  CURL* c = handle.get();
  QUIREVO_TRY(Configure(c, url, headers.get(), post, collected, limits));
  CURLcode result = curl_easy_perform(c);
  if (result != CURLE_OK) {
    // Running out of either the connect or the total time gives CURLE_OPERATION_TIMEDOUT. What is
    // not listed here, such as a failed name lookup or a body over the limit, becomes kUpstream.
    ErrorKind kind = result == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout
                     : result == CURLE_COULDNT_CONNECT  ? ErrorKind::kUnavailable
                     : result == CURLE_URL_MALFORMAT    ? ErrorKind::kFailedPrecondition
                                                        : ErrorKind::kUpstream;
    return Failf(kind, "send request: {}", curl_easy_strerror(result));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed, since Configure does not ask for it, so a 301 ends here as "status
  // 301". The body of a refusal is dropped; only the number travels on, in the message and in
  // upstream_status.
  if (status != 200) {
    Error refused{fmt::format("status {}", status), ErrorKind::kUpstream};
    refused.upstream_status = static_cast<int>(status);
    return std::unexpected(std::move(refused));
  }
  return std::move(collected.body);
}

}  // namespace quirevo
