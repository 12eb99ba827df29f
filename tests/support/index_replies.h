// Scripted model answers for indexing tests: segment splits and chunk summaries computed from
// the prompt the fake upstream received.
#pragma once

#include <regex>
#include <string>

#include "fake_upstream.h"

namespace quirevo::testing {

// True for the segmentation prompt.
inline bool IsSegmentRequest(const ReceivedRequest& r) {
  return r.Message("system").find("文本分片助手") != std::string::npos;
}

// True for the one-text summary prompt.
inline bool IsChunkSummaryRequest(const ReceivedRequest& r) {
  return r.Message("user").rfind("请用50-150字概括", 0) == 0;
}

// The first and last line numbers of a segmentation prompt.
inline std::pair<long, long> SegmentLines(const ReceivedRequest& r) {
  std::smatch m;
  std::string user = r.Message("user");
  if (std::regex_search(user, m, std::regex("（第 (\\d+) ~ (\\d+) 行）"))) {
    return {std::stol(m[1]), std::stol(m[2])};
  }
  return {0, 0};
}

// The text between the content tags of a summary prompt.
inline std::string SummaryInput(const ReceivedRequest& r) {
  std::string user = r.Message("user");
  size_t a = user.find("<content>\n");
  size_t b = user.rfind("\n</content>");
  if (a == std::string::npos || b == std::string::npos || b < a + 10) return "";
  return user.substr(a + 10, b - a - 10);
}

// Answers a segmentation prompt with one row covering the segment and a summary prompt with
// "sum:<bytes of its input>".
inline ScriptedReply IndexingReplies() {
  ScriptedReply r;
  r.respond = [](const ReceivedRequest& req) -> std::string {
    if (IsSegmentRequest(req)) {
      auto [a, b] = SegmentLines(req);
      return "temp_001|seg " + std::to_string(a) + "-" + std::to_string(b) + "|" +
             std::to_string(a) + "|" + std::to_string(b);
    }
    if (IsChunkSummaryRequest(req)) return "sum:" + std::to_string(SummaryInput(req).size());
    return "ok";
  };
  return r;
}

}  // namespace quirevo::testing
