#include "llm/model_catalog.h"

#include <curl/curl.h>

#include <unordered_set>

#include "util/json.h"
#include "util/log.h"
#include "util/redact.h"

namespace quirevo {
namespace {

// A model list larger than this is not a list of models.
constexpr size_t kMaxListBytes = size_t{4} << 20;
constexpr size_t kMaxModels = 1000;

size_t Collect(char* data, size_t size, size_t count, void* out) {
  auto& body = *static_cast<std::string*>(out);
  size_t n = size * count;
  // Returning less than given ends the transfer with CURLE_WRITE_ERROR.
  if (body.size() + n > kMaxListBytes) return 0;
  body.append(data, n);
  return n;
}

}  // namespace

Result<std::vector<ListedModel>> ParseModelList(std::string_view body) {
  auto parsed = ParseJSON(body);
  if (!parsed) return Wrap("decode model list", parsed.error());
  const Json& list = *parsed;
  if (!list.is_object() || !list.contains("data") || !list["data"].is_array()) {
    return Fail("decode model list: no \"data\" array");
  }
  std::vector<ListedModel> out;
  std::unordered_set<std::string> seen;
  for (const Json& entry : list["data"]) {
    if (out.size() >= kMaxModels) break;
    if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) continue;
    std::string id = entry["id"].get<std::string>();
    if (id.empty() || !seen.insert(id).second) continue;
    std::string owner;
    if (entry.contains("owned_by") && entry["owned_by"].is_string()) {
      owner = entry["owned_by"].get<std::string>();
    }
    out.push_back({std::move(id), std::move(owner)});
  }
  return out;
}

ModelCatalog::ModelCatalog(std::string base_url, std::string api_key, Options options)
    : url_(std::move(base_url) + "/models"), api_key_(std::move(api_key)), options_(options) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

std::vector<ListedModel> ModelCatalog::Models() {
  std::lock_guard lock(mutex_);
  auto now = std::chrono::steady_clock::now();
  if (asked_ && now - *asked_ < options_.refresh) return models_;
  // A failed ask counts as an ask: a dead upstream is not asked again at every request.
  asked_ = now;
  models_.clear();
  auto body = Fetch();
  auto listed = body ? ParseModelList(*body) : std::unexpected(body.error());
  if (!listed) {
    Logf("list upstream models: {}", Redact(listed.error().message));
    return models_;
  }
  models_ = std::move(*listed);
  return models_;
}

Result<std::string> ModelCatalog::Fetch() const {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Fail("create request: curl_easy_init failed");
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  if (!api_key_.empty()) {
    headers = curl_slist_append(headers, ("Authorization: Bearer " + api_key_).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return Failf("GET {}: {}", url_, curl_easy_strerror(code));
  if (status != 200) return Failf("GET {}: status {}", url_, status);
  return body;
}

}  // namespace quirevo
