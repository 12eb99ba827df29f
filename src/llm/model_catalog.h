// The models the upstream service lists (GET {base}/models), asked at most once per refresh
// period and kept in between, so the model list a client sees names what the upstream serves.
// Thread-safe: one ask at a time, and callers during an ask wait for its answer.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quirevo {

struct ListedModel {
  std::string id;
  std::string owned_by;  // "" when the upstream names no owner
};

// Reads an OpenAI model list ({"data": [{"id": ...}, ...]}) in the upstream's order; entries
// without a non-empty string id are skipped and a repeated id is kept once. Fails with
// "decode model list: ..." when the body is not such a list.
[[nodiscard]] Result<std::vector<ListedModel>> ParseModelList(std::string_view body);

class ModelCatalog {
 public:
  struct Options {
    std::chrono::seconds refresh{60};         // how long an answer (or a failure) is kept
    std::chrono::milliseconds timeout{3000};  // the whole ask, connecting included
  };

  // base_url without trailing slash; api_key sent as a bearer token when not empty.
  ModelCatalog(std::string base_url, std::string api_key, Options options);

  // Returns the models the upstream listed at the last ask, asking again first when that ask is
  // older than the refresh period. An upstream that fails, times out or lists nothing gives an
  // empty list until the next ask; the failure is logged.
  std::vector<ListedModel> Models();

 private:
  // One GET of the list: the body of a 200 answer, or why there is none.
  Result<std::string> Fetch() const;

  const std::string url_;
  const std::string api_key_;
  const Options options_;
  std::mutex mutex_;  // held through an ask, so concurrent callers share it
  std::optional<std::chrono::steady_clock::time_point> asked_;
  std::vector<ListedModel> models_;
};

}  // namespace quirevo
