#include "service/outline.h"

#include "service/prompt_budget.h"
#include "util/text.h"
#include "util/token_estimate.h"

namespace quirevo {

Result<std::string> GenerateFileSummary(const Client& client, const std::vector<Chunk>& chunks) {
  if (chunks.empty()) return std::string();
  std::string joined;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += chunks[i].Summary;
  }
  std::string head =
      "你是一个文档摘要助手。请为以下文件生成一段简洁的摘要（50-150字），概括文件的主要内容。\n\n"
      "<file_path>" +
      chunks.front().FilePath + "</file_path>\n<chunk_summaries>\n";
  constexpr std::string_view kTail =
      "\n</chunk_summaries>\n\n请直接输出摘要文本，不要输出其他内容。";
  // The summaries of a long file's chunks may outgrow a small window: the first ones are kept.
  if (int64_t room = PromptRoom(client.ContextTokens, head + "..." + std::string(kTail));
      room > 0) {
    joined = CutBytes(joined, PrefixWithinTokens(joined, room));
  }
  return client.ChatSimple("", head + joined + std::string(kTail));
}

}  // namespace quirevo
