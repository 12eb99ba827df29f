/*
 * Fetches the upstream's model list, parses it leniently and keeps the result for a while. Models
 * holds the mutex while it checks the age, calls Fetch and runs ParseModelList, so asked_ and
 * models_ change together and a second caller finds the finished result.
 */
#include "llm/model_catalog.h"

#include <curl/curl.h>

#include <unordered_set>

#include "llm/info_request.h"
#include "util/json.h"
#include "util/log.h"
#include "util/redact.h"

namespace quirevo {
namespace {

// A model list larger than this is not a list of models.
constexpr size_t kMaxListBytes = size_t{4} << 20;
// Counts the entries kept, not those read: skipped and repeated ones do not use up the cap, and
// the list is cut there without an error.
constexpr size_t kMaxModels = 1000;

}  // namespace

Result<std::vector<ListedModel>> ParseModelList(std::string_view body) {
  auto parsed = ParseJSON(body);
  if (!parsed) return Wrap("decode model list", parsed.error());
  const Json& list = *parsed;
  // The list is const, so indexing cannot add a missing key; contains has to come first.
  if (!list.is_object() || !list.contains("data") || !list["data"].is_array()) {
    return Fail("decode model list: no \"data\" array");
  }
  std::vector<ListedModel> out;
  std::unordered_set<std::string> seen;
  for (const Json& entry : list["data"]) {
    if (out.size() >= kMaxModels) break;
    if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) continue;
    std::string id = entry["id"].get<std::string>();
    // insert stores its own copy of the id, which leaves this one free to be moved below. For a
    // repeated id the first entry's owner stays.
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
  // Does libcurl's global set-up when the catalog is built, instead of leaving it to the first
  // transfer, which may start on any thread.
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

std::vector<ListedModel> ModelCatalog::Models() {
  std::lock_guard lock(mutex_);
  auto now = std::chrono::steady_clock::now();
  // The period runs from the start of the last ask, not from its answer: with a refresh of 60
  // seconds, an ask that took 3 leaves about 57 seconds of use.
  if (asked_ && now - *asked_ < options_.refresh) return models_;
  // A failed ask counts as an ask: a dead upstream is not asked again at every request.
  asked_ = now;
  // Cleared before asking, so a failure leaves an empty list rather than the previous one.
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
  InfoRequestLimits limits{options_.timeout, options_.timeout, kMaxListBytes};
  auto body = AskModelServer(url_, api_key_, nullptr, limits);
  if (!body) return Wrap("GET " + url_, body.error());
  return body;
}

}  // namespace quirevo
