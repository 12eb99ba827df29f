// One short exchange with the model server outside the chat protocol: what it tells about its
// models (their list, their context windows). Blocking, bounded in time and size; safe on any
// thread (each call has its own transfer).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "util/error.h"

namespace quirevo {

struct InfoRequestLimits {
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds total{5000};  // the whole exchange, connecting included
  size_t max_body = size_t{8} << 20;      // a longer answer fails
};

// GETs url, or POSTs the JSON body when post is given, with the key as a bearer token when set,
// over http or https only. Returns the body of a 200 answer. Fails with "create request: …",
// "send request: …" or "status N".
Result<std::string> AskModelServer(const std::string& url, const std::string& api_key,
                                   const std::string* post, const InfoRequestLimits& limits);

}  // namespace quirevo
