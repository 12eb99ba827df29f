// Scripted model answers for indexing tests: segment splits and chunk summaries computed from
// the prompt the fake upstream received.
#pragma once

#include <regex>
#include <string>

#include "fake_upstream.h"

namespace quirevo::testing {

// The system message the pipeline puts before the passages it sends with a question.
inline constexpr const char* kSystemPrompt =
    "你是一个文档问答助手。请根据提供的文档内容回答用户的问题。如果文档中没有相关信息，请如实说明。"
    "引用文档内容时请注明来源片段。";

// True for the segmentation prompt.
inline bool IsSegmentRequest(const ReceivedRequest& r) {
  return r.Message("system").find("文本分片助手") != std::string::npos;
}

// True for the one-text summary prompt.
inline bool IsChunkSummaryRequest(const ReceivedRequest& r) {
  return r.Message("user").rfind("请用50-150字概括", 0) == 0;
}

// True for every prompt the pipeline sends on its own (indexing, summaries, retrieval,
// keywords), false for the conversation sent to get the answer.
inline bool IsInternalRequest(const ReceivedRequest& r) {
  std::string system = r.Message("system");
  return IsSegmentRequest(r) || IsChunkSummaryRequest(r) ||
         r.Message("user").rfind("你是一个文档摘要助手", 0) == 0 ||
         system.find("关键词提取助手") != std::string::npos ||
         system.find("文档检索助手") != std::string::npos;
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

namespace quirevo::testing {

// Answers every prompt of the request pipeline the way a cooperative model would: segment rows,
// chunk and file summaries, every outlined chunk for retrieval, every summarised file for file
// selection, the given keyword reply for keyword extraction, and "answer" for the final question.
inline ScriptedReply PipelineReplies(std::string keyword_reply = "NONE") {
  ScriptedReply r;
  r.respond = [keyword_reply](const ReceivedRequest& req) -> std::string {
    std::string system = req.Message("system");
    std::string user = req.Message("user");
    if (IsSegmentRequest(req) || IsChunkSummaryRequest(req)) return IndexingReplies().respond(req);
    if (user.rfind("你是一个文档摘要助手", 0) == 0) return "file summary";
    if (system.find("关键词提取助手") != std::string::npos) return keyword_reply;
    if (system.find("files_summary") != std::string::npos) {
      std::string out;
      std::regex path_attr("path=\"([^\"]*)\"");
      for (auto it = std::sregex_iterator(system.begin(), system.end(), path_attr);
           it != std::sregex_iterator(); ++it) {
        out += (*it)[1].str() + "\n";
      }
      return out;
    }
    if (system.find("以下是多个文档的索引大纲") != std::string::npos) {
      std::string out;
      std::regex cite(R"(\(file \d+, chunk_\d+\))");
      std::string outline = system.substr(0, system.find("</outline>"));
      for (auto it = std::sregex_iterator(outline.begin(), outline.end(), cite);
           it != std::sregex_iterator(); ++it) {
        out += "片段 " + it->str() + "\n";
      }
      return out;
    }
    if (system.find("以下是文档的索引大纲") != std::string::npos) {
      std::string out;
      std::regex id(R"((chunk_\d+) )");
      std::string outline = system.substr(0, system.find("</outline>"));
      for (auto it = std::sregex_iterator(outline.begin(), outline.end(), id);
           it != std::sregex_iterator(); ++it) {
        out += "片段 " + (*it)[1].str() + "\n";
      }
      return out;
    }
    return "answer";
  };
  return r;
}

}  // namespace quirevo::testing
