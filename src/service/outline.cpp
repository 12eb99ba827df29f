#include "service/outline.h"

namespace quirevo {

Result<std::string> GenerateFileSummary(const Client& client, const std::vector<Chunk>& chunks) {
  if (chunks.empty()) return std::string();
  std::string joined;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += chunks[i].Summary;
  }
  std::string prompt =
      "你是一个文档摘要助手。请为以下文件生成一段简洁的摘要（50-150字），概括文件的主要内容。\n\n"
      "<file_path>" +
      chunks.front().FilePath + "</file_path>\n<chunk_summaries>\n" + joined +
      "\n</chunk_summaries>\n\n请直接输出摘要文本，不要输出其他内容。";
  return client.ChatSimple("", prompt);
}

}  // namespace quirevo
